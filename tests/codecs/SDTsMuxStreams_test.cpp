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
    int version = -1;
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
    pmt.version = (unit[6] >> 1) & 0x1F;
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

// The tables as they change along the file: each PMT that differs from the
// one before it.
std::vector<Pmt> TableChanges(const Bytes& ts) {
    std::vector<Pmt> changes;
    for (const Pmt& pmt : PmtsOf(ts)) {
        if (changes.empty() || changes.back().streams != pmt.streams ||
            changes.back().pcrPid != pmt.pcrPid || changes.back().version != pmt.version) {
            changes.push_back(pmt);
        }
    }
    return changes;
}

// What a reader that meets the packets in order would object to: a PES of a
// PID that the tables in force do not list, a PCR on another PID than the
// one they name, a table whose content changed under the same version, or
// a bad CRC. Packets before the first tables are passed over, as a reader
// does. Empty when the tables agree with the packets all along.
std::vector<std::string> TablesAgree(const Bytes& ts) {
    std::vector<std::string> errors;
    bool haveTables = false;
    Pmt current;
    size_t index = 0;
    std::vector<mediatest::TsUnit> units = mediatest::CollectTsUnits(ts);
    for (size_t at = 0; at + mediatest::kTsPacket <= ts.size(); at += mediatest::kTsPacket) {
        const uint8_t* p = &ts[at];
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const std::string where = "packet " + std::to_string(at / mediatest::kTsPacket) + ": ";
        if ((p[1] & 0x40) != 0) {
            if (pid == TS_PID_PMT) {
                while (index < units.size() && units[index].pid != TS_PID_PMT) {
                    ++index;
                }
                const Pmt pmt = ReadPmt(units.at(index++).bytes);
                if (!pmt.crcOk) {
                    errors.push_back(where + "PMT with a bad CRC");
                }
                if (haveTables && pmt.version == current.version &&
                    (pmt.streams != current.streams || pmt.pcrPid != current.pcrPid)) {
                    errors.push_back(where + "PMT changed under version " +
                                     std::to_string(pmt.version));
                }
                haveTables = true;
                current = pmt;
            } else if (haveTables && pid != TS_PID_PAT &&
                       std::none_of(current.streams.begin(), current.streams.end(),
                                    [pid](const auto& s) { return s.second == pid; })) {
                errors.push_back(where + "PES of PID " + std::to_string(pid) + " not listed");
            }
        }
        const int control = (p[3] >> 4) & 0x3;
        const bool pcr = (control & 0x2) != 0 && p[4] > 0 && (p[5] & 0x10) != 0;
        if (pcr && haveTables && pid != current.pcrPid) {
            errors.push_back(where + "PCR on PID " + std::to_string(pid) + ", the tables name " +
                             std::to_string(current.pcrPid));
        }
    }
    return errors;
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
// it): the file stays as the recorder has always written it, its tables at
// version 0 listing both.
TEST_F(TsStreamsTest, ARecordingOfPicturesAndSoundKeepsItsBytes) {
    const Bytes ts = Record(Stream(5000, -100, 5000), "together");
    EXPECT_EQ(ts.size(), 277676u);
    EXPECT_EQ(Checksum(ts), 0x8a1fe84cb4a7a2e8u) << std::hex << Checksum(ts);
    EXPECT_TRUE(mediatest::CheckTs(ts).errors.empty());
    EXPECT_TRUE(TablesAgree(ts).empty()) << TablesAgree(ts).front();
    for (const Pmt& pmt : PmtsOf(ts)) {
        EXPECT_EQ(pmt.streams, kBothStreams);
        EXPECT_EQ(pmt.version, 0);
    }
}

// Pictures whose sound begins a second late (or at the picture's moment,
// but after it): the tables list the pictures alone until the sound's first
// PES, which new tables at version 1 precede.
TEST_F(TsStreamsTest, SoundThatBeginsAfterThePicturesBringsNewTables) {
    for (const int64_t soundFromMs : {976, 0}) {
        SCOPED_TRACE(soundFromMs);
        const Bytes ts =
            Record(Stream(5000, soundFromMs, 5000), "late_sound_" + std::to_string(soundFromMs));
        EXPECT_TRUE(mediatest::CheckTs(ts).errors.empty());
        EXPECT_TRUE(TablesAgree(ts).empty()) << TablesAgree(ts).front();
        const std::vector<Pmt> changes = TableChanges(ts);
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].streams, kVideoStream);
        EXPECT_EQ(changes[0].pcrPid, TS_PID_VIDEO);
        EXPECT_EQ(changes[0].version, 0);
        EXPECT_EQ(changes[1].streams, kBothStreams);
        EXPECT_EQ(changes[1].pcrPid, TS_PID_VIDEO);
        EXPECT_EQ(changes[1].version, 1);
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
        EXPECT_TRUE(TablesAgree(ts).empty()) << TablesAgree(ts).front();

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
// tables stay as they are. A reader of the file sees one stream of tables:
// the second recording's differ from the first's last, and so take another
// version.
TEST_F(TsStreamsTest, PicturesAloneAreListedAlone) {
    const std::vector<Input> both = RealStream(true, 0, 2000);
    const std::vector<Input> pictures = RealStream(true, -1, 3000);
    const Bytes first = Record(both, "appended");
    LogCapture logs;
    const Bytes ts = Record(pictures, "appended");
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
        EXPECT_NE(pmt.version, PmtsOf(first).back().version);
    }
    EXPECT_TRUE(TablesAgree(ts).empty()) << TablesAgree(ts).front();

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
// its own time: the tables list the sound alone with its PCR until then,
// and both, with the PCR on the pictures, from new tables at version 1 on.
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
    EXPECT_TRUE(TablesAgree(ts).empty()) << TablesAgree(ts).front();
    const std::vector<Pmt> changes = TableChanges(ts);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].streams, kAudioStream);
    EXPECT_EQ(changes[0].pcrPid, TS_PID_AUDIO);
    EXPECT_EQ(changes[0].version, 0);
    EXPECT_EQ(changes[1].streams, kBothStreams);
    EXPECT_EQ(changes[1].pcrPid, TS_PID_VIDEO);
    EXPECT_EQ(changes[1].version, 1);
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

