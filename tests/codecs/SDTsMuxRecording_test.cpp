// ctest-labels: threaded
//
// A real recording: a 10-second H.264 clip (our moving test pattern) and a
// tone encoded by our AAC coder, fed from two threads the way the media
// engine's video and audio output threads feed the recorder, then read back
// by ffprobe, by ffmpeg's decoders and by our own packet reader. Once from
// time 0, once with time stamps that cross the wrap of the 90 kHz input,
// once with the sound coming half a second before the pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AdtsFrames.h"
#include "AnnexB.h"
#include "FfmpegTools.h"
#include "H264Stream.h"
#include "MediaFiles.h"
#include "SDAudioFdkAac.h"
#include "SDTsMux.h"
#include "TempDir.h"
#include "Tones.h"
#include "TsReader.h"

namespace {

using mediatest::Bytes;

constexpr int kSeconds = 10;
constexpr int kFps = 25;
constexpr int64_t kVideoFrameMs = 1000 / kFps;
constexpr double kAudioFrameSeconds = 1024.0 / 44100.0;

struct Clip {
    std::vector<Bytes> video;  // access units, one per frame
    std::vector<Bytes> audio;  // ADTS frames of 1024 samples
    std::string error;
};

// Made once for the suite: 250 pictures and 430 AAC frames take a moment.
const Clip& TestClip() {
    static const Clip clip = [] {
        Clip made;
        mediatest::StreamOptions options;
        options.frames = kSeconds * kFps;
        options.fps = kFps;
        options.keyint = 2 * kFps;
        made.video = mediatest::Encode(options).units;
        CSDAudioFdkAac coder;
        if (coder.Open() != 1) {
            made.error = "the AAC coder did not open";
            return made;
        }
        made.audio =
            mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(1000.0, kSeconds, 8000.0));
        coder.Close();
        return made;
    }();
    return clip;
}

int64_t AudioMs(size_t frame) {
    return static_cast<int64_t>(frame) * 1024 * 1000 / 44100;
}

// Keeps two feeding threads close in time, as playback pace keeps the
// engine's output threads: audio waits until video has written a unit at
// least as late as its frame (so no frame falls before the start), video
// waits until audio is no more than `lag` behind. Each side publishes the
// time stamp it has written; a finished side publishes "never again".
class FeedGate {
public:
    enum Side { kVideo = 0, kAudio = 1 };

    void WaitUntil(Side other, int64_t ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_written[other] >= ms; });
    }
    void Written(Side side, int64_t ms) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_written[side] = ms;
        }
        m_changed.notify_all();
    }
    void Finished(Side side) { Written(side, INT64_MAX); }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int64_t m_written[2] = {-1, -1};
};

class TsRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Clip& clip = TestClip();
        ASSERT_TRUE(clip.error.empty()) << clip.error;
        ASSERT_EQ(clip.video.size(), static_cast<size_t>(kSeconds * kFps));
        ASSERT_EQ(mediatest::LeadingNalType(clip.video.front()), 7);
        ASSERT_GE(clip.audio.size(), 430u);
        path_ = dir_.Path() + "recording.ts";
    }

    // Feeds the whole clip from two threads; lag: how far audio may trail.
    // The 90 kHz time stamps start at `startTicks` and wrap as the engine's
    // do (ms x 90 in 32 bits). soundEarlyMs: the sound's stamps are that
    // much earlier than the pictures'.
    void Record(int64_t lagMs, uint32_t startTicks = 0, int64_t soundEarlyMs = 0) {
        const Clip& clip = TestClip();
        CTsMux mux;
        ASSERT_EQ(mux.Open(path_.c_str()), 1);
        FeedGate gate;
        std::thread video([&] {
            for (size_t i = 0; i < clip.video.size(); ++i) {
                const int64_t ms = static_cast<int64_t>(i) * kVideoFrameMs;
                gate.WaitUntil(FeedGate::kAudio, ms - lagMs);
                const Bytes& unit = clip.video[i];
                videoResults_ += mux.PutVideoEsPacket(
                    unit.data(), static_cast<int32_t>(unit.size()), Ticks(startTicks, ms));
                gate.Written(FeedGate::kVideo, ms);
            }
            gate.Finished(FeedGate::kVideo);
        });
        std::thread audio([&] {
            for (size_t k = 0; k < clip.audio.size(); ++k) {
                const int64_t ms = AudioMs(k) - soundEarlyMs;
                gate.WaitUntil(FeedGate::kVideo, ms);
                const Bytes& frame = clip.audio[k];
                audioResults_ += mux.PutAudioEsPacket(Ticks(startTicks, ms), frame.data(),
                                                      static_cast<int32_t>(frame.size()));
                gate.Written(FeedGate::kAudio, ms);
            }
            gate.Finished(FeedGate::kAudio);
        });
        video.join();
        audio.join();
        mux.Close();
    }

    static uint32_t Ticks(uint32_t startTicks, int64_t ms) {
        return static_cast<uint32_t>(startTicks + static_cast<uint64_t>(ms) * 90);
    }

    // Every frame in the file (but the first `skippedAudio` AAC frames), in
    // both readers' view, and its time rising from 0 as the input's did.
    void ExpectWholeRecording(size_t skippedAudio = 0);

    TempDir dir_{"tsrecording"};
    std::string path_;
    int videoResults_ = 0;
    int audioResults_ = 0;
};

