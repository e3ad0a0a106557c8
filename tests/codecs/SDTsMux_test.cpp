#include "SDTsMux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MediaFiles.h"
#include "TempDir.h"
#include "TsReader.h"

namespace {

using mediatest::Bytes;
using mediatest::kTsPacket;

constexpr int kNalIdr = 5;
constexpr int kNalSlice = 1;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
const Bytes kDelimiter = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// An access unit of `length` bytes led by a NAL unit of `type`.
Bytes Unit(int type, size_t length) {
    Bytes unit(length);
    for (size_t i = 0; i < length; ++i) {
        unit[i] = static_cast<uint8_t>(0x10 + i * 7);  // no start code inside
    }
    unit[0] = unit[1] = unit[2] = 0;
    unit[3] = 1;
    unit[4] = static_cast<uint8_t>(0x60 | type);
    return unit;
}

// An ADTS frame of `length` bytes (AAC-LC, 44,100 Hz, stereo).
Bytes AdtsFrame(size_t length) {
    Bytes frame(length, 0x5A);
    const uint8_t header[7] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};
    std::copy(header, header + std::min<size_t>(7, length), frame.begin());
    return frame;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes PacketAt(const Bytes& ts, size_t index) {
    return Bytes(ts.begin() + static_cast<long>(index * kTsPacket),
                 ts.begin() + static_cast<long>((index + 1) * kTsPacket));
}

std::vector<mediatest::TsUnit> UnitsOf(const Bytes& ts, int pid) {
    std::vector<mediatest::TsUnit> out;
    for (auto& unit : mediatest::CollectTsUnits(ts)) {
        if (unit.pid == pid) {
            out.push_back(std::move(unit));
        }
    }
    return out;
}

class TsMuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        path_ = dir_.Path() + "rec.ts";
        ASSERT_EQ(mux_.Open(path_.c_str()), 1);
    }

    int Video(const Bytes& unit, uint32_t pts) {
        return mux_.PutVideoEsPacket(unit.data(), static_cast<int32_t>(unit.size()), pts);
    }
    int Audio(const Bytes& frame, uint32_t pts) {
        return mux_.PutAudioEsPacket(pts, frame.data(), static_cast<int32_t>(frame.size()));
    }
    // Closes the recording and reads the file.
    Bytes Recorded() {
        mux_.Close();
        return mediatest::ReadFileBytes(path_);
    }

    TempDir dir_{"tsmux"};
    std::string path_;
    CTsMux mux_;
};

TEST_F(TsMuxTest, ProgramTablesCarryTheirSectionsAndCrcs) {
    uint8_t packet[188];
    ASSERT_EQ(mux_.CreatePat_Ts(packet), 188);
    const Bytes pat = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                       0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF, 0x36, 0x90, 0xE2, 0x3D};
    EXPECT_EQ(Bytes(packet, packet + pat.size()), pat);
    EXPECT_EQ(Bytes(packet + pat.size(), packet + 188), Bytes(188 - pat.size(), 0xFF));

    ASSERT_EQ(mux_.CreatePmt_Ts(packet), 188);
    const Bytes pmt = {0x47, 0x4F, 0xFF, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1,
                       0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00,
                       0x0F, 0xE1, 0x01, 0xF0, 0x00, 0x2F, 0x44, 0xB9, 0x9B};
    EXPECT_EQ(Bytes(packet, packet + pmt.size()), pmt);
    EXPECT_EQ(Bytes(packet + pmt.size(), packet + 188), Bytes(188 - pmt.size(), 0xFF));

    // Each table keeps its own continuity counter.
    mux_.CreatePat_Ts(packet);
    EXPECT_EQ(packet[3], 0x11);
    mux_.CreatePmt_Ts(packet);
    EXPECT_EQ(packet[3], 0x11);
}

TEST_F(TsMuxTest, ASmallUnitIsOnePacketWithStuffingAndNoTables) {
    const Bytes sps = Unit(kNalSps, 100);
    ASSERT_EQ(Video(sps, 90000), 1);
    const Bytes ts = Recorded();
    ASSERT_EQ(ts.size(), kTsPacket);
    EXPECT_EQ(Bytes(ts.begin(), ts.begin() + 6), (Bytes{0x47, 0x41, 0x00, 0x30, 63, 0x00}));
    EXPECT_EQ(Bytes(ts.begin() + 6, ts.begin() + 68), Bytes(62, 0xFF));
    // PES header with PTS 0: the unit's own time stamp is the base.
    const Bytes header = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80,
                          0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(Bytes(ts.begin() + 68, ts.begin() + 82), header);
    EXPECT_EQ(Bytes(ts.begin() + 82, ts.end()), Concat(kDelimiter, sps));
}

