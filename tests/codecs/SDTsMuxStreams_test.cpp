// Which streams a recording holds, learnt from what arrives: pictures and
// sound as they always were (the files of such recordings are checked byte
// for byte), sound alone, pictures alone, and the sound or the pictures
// beginning late. Fixed inputs fed in time order from one thread; the files
// are read back by our own packet reader and by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "AdtsFrames.h"
#include "FfmpegTools.h"
#include "H264Stream.h"
#include "LogCapture.h"
#include "MediaFiles.h"
#include "SDAudioFdkAac.h"
#include "SDTsMux.h"
#include "TempDir.h"
#include "Tones.h"
#include "TsReader.h"

namespace {

using mediatest::Bytes;

constexpr int kNalSlice = 1;
constexpr int kNalSps = 7;
constexpr uint32_t kStartTicks = 900000;  // the first picture's 90 kHz stamp

// An access unit of `length` bytes led by a NAL unit of `type`.
Bytes Unit(int type, size_t length, uint8_t seed) {
    Bytes unit(length);
    for (size_t i = 0; i < length; ++i) {
        unit[i] = static_cast<uint8_t>(0x10 + seed + i * 7);  // no start code inside
    }
    unit[0] = unit[1] = unit[2] = 0;
    unit[3] = 1;
    unit[4] = static_cast<uint8_t>(0x60 | type);
    return unit;
}

// An ADTS frame of `length` bytes (AAC-LC, 44,100 Hz, stereo).
Bytes AdtsFrame(size_t length, uint8_t seed) {
    Bytes frame(length, static_cast<uint8_t>(0x5A + seed));
    const uint8_t header[7] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};
    std::copy(header, header + 7, frame.begin());
    return frame;
}

struct Input {
    bool video;
    int64_t ms;  // from the first picture
    Bytes bytes;
};

// Pictures every 40 ms from 0 to videoToMs (a key unit led by its SPS every
// 25th, slices of one packet and of many between), and AAC frames every
// 1,024 samples from soundFromMs to soundToMs (of one packet and of two), in
// time order, a picture before a frame of the same millisecond.
std::vector<Input> Stream(int64_t videoToMs, int64_t soundFromMs, int64_t soundToMs) {
    std::vector<Input> video;
    for (int64_t k = 0; k * 40 < videoToMs; ++k) {
        const bool key = k % 25 == 0;
        video.push_back({true, k * 40,
                         Unit(key ? kNalSps : kNalSlice,
                              key ? 3000 + static_cast<size_t>(k * 11 % 500)
                                  : 60 + static_cast<size_t>(k * 389 % 2400),
                              static_cast<uint8_t>(k))});
    }
    std::vector<Input> sound;
    for (int64_t j = 0;; ++j) {
        const int64_t ms = soundFromMs + j * 1024 * 1000 / 44100;
        if (ms >= soundToMs) {
            break;
        }
        sound.push_back(
            {false, ms,
             AdtsFrame(120 + static_cast<size_t>(j * 97 % 280), static_cast<uint8_t>(j))});
    }
    std::vector<Input> all;
    size_t v = 0;
    size_t s = 0;
    while (v < video.size() || s < sound.size()) {
        const bool takeVideo =
            s == sound.size() || (v < video.size() && video[v].ms <= sound[s].ms);
        all.push_back(takeVideo ? video[v++] : sound[s++]);
    }
    return all;
}

// Real media, made once: 5 s of our H.264 (a key picture every second) and of
// a tone through our AAC coder, to read back with ffprobe.
struct RealMedia {
    std::vector<Bytes> video;  // one access unit per 40 ms
    std::vector<Bytes> audio;  // ADTS frames of 1,024 samples
};

const RealMedia& Real() {
    static const RealMedia media = [] {
        RealMedia made;
        mediatest::StreamOptions options;
        options.frames = 125;
        options.keyint = 25;
        made.video = mediatest::Encode(options).units;
        CSDAudioFdkAac coder;
        if (coder.Open() == 1) {
            made.audio =
                mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440.0, 5.0, 8000.0));
        }
        return made;
    }();
    return media;
}

int64_t FrameMs(size_t frame) {
    return static_cast<int64_t>(frame) * 1024 * 1000 / 44100;
}

