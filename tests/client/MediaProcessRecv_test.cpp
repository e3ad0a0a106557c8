// ctest-labels: threaded
// The media engine's receive side, fed through the terminal's interface
// with generated access units and ADTS frames: the freeze-frame rule, the
// recording of every frame, AAC decoding and the PCM regrouping into
// 4,096-byte blocks.
#include "MediaProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MediaProcessTestSupport.h"
#include "SDAVProcessTestSupport.h"
#include "AdtsFrames.h"
#include "AnnexB.h"
#include "FfmpegTools.h"
#include "MediaFiles.h"
#include "Tones.h"
#include "TsReader.h"
#include "TempDir.h"
#include "VideoOutputPack.h"

namespace {

using avprocess_test::FreeBasePort;
using engine_test::Bytes;
using engine_test::RecordingEngine;
using Orlimar::alog::kLevelInfo;

// 30 pictures of 320x240, key pictures at 0, 10 and 20.
const mediatest::Stream& Clip() {
    static const mediatest::Stream clip = [] {
        mediatest::StreamOptions options;
        options.frames = 30;
        options.keyint = 10;
        return mediatest::Encode(options);
    }();
    return clip;
}

struct Frame {
    int index;  // in the clip
    uint32_t damaged;
};

class EngineRecvTest : public ::testing::Test {
protected:
    void Open(int32_t freezeFrame) {
        engine = std::make_unique<RecordingEngine>(freezeFrame);
        ASSERT_EQ(engine->Create("127.0.0.1", FreeBasePort(), 300, 0), 1);
    }
    // Hands the frames over as the terminal would (key flag from the unit).
    void Feed(const std::vector<Frame>& frames) {
        for (const Frame& f : frames) {
            const Bytes& unit = Clip().units.at(static_cast<size_t>(f.index));
            const int type = mediatest::LeadingNalType(unit);
            const uint32_t key = type == 5 || type == 7 || type == 8 ? 1 : 0;
            engine->OnRecvVideo(unit.data(), static_cast<uint32_t>(unit.size()),
                                static_cast<uint32_t>(f.index) * 40, {320, 240, f.damaged, key});
        }
    }
    // The clip indexes of the pictures shown so far.
    std::vector<int> Shown() const {
        std::vector<int> shown;
        for (const engine_test::Picture& p : engine->Pictures()) {
            EXPECT_EQ(p.width, 320u);
            EXPECT_EQ(p.height, 240u);
            shown.push_back(engine_test::IdentifyPicture(Clip(), p));
        }
        return shown;
    }

