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
// recording is closed and read back with the suites' own reader: whole
// packets with sync bytes, sane adaptation fields and unbroken continuity
// counters (the PCR order is left out: the time stamps go back at will), and
// every PES payload one of the units the recorder took, in their order (a
// video unit maybe behind a delimiter).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzMutate.h"
#include "FuzzSupport.h"
#include "MediaMutate.h"
#include "MediaScript.h"
#include "SDTsMux.h"
#include "TsReader.h"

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

using Units = std::vector<Bytes>;

constexpr uint8_t kDelimiter[TS_AUD_SIZE] = {0, 0, 0, 1, 0x09, 0xF0};

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "ts: %s\n", what.c_str());
    abort();
}

Bytes ReadAll(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        Fail("no recording");
    }
    Bytes bytes(static_cast<size_t>(info.st_size));
    if (!bytes.empty() && pread(fd, bytes.data(), bytes.size(), 0) != info.st_size) {
        Fail("recording not read");
    }
    return bytes;
}

bool IsVideoPayload(const Bytes& payload, const Bytes& unit) {
    if (payload == unit) {
        return true;
    }
    return payload.size() == unit.size() + TS_AUD_SIZE &&
           std::equal(kDelimiter, kDelimiter + TS_AUD_SIZE, payload.begin()) &&
           std::equal(unit.begin(), unit.end(), payload.begin() + TS_AUD_SIZE);
}

// Each PES payload of the PID must be one of `taken` at or after the last
// match.
void CheckPayloads(const std::vector<mediatest::TsUnit>& pes, int pid, const Units& taken,
                   bool video) {
    size_t next = 0;
    for (const mediatest::TsUnit& unit : pes) {
        if (unit.pid != pid) {
            continue;
        }
        if (unit.bytes.size() < 9 || unit.bytes.size() < 9u + unit.bytes[8]) {
            Fail("short PES header on PID " + std::to_string(pid));
        }
        const Bytes payload(unit.bytes.begin() + 9 + unit.bytes[8], unit.bytes.end());
        while (next < taken.size() &&
               !(video ? IsVideoPayload(payload, taken[next]) : payload == taken[next])) {
            ++next;
        }
        if (next == taken.size()) {
            Fail("PES payload of " + std::to_string(payload.size()) + " bytes on PID " +
                 std::to_string(pid) + " is no unit handed in");
        }
        ++next;
    }
}

void CheckRecording(int fd, const Units& video, const Units& audio) {
    const Bytes ts = ReadAll(fd);
    for (const std::string& error : mediatest::CheckTs(ts).errors) {
        if (error.find("PCR ") == std::string::npos) {
            Fail(error);
        }
    }
    const std::vector<mediatest::TsUnit> pes = mediatest::CollectTsUnits(ts);
    CheckPayloads(pes, TS_PID_VIDEO, video, true);
    CheckPayloads(pes, TS_PID_AUDIO, audio, false);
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
    Units video;
    Units audio;
    const auto putVideo = [&](const Bytes& unit, uint8_t tag) {
        videoPts = Step(videoPts, tag, kVideoStep);
        if (mux->PutVideoEsPacket(unit.data(), static_cast<int32_t>(unit.size()), videoPts) == 1) {
            video.push_back(unit);
        }
    };
    const auto putAudio = [&](const Bytes& unit, uint8_t tag) {
        audioPts = Step(audioPts, tag, kAudioStep);
        if (mux->PutAudioEsPacket(audioPts, unit.data(), static_cast<int32_t>(unit.size())) == 1) {
            audio.push_back(unit);
        }
    };
    for (const Record& record : mediascript::Read(data, size)) {
        switch (record.tag % 4) {
            case 0:
                putVideo(record.bytes, record.tag);
                break;
            case 1:
                putAudio(record.bytes, record.tag);
                break;
            case 2:
                putVideo(Stretched(record.bytes, TS_MAX_VIDEO_UNIT), record.tag);
                break;
            default:
                putAudio(Stretched(record.bytes, TS_MAX_AUDIO_FRAME), record.tag);
                break;
        }
    }
    mux->Close();
    CheckRecording(file.Fd(), video, audio);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return mediamutate::MutateScript(data, size, maxSize, seed, kTags);
}
