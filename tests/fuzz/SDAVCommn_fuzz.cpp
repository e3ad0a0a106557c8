// Fuzz target: the transport hub's receive path (RTP header, reorder buffer,
// FEC decoder, framing check, reports, requests, slice reassembly), driven
// through the hub's public entry points by a script of received datagrams,
// clock steps, housekeeping passes and sends (HubScript.h).
//
// Each input gets a fresh hub on a fake clock. Its housekeeping thread waits
// for an hour, so report passes come from the script (a request from the
// peer may still wake it early). Every datagram is copied into a buffer of
// its exact size and every delivered payload is read whole, so that a read
// past either shows.
//
// The custom mutator works on the script: it changes one datagram's bytes,
// header or framing fields, moves, copies or drops records, adds clock steps,
// passes and sends, or flips a setting; then it stores a valid framing CRC in
// the datagram it changed, so that the mutation reaches the code behind the
// framing check. The cross-over joins the records of two scripts.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FakeClock.h"
#include "FuzzMutate.h"
#include "FuzzSupport.h"
#include "HubScript.h"
#include "SDAVCommn.h"

namespace {

using namespace hubscript;
using fuzzmutate::Pick;
using fuzzmutate::Rng;

constexpr uint32_t kHeldHousekeepingMs = 3600u * 1000u;
constexpr int32_t kFixedRedundancy = 30;
constexpr int32_t kGroupSize = 28;

// Where the hub's output goes: every byte is read, nothing is kept. What the
// hub hands out must hold together: each datagram it sends carries a whole
// RTP header, and a payload of block framing is at most one block's data.
struct Session {
    explicit Session(uint8_t settings) : videoInBlocks((settings & kSetBlockFraming) != 0) {}

    static void Send(int32_t len, const uint8_t* data, void* self, int32_t /*arg*/) {
        static_cast<Session*>(self)->Touch("sent datagram", data, len);
        if (len < RTP_SEND_HEADER_LEN || data[0] >> 6 != 2) {
            Fail("sent datagram", data, len);
        }
    }
    static void RecvVideo(int32_t len, const uint8_t* data, int32_t /*complete*/,
                          int32_t /*prevFrameLost*/, void* self) {
        auto* session = static_cast<Session*>(self);
        session->Touch("video payload", data, len);
        if (session->videoInBlocks && len > static_cast<int32_t>(RECIVE_BLOCK_SIZE)) {
            Fail("video payload", data, len);
        }
    }
    static void RecvAudio(int32_t len, const uint8_t* data, int32_t /*complete*/,
                          int32_t /*prevFrameLost*/, void* self) {
        static_cast<Session*>(self)->Touch("audio payload", data, len);
        if (len > static_cast<int32_t>(RECIVE_BLOCK_SIZE)) {
            Fail("audio payload", data, len);
        }
    }
    static void OnIdrRequest(void* self) { static_cast<Session*>(self)->sum += 1; }

    void Touch(const char* what, const uint8_t* data, int32_t len) {
        if (len < 0 || (len > 0 && data == nullptr)) {
            Fail(what, data, len);
        }
        sum += fuzzsupport::TouchBytes(data, static_cast<size_t>(len));
    }
    [[noreturn]] static void Fail(const char* what, const uint8_t* data, int32_t len) {
        fprintf(stderr, "hub: a %s of length %d at %p\n", what, len,
                static_cast<const void*>(data));
        abort();
    }