TEST_F(TsMuxTest, ALargeSliceUnitStartsWithTablesAndAPcr) {
    ASSERT_EQ(Video(Unit(kNalSps, 100), 1000), 1);
    const Bytes slice = Unit(kNalSlice, 2000);
    ASSERT_EQ(Video(slice, 1000 + 90000), 1);
    const Bytes ts = Recorded();
    // SPS unit, PAT, PMT, first packet, 10 full packets, the last 4 bytes.
    ASSERT_EQ(ts.size(), 15 * kTsPacket);
    EXPECT_EQ(PacketAt(ts, 1)[1], 0x40);  // PAT
    EXPECT_EQ(PacketAt(ts, 2)[1], 0x4F);  // PMT

    const Bytes first = PacketAt(ts, 3);
    // Header (counter 1), field length 7 with the PCR: base 90000, extension 0.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12),
              (Bytes{0x47, 0x41, 0x00, 0x31, 7, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}));
    EXPECT_EQ(Bytes(first.begin() + 12, first.begin() + 26),
              (Bytes{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF,
                     0x21}));
    EXPECT_EQ(188 - 26, 162);

    const Bytes full = PacketAt(ts, 4);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 4), (Bytes{0x47, 0x01, 0x00, 0x12}));
    const Bytes last = PacketAt(ts, 14);
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 6), (Bytes{0x47, 0x01, 0x00, 0x3C, 179, 0x00}));
    EXPECT_EQ(Bytes(last.begin() + 6, last.begin() + 184), Bytes(178, 0xFF));
    EXPECT_EQ(Bytes(last.begin() + 184, last.end()), Bytes(slice.end() - 4, slice.end()));

    const auto units = UnitsOf(ts, TS_PID_VIDEO);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(Bytes(units[1].bytes.begin() + 14, units[1].bytes.end()), Concat(kDelimiter, slice));
}

TEST_F(TsMuxTest, ARemainderOf183BytesTakesTwoPackets) {
    ASSERT_EQ(Video(Unit(kNalSps, 100), 0), 1);
    // 6 + 339 = 345 payload bytes: 162 in the first packet, 183 left.
    ASSERT_EQ(Video(Unit(kNalIdr, 339), 3600), 1);
    const Bytes ts = Recorded();
    ASSERT_EQ(ts.size(), 6 * kTsPacket);
    const Bytes second = PacketAt(ts, 4);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 6),
              (Bytes{0x47, 0x01, 0x00, 0x32, 0x01, 0x00}));
    const Bytes third = PacketAt(ts, 5);
    EXPECT_EQ(Bytes(third.begin(), third.begin() + 6), (Bytes{0x47, 0x01, 0x00, 0x33, 182, 0x00}));
    EXPECT_EQ(Bytes(third.begin() + 6, third.begin() + 187), Bytes(181, 0xFF));
}

// Every size around the packet boundaries comes back whole, in packets that
// a reader accepts.
TEST_F(TsMuxTest, EveryPayloadSizeIsCutIntoValidPackets) {
    const Bytes sps = Unit(kNalSps, 20);
    ASSERT_EQ(Video(sps, 0), 1);
    std::vector<Bytes> sent;
    uint32_t pts = 0;
    for (size_t length : {5u, 155u, 156u, 157u, 161u, 162u, 163u, 338u, 339u, 340u, 341u, 523u,
                          524u, 525u, 2000u, 65536u, 1048576u}) {
        for (int type : {kNalSlice, kNalSps}) {
            pts += 3600;
            sent.push_back(Unit(type, length));
            ASSERT_EQ(Video(sent.back(), pts), 1) << length;
        }
    }
    const Bytes ts = Recorded();
    const mediatest::TsReport report = mediatest::CheckTs(ts);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    const auto units = UnitsOf(ts, TS_PID_VIDEO);
    ASSERT_EQ(units.size(), sent.size() + 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i) + " of " + std::to_string(sent[i].size()));
        const Bytes& pes = units[i + 1].bytes;
        ASSERT_GE(pes.size(), 14u);
        EXPECT_EQ(Bytes(pes.begin() + 14, pes.end()), Concat(kDelimiter, sent[i]));
        EXPECT_EQ(mediatest::PesPts(pes), static_cast<int64_t>(3600 * (i + 1)));
    }
}

