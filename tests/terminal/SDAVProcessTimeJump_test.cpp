// An honest sender whose time line jumps, through the receive side on the
// fake clock: a sender restarted on the same ports (its frames and stamps
// from 0 again, after a short silence), a clip that loops (stamps back to
// the clip's start, no silence) and a stamp discontinuity ahead. Nothing is
// lost: every frame of both time lines comes out whole and in order, the new
// line's first frame (its first slice carries the key frame's head) among
// them, and every audio frame. The twins: a lone forged packet just before
// the jump costs only itself, and pairs forged with the sender's own address
// beside a live stream (a time line of their own, an hour ahead, 20 s back or
// anywhere) cost nothing: the live stream's next packet refutes them. And a
// forger's whole second line that the transport hands on while the sender
// pauses gives way to the sender when it is back.
#include "SDAVProcess.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "SDAVProcessTestSupport.h"
#include "SDLineFollower.h"
#include "SeededRandom.h"

namespace {

using namespace avprocess_test;

constexpr uint32_t kFrameMs = 40;
constexpr uint16_t kSlices = 4;
constexpr uint32_t kAudioMs = 23;
constexpr uint32_t kFramesPerLine = 30;  // 1.2 s of each time line

struct JumpCase {
    const char* name;
    uint32_t quietMs;      // between the time lines
    uint32_t newFirstPts;  // of the second time line
    bool seqRestarts;      // the frame sequence starts at 0 again
    bool forged;           // a forged packet of each medium just before the jump
};

void PrintTo(const JumpCase& c, std::ostream* out) {
    *out << c.name;
}

// The payload of slice s of frame k of time line `line`: its own bytes.
Bytes SlicePayload(uint32_t line, uint32_t k, uint16_t s) {
    return Bytes(200, static_cast<uint8_t>(line * 64 + k * 2 + s));
}

class TimeJumpTest : public ::testing::TestWithParam<JumpCase> {};

TEST_P(TimeJumpTest, EveryFrameOfBothTimeLinesComesOut) {
    const JumpCase& c = GetParam();
    LogCapture logs;
    FakeClock clock(0xFFFF0000);
    RecordingProcess process(&clock);
    ASSERT_EQ(process.OpenReceiveSide(300), 1);

    const uint32_t lineMs = kFramesPerLine * kFrameMs;
    const uint32_t secondAt = lineMs + c.quietMs;
    const uint32_t end = secondAt + lineMs;
    std::vector<uint32_t> audioSent;
    for (uint32_t now = 0; now < end + 2000; ++now) {
        const bool first = now < lineMs;
        const bool second = now >= secondAt && now < end;
        const uint32_t since = first ? now : now - secondAt;
        const uint32_t base = first ? 1000 : c.newFirstPts;
        if (c.forged && now == secondAt) {
            DeliverVideo(process, VideoPacket(Bytes(200, 0xEE), 609005468, 77777, kSlices, 0));
            DeliverAudio(process, AudioPacket(Bytes(100, 0xEE), 609005468));
        }
        if ((first || second) && since % kFrameMs == 0) {
            const uint32_t k = since / kFrameMs;
            const uint32_t seq = first || c.seqRestarts ? k : kFramesPerLine + k;
            for (uint16_t s = 0; s < kSlices; ++s) {
                DeliverVideo(process, VideoPacket(SlicePayload(second ? 1 : 0, k, s), base + since,
                                                  seq, kSlices, s));
            }
        }
        if ((first || second) && since % kAudioMs == 0) {
            audioSent.push_back(base + since);
            DeliverAudio(process, AudioPacket(Bytes(100, 5), base + since));
        }
        process.RunVideoOutput();
        process.RunAudioOutput();
        clock.Advance(1);
    }

    const std::vector<VideoFrame> video = process.Video();
    ASSERT_EQ(video.size(), 2 * kFramesPerLine) << logs.Dump();
    for (size_t i = 0; i < video.size(); ++i) {
        const uint32_t line = i < kFramesPerLine ? 0 : 1;
        const uint32_t k = static_cast<uint32_t>(i % kFramesPerLine);
        Bytes whole;
        for (uint16_t s = 0; s < kSlices; ++s) {
            const Bytes slice = SlicePayload(line, k, s);
            whole.insert(whole.end(), slice.begin(), slice.end());
        }
        EXPECT_EQ(video[i].bytes, whole) << "frame " << i;
        EXPECT_EQ(video[i].complete, 1) << "frame " << i;
        EXPECT_EQ(video[i].pts, (line == 0 ? 1000 : c.newFirstPts) + k * kFrameMs) << "frame " << i;
    }
    std::vector<uint32_t> audioOut;
    for (const AudioFrame& frame : process.Audio()) {
        audioOut.push_back(frame.timestamp);
    }
    EXPECT_EQ(audioOut, audioSent) << logs.Dump();
    EXPECT_EQ(logs.Count("out of line!"), c.forged ? 2 : 0) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, TimeJumpTest,
    ::testing::Values(JumpCase{"SenderRestartedOnItsPorts", 300, 0, true, false},
                      JumpCase{"ClipLoops", 0, 1000, false, false},
                      JumpCase{"StampsJumpAhead", 0, 3600000, false, false},
                      JumpCase{"SenderRestartedBehindAForgedPacket", 300, 0, true, true}),
    [](const ::testing::TestParamInfo<JumpCase>& info) { return info.param.name; });

// Ten forged pairs a second of each medium beside a live stream, numbered
// just ahead of its frames: every frame and audio frame comes out whole, in
// order, with its own time stamp.
TEST(ForgedPairs, BesideALiveStreamCostNothing) {
    struct Case {
        const char* name;
        int64_t offset;  // of the forged time line from the real one; 0: random
    };
    const Case cases[] = {{"an hour ahead", 3600000}, {"20 s back", -20000}, {"anywhere", 0}};
    SeededRandom rng(SeededRandom::SeedFromEnv(3535));
    SCOPED_TRACE(rng.Describe());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        FakeClock clock(0xFFFF0000);
        RecordingProcess process(&clock);
        ASSERT_EQ(process.OpenReceiveSide(300), 1);
        constexpr uint32_t kFrames = 60;
        const uint32_t lineMs = kFrames * kFrameMs;
        std::vector<uint32_t> audioSent;
        for (uint32_t now = 0; now < lineMs + 2000; ++now) {
            const bool live = now < lineMs;
            if (live && now % 100 == 50) {
                const uint32_t pts =
                    c.offset == 0 ? rng.Next32() : static_cast<uint32_t>(20000 + now + c.offset);
                const uint32_t ahead = now / kFrameMs + 1;
                for (uint16_t s = 0; s < 2; ++s) {
                    DeliverVideo(process, VideoPacket(Bytes(200, 0xEE), pts, ahead, kSlices, s));
                    DeliverAudio(process, AudioPacket(Bytes(100, 0xEE), pts + s * kAudioMs));
                }
            }
            if (live && now % kFrameMs == 0) {
                const uint32_t k = now / kFrameMs;
                for (uint16_t s = 0; s < kSlices; ++s) {
                    DeliverVideo(process,
                                 VideoPacket(SlicePayload(0, k, s), 20000 + now, k, kSlices, s));
                }
            }
            if (live && now % kAudioMs == 0) {
                audioSent.push_back(20000 + now);
                DeliverAudio(process, AudioPacket(Bytes(100, 5), 20000 + now));
            }
            process.RunVideoOutput();
            process.RunAudioOutput();
            clock.Advance(1);
        }
        const std::vector<VideoFrame> video = process.Video();
        ASSERT_EQ(video.size(), kFrames) << logs.Dump().substr(0, 3000);
        for (uint32_t k = 0; k < kFrames; ++k) {
            EXPECT_EQ(video[k].complete, 1) << "frame " << k;
            EXPECT_EQ(video[k].pts, 20000 + k * kFrameMs) << "frame " << k;
        }
        std::vector<uint32_t> audioOut;
        for (const AudioFrame& frame : process.Audio()) {
            audioOut.push_back(frame.timestamp);
        }
        EXPECT_EQ(audioOut, audioSent);
        EXPECT_FALSE(logs.Contains("resync")) << logs.Dump().substr(0, 3000);
    }
}