// The real media from `fromMs` (from the first picture) to `toMs`: pictures
// when `video`, sound from `soundFromMs`; in time order.
std::vector<Input> RealStream(bool video, int64_t soundFromMs, int64_t toMs) {
    std::vector<Input> all;
    size_t v = 0;
    size_t a = 0;
    const RealMedia& media = Real();
    for (;;) {
        const int64_t videoMs =
            video && v < media.video.size() ? static_cast<int64_t>(v) * 40 : toMs;
        const int64_t audioMs =
            soundFromMs >= 0 && a < media.audio.size() ? soundFromMs + FrameMs(a) : toMs;
        if (videoMs >= toMs && audioMs >= toMs) {
            return all;
        }
        if (videoMs <= audioMs) {
            all.push_back({true, videoMs, media.video[v++]});
        } else {
            all.push_back({false, audioMs, media.audio[a++]});
        }
    }
}

size_t CountOf(const std::vector<Input>& inputs, bool video) {
    return static_cast<size_t>(std::count_if(
        inputs.begin(), inputs.end(), [video](const Input& in) { return in.video == video; }));
}

// What a PMT section lists: its PCR PID and (stream type, PID) pairs.
struct Pmt {
    int pcrPid = -1;
    std::vector<std::pair<int, int>> streams;
    bool crcOk = false;
};

// `unit`: a PMT as CollectTsUnits gives it (pointer field, section, CRC, fill).
Pmt ReadPmt(const Bytes& unit) {
    Pmt pmt;
    if (unit.size() < 13 || unit[0] != 0 || unit[1] != 0x02) {
        return pmt;
    }
    const size_t length = (unit[2] & 0x0F) << 8 | unit[3];  // after the length field
    const size_t end = 4 + length;                          // CRC included
    if (end > unit.size() || length < 13) {
        return pmt;
    }
    const uint32_t crc = uint32_t{unit[end - 4]} << 24 | uint32_t{unit[end - 3]} << 16 |
                         uint32_t{unit[end - 2]} << 8 | unit[end - 1];
    pmt.crcOk = CalcTsCrc32(unit.data() + 1, end - 4 - 1) == crc;
    pmt.pcrPid = (unit[9] & 0x1F) << 8 | unit[10];
    for (size_t at = 13 + ((unit[11] & 0x0F) << 8 | unit[12]); at + 5 <= end - 4;
         at += 5 + ((unit[at + 3] & 0x0F) << 8 | unit[at + 4])) {
        pmt.streams.emplace_back(unit[at], (unit[at + 1] & 0x1F) << 8 | unit[at + 2]);
    }
    return pmt;
}

std::vector<Pmt> PmtsOf(const Bytes& ts) {
    std::vector<Pmt> pmts;
    for (const mediatest::TsUnit& unit : mediatest::CollectTsUnits(ts)) {
        if (unit.pid == TS_PID_PMT) {
            pmts.push_back(ReadPmt(unit.bytes));
        }
    }
    return pmts;
}

const std::vector<std::pair<int, int>> kBothStreams = {{0x1B, TS_PID_VIDEO}, {0x0F, TS_PID_AUDIO}};
const std::vector<std::pair<int, int>> kVideoStream = {{0x1B, TS_PID_VIDEO}};
const std::vector<std::pair<int, int>> kAudioStream = {{0x0F, TS_PID_AUDIO}};

uint32_t Ticks(int64_t ms) {
    return static_cast<uint32_t>(kStartTicks + ms * 90);
}

// FNV-1a, 64 bits.
uint64_t Checksum(const Bytes& bytes) {
    uint64_t hash = 0xCBF29CE484222325u;
    for (uint8_t byte : bytes) {
        hash = (hash ^ byte) * 0x100000001B3u;
    }
    return hash;
}

class TsStreamsTest : public ::testing::Test {
protected:
    // Records the inputs into a new file and reads it back.
    Bytes Record(const std::vector<Input>& inputs, const std::string& name) {
        path_ = dir_.Path() + name + ".ts";
        CTsMux mux;
        EXPECT_EQ(mux.Open(path_.c_str()), 1);
        for (const Input& in : inputs) {
            const auto length = static_cast<int32_t>(in.bytes.size());
            EXPECT_EQ(in.video ? mux.PutVideoEsPacket(in.bytes.data(), length, Ticks(in.ms))
                               : mux.PutAudioEsPacket(Ticks(in.ms), in.bytes.data(), length),
                      1);
        }
        mux.Close();
        return mediatest::ReadFileBytes(path_);
    }