TEST_F(TsMuxTest, ContinuityCountersRunPerPid) {
    ASSERT_EQ(Video(Unit(kNalSps, 100), 0), 1);
    for (uint32_t i = 1; i <= 20; ++i) {
        ASSERT_EQ(Video(Unit(kNalSlice, 400), i * 36000), 1);  // tables every time
        ASSERT_EQ(Audio(AdtsFrame(300), i * 36000), 1);
    }
    const Bytes ts = Recorded();
    const mediatest::TsReport report = mediatest::CheckTs(ts);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    // Twenty times due, and once more when the sound joins the pictures.
    EXPECT_EQ(report.packetsPerPid.at(TS_PID_PAT), 21u);
    EXPECT_EQ(report.packetsPerPid.at(TS_PID_PMT), 21u);
    EXPECT_EQ(report.packetsPerPid.at(TS_PID_VIDEO), 1u + 20 * 3);
    EXPECT_EQ(report.packetsPerPid.at(TS_PID_AUDIO), 20u * 2);
    EXPECT_EQ(report.pcrCount, 20u);
    // Counters start at 0 with the recording.
    EXPECT_EQ(PacketAt(ts, 0)[3] & 0x0F, 0);
    EXPECT_EQ(PacketAt(ts, 1)[3] & 0x0F, 0);
}

TEST_F(TsMuxTest, NothingIsWrittenBeforeTheFirstUnitLedByAParameterSet) {
    EXPECT_EQ(Audio(AdtsFrame(200), 0), 1);
    EXPECT_EQ(Video(Unit(kNalIdr, 300), 0), 1);
    EXPECT_EQ(Video(Unit(kNalSlice, 300), 3600), 1);
    EXPECT_EQ(Audio(AdtsFrame(200), 3600), 1);
    ASSERT_FALSE(std::filesystem::exists(path_));  // made with the first packet

    // The base is this unit's time stamp; audio before it is skipped.
    ASSERT_EQ(Video(Unit(kNalSps, 50), 7200), 1);
    EXPECT_EQ(Audio(AdtsFrame(200), 7199), 1);
    const Bytes frame = AdtsFrame(200);
    EXPECT_EQ(Audio(frame, 7200 + 900), 1);
    const Bytes ts = Recorded();

    const auto video = UnitsOf(ts, TS_PID_VIDEO);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(mediatest::PesPts(video[0].bytes), 0);
    const auto audio = UnitsOf(ts, TS_PID_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    const Bytes& pes = audio[0].bytes;
    EXPECT_EQ(mediatest::PesPts(pes), 900);
    // An audio PES carries its real length: 8 header bytes and the frame.
    EXPECT_EQ(pes[4] << 8 | pes[5], 8 + 200);
    EXPECT_EQ(Bytes(pes.begin() + 14, pes.end()), frame);
    EXPECT_EQ(mediatest::CheckTs(ts).pcrCount, 0u);  // audio never carries one
}

// The terminal's first frame has time stamp 0: it is the base, and the next
// frame is one frame later, not a second frame at 0.
TEST_F(TsMuxTest, AFirstTimeStampOfZeroIsTheBase) {
    ASSERT_EQ(Video(Unit(kNalSps, 300), 0), 1);
    ASSERT_EQ(Video(Unit(kNalSlice, 300), 3600), 1);
    ASSERT_EQ(Audio(AdtsFrame(300), 1800), 1);
    const Bytes ts = Recorded();
    const auto video = UnitsOf(ts, TS_PID_VIDEO);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(mediatest::PesPts(video[0].bytes), 0);
    EXPECT_EQ(mediatest::PesPts(video[1].bytes), 3600);
    // Both units got their delimiter, the first one included.
    EXPECT_EQ(Bytes(video[0].bytes.begin() + 14, video[0].bytes.begin() + 20), kDelimiter);
    EXPECT_EQ(mediatest::PesPts(UnitsOf(ts, TS_PID_AUDIO).at(0).bytes), 1800);
}

// The 90 kHz input wraps after 13.26 hours: audio behind the wrap is kept
// when the base lies before it, and skipped when it lies before the base.
TEST_F(TsMuxTest, AudioIsPlacedAgainstTheBaseAcrossTheInputWrap) {
    ASSERT_EQ(Video(Unit(kNalSps, 50), 0xFFFFF000u), 1);
    EXPECT_EQ(Audio(AdtsFrame(100), 0xFFFFEF00u), 1);  // before the base
    EXPECT_EQ(Audio(AdtsFrame(100), 0xFFFFF000u + 900), 1);
    EXPECT_EQ(Audio(AdtsFrame(100), 0x00000100u), 1);  // behind the wrap
    EXPECT_EQ(Video(Unit(kNalSlice, 50), 0x00000200u), 1);
    Bytes ts = Recorded();
    std::vector<int64_t> pts;
    for (const auto& unit : UnitsOf(ts, TS_PID_AUDIO)) {
        pts.push_back(mediatest::PesPts(unit.bytes));
    }
    EXPECT_EQ(pts, (std::vector<int64_t>{900, 0x1100}));
    pts.clear();
    for (const auto& unit : UnitsOf(ts, TS_PID_VIDEO)) {
        pts.push_back(mediatest::PesPts(unit.bytes));
    }
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 0x1200}));

    // A base just behind the wrap: audio from just before it is early.
    path_ = dir_.Path() + "second.ts";
    ASSERT_EQ(mux_.Open(path_.c_str()), 1);
    ASSERT_EQ(Video(Unit(kNalSps, 50), 0x100), 1);
    EXPECT_EQ(Audio(AdtsFrame(100), 0xFFFFFF00u), 1);
    EXPECT_EQ(Audio(AdtsFrame(100), 0x100 + 1800), 1);
    ts = Recorded();
    const auto audio = UnitsOf(ts, TS_PID_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(mediatest::PesPts(audio[0].bytes), 1800);
}

