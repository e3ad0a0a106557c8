// Fuzz target: the terminal's receive path after the transport. A terminal
// opens its receive side on this thread (no socket, hub or thread) on a fake
// clock; the input is a run of records (MediaScript.h):
//
//   first record  the settings: its first byte picks the jitter-buffer time
//   tag % 5 == 0  a terminal packet (media header and payload) as the hub's
//                 delivery thread hands it to the video receiver
//   tag % 5 == 1  the same for audio
//   tag % 5 == 2  the clock moves by the record's first two bytes (ms)
//   tag % 5 == 3  an access unit for the key-frame and picture-size sniffer
//   tag % 5 == 4  a burst: a count (two bytes, at most 4096), a flags byte
//                 and a packet that is handed on count times, its slice
//                 index (flag 2: its frame number) counting up, as video
//                 (flag 1: as audio), its time stamps stepping by 1 ms
//                 (flag 4); so that frames beyond the frame buffer and
//                 queues beyond the receive pools fit a short input
//
// After every record both output steps run until they would pause, so the
// packets pass the media header checks, the jitter buffers, the frame
// reassembly and the terminal's sniffer into its owner. At the end the
// clock runs on until every buffer has let its packets go.
//
// Every packet record is also shown to the receive threads' test of a
// stream's media datagram, as a datagram of its own and inside this
// system's RTP header and framing block; wrapped, it must pass exactly when
// its media header is whole and consistent. Both go on to a video and an
// audio stream source (their candidates, held datagrams and hand-on), from
// two sources in turn; what they hand on must be a whole datagram.
//
// The custom mutator edits the header fields of packets (payload length made
// right, slice index, count and frame number moved by one, time stamps
// stepped, marker and stream index set or broken) besides the record edits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FakeClock.h"
#include "FuzzSupport.h"
#include "HostileDatagrams.h"
#include "MediaMutate.h"
#include "MediaScript.h"
#include "SDH264Sniff.h"
#include "SDMediaHeader.h"
#include "SDStreamDatagram.h"
#include "SDSocket.h"
#include "SDStreamSource.h"
#include "SDTerminal.h"

namespace {

using fuzzmutate::Pick;
using fuzzmutate::Rng;
using mediascript::Bytes;
using mediascript::Record;

constexpr uint32_t kTags = 5;
constexpr uint32_t kBurstHead = 3;
constexpr uint32_t kMaxBurst = 4096;
constexpr uint32_t kJitterStepMs = 5;

class Owner : public CSDTermCmdIFace {
public:
    void OnRecvVideo(const uint8_t* data, uint32_t length, uint32_t /*pts*/,
                     T_VideoFrameInfo info) override {
        if (data == nullptr || length == 0 || length > FRAME_BUFFER_SIZE || info.width == 0 ||
            info.height == 0 || info.damaged > 1 || info.key > 1) {
            fprintf(stderr, "receive: frame of %u bytes, %ux%u, damaged %u, key %u\n", length,
                    info.width, info.height, info.damaged, info.key);
            abort();
        }
        fuzzsupport::TouchBytes(data, length);
    }
    void OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t /*timestamp*/,
                     T_AudioFrameInfo /*info*/) override {
        if (data == nullptr && length > 0) {
            abort();
        }
        fuzzsupport::TouchBytes(data, length);
    }
};

void Sniff(const Bytes& unit, uint32_t* width, uint32_t* height) {
    const uint32_t oldWidth = *width;
    const uint32_t oldHeight = *height;
    const int key =
        SD_SniffH264Frame(static_cast<uint32_t>(unit.size()), unit.data(), width, height);
    const bool sized = *width != oldWidth || *height != oldHeight;
    if (key < 0 || key > 1 || (sized && (oldWidth != 0 && oldHeight != 0)) ||
        (sized && (*width == 0 || *height == 0 || *width % 16 != 0 || *height % 16 != 0))) {
        fprintf(stderr, "sniff: key %d, size %ux%u after %ux%u\n", key, *width, *height, oldWidth,
                oldHeight);
        abort();
    }
}

void Burst(CSDTerminal& terminal, const Bytes& record) {
    if (record.size() < kBurstHead) {
        return;
    }
    const uint32_t count = mediascript::Le16(record, 0) % (kMaxBurst + 1);
    const uint8_t flags = record[2];
    Bytes packet(record.begin() + kBurstHead, record.end());
    T_MediaHeader h;
    const bool whole = MediaHeader_Read(packet.data(), packet.size(), &h);
    const auto length = static_cast<int32_t>(packet.size());
    for (uint32_t i = 0; i < count; ++i) {
        if (flags & 1) {
            CAVProcess::OnAudioMediaPacket(length, packet.data(), 1, 0, &terminal);
        } else {
            CAVProcess::OnVideoMediaPacket(length, packet.data(), 1, 0, &terminal);
        }
        if (whole) {
            if (flags & 2) {
                ++h.frameSeq;
            } else {
                ++h.sliceIndex;
            }
            if (flags & 4) {
                ++h.timestamp;
                ++h.timestampCopy;
            }
            MediaHeader_Write(h, packet.data());
        }
    }
}

