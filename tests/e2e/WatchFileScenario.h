// The scenario test of the suites that watch a file: one clip, sent in one
// mode through one network (the relay's impairments), recorded and played
// by the client; the suites instantiate it with their scenarios.
#pragma once

#include "WatchFileHarness.h"

namespace watchfile {

class WatchFileTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(WatchFileTest, RecordsAndPlaysTheClip) {
    const Scenario& scenario = GetParam();
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(scenario.clip);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    ASSERT_GT(clip.videoFrames, 0);

    RecordingClient client(scenario.nack);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;
    std::unique_ptr<StrangerFlood> flood;
    if (scenario.stranger != Stranger::kNone) {
        const bool before = scenario.stranger == Stranger::kBefore;
        flood = std::make_unique<StrangerFlood>(client.Port(), 2525, before ? 100 : 10);
        // The flood is the first traffic the client sees.
        while (flood->Sent() < (before ? 50000u : 2000u)) {
            client.Process().WaitForLine("never printed", std::chrono::milliseconds(10));
        }
        if (before) {
            flood->Quiet();
        }
    }
    int relayBase = 0;
    const std::unique_ptr<ChildProcess> relay =
        StartRelay(scenario.network, client.Port(), &relayBase, &why);
    ASSERT_NE(relay, nullptr) << why;

    SendFile(scenario.mode, clip, relayBase);
    ASSERT_FALSE(HasFatalFailure());

    // The sound file grows for as long as the client runs; the recording
    // stops growing once the last frames have left the jitter buffer.
    WaitUntilSettled(client.Process(), client.Recording());
    if (flood != nullptr) {
        flood->Stop();
    }
    std::string stats;
    const std::string log = EndRun(client, *relay, &stats);

    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << log;
    // Both modes carry the file's own times, so the recording's must be
    // regular too: ffmpeg's null output would complain of two frames in one
    // frame slot.
    const mediatest::CommandResult decoded = mediatest::DecodeAll(recording);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "") << stats;
    long videoFrames = 0;
    long audioFrames = 0;
    std::optional<double> videoStartS;
    std::optional<double> audioStartS;
    for (const mediatest::ProbedStream& stream : mediatest::ProbeStreams(recording)) {
        (stream.type == "video" ? videoFrames : audioFrames) = stream.frames;
        if (!stream.pts.empty()) {
            (stream.type == "video" ? videoStartS : audioStartS) = stream.pts.front();
        }
    }
    const double minShare = scenario.network.minFrameShare;
    EXPECT_GE(videoFrames, minShare * clip.videoFrames) << stats;
    EXPECT_LE(videoFrames, clip.videoFrames);
    // The recording's sound begins with its first picture, which an encoder
    // delays a little; it is AAC at the client's rate whatever the file's.
    EXPECT_GE(audioFrames, (minShare - 0.05) * clip.soundSeconds / kAacFrameS) << stats;
    if (scenario.clip == ClipKind::kLateSound48k) {
        // The sound as far behind the first picture as in the file.
        ASSERT_TRUE(videoStartS && audioStartS) << stats;
        EXPECT_NEAR(*audioStartS - *videoStartS, clip.soundStartS, kAacFrameS) << stats;
    }

    const Sound sound = ReadSound(client.SoundFile());
    // Lost sound, and the encoder's start in encode mode, may cost a little.
    EXPECT_GT(sound.audibleSeconds, clip.soundSeconds * minShare - 1.0);
    EXPECT_LT(sound.audibleSeconds, clip.soundSeconds + 1.0);
    EXPECT_GE(sound.toneBlocks, sound.audibleBlocks * 9 / 10);
    EXPECT_NEAR(sound.pitchHz, kToneHz, 2.0);

    // A flood beside the stream shares the client's socket buffers: on a busy
    // machine a receive thread held off the CPU lets them fill, the kernel
    // drops some of the stream's datagrams too, and the FEC rightly rebuilds
    // them; every picture is still required below.
    const bool socketsShared = scenario.stranger == Stranger::kBeside;
    if ((scenario.network.lossy || !scenario.network.everyPicture) && !socketsShared) {
        EXPECT_EQ(log.find("FEC recovered") != std::string::npos, scenario.network.lossy) << log;
    }
    if (scenario.mode == SendMode::kCopy &&
        (scenario.network.everyPicture || scenario.lastPicture ||
         scenario.stranger == Stranger::kBefore)) {
        ExpectClipPictures(clip, recording,
                           scenario.network.everyPicture || scenario.stranger == Stranger::kBefore,
                           stats);
    }

    if (flood != nullptr) {
        EXPECT_EQ(videoFrames, clip.videoFrames) << "every picture, flood or not";
        EXPECT_GT(flood->Sent(), 10000u);
        EXPECT_EQ(flood->Answers(), 0u) << "the client answered the stranger";
        EXPECT_NE(log.find("Refuse video datagram from 127.0.0.1:"), std::string::npos) << log;
        // Two lines a second at most for each medium and kind of refusal
        // (three kinds), over the run and the time it takes to end.
        size_t refusals = 0;
        for (size_t at = log.find("Refuse "); at != std::string::npos;
             at = log.find("Refuse ", at + 1)) {
            ++refusals;
        }
        EXPECT_LE(refusals, 2u * 6u * static_cast<size_t>(clip.seconds + 30.0)) << log;
    }
}

}  // namespace watchfile