// Units 4 s apart: an honest stream (a longer step is taken as a jump).
constexpr uint32_t kHonestStep = 4 * 90000;

// Audio that begins three quarters of the 32-bit range (10 hours) after the
// video is placed from the video's time, not taken for early.
TEST_F(TsMuxTest, AudioThatBeginsHoursLateIsPlacedByTheVideo) {
    constexpr uint32_t kUnits = 0xC0000000u / kHonestStep;
    for (uint32_t k = 0; k <= kUnits; ++k) {
        ASSERT_EQ(Video(Unit(k == 0 ? kNalSps : kNalSlice, 50), k * kHonestStep), 1);
    }
    ASSERT_EQ(Audio(AdtsFrame(100), kUnits * kHonestStep + 900), 1);
    const auto audio = UnitsOf(Recorded(), TS_PID_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(mediatest::PesPts(audio[0].bytes), int64_t{kUnits} * kHonestStep + 900);
}

// A recording longer than 2^32 / 90 kHz (13.26 hours) writes bit 32 of its
// 33-bit PTS and PCR: time keeps rising. The input runs on across its own
// wrap and past 2^32 from the base, to one and a half times the range.
TEST_F(TsMuxTest, TimeRunsOnPastThirtyTwoBits) {
    constexpr uint32_t kBase = 0xFFFF0000u;
    constexpr uint32_t kUnits = static_cast<uint32_t>(0x180000000ull / kHonestStep) + 1;
    std::vector<int64_t> expected;
    for (uint32_t k = 0; k <= kUnits; ++k) {
        const uint32_t pts = kBase + k * kHonestStep;
        ASSERT_EQ(Video(Unit(k == 0 ? kNalSps : kNalSlice, 200), pts), 1);
        ASSERT_EQ(Audio(AdtsFrame(100), pts + 900), 1);
        expected.push_back(int64_t{k} * kHonestStep);
    }
    ASSERT_GT(expected.back(), int64_t{0x180000000});
    const Bytes ts = Recorded();
    std::vector<int64_t> video;
    for (const auto& unit : UnitsOf(ts, TS_PID_VIDEO)) {
        video.push_back(mediatest::PesPts(unit.bytes));
    }
    EXPECT_EQ(video, expected);
    std::vector<int64_t> audio;
    for (const auto& unit : UnitsOf(ts, TS_PID_AUDIO)) {
        audio.push_back(mediatest::PesPts(unit.bytes) - 900);
    }
    EXPECT_EQ(audio, expected);
    // Every slice carries a PCR equal to its PTS; the reader checks they rise.
    const mediatest::TsReport report = mediatest::CheckTs(ts);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.pcrCount, kUnits);
}