// What a sender's media header looks like; the datagram test's oracle.
bool IsStreamHeader(const Bytes& packet, bool video) {
    T_MediaHeader h;
    if (!MediaHeader_Read(packet.data(), packet.size(), &h) || h.marker != MEDIA_HEADER_MARKER ||
        h.streamIndex != 0 || h.payloadLen != packet.size() - MEDIA_HEADER_LEN) {
        return false;
    }
    return video ? h.sliceFlag == 1 && h.sliceIndex < h.sliceCount : h.sliceFlag == 0;
}

FakeClock* g_clock = nullptr;
CSDStreamSource* g_videoSource = nullptr;
CSDStreamSource* g_audioSource = nullptr;
uint32_t g_offered = 0;

bool TakeDatagram(void* /*user*/, uint8_t* datagram, int32_t length) {
    if (datagram == nullptr || length <= 0 || length > SD_UDP_RECV_MAX) {
        fprintf(stderr, "stream source handed on %d bytes\n", length);
        abort();
    }
    return true;
}

void OfferToSource(Bytes datagram, bool video) {
    if (datagram.empty() || datagram.size() > static_cast<size_t>(SD_UDP_RECV_MAX)) {
        return;  // what a receive thread never reads
    }
    const T_StreamPeer from{0x0100007F, static_cast<uint16_t>(5000 + g_offered++ % 3 / 2)};
    (video ? g_videoSource : g_audioSource)
        ->Receive(from, datagram.data(), static_cast<int32_t>(datagram.size()), &TakeDatagram,
                  nullptr);
}

void CheckDatagramTest(const Bytes& packet, bool video) {
    const auto length = static_cast<int32_t>(packet.size());
    SD_IsStreamMediaDatagram(packet.data(), length, video);
    OfferToSource(packet, video);
    if (packet.size() > RECIVE_BLOCK_SIZE) {
        return;
    }
    // As a sender would stamp it, so that consistent packets confirm their
    // source and the held datagrams are handed on.
    const RtpHeaderFields stamped{video ? RTP_PT_VIDEO : RTP_PT_AUDIO,
                                  static_cast<uint16_t>(g_offered),
                                  g_clock->NowMs(),
                                  1,
                                  {}};
    OfferToSource(HostileDatagrams::MediaDatagram(stamped, 7, packet), video);
    SeededRandom rng(packet.size());
    const Bytes datagram = HostileDatagrams::MediaDatagram(rng, video, 1, packet);
    const bool passes =
        SD_IsStreamMediaDatagram(datagram.data(), static_cast<int32_t>(datagram.size()), video);
    if (passes != IsStreamHeader(packet, video)) {
        fprintf(stderr, "datagram test: %s packet of %zu bytes %s\n", video ? "video" : "audio",
                packet.size(), passes ? "passed" : "refused");
        abort();
    }
}

void RunOutputs(CSDTerminal& terminal) {
    terminal.RunVideoOutput();
    terminal.RunAudioOutput();
}

// One terminal for every run: its transport hub builds its erasure code
// tables when it is made, which would take most of each run. Every run opens
// a fresh receive side, which starts the session's state afresh.
Owner* g_owner = nullptr;
CSDTerminal* g_terminal = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    g_clock = new FakeClock;
    g_owner = new Owner;
    g_terminal = new CSDTerminal(g_owner, g_clock, nullptr);
    g_videoSource = new CSDStreamSource(true, g_clock);
    g_audioSource = new CSDStreamSource(false, g_clock);
    g_videoSource->Pair(g_audioSource);
    g_audioSource->Pair(g_videoSource);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<Record> records = mediascript::Read(data, size);
    const uint32_t setting = records.empty() || records[0].bytes.empty() ? 0 : records[0].bytes[0];
    const uint32_t jitterMs = (setting * kJitterStepMs) % (TERMINAL_MAX_JITTER_MS + kJitterStepMs);

    FakeClock& clock = *g_clock;
    CSDTerminal& terminal = *g_terminal;
    clock.Set(setting & 1 ? 0xFFFFF000u : 1000u);  // some runs cross the clock's wrap
    if (terminal.OpenReceiveSide(jitterMs) != 1) {
        abort();
    }
    g_videoSource->Reset(0);
    g_audioSource->Reset(0);
    uint32_t width = 0;
    uint32_t height = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        const Record& record = records[i];
        const auto length = static_cast<int32_t>(record.bytes.size());
        switch (record.tag % kTags) {
            case 0:
                CheckDatagramTest(record.bytes, true);
                CAVProcess::OnVideoMediaPacket(length, record.bytes.data(), 1, 0, &terminal);
                break;
            case 1:
                CheckDatagramTest(record.bytes, false);
                CAVProcess::OnAudioMediaPacket(length, record.bytes.data(), 1, 0, &terminal);
                break;
            case 2:
                clock.Advance(mediascript::Le16(record.bytes, 0));
                break;
            case 3:
                Sniff(record.bytes, &width, &height);
                break;
            default:
                Burst(terminal, record.bytes);
                break;
        }
        RunOutputs(terminal);
    }
    // Every buffer lets go within a jitter time; a pause resynchronises.
    for (int i = 0; i < 4; ++i) {
        clock.Advance(jitterMs + 1);
        RunOutputs(terminal);
    }
    terminal.Close();
    return 0;
}