// Recordings appended to one file read as one stream: each recording's
// first tables differ in version from the last ones before them when their
// content differs (pictures alone, then both from the start, then both
// again), and the file reads whole.
TEST_F(TsStreamsTest, AppendedRecordingsTellTheirTablesApart) {
    Record(Stream(2000, 0, 0), "appended");  // pictures alone, version 0
    Record(Stream(2000, -100, 2000), "appended");
    const Bytes ts = Record(Stream(2000, -100, 2000), "appended");
    EXPECT_TRUE(TablesAgree(ts).empty()) << TablesAgree(ts).front();
    const std::vector<Pmt> changes = TableChanges(ts);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].streams, kVideoStream);
    EXPECT_EQ(changes[0].version, 0);
    EXPECT_EQ(changes[1].streams, kBothStreams);
    EXPECT_EQ(changes[1].version, 1);
    EXPECT_EQ(changes[2].streams, kBothStreams);  // the classic tables
    EXPECT_EQ(changes[2].version, 0);
}

// A recording cut short (a crash, a kill, a full disk) reads as what it
// holds at every cut: after its first PES, within the lead-in of the first
// stream, right before the tables that add the second stream, after the
// second stream's first PES, and whole. Sound that leads and pictures that
// join, and pictures whose sound begins a second late.
TEST_F(TsStreamsTest, ARecordingCutAnywhereReadsAsWhatItHolds) {
    std::vector<Input> soundFirst;
    for (Input& in : RealStream(true, 0, 4000)) {
        if (!in.video || in.ms >= 2500) {
            soundFirst.push_back(std::move(in));
        }
    }
    struct Case {
        const char* name;
        std::vector<Input> inputs;
    };
    const Case cases[] = {{"sound_first", soundFirst},
                          {"pictures_first", RealStream(true, 1000, 3000)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes whole = Record(c.inputs, c.name);
        // The packet indices of unit starts, and where the tables change.
        std::vector<size_t> starts;
        size_t change = 0;
        int lastVersion = -1;
        const size_t packets = whole.size() / mediatest::kTsPacket;
        for (size_t i = 0; i < packets; ++i) {
            const uint8_t* p = &whole[i * mediatest::kTsPacket];
            const int pid = (p[1] & 0x1F) << 8 | p[2];
            if ((p[1] & 0x40) != 0 && pid == TS_PID_PMT) {
                const int version = (p[10] >> 1) & 0x1F;
                if (lastVersion >= 0 && version != lastVersion && change == 0) {
                    change = i - 1;  // its PAT
                }
                lastVersion = version;
            } else if ((p[1] & 0x40) != 0 && pid != TS_PID_PAT) {
                starts.push_back(i);
            }
        }
        ASSERT_GT(change, 0u);
        const auto startAfter = [&](size_t at) {
            return *std::upper_bound(starts.begin(), starts.end(), at);
        };
        const size_t cuts[] = {startAfter(starts[0]), change / 2, change,
                               startAfter(startAfter(change)), packets};
        for (const size_t cut : cuts) {
            SCOPED_TRACE("cut at packet " + std::to_string(cut));
            const Bytes part(whole.begin(),
                             whole.begin() + static_cast<long>(cut * mediatest::kTsPacket));
            const std::string path = dir_.Path() + c.name + "_cut.ts";
            ASSERT_TRUE(mediatest::WriteFileBytes(path, part));
            EXPECT_TRUE(TablesAgree(part).empty()) << TablesAgree(part).front();
            const size_t held = cut > change ? 2 : 1;
            std::string said;
            const std::vector<mediatest::ProbedStream> streams =
                mediatest::ProbeStreams(path, &said);
            EXPECT_EQ(streams.size(), held) << said;
            EXPECT_EQ(said.find("Could not find codec parameters"), std::string::npos) << said;
            for (const mediatest::ProbedStream& stream : streams) {
                EXPECT_GT(stream.frames, 0) << stream.type;
            }
            if (cut > change) {
                EXPECT_GT(mediatest::CheckTs(part).pcrCount, 0u);
            }
        }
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

// The inputs with every unit of the chosen media from `fromMs` on moved by
// `byMs` (a pause, or a sender whose time lies ahead).
std::vector<Input> MovedFrom(std::vector<Input> inputs, int64_t fromMs, int64_t byMs, bool video,
                             bool audio) {
    for (Input& in : inputs) {
        if (in.ms >= fromMs && (in.video ? video : audio)) {
            in.ms += byMs;
        }
    }
    return inputs;
}

// The inputs with one forged unit of the medium (a copy of the one before
// it) an hour ahead of its time, after the first unit from `atMs` on.
std::vector<Input> WithForged(std::vector<Input> inputs, int64_t atMs, bool video) {
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].video == video && inputs[i].ms >= atMs) {
            Input forged = inputs[i];
            forged.ms += 3600000;
            inputs.insert(inputs.begin() + static_cast<long>(i) + 1, forged);
            break;
        }
    }
    return inputs;
}