void TsRecordingTest::ExpectWholeRecording(size_t skippedAudio) {
    const Clip& clip = TestClip();
    const size_t audioFrames = clip.audio.size() - skippedAudio;
    EXPECT_EQ(videoResults_, static_cast<int>(clip.video.size()));
    EXPECT_EQ(audioResults_, static_cast<int>(clip.audio.size()));

    // Our own reader: sync bytes, counters per PID, rising PCRs.
    const Bytes ts = mediatest::ReadFileBytes(path_);
    const mediatest::TsReport report = mediatest::CheckTs(ts);
    EXPECT_TRUE(report.errors.empty())
        << report.errors.size() << " errors, first " << report.errors.front();
    EXPECT_EQ(report.unitStartsPerPid.at(TS_PID_VIDEO), clip.video.size());
    EXPECT_EQ(report.unitStartsPerPid.at(TS_PID_AUDIO), audioFrames);
    EXPECT_GT(report.pcrCount, clip.video.size() / 2);

    // Decoding the whole file reports nothing.
    const mediatest::CommandResult decoded = mediatest::DecodeAll(path_);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");

    std::string diagnostics;
    const std::vector<mediatest::ProbedStream> streams =
        mediatest::ProbeStreams(path_, &diagnostics);
    ASSERT_EQ(streams.size(), 2u) << diagnostics;
    const mediatest::ProbedStream* video = nullptr;
    const mediatest::ProbedStream* audio = nullptr;
    for (const auto& stream : streams) {
        (stream.type == "video" ? video : audio) = &stream;
    }
    ASSERT_TRUE(video != nullptr && audio != nullptr) << diagnostics;
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(video->frames, static_cast<long>(clip.video.size()));
    EXPECT_EQ(audio->frames, static_cast<long>(audioFrames));
    ASSERT_EQ(video->pts.size(), clip.video.size());
    ASSERT_EQ(audio->pts.size(), audioFrames);

    // Durations as the input's: frames times frame length (audio time stamps
    // are whole milliseconds).
    const double videoSeconds = video->pts.back() - video->pts.front() + 1.0 / kFps;
    EXPECT_NEAR(videoSeconds, clip.video.size() / static_cast<double>(kFps), 1e-6);
    const double audioSeconds = audio->pts.back() - audio->pts.front() + kAudioFrameSeconds;
    EXPECT_NEAR(audioSeconds, audioFrames * kAudioFrameSeconds, 0.001);
    // Both streams start together, within one video frame, and rise.
    EXPECT_LE(std::fabs(video->pts.front() - audio->pts.front()), 1.0 / kFps);
    EXPECT_LT(video->pts.front(), 1.0 / kFps);
    for (const mediatest::ProbedStream* stream : {video, audio}) {
        EXPECT_EQ(std::adjacent_find(stream->pts.begin(), stream->pts.end(),
                                     std::greater_equal<double>()),
                  stream->pts.end())
            << stream->type << " time does not rise";
    }
}

TEST_F(TsRecordingTest, TwoThreadsMakeAFileThatFfmpegPlaysWhole) {
    Record(120);
    ExpectWholeRecording();
}

// 4 s into the clip the input's 90 kHz time stamps wrap (after 13.26 hours
// of a sender's stream): every frame is kept and time rises on across it.
TEST_F(TsRecordingTest, TimeStampsThatWrapKeepEveryFrame) {
    Record(120, static_cast<uint32_t>(0x100000000 - 4000 * 90));
    ExpectWholeRecording();
}

// Sound that comes before the pictures, from the other thread, is held
// back while they begin: what lies before the first picture is left out
// (as from a recording of both, always), all the rest is there.
TEST_F(TsRecordingTest, SoundBeforeThePicturesWaitsForThem) {
    constexpr int64_t kEarlyMs = 500;
    Record(120, 0, kEarlyMs);
    size_t early = 0;
    while (AudioMs(early) < kEarlyMs) {
        ++early;
    }
    ExpectWholeRecording(early);
}

}  // namespace