// ---- mutator -------------------------------------------------------------------

namespace {

void EditHeader(Bytes* packet, Rng& rng) {
    if (packet->size() < static_cast<size_t>(MEDIA_HEADER_LEN)) {
        packet->resize(MEDIA_HEADER_LEN + Pick(rng, 64));
    }
    T_MediaHeader h;
    MediaHeader_Read(packet->data(), packet->size(), &h);
    const auto around = [&rng](uint32_t v) { return v + Pick(rng, 3) - 1; };
    switch (Pick(rng, 8)) {
        case 0:
            h.payloadLen = static_cast<uint32_t>(packet->size()) - MEDIA_HEADER_LEN;
            break;
        case 1:
            h.sliceIndex = static_cast<uint16_t>(around(h.sliceIndex));
            break;
        case 2:
            h.sliceCount = static_cast<uint16_t>(Pick(rng, 2) == 0 ? around(h.sliceCount) : rng());
            break;
        case 3:
            h.frameSeq = Pick(rng, 4) == 0 ? static_cast<uint32_t>(rng()) : around(h.frameSeq);
            break;
        case 4: {
            const uint32_t step = Pick(rng, 3) == 0 ? static_cast<uint32_t>(rng()) : Pick(rng, 700);
            h.timestamp += step;
            h.timestampCopy = Pick(rng, 4) == 0 ? static_cast<uint32_t>(rng()) : h.timestamp;
            break;
        }
        case 5:
            h.marker = Pick(rng, 4) == 0 ? static_cast<uint8_t>(rng()) : MEDIA_HEADER_MARKER;
            h.streamIndex = Pick(rng, 4) == 0 ? static_cast<uint8_t>(rng()) : 0;
            break;
        case 6:
            h.sliceFlag = static_cast<uint8_t>(Pick(rng, 3));
            break;
        default:
            packet->resize(MEDIA_HEADER_LEN + Pick(rng, 2) * Pick(rng, 2100));
            h.payloadLen = static_cast<uint32_t>(packet->size()) - MEDIA_HEADER_LEN;
            break;
    }
    MediaHeader_Write(h, packet->data());
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    Rng rng(seed);
    std::vector<Record> records = mediascript::Read(data, size);
    const uint32_t choice = Pick(rng, 10);
    if (choice >= 8) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::vector<size_t> packets;
    for (size_t i = 1; i < records.size(); ++i) {
        const uint32_t kind = records[i].tag % kTags;
        if (kind < 2 || (kind == 4 && records[i].bytes.size() >= kBurstHead)) {
            packets.push_back(i);
        }
    }
    if (choice < 4 && !packets.empty()) {
        Record& record = records[packets[Pick(rng, static_cast<uint32_t>(packets.size()))]];
        if (record.tag % kTags == 4) {
            Bytes packet(record.bytes.begin() + kBurstHead, record.bytes.end());
            EditHeader(&packet, rng);
            record.bytes.resize(kBurstHead);
            record.bytes.insert(record.bytes.end(), packet.begin(), packet.end());
            if (Pick(rng, 2) == 0) {
                mediascript::PutLe16(&record.bytes, 0, Pick(rng, kMaxBurst + 1));
                record.bytes[2] = static_cast<uint8_t>(Pick(rng, 8));
            }
        } else {
            EditHeader(&record.bytes, rng);
        }
    } else {
        mediamutate::MutateRecords(&records, rng, kTags);
    }
    return mediamutate::Emit(records, data, size, maxSize);
}