    std::unique_ptr<RecordingEngine> engine;
};

TEST_F(EngineRecvTest, FreezeFrameStopsAtADamagedFrameUntilACleanKeyFrame) {
    Open(1);
    Feed({{0, 0}});
    ASSERT_EQ(Shown(), (std::vector<int>{0}));
    EXPECT_EQ(engine->Pictures()[0].timestamp, 0u);
    engine->Forget();
    // damaged, clean P, clean P, clean key, clean P: the key frame and the
    // P frame behind it are decoded.
    Feed({{1, 1}, {2, 0}, {3, 0}, {10, 0}, {11, 0}});
    EXPECT_EQ(Shown(), (std::vector<int>{10, 11}));
    EXPECT_EQ(engine->Pictures().back().timestamp, 440u);
}

TEST_F(EngineRecvTest, ADamagedKeyFrameKeepsDecodingStopped) {
    Open(1);
    Feed({{0, 0}, {1, 1}, {10, 1}, {11, 0}, {20, 0}, {21, 0}});
    EXPECT_EQ(Shown(), (std::vector<int>{0, 20, 21}));
}

TEST_F(EngineRecvTest, WithoutTheSwitchEveryFrameIsDecoded) {
    Open(0);
    Feed({{0, 0}, {1, 1}, {2, 0}, {3, 1}});
    EXPECT_EQ(Shown(), (std::vector<int>{0, 1, 2, 3}));
}

// The display learns the shape of each picture's pixels from the stream:
// square for the streams that say nothing, 64:45 for an anamorphic PAL one.
TEST_F(EngineRecvTest, PicturesGoOnWithTheShapeOfTheirPixels) {
    Open(0);
    Feed({{0, 0}});
    mediatest::StreamOptions options;
    options.width = 720;
    options.height = 576;
    options.frames = 1;
    options.preset = "ultrafast";
    options.sarWidth = 64;
    options.sarHeight = 45;
    const mediatest::Stream pal = mediatest::Encode(options);
    const Bytes& unit = pal.units.at(0);
    engine->OnRecvVideo(unit.data(), static_cast<uint32_t>(unit.size()), 40, {720, 576, 0, 1});
    const std::vector<engine_test::Picture> pictures = engine->Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_TRUE(pictures[0].pixel.Square());
    EXPECT_EQ(pictures[1].width, 720u);
    EXPECT_EQ(pictures[1].pixel, (VideoPixelAspect{64, 45}));
}

// The decoder writes no picture that the display would refuse: a stream of
// more pixels than 1920 x 1080 is refused with the decoder's line and never
// handed on.
TEST_F(EngineRecvTest, TheDecoderHandsOnOnlyPicturesTheDisplayShows) {
    struct Row {
        int width, height;
    };
    for (const Row& row : {Row{1920, 1080}, Row{1080, 1920}, Row{2048, 1080}}) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        mediatest::StreamOptions options;
        options.width = row.width;
        options.height = row.height;
        options.frames = 1;
        options.preset = "ultrafast";
        const mediatest::Stream stream = mediatest::Encode(options);
        Open(0);
        LogCapture logs;
        const Bytes& unit = stream.units.at(0);
        engine->OnRecvVideo(
            unit.data(), static_cast<uint32_t>(unit.size()), 0,
            {static_cast<uint32_t>(row.width), static_cast<uint32_t>(row.height), 0, 1});
        const bool fits = VideoOutputPictureFits(row.width, row.height);
        EXPECT_EQ(engine->Pictures().size(), fits ? 1u : 0u);
        const std::string refusal = "Decoded picture " + std::to_string(row.width) + "x" +
                                    std::to_string(row.height) + " needs";
        EXPECT_EQ(logs.Count(refusal), fits ? 0 : 1) << logs.Dump();
    }
}

TEST_F(EngineRecvTest, TheRecordingTakesEveryFrameAlsoWhileFrozen) {
    TempDir dir("engine-recv");
    const std::string path = dir.Path() + "down.ts";
    Open(1);
    LogCapture logs;
    EXPECT_EQ(engine->CreateDownTsMux(""), 0);
    EXPECT_EQ(engine->CreateDownTsMux(nullptr), 0);
    EXPECT_FALSE(engine->DownTsMuxOn());
    EXPECT_EQ(logs.Count("Create down TS MUX"), 0);
    ASSERT_EQ(engine->CreateDownTsMux(path.c_str()), 1);
    EXPECT_TRUE(logs.Contains("Create down TS MUX:" + path + " success!"));
    EXPECT_TRUE(engine->DownTsMuxOn());
    const std::vector<Frame> frames = {{0, 0}, {1, 1}, {2, 0}, {3, 0}, {10, 0}, {11, 0}};
    Feed(frames);
    EXPECT_EQ(Shown().size(), 3u);  // 0, 10, 11
    engine->CloseDownTsMux();
    EXPECT_FALSE(engine->DownTsMuxOn());
    Feed({{12, 0}});  // not recorded any more

    int videoUnits = 0;
    for (const mediatest::TsUnit& unit :
         mediatest::CollectTsUnits(mediatest::ReadFileBytes(path))) {
        videoUnits += unit.pid == 0x100 ? 1 : 0;
    }
    EXPECT_EQ(videoUnits, static_cast<int>(frames.size()));

    EXPECT_EQ(engine->CreateDownTsMux((dir.Path() + "missing/down.ts").c_str()), 0);
    EXPECT_TRUE(logs.Contains("Create down TS MUX:" + dir.Path() + "missing/down.ts failed"));
}