    const bool videoInBlocks;
    std::atomic<uint32_t> sum{0};
};

void Configure(CSDAVCommn& hub, Session& session, uint8_t settings) {
    hub.SetHousekeepingWaitMs(kHeldHousekeepingMs);
    hub.SetDirectDeliver((settings & kSetQueuedDelivery) == 0 ? 1 : 0);
    if ((settings & kSetBlockFraming) != 0) {
        hub.DisableVideoSliceMode();
    }
    if ((settings & kSetDynamicGroup) != 0) {
        hub.EnableDynamicFecGroupSize();
    }
    if ((settings & kSetIdrCallback) != 0) {
        hub.SetRemoteIdrCallback(&Session::OnIdrRequest, &session);
    }
    hub.SetVideoNack((settings & kSetVideoNack) != 0 ? 1 : 0);
}

int Create(CSDAVCommn& hub, Session& session, uint8_t settings) {
    const int32_t fecMethod = (settings & kSetDynamicFec) != 0 ? 2 : 1;
    const int32_t ratio = (settings & kSetFecOff) != 0 ? 0 : kFixedRedundancy;
    if ((settings & kSetInbandNack) != 0) {
        return hub.CreateWithInbandNack(&Session::RecvVideo, &Session::RecvAudio, &session,
                                        &Session::Send, &Session::Send, &session, fecMethod, ratio,
                                        kGroupSize);
    }
    return hub.Create(&Session::RecvVideo, &Session::RecvAudio, &session, &Session::Send,
                      &Session::Send, &session, fecMethod, ratio, kGroupSize);
}

void Receive(CSDAVCommn& hub, const Record& record) {
    std::vector<uint8_t> datagram(record.bytes);  // the hub may rewrite it
    const auto len = static_cast<int32_t>(datagram.size());
    switch (record.stream) {
        case kAudio:
            hub.RecvAudioRtpPacket(len, datagram.data());
            break;
        case kVideo:
            hub.RecvVideoRtpPacket(len, datagram.data());
            break;
        case kAudioNack:
            hub.RecvAudioNackRtpPacket(len, datagram.data());
            break;
        default:
            hub.RecvVideoNackRtpPacket(len, datagram.data());
            break;
    }
}

void Run(CSDAVCommn& hub, FakeClock& clock, const Record& record) {
    switch (record.op) {
        case kOpDatagram:
            Receive(hub, record);
            break;
        case kOpClock:
            clock.Advance(record.value);
            break;
        case kOpPass:
            hub.HousekeepingPass();
            break;
        case kOpSend: {
            const std::vector<uint8_t> payload = SendPayload(record.value);
            const auto len = static_cast<int32_t>(payload.size());
            if (record.stream == kAudio) {
                hub.SendAudio(len, payload.data());
            } else {
                hub.SendVideo(len, payload.data(), record.sliceCount, record.sliceIndex);
            }
            break;
        }
        case kOpCount:
            break;
    }
}

// ---- mutator -------------------------------------------------------------------

constexpr uint8_t kPayloadTypes[] = {
    RTP_PT_AUDIO,
    RTP_PT_VIDEO,
    RTP_PT_PARITY,
    RTP_PT_REPORT,
    RTP_PT_REQUEST,
    RTP_PT_AUDIO + RTP_PT_RETRANS_OFFSET,
    RTP_PT_VIDEO + RTP_PT_RETRANS_OFFSET,
    RTP_PT_PARITY + RTP_PT_RETRANS_OFFSET,
    RTP_PT_REPORT + RTP_PT_RETRANS_OFFSET,
};
constexpr uint16_t kClockSteps[] = {1, 5, 12, 33, 80, 100, 400, 500, 1000, 1600, 5000, 65535};
constexpr int kSeqOffset = 2;
constexpr int kFecBytesOffset = 16;  // behind the one-word extension's head

// Indexes of the datagram records; empty when there are none.
std::vector<size_t> DatagramIndexes(const Script& script) {
    std::vector<size_t> out;
    for (size_t i = 0; i < script.records.size(); ++i) {
        if (script.records[i].op == kOpDatagram) {
            out.push_back(i);
        }
    }
    return out;
}

void TweakHeader(std::vector<uint8_t>& d, Rng& rng) {
    if (d.size() < RTP_FIXED_HEADER_LEN) {
        return;
    }
    switch (Pick(rng, 5)) {
        case 0: {  // a nearby or far sequence number
            const uint16_t seq = static_cast<uint16_t>(d[kSeqOffset] << 8 | d[kSeqOffset + 1]);
            const int delta =
                Pick(rng, 2) == 0 ? static_cast<int>(Pick(rng, 9)) - 4 : static_cast<int>(rng());
            const auto next = static_cast<uint16_t>(seq + delta);
            d[kSeqOffset] = static_cast<uint8_t>(next >> 8);
            d[kSeqOffset + 1] = static_cast<uint8_t>(next);
            break;
        }
        case 1:  // another payload type of the transport
            d[1] = static_cast<uint8_t>((d[1] & 0x80) |
                                        kPayloadTypes[Pick(rng, sizeof(kPayloadTypes))]);
            break;
        case 2:  // the marker
            d[1] ^= 0x80;
            break;
        case 3:  // one of the FEC bytes: group, size, position, parity count
            if (d.size() >= kFecBytesOffset + 4) {
                uint8_t& b = d[kFecBytesOffset + Pick(rng, 4)];
                b = Pick(rng, 2) == 0 ? static_cast<uint8_t>(b + Pick(rng, 5) - 2)
                                      : static_cast<uint8_t>(rng());
            }
            break;
        default:  // CSRC count and extension bit
            d[0] = static_cast<uint8_t>((d[0] & 0xE0) | (rng() & 0x1F));
            break;
    }
}

void TweakFraming(std::vector<uint8_t>& d, bool slice, Rng& rng) {
    const int at = FramingOffset(d);
    const size_t head = slice ? NET_SLICE_HEAD_LEN : NET_BLOCK_HEAD_LEN;
    if (at < 0 || d.size() - static_cast<size_t>(at) < head) {
        return;
    }
    uint8_t* framing = d.data() + at;
    switch (Pick(rng, 4)) {
        case 0:
            FixFramingLength(&d, slice);
            break;
        case 1:  // the other magic
            fuzzsupport::PutLe32(framing + 4,
                                 Pick(rng, 2) == 0 ? NET_DATA_MAGIC : NET_REPORT_MAGIC);
            break;
        case 2:  // length, or a slice's frame fields
            fuzzsupport::PutLe32(framing + 8 + 4 * Pick(rng, slice ? 4 : 1),
                                 Pick(rng, 2) == 0 ? Pick(rng, 40) : static_cast<uint32_t>(rng()));
            break;
        default: {  // one word of the data (report fields, request words)
            const size_t words = (d.size() - at - head) / 4;
            if (words > 0) {
                fuzzsupport::PutLe32(
                    framing + head + 4 * Pick(rng, static_cast<uint32_t>(words)),
                    Pick(rng, 2) == 0 ? Pick(rng, 1000) : static_cast<uint32_t>(rng()));
            }
            break;
        }
    }
}

Record NewRecord(Rng& rng) {
    Record record;
    switch (Pick(rng, 3)) {
        case 0:
            record.op = kOpClock;
            record.value = kClockSteps[Pick(rng, sizeof(kClockSteps) / sizeof(kClockSteps[0]))];
            break;
        case 1:
            record.op = kOpPass;
            break;
        default:
            record.op = kOpSend;
            record.stream = static_cast<uint8_t>(Pick(rng, 2));
            record.value = static_cast<uint16_t>(1 + Pick(rng, 1200));
            break;
    }
    return record;
}

void MoveRecords(Script& script, Rng& rng) {
    auto& records = script.records;
    if (records.empty()) {
        return;
    }
    const size_t from = Pick(rng, static_cast<uint32_t>(records.size()));
    const size_t to = Pick(rng, static_cast<uint32_t>(records.size()));
    switch (Pick(rng, 3)) {
        case 0: {  // a duplicate, elsewhere
            const Record copy = records[from];
            records.insert(records.begin() + static_cast<long>(to), copy);
            break;
        }
        case 1:
            std::swap(records[from], records[to]);
            break;
        default:
            records.erase(records.begin() + static_cast<long>(from));
            break;
    }
}

// Changes the script in place; false when the plain byte mutator should run.
bool MutateScript(Script& script, Rng& rng) {
    const std::vector<size_t> datagrams = DatagramIndexes(script);
    const uint32_t choice = Pick(rng, 16);
    if (choice < 9 && !datagrams.empty()) {
        Record& record =
            script.records[datagrams[Pick(rng, static_cast<uint32_t>(datagrams.size()))]];
        const bool slice = UsesSliceFraming(script.settings, record.stream);
        if (choice < 5) {
            fuzzmutate::MutateBytes(&record.bytes, kMaxDatagram);
        } else if (choice < 7) {
            TweakHeader(record.bytes, rng);
        } else {
            TweakFraming(record.bytes, slice, rng);
        }
        // Now and then the CRC stays as the mutation left it.
        if (Pick(rng, 16) != 0) {
            FixFramingCrc(&record.bytes, slice);
        }
        return true;
    }
    switch (choice) {
        case 9:
        case 10:
            MoveRecords(script, rng);
            return true;
        case 11:
        case 12: {
            const size_t at = Pick(rng, static_cast<uint32_t>(script.records.size() + 1));
            script.records.insert(script.records.begin() + static_cast<long>(at), NewRecord(rng));
            return true;
        }
        case 13:
            if (Pick(rng, 2) == 0) {
                script.settings ^= static_cast<uint8_t>(1u << Pick(rng, 8));
            } else {  // a start that reaches the 32-bit wrap within the script
                script.clockStart = 0u - Pick(rng, 20000);
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Script script = Parse(data, size);
    FakeClock clock(script.clockStart);
    Session session(script.settings);
    CSDAVCommn hub(&clock);
    Configure(hub, session, script.settings);
    if (Create(hub, session, script.settings) != 1) {
        fprintf(stderr, "hub: Create failed with settings 0x%02x\n", script.settings);
        abort();
    }
    for (const Record& record : script.records) {
        Run(hub, clock, record);
    }
    hub.Close();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    Rng rng(seed);
    Script script = Parse(data, size);
    if (!MutateScript(script, rng)) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    return fuzzmutate::Emit(Write(script), data, size, maxSize);
}

// The settings and clock of the first script with a run of its records, then
// a run of the second's.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t maxOutSize, unsigned int seed) {
    Rng rng(seed);
    Script first = Parse(data1, size1);
    const Script second = Parse(data2, size2);
    const size_t keep = Pick(rng, static_cast<uint32_t>(first.records.size() + 1));
    const size_t from = Pick(rng, static_cast<uint32_t>(second.records.size() + 1));
    first.records.resize(keep);
    first.records.insert(first.records.end(), second.records.begin() + static_cast<long>(from),
                         second.records.end());
    std::vector<uint8_t> bytes = Write(first);
    while (bytes.size() > maxOutSize && !first.records.empty()) {
        first.records.pop_back();
        bytes = Write(first);
    }
    if (bytes.size() > maxOutSize) {
        return 0;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return bytes.size();
}