    // ffprobe's view of the file: its streams, and what it said.
    std::vector<mediatest::ProbedStream> Probe() {
        std::string said;
        const std::vector<mediatest::ProbedStream> streams = mediatest::ProbeStreams(path_, &said);
        EXPECT_EQ(said.find("Could not find codec parameters"), std::string::npos) << said;
        return streams;
    }

    TempDir dir_{"tsstreams"};
    std::string path_;
};

// Pictures and sound, the sound from before the first picture (skipped until
// it) or beginning a second late: the files stay as the recorder has always
// written them.
TEST_F(TsStreamsTest, RecordingsOfPicturesAndSoundKeepTheirBytes) {
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        size_t size;
        uint64_t checksum;
    };
    const Case cases[] = {
        {"together", Stream(5000, -100, 5000), 277676, 0x8a1fe84cb4a7a2e8u},
        {"late_sound", Stream(5000, 976, 5000), 262448, 0xc59832945cecb4dcu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ts = Record(c.inputs, c.name);
        EXPECT_EQ(ts.size(), c.size);
        EXPECT_EQ(Checksum(ts), c.checksum) << std::hex << Checksum(ts);
        EXPECT_TRUE(mediatest::CheckTs(ts).errors.empty());
        for (const Pmt& pmt : PmtsOf(ts)) {
            EXPECT_EQ(pmt.streams, kBothStreams);
        }
    }
}

// Sound without pictures leads the recording: after two seconds alone, or
// at the close when it ends sooner. Every frame is there from time 0, each
// PES with the PCR, and the tables list the sound alone.
TEST_F(TsStreamsTest, SoundAloneLeadsTheRecording) {
    struct Case {
        const char* name;
        int64_t toMs;
    };
    for (const Case& c : {Case{"five_seconds", 5000}, Case{"one_second", 1000}}) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const std::vector<Input> inputs = RealStream(false, 0, c.toMs);
        ASSERT_GT(inputs.size(), 40u);
        const Bytes ts = Record(inputs, c.name);
        EXPECT_TRUE(logs.Contains("begins with the sound alone")) << logs.Dump();
        EXPECT_TRUE(logs.Contains("holds sound only")) << logs.Dump();

        const mediatest::TsReport report = mediatest::CheckTs(ts);
        EXPECT_TRUE(report.errors.empty()) << report.errors.front();
        EXPECT_EQ(report.unitStartsPerPid.at(TS_PID_AUDIO), inputs.size());
        EXPECT_EQ(report.pcrCount, inputs.size());
        const std::vector<Pmt> pmts = PmtsOf(ts);
        ASSERT_FALSE(pmts.empty());
        for (const Pmt& pmt : pmts) {
            EXPECT_TRUE(pmt.crcOk);
            EXPECT_EQ(pmt.pcrPid, TS_PID_AUDIO);
            EXPECT_EQ(pmt.streams, kAudioStream);
        }
        const std::vector<mediatest::ProbedStream> streams = Probe();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].codec, "aac");
        EXPECT_EQ(streams[0].frames, static_cast<long>(inputs.size()));
        ASSERT_FALSE(streams[0].pts.empty());
        EXPECT_NEAR(streams[0].pts.back() - streams[0].pts.front(),
                    FrameMs(inputs.size() - 1) / 1000.0, 0.002);
    }
}

// Pictures without sound: the tables list the pictures alone, also when the
// recording was appended to a file that holds one of both streams, whose
// tables stay as they are.
TEST_F(TsStreamsTest, PicturesAloneAreListedAlone) {
    const std::vector<Input> both = RealStream(true, 0, 2000);
    const std::vector<Input> pictures = RealStream(true, -1, 3000);
    const Bytes first = Record(both, "appended");
    LogCapture logs;
    const Bytes ts = Record(pictures, "appended");
    EXPECT_TRUE(logs.Contains("holds pictures only")) << logs.Dump();
    ASSERT_GT(ts.size(), first.size());
    EXPECT_EQ(Bytes(ts.begin(), ts.begin() + static_cast<long>(first.size())), first);
    const Bytes second(ts.begin() + static_cast<long>(first.size()), ts.end());
    EXPECT_TRUE(mediatest::CheckTs(second).errors.empty());
    const std::vector<Pmt> pmts = PmtsOf(second);
    ASSERT_GE(pmts.size(), 3u);
    for (const Pmt& pmt : pmts) {
        EXPECT_TRUE(pmt.crcOk);
        EXPECT_EQ(pmt.pcrPid, TS_PID_VIDEO);
        EXPECT_EQ(pmt.streams, kVideoStream);
    }

    // Alone in a file, ffprobe finds the pictures and nothing else.
    LogCapture quiet;
    Record(pictures, "pictures");
    const std::vector<mediatest::ProbedStream> streams = Probe();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[0].frames, static_cast<long>(CountOf(pictures, true)));
}