// A client start that receives no stream leaves no empty recording behind,
// while the recorder is open all along under the name given at the start.
TEST_F(EngineRecvTest, ARecordingThatReceivesNothingLeavesNoFile) {
    TempDir dir("engine-recv");
    const std::string path = dir.Path() + "2026-12-13_12-00-00.ts";
    Open(1);
    ASSERT_EQ(engine->CreateDownTsMux(path.c_str()), 1);
    EXPECT_TRUE(engine->DownTsMuxOn());
    engine->CloseDownTsMux();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// The millisecond stamps wrap 600 ms into the stream (after 49.7 days of a
// sender's): the recording keeps every frame, its time rising across.
TEST_F(EngineRecvTest, TheRecordingRunsOnAcrossTheStampWrap) {
    TempDir dir("engine-recv-wrap");
    const std::string path = dir.Path() + "down.ts";
    Open(0);
    ASSERT_EQ(engine->CreateDownTsMux(path.c_str()), 1);
    CSDAudioFdkAac coder;
    ASSERT_EQ(coder.Open(), 1);
    const std::vector<Bytes> adts =
        mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(1000, 1.0, 8000));
    const uint32_t first = 0u - 600;
    size_t k = 0;
    for (uint32_t i = 0; i < Clip().units.size(); ++i) {
        for (; k < adts.size() && k * 23 < i * 40; ++k) {
            engine->OnRecvAudio(adts[k].data(), static_cast<uint32_t>(adts[k].size()),
                                first + static_cast<uint32_t>(k) * 23, {{0, 0, 0}});
        }
        const Bytes& unit = Clip().units[i];
        engine->OnRecvVideo(unit.data(), static_cast<uint32_t>(unit.size()), first + i * 40,
                            {320, 240, 0, i % 10 == 0 ? 1u : 0u});
    }
    engine->CloseDownTsMux();

    std::map<int, std::vector<int64_t>> pts;
    for (const mediatest::TsUnit& unit :
         mediatest::CollectTsUnits(mediatest::ReadFileBytes(path))) {
        pts[unit.pid].push_back(mediatest::PesPts(unit.bytes));
    }
    ASSERT_EQ(pts[0x100].size(), Clip().units.size());
    ASSERT_EQ(pts[0x101].size(), k);
    EXPECT_EQ(pts[0x100].front(), 0);
    EXPECT_EQ(pts[0x100].back(), 29 * 40 * 90);
    EXPECT_EQ(pts[0x101].back(), static_cast<int64_t>(k - 1) * 23 * 90);
    for (const int pid : {0x100, 0x101}) {
        const std::vector<int64_t>& times = pts[pid];
        EXPECT_EQ(std::adjacent_find(times.begin(), times.end(), std::greater_equal<int64_t>()),
                  times.end())
            << "PID " << pid << " time does not rise";
    }
}

TEST_F(EngineRecvTest, AdtsFramesPlayAsBlocksOf4096BytesWithTheirTimestamps) {
    Open(1);
    CSDAudioFdkAac coder;
    ASSERT_EQ(coder.Open(), 1);
    const std::vector<int16_t> tone = mediatest::MakeStereoTone(1000, 0.5, 8000);
    const std::vector<Bytes> adts = mediatest::EncodeAdtsFrames(coder, tone);
    ASSERT_GT(adts.size(), 10u);
    for (size_t i = 0; i < adts.size(); ++i) {
        engine->OnRecvAudio(adts[i].data(), static_cast<uint32_t>(adts[i].size()),
                            static_cast<uint32_t>(i) * 23, {{0, 0, 0}});
    }
    const std::vector<engine_test::PcmBlock> pcm = engine->Pcm();
    ASSERT_GE(pcm.size(), adts.size() - 2);  // the decoder may hold a frame or two back
    std::vector<int16_t> samples;
    for (const engine_test::PcmBlock& block : pcm) {
        ASSERT_EQ(block.bytes.size(), 4096u);
        const auto* s = reinterpret_cast<const int16_t*>(block.bytes.data());
        samples.insert(samples.end(), s, s + 2048);
    }
    EXPECT_EQ(pcm.back().timestamp, static_cast<uint32_t>(adts.size() - 1) * 23);
    EXPECT_NEAR(mediatest::DominantFrequency(samples.data(), samples.size() / 2, 2, 0), 1000, 5);
}

