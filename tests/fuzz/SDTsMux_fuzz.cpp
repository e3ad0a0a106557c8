// Fuzz target: the recorder's inputs (CTsMux). The input is a run of records
// (MediaScript.h), each one unit handed to a recording in a file in memory:
//
//   tag % 4 == 0  a video access unit, time stamp stepped by 3600 (40 ms)
//   tag % 4 == 1  an ADTS frame, time stamp stepped by 2090 (23 ms)
//   tag % 4 == 2  a video access unit as large as the record's first four
//                 bytes say, its other bytes repeated: within 8 bytes of the
//                 size limit when the number is odd, else up to 256 KiB
//   tag % 4 == 3  the same for audio and its limit
//
// Tags of 4 and above step the time stamp back or keep it. At the end the
// recording is closed and must be whole 188-byte packets, each with its sync
// byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzMutate.h"
#include "FuzzSupport.h"
#include "MediaMutate.h"
#include "MediaScript.h"
#include "SDTsMux.h"

namespace {

using mediascript::Bytes;
using mediascript::Record;

constexpr uint32_t kTags = 12;
constexpr uint32_t kVideoStep = 3600;
constexpr uint32_t kAudioStep = 2090;

Bytes Stretched(const Bytes& bytes, uint32_t limit) {
    const uint32_t number = mediascript::Le32(bytes, 0);
    const uint32_t length = number % 2 == 1 ? limit - 8 + number / 2 % 17 : number % (1u << 18);
    Bytes unit(length);
    const size_t pattern = bytes.size() > 4 ? bytes.size() - 4 : 0;
    for (uint32_t i = 0; i < length; ++i) {
        unit[i] = pattern > 0 ? bytes[4 + i % pattern] : 0;
    }
    return unit;
}

uint32_t Step(uint32_t pts, uint8_t tag, uint32_t step) {
    switch (tag / 4 % 3) {
        case 0:
            return pts + step;
        case 1:
            return pts;
        default:
            return pts - step;
    }
}

void CheckFile(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_size % TS_PACKET_SIZE != 0) {
        fprintf(stderr, "ts: recording of %lld bytes\n", static_cast<long long>(info.st_size));
        abort();
    }
    std::vector<uint8_t> packet(TS_PACKET_SIZE);
    for (off_t at = 0; at < info.st_size; at += TS_PACKET_SIZE) {
        if (pread(fd, packet.data(), packet.size(), at) != TS_PACKET_SIZE || packet[0] != 0x47) {
            fprintf(stderr, "ts: no sync byte at %lld\n", static_cast<long long>(at));
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::MemFile file(nullptr, 0);
    CTsMux recorder;
    CTsMux* mux = &recorder;
    if (mux->Open(file.Path()) != 1) {
        abort();
    }
    uint32_t videoPts = 0;
    uint32_t audioPts = 0;
    for (const Record& record : mediascript::Read(data, size)) {
        switch (record.tag % 4) {
            case 0:
                videoPts = Step(videoPts, record.tag, kVideoStep);
                mux->PutVideoEsPacket(record.bytes.data(), static_cast<int32_t>(record.bytes.size()),
                                      videoPts);
                break;
            case 1:
                audioPts = Step(audioPts, record.tag, kAudioStep);
                mux->PutAudioEsPacket(audioPts, record.bytes.data(),
                                      static_cast<int32_t>(record.bytes.size()));
                break;
            case 2: {
                const Bytes unit = Stretched(record.bytes, TS_MAX_VIDEO_UNIT);
                videoPts = Step(videoPts, record.tag, kVideoStep);
                mux->PutVideoEsPacket(unit.data(), static_cast<int32_t>(unit.size()), videoPts);
                break;
            }
            default: {
                const Bytes unit = Stretched(record.bytes, TS_MAX_AUDIO_FRAME);
                audioPts = Step(audioPts, record.tag, kAudioStep);
                mux->PutAudioEsPacket(audioPts, unit.data(), static_cast<int32_t>(unit.size()));
                break;
            }
        }
    }
    mux->Close();
    CheckFile(file.Fd());
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    fuzzmutate::Rng rng(seed);
    if (fuzzmutate::Pick(rng, 4) == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::vector<Record> records = mediascript::Read(data, size);
    mediamutate::MutateRecords(&records, rng, kTags);
    return mediamutate::Emit(records, data, size, maxSize);
}