// Pictures that begin after the sound led (from 2.5 s, the first key picture
// at 3 s) join its time line from their first key picture, each stream at
// its own time, and the tables list both.
TEST_F(TsStreamsTest, PicturesThatBeginLateJoinTheSound) {
    std::vector<Input> inputs;
    size_t recordedPictures = 0;
    for (Input& in : RealStream(true, 0, 4000)) {
        if (!in.video || in.ms >= 2500) {
            recordedPictures += in.video && in.ms >= 3000 ? 1 : 0;
            inputs.push_back(std::move(in));
        }
    }
    const Bytes ts = Record(inputs, "late_pictures");
    for (const Pmt& pmt : PmtsOf(ts)) {
        EXPECT_EQ(pmt.streams, kBothStreams);
    }
    const std::vector<mediatest::ProbedStream> streams = Probe();
    ASSERT_EQ(streams.size(), 2u);
    const double startS = std::min(streams[0].pts.at(0), streams[1].pts.at(0));
    for (const mediatest::ProbedStream& stream : streams) {
        SCOPED_TRACE(stream.type);
        const bool video = stream.type == "video";
        EXPECT_EQ(stream.frames,
                  static_cast<long>(video ? recordedPictures : CountOf(inputs, false)));
        EXPECT_NEAR(stream.pts.front() - startS, video ? 3.0 : 0.0, 0.001);
    }
}

// A sender started again, or the next one of a playlist, stamps from its
// own start: the recording's time goes on instead of going back. The second
// run's pictures follow the first's a frame later, its sound goes on beside
// them, and ffprobe reads both runs in time order. The guard's twin: the
// old run's sound that comes a little after the new pictures began stays in
// its place.
TEST_F(TsStreamsTest, TimeThatGoesBackGoesOnInTheRecording) {
    std::vector<Input> inputs = RealStream(true, 0, 2000);
    std::vector<Input> again = RealStream(true, 0, 2000);
    // The first run's last two sound frames reach the recorder after the
    // second run's first picture.
    std::vector<Input> tail;
    while (tail.size() < 2) {
        if (!inputs.back().video) {
            tail.insert(tail.begin(), inputs.back());
        }
        inputs.pop_back();
    }
    inputs.push_back(again.front());
    inputs.insert(inputs.end(), tail.begin(), tail.end());
    inputs.insert(inputs.end(), again.begin() + 1, again.end());
    Record(inputs, "again");
    const std::vector<mediatest::ProbedStream> streams = Probe();
    ASSERT_EQ(streams.size(), 2u);
    for (const mediatest::ProbedStream& stream : streams) {
        SCOPED_TRACE(stream.type);
        ASSERT_FALSE(stream.pts.empty());
        EXPECT_EQ(stream.frames, static_cast<long>(CountOf(inputs, stream.type == "video")));
        for (size_t i = 1; i < stream.pts.size(); ++i) {
            ASSERT_GT(stream.pts[i], stream.pts[i - 1]) << "packet " << i;
        }
        // Two runs of 2 s each, one after the other.
        EXPECT_NEAR(stream.pts.back() - stream.pts.front(), 4.0, 0.1);
    }
    // The second run's first picture, and its first sound frame after the
    // old run's tail, a frame after the first run's end, together.
    const std::vector<double>& video = streams[0].type == "video" ? streams[0].pts : streams[1].pts;
    const std::vector<double>& audio = streams[0].type == "video" ? streams[1].pts : streams[0].pts;
    const size_t firstRunPictures = CountOf(RealStream(true, 0, 2000), true);
    const size_t firstRunSound = CountOf(RealStream(true, 0, 2000), false);
    EXPECT_NEAR(video.at(firstRunPictures) - video.at(firstRunPictures - 1), 0.04, 0.001);
    EXPECT_NEAR(audio.at(firstRunSound) - video.at(firstRunPictures), 0.0, 1024.0 / 44100);
}

}  // namespace