// The sender pauses (a SIGSTOP, a Wi-Fi hiccup) 1.2 s into its stream; the
// transport hands on a forger's whole second line (its own frame numbers,
// its time line an hour ahead) from 150 ms into the pause until the sender
// is back, its frames, numbers and time stamps going on where they stopped.
// Through 0.3 s nothing of the forger's comes out; through 1 s its frames
// may come out in the pause, never after the sender's first frame back.
// Every frame of the sender comes out whole and in order, and all its sound.
TEST(ForgedLine, InAPauseGivesWayToTheSenderWhenItIsBack) {
    for (const uint32_t pauseMs : {300u, 1000u}) {
        SCOPED_TRACE(std::to_string(pauseMs) + " ms");
        LogCapture logs;
        FakeClock clock(0xFFFF0000);
        RecordingProcess process(&clock);
        ASSERT_EQ(process.OpenReceiveSide(300), 1);
        constexpr uint32_t kFrames = 60;
        const uint32_t stop = kFrames / 2 * kFrameMs;
        const uint32_t end = kFrames * kFrameMs + pauseMs;
        std::vector<uint32_t> audioSent;
        uint32_t forgedFrame = 500000;
        for (uint32_t now = 0; now < end + 2000; ++now) {
            const bool paused = now >= stop && now < stop + pauseMs;
            const uint32_t media = now < stop ? now : now - pauseMs;  // held up, it goes on
            if (!paused && now < end && media % kFrameMs == 0) {
                const uint32_t k = media / kFrameMs;
                for (uint16_t s = 0; s < kSlices; ++s) {
                    DeliverVideo(process,
                                 VideoPacket(SlicePayload(0, k, s), 20000 + media, k, kSlices, s));
                }
            }
            if (!paused && now < end && media % kAudioMs == 0) {
                audioSent.push_back(20000 + media);
                DeliverAudio(process, AudioPacket(Bytes(100, 5), 20000 + media));
            }
            if (paused && now >= stop + LINE_SILENCE_MS && now % kFrameMs == 0) {
                for (uint16_t s = 0; s < kSlices; ++s) {
                    DeliverVideo(process, VideoPacket(Bytes(200, 0xEE), 3600000 + now, forgedFrame,
                                                      kSlices, s));
                }
                ++forgedFrame;
            }
            if (paused && now >= stop + LINE_SILENCE_MS && now % kAudioMs == 0) {
                DeliverAudio(process, AudioPacket(Bytes(100, 0xEE), 3600000 + now));
            }
            process.RunVideoOutput();
            process.RunAudioOutput();
            clock.Advance(1);
        }
        std::vector<uint32_t> real;
        size_t forged = 0;
        for (const VideoFrame& frame : process.Video()) {
            if (frame.pts >= 3600000) {
                ++forged;
                EXPECT_TRUE(real.size() <= kFrames / 2) << "a forged frame after the sender's";
                continue;
            }
            const uint32_t k = (frame.pts - 20000) / kFrameMs;
            Bytes whole;
            for (uint16_t s = 0; s < kSlices; ++s) {
                const Bytes slice = SlicePayload(0, k, s);
                whole.insert(whole.end(), slice.begin(), slice.end());
            }
            EXPECT_EQ(frame.bytes, whole) << "frame " << k;
            EXPECT_EQ(frame.complete, 1) << "frame " << k;
            real.push_back(k);
        }
        std::vector<uint32_t> expected(kFrames);
        for (uint32_t k = 0; k < kFrames; ++k) {
            expected[k] = k;
        }
        EXPECT_EQ(real, expected) << logs.Dump().substr(0, 3000);
        EXPECT_EQ(forged == 0, pauseMs == 300) << forged << " forged frames";
        std::vector<uint32_t> audioOut;
        for (const AudioFrame& frame : process.Audio()) {
            if (frame.timestamp < 3600000) {
                audioOut.push_back(frame.timestamp);
            }
        }
        EXPECT_EQ(audioOut, audioSent);
    }
}

}  // namespace