// An input's time that jumps ahead (a forged stamp an hour on, a sender
// whose time lies an hour ahead, a pause longer than 5 s) does not stretch
// the recording: it goes on a frame after its last unit, both media by the
// same shift, and a medium that comes back from a forged stamp takes its
// old place beside the other. The guard's twin: an honest pause of 3 s
// keeps its gap. The media of each case run 4 s (from 0 and 2 s on).
TEST_F(TsStreamsTest, TimeThatJumpsAheadDoesNotStretchTheRecording) {
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        double spanS;  // of each stream, first to last packet
    };
    const std::vector<Input> both = RealStream(true, 0, 4000);
    const double lastPicture = 3.96;
    const Case cases[] = {
        {"forged_picture", WithForged(both, 2000, true), lastPicture + 0.04},
        {"forged_sound", WithForged(both, 2000, false), lastPicture + 0.04},
        {"sender_an_hour_ahead", MovedFrom(both, 2000, 3600000, true, true), lastPicture + 0.04},
        {"pause_of_8_s", MovedFrom(both, 2000, 8000, true, true), lastPicture + 0.04},
        {"pause_of_3_s", MovedFrom(both, 2000, 3000, true, true), lastPicture + 3.0},
        {"pictures_alone_ahead", MovedFrom(RealStream(true, -1, 4000), 2000, 3600000, true, false),
         lastPicture},
        {"sound_alone_ahead", MovedFrom(RealStream(false, 0, 4000), 2000, 3600000, false, true),
         lastPicture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Record(c.inputs, c.name);
        const std::vector<mediatest::ProbedStream> streams = Probe();
        ASSERT_FALSE(streams.empty());
        double ends[2] = {0, 0};  // each stream's last packet minus its input time
        for (const mediatest::ProbedStream& stream : streams) {
            SCOPED_TRACE(stream.type);
            const bool video = stream.type == "video";
            ASSERT_FALSE(stream.pts.empty());
            EXPECT_EQ(stream.frames, static_cast<long>(CountOf(c.inputs, video)));
            EXPECT_NEAR(stream.pts.back() - stream.pts.front(), c.spanS, 0.1);
            int64_t lastMs = 0;
            for (const Input& in : c.inputs) {
                lastMs = in.video == video ? in.ms : lastMs;
            }
            ends[video ? 0 : 1] = stream.pts.back() - static_cast<double>(lastMs % 3600000) / 1000;
        }
        if (streams.size() == 2) {
            // Sound beside the pictures, within a frame.
            EXPECT_NEAR(ends[0], ends[1], 0.04);
        }
    }
}

}  // namespace