TEST_F(TsMuxTest, OnlyANewTimeStampGetsADelimiter) {
    ASSERT_EQ(Video(Unit(kNalSps, 40), 900), 1);
    const Bytes secondSlice = Unit(kNalSlice, 40);
    ASSERT_EQ(Video(secondSlice, 900), 1);  // more of the same access unit
    const auto video = UnitsOf(Recorded(), TS_PID_VIDEO);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(Bytes(video[1].bytes.begin() + 14, video[1].bytes.end()), secondSlice);
}

// Units that bring their own delimiter (as hardware encoders may write them)
// get no second one, and delimiters and SEI in front of the parameter sets
// or the first slice, in any order, do not hide them: the recording starts
// at the first unit with an SPS before its slice, and a unit whose slice no
// parameter set precedes carries the PCR.
TEST_F(TsMuxTest, UnitsAreJudgedByWhatPrecedesTheirFirstSlice) {
    const Bytes sei = Unit(kNalSei, 20);
    const Bytes seiThenSps = Concat(Concat(sei, kDelimiter), Unit(kNalSps, 40));
    const Bytes slice = Concat(Concat(kDelimiter, sei), Unit(kNalSlice, 400));
    const Bytes seiThenSlice = Concat(sei, Unit(kNalSlice, 400));
    ASSERT_EQ(Video(Concat(sei, Unit(kNalSlice, 400)), 0), 1);  // before any SPS: skipped
    ASSERT_EQ(Video(seiThenSps, 900), 1);
    ASSERT_EQ(Video(slice, 3600), 1);
    ASSERT_EQ(Video(seiThenSlice, 7200), 1);
    const Bytes ts = Recorded();
    const auto video = UnitsOf(ts, TS_PID_VIDEO);
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(Bytes(video[0].bytes.begin() + 14, video[0].bytes.end()), seiThenSps);
    EXPECT_EQ(mediatest::PesPts(video[0].bytes), 0);
    EXPECT_EQ(Bytes(video[1].bytes.begin() + 14, video[1].bytes.end()), slice);
    EXPECT_EQ(Bytes(video[2].bytes.begin() + 14, video[2].bytes.end()),
              Concat(kDelimiter, seiThenSlice));
    EXPECT_EQ(mediatest::CheckTs(ts).pcrCount, 2u);
}

TEST_F(TsMuxTest, BadInputIsRefusedWithItsMessage) {
    LogCapture logs;
    const Bytes four = {0x00, 0x00, 0x01, 0x67};
    EXPECT_EQ(Video(four, 0), 0);
    EXPECT_TRUE(logs.Contains("PutVideoEsPacket fail, data len:4 invalid!"));
    EXPECT_EQ(mux_.PutVideoEsPacket(nullptr, 0, 0), 0);

    logs.Clear();
    Bytes noStartCode = Unit(kNalSps, 100);
    noStartCode[2] = 0x02;
    EXPECT_EQ(Video(noStartCode, 0), 0);
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();

    const Bytes tooLarge = Unit(kNalSps, 1048577);
    EXPECT_EQ(Video(tooLarge, 0), 0);
    EXPECT_TRUE(logs.Contains("Input video packet is too large:1048577!"));
    EXPECT_TRUE(logs.Contains("PutVideoEsPacket fail, generate pes packet failed!"));

    ASSERT_EQ(Video(Unit(kNalSps, 100), 0), 1);
    EXPECT_EQ(Audio(AdtsFrame(6), 0), 0);
    EXPECT_TRUE(logs.Contains("PutAudioEsPacket fail, data len:6 invalid!"));
    Bytes noSync = AdtsFrame(100);
    noSync[1] = 0xE1;
    EXPECT_EQ(Audio(noSync, 0), 0);
    EXPECT_TRUE(logs.Contains("PutAudioEsPacket fail, data invalid!"));
    EXPECT_EQ(Audio(AdtsFrame(65528), 0), 0);
    EXPECT_TRUE(logs.Contains("Input audio packet is too large:65528!"));
    EXPECT_TRUE(logs.Contains("PutAudioEsPacket fail, generate pes packet failed!"));
    EXPECT_EQ(Audio(AdtsFrame(65527), 0), 1);  // the largest that keeps its real length

    mux_.Close();
    EXPECT_EQ(mux_.IsOpen(), 0);
    EXPECT_EQ(Video(Unit(kNalSps, 100), 0), 0);
    EXPECT_EQ(Audio(AdtsFrame(100), 0), 0);
}