// The regrouping, through the decoder's sink as the AAC coder calls it.
TEST_F(EngineRecvTest, PcmIsRegroupedIntoBlocksOf4096Bytes) {
    Open(1);
    LogCapture logs;
    const auto deliver = [&](uint8_t fillByte, int32_t bytes) {
        const Bytes pcm(static_cast<size_t>(std::max(bytes, 0)), fillByte);
        return CMediaProcess::OnDecodedAudio(engine.get(), 0, pcm.data(), bytes);
    };
    engine->OnRecvAudio(nullptr, 0, 77, {{0, 0, 0}});  // sets the timestamp the blocks carry
    // 2,048-byte blocks: every second call plays one block.
    EXPECT_EQ(deliver(1, 2048), 0);
    EXPECT_TRUE(engine->Pcm().empty());
    EXPECT_EQ(engine->PcmFill(0), 2048);
    deliver(2, 2048);
    ASSERT_EQ(engine->Pcm().size(), 1u);
    Bytes expected(2048, 1);
    expected.insert(expected.end(), 2048, 2);
    EXPECT_EQ(engine->Pcm()[0].bytes, expected);
    EXPECT_EQ(engine->Pcm()[0].timestamp, 77u);
    EXPECT_EQ(engine->PcmFill(0), 0);

    // 4,096 bytes play at once, even with 2,048 waiting, which stay.
    deliver(3, 2048);
    deliver(4, 4096);
    ASSERT_EQ(engine->Pcm().size(), 2u);
    EXPECT_EQ(engine->Pcm()[1].bytes, Bytes(4096, 4));
    EXPECT_EQ(engine->PcmFill(0), 2048);

    // 8,192 bytes cannot fit the buffer: dropped with one line.
    deliver(5, 8192);
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, "invalid audio:0 frame len: 8192 from dec!"), 1);
    EXPECT_EQ(engine->PcmFill(0), 2048);
    // A remainder behind a block moves to the front: 2,048 + 3,000 plays
    // 4,096 bytes and keeps 952.
    deliver(6, 3000);
    ASSERT_EQ(engine->Pcm().size(), 3u);
    expected.assign(2048, 3);
    expected.insert(expected.end(), 2048, 6);
    EXPECT_EQ(engine->Pcm()[2].bytes, expected);
    EXPECT_EQ(engine->PcmFill(0), 952);

    // Nothing to play, a negative count and a foreign stream change nothing.
    deliver(7, 0);
    deliver(7, -5);  // refused (its line is thinned out behind the one above)
    const Bytes pcm(100, 8);
    CMediaProcess::OnDecodedAudio(engine.get(), MEDIA_STREAM_COUNT, pcm.data(), 100);
    CMediaProcess::OnDecodedAudio(engine.get(), -1, pcm.data(), 100);
    EXPECT_EQ(engine->PcmFill(0), 952);
    EXPECT_EQ(engine->Pcm().size(), 3u);
}

TEST(EngineRecvClosed, FramesReachingAClosedEngineAreDropped) {
    RecordingEngine engine(1);
    const Bytes& unit = Clip().units[0];
    engine.OnRecvVideo(unit.data(), static_cast<uint32_t>(unit.size()), 0, {320, 240, 0, 1});
    const Bytes frame = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
    engine.OnRecvAudio(frame.data(), static_cast<uint32_t>(frame.size()), 0, {{0, 0, 0}});
    EXPECT_TRUE(engine.Pictures().empty());
    EXPECT_TRUE(engine.Pcm().empty());
}

}  // namespace