// A recording that receives nothing leaves no file behind, nor touches
// the file it would have been appended to; one that receives only sound
// that waits for pictures makes its file at the close, where the sound leads.
TEST_F(TsMuxTest, ARecordingOfNothingLeavesNoFile) {
    LogCapture logs;
    mux_.Close();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(logs.Contains("holds nothing")) << logs.Dump();

    ASSERT_EQ(mediatest::WriteFileBytes(path_, Bytes(kTsPacket, 0x47)), true);
    ASSERT_EQ(mux_.Open(path_.c_str()), 1);
    EXPECT_EQ(Video(Unit(kNalSlice, 300), 0), 1);  // waits for a parameter set
    mux_.Close();
    EXPECT_EQ(mediatest::ReadFileBytes(path_), Bytes(kTsPacket, 0x47));

    const std::string sound = dir_.Path() + "sound.ts";
    ASSERT_EQ(mux_.Open(sound.c_str()), 1);
    EXPECT_EQ(Audio(AdtsFrame(200), 0), 1);
    EXPECT_FALSE(std::filesystem::exists(sound));
    mux_.Close();
    EXPECT_EQ(UnitsOf(mediatest::ReadFileBytes(sound), TS_PID_AUDIO).size(), 1u);
}

// What reaches the file while a recording runs (what a kill leaves) never
// ends between the tables that add a stream and that stream's first packet:
// with room for only two packets left in the file buffer, the sound that
// joins the pictures sends what the buffer holds on first.
TEST_F(TsMuxTest, TablesReachTheFileTogetherWithThePacketAfterThem) {
    ASSERT_EQ(Video(Unit(kNalSps, 100), 0), 1);       // one packet
    ASSERT_EQ(Video(Unit(kNalSlice, 400), 3600), 1);  // tables and three packets
    constexpr size_t kBufferPackets = 348;
    for (uint32_t i = 0; i < kBufferPackets - 2 - 6; ++i) {
        ASSERT_EQ(Video(Unit(kNalSlice, 50), 7200 + i * 3600), 1);  // one packet each
    }
    ASSERT_EQ(std::filesystem::file_size(path_), 0u);
    ASSERT_EQ(Audio(AdtsFrame(100), 7200), 1);  // new tables, then its packet
    const Bytes onDisk = mediatest::ReadFileBytes(path_);
    ASSERT_EQ(onDisk.size(), (kBufferPackets - 2) * kTsPacket);
    const Bytes ts = Recorded();
    ASSERT_EQ(ts.size(), (kBufferPackets + 1) * kTsPacket);
    EXPECT_EQ(PacketAt(ts, kBufferPackets - 2)[2], 0x00);  // PAT
    EXPECT_EQ(PacketAt(ts, kBufferPackets - 1)[2], 0xFF);  // PMT
    EXPECT_EQ(PacketAt(ts, kBufferPackets)[2], 0x01);      // the sound
}

TEST_F(TsMuxTest, OpenAppendsAndAFailedOpenLeavesItClosed) {
    ASSERT_EQ(Video(Unit(kNalSps, 100), 0), 1);
    EXPECT_EQ(mux_.IsOpen(), 1);
    EXPECT_EQ(std::string(mux_.GetFilePath()), path_);
    mux_.Close();
    ASSERT_EQ(std::filesystem::file_size(path_), kTsPacket);

    // A second recording into the same file appends, counters from 0 again.
    ASSERT_EQ(mux_.Open(path_.c_str()), 1);
    ASSERT_EQ(Video(Unit(kNalSps, 100), 0), 1);
    const Bytes ts = Recorded();
    ASSERT_EQ(ts.size(), 2 * kTsPacket);
    EXPECT_EQ(ts[3], ts[kTsPacket + 3]);

    // A file that a full disk cut inside a packet loses that piece, so
    // that the next recording's packets lie on the 188-byte grid.
    LogCapture logs;
    Bytes cut = ts;
    cut.resize(ts.size() + 100, 0x47);
    ASSERT_TRUE(mediatest::WriteFileBytes(path_, cut));
    ASSERT_EQ(mux_.Open(path_.c_str()), 1);
    ASSERT_EQ(Video(Unit(kNalSps, 100), 0), 1);
    const Bytes appended = Recorded();
    ASSERT_EQ(appended.size(), 3 * kTsPacket);
    EXPECT_EQ(Bytes(appended.begin(), appended.begin() + static_cast<long>(ts.size())), ts);
    EXPECT_TRUE(logs.Contains("its last 100 bytes are cut off")) << logs.Dump();

    const std::string missing = dir_.Path() + "no/such/dir/rec.ts";
    EXPECT_EQ(mux_.Open(missing.c_str()), 0);
    EXPECT_TRUE(logs.Contains("Open ts file: " + missing + " failed!"));
    EXPECT_EQ(mux_.IsOpen(), 0);
    EXPECT_EQ(mux_.GetRecordSeconds(), 0u);
    EXPECT_EQ(Video(Unit(kNalSps, 100), 0), 0);
    const std::string tooLong(1024, 'a');
    EXPECT_EQ(mux_.Open(tooLong.c_str()), 0);
}

TEST_F(TsMuxTest, WrittenBytesAreCountedAndFailedWritesReported) {
    ASSERT_EQ(Video(Unit(kNalSps, 2 * 1048576 / 3), 0), 1);
    ASSERT_EQ(Video(Unit(kNalSlice, 2 * 1048576 / 3), 3600), 1);
    EXPECT_EQ(mux_.GetWrittenMB(), 1u);
    EXPECT_LE(mux_.GetRecordSeconds(), 1u);
    mux_.Close();

    // A full device takes nothing: the failed writes and the close say so.
    LogCapture logs;
    ASSERT_EQ(mux_.Open("/dev/full"), 1);
    ASSERT_EQ(Video(Unit(kNalSps, 1048576), 0), 1);
    EXPECT_TRUE(logs.Contains("fwrite ts packet to file failed!")) << logs.Dump();
    mux_.Close();
    EXPECT_TRUE(logs.Contains("Close ts file: /dev/full failed")) << logs.Dump();
}

TEST(TsMuxFields, AdaptationFieldsWriteWhatTheirFlagsAnnounce) {
    CTsMux mux;
    uint8_t out[188];
    T_TsAdaptField pcr = InitPcrAdaptField(90000);
    EXPECT_EQ(pcr.pcr, 27000000u);
    ASSERT_EQ(mux.CreateAdaptive_Ts(out, &pcr), 7);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}));

    // A PCR with an extension: 27 MHz value 300 * 5 + 299.
    T_TsAdaptField all = {};
    all.flags =
        TS_AF_PCR | TS_AF_OPCR | TS_AF_SPLICING_POINT | TS_AF_PRIVATE_DATA | TS_AF_EXTENSION;
    all.length = 1 + 6 + 6 + 1 + 3 + 2;
    all.pcr = 300 * 5 + 299;
    all.opcr = 300;
    all.spliceCountdown = 9;
    all.privateDataLength = 2;
    all.privateData[0] = 0xAB;
    all.privateData[1] = 0xCD;
    ASSERT_EQ(mux.CreateAdaptive_Ts(out, &all), all.length);
    EXPECT_EQ(Bytes(out, out + all.length),
              (Bytes{0x1F, 0x00, 0x00, 0x00, 0x02, 0xFF, 0x2B, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x00,
                     0x09, 0x02, 0xAB, 0xCD, 0x01, 0x00}));

    LogCapture logs;
    T_TsAdaptField big = {};
    big.flags = TS_AF_PRIVATE_DATA;
    big.length = 1;
    big.privateDataLength = 167;
    EXPECT_EQ(mux.CreateAdaptive_Ts(out, &big), 1);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_TRUE(logs.Contains("CreateAdaptive_Ts fail, private_data_len:167 invalid!"));

    T_TsAdaptField none = {};
    EXPECT_EQ(mux.CreateAdaptive_Ts(out, &none), 0);

    EXPECT_EQ(mux.CreateHeader_Ts(out, 0x0200, 0, 1), 4);
    EXPECT_TRUE(logs.Contains("continuity_counter update failed, invalid packet type:512"));
}

}  // namespace
