// ctest-labels: threaded
// Two terminals on loopback: one sends a generated H.264 clip and AAC
// (ADTS) frames to the other through its send path, losing 5 % of its video
// datagrams on the way; the other hands every frame to its owner byte-exact,
// with the clip's picture size and the right key flags, and its statistics
// show the loss and the bit rates of the run.
#include "SDTerminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "AnnexB.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "TestPictures.h"
#include "AdtsFrames.h"
#include "SDAVProcessTestSupport.h"
#include "FfmpegTools.h"
#include "MediaFiles.h"
#include "Tones.h"
#include "TsReader.h"
#include "SDRtp.h"
#include "SDTerminalTestSupport.h"

namespace {

using avprocess_test::FreeBasePort;
using terminal_test::Bytes;
using terminal_test::RecordingOwner;

constexpr uint64_t kSlicesInFlight = 400;  // far below every pool, several FEC groups
constexpr size_t kAudioInFlight = 100;

struct Statistics {
    float loss[4] = {0, 0, 0, 0};   // video remote, video local, audio remote, audio local
    float rates[4] = {0, 0, 0, 0};  // video send, video receive, audio send, audio receive
};

Statistics Read(CSDTerminal& terminal) {
    Statistics s;
    terminal.IFace_GetLossPercent(&s.loss[0], &s.loss[1], &s.loss[2], &s.loss[3]);
    terminal.IFace_GetBitrates(&s.rates[0], &s.rates[1], &s.rates[2], &s.rates[3]);
    return s;
}

bool IsKey(const Bytes& unit) {
    const int type = mediatest::LeadingNalType(unit);
    return type == 5 || type == 7 || type == 8;
}

class TerminalLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        mediatest::StreamOptions options;
        options.frames = 50;
        options.keyint = 10;
        clip = mediatest::Encode(options).units;
        ASSERT_EQ(clip.size(), 50u);
        CSDAudioFdkAac coder;
        ASSERT_EQ(coder.Open(), 1);
        adts = mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440, 1.0, 8000));
        ASSERT_FALSE(adts.empty());

        receiver->IFace_SetTransParams(30, 0);
        sender->IFace_SetTransParams(300, 0);
        // A port found free may be taken by another suite before it is
        // bound: a few attempts.
        uint16_t receiverPort = 0;
        for (int attempt = 0; attempt < 20 && receiverPort == 0; ++attempt) {
            const uint16_t port = FreeBasePort();
            if (receiver->IFace_OnlineUser("127.0.0.1", port) == 0) {
                receiverPort = port;
            }
        }
        ASSERT_NE(receiverPort, 0);
        bool senderOnline = false;
        for (int attempt = 0; attempt < 20 && !senderOnline; ++attempt) {
            senderOnline = sender->IFace_OnlineUser("127.0.0.1", FreeBasePort()) == 0;
        }
        ASSERT_TRUE(senderOnline);
        ASSERT_EQ(sender->SetPeer("127.0.0.1", receiverPort + 2, receiverPort), 1);
    }

    // Sends video frame `index` of the run (the clip over and over) and one
    // audio frame, keeping at most kSlicesInFlight slices and kAudioInFlight
    // audio frames undelivered.
    void SendNext(size_t index) {
        const Bytes& unit = clip[index % clip.size()];
        const size_t needed = window.FramesOutBefore(static_cast<uint32_t>(unit.size()));
        ASSERT_TRUE(owner.WaitVideo(needed)) << "frame " << needed;
        sender->IFace_SendVideoStream(unit.data(), static_cast<uint32_t>(unit.size()));
        if (index >= kAudioInFlight) {
            ASSERT_TRUE(owner.WaitAudio(index - kAudioInFlight));
        }
        const Bytes& frame = adts[index % adts.size()];
        sender->IFace_SendAudioStream(frame.data(), static_cast<uint32_t>(frame.size()));
    }

    // Frames k = *checked, ... of the run, as the owner got them.
    void CheckVideo(const std::vector<terminal_test::ReceivedVideo>& video, size_t* checked) {
        for (const terminal_test::ReceivedVideo& frame : video) {
            const Bytes& unit = clip[*checked % clip.size()];
            ASSERT_EQ(frame.bytes, unit) << "frame " << *checked;
            EXPECT_EQ(frame.info.width, 320u);
            EXPECT_EQ(frame.info.height, 240u);
            EXPECT_EQ(frame.info.key, IsKey(unit) ? 1u : 0u) << "frame " << *checked;
            EXPECT_EQ(frame.info.damaged, 0u) << "frame " << *checked;
            ++*checked;
        }
    }
    void CheckAudio(const std::vector<Bytes>& audio, size_t* checked) {
        for (const Bytes& frame : audio) {
            ASSERT_EQ(frame, adts[*checked % adts.size()]) << "audio frame " << *checked;
            ++*checked;
        }
    }

    std::vector<Bytes> clip;
    std::vector<Bytes> adts;
    terminal_test::SliceWindow window{kSlicesInFlight};
    RecordingOwner owner;
    RecordingOwner senderOwner;
    std::unique_ptr<CSDTerminal> receiver = std::make_unique<CSDTerminal>(&owner);
    std::unique_ptr<CSDTerminal> sender = std::make_unique<CSDTerminal>(&senderOwner);
};

TEST_F(TerminalLoopbackTest, EveryFrameArrivesWithItsSizeAndKeyFlagDespiteFivePercentLoss) {
    // The receiver takes the stream up at the first datagram it sees, as when
    // it joins a live stream midway: nothing in front of that one can ever
    // come out. So the loss begins once the run's first frame is out.
    size_t sent = 0;
    for (; sent < 2; ++sent) {
        ASSERT_NO_FATAL_FAILURE(SendNext(sent));
    }
    ASSERT_TRUE(owner.WaitVideo(1));
    sender->SetVideoLossSimulate(RTP_LOSS_PERCENT, 5);
    // The statistics cover windows of real time: the clip runs over and over
    // until both sides have shown a finished window of the run (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool sawLocalLoss = false;
    bool sawRemoteLoss = false;
    bool sawRates = false;
    size_t checkedVideo = 0;
    size_t checkedAudio = 0;
    while (!(sawLocalLoss && sawRemoteLoss && sawRates) &&
           std::chrono::steady_clock::now() < deadline) {
        for (size_t k = 0; k < clip.size(); ++k, ++sent) {
            SendNext(sent);
            if (HasFatalFailure()) {
                return;
            }
        }
        // What each side reads while the stream runs: the receiver its own
        // loss before repair, the sender the loss that the receiver reports.
        const Statistics here = Read(*receiver);
        const Statistics there = Read(*sender);
        sawLocalLoss = sawLocalLoss || (here.loss[1] >= 1 && here.loss[1] <= 20);
        sawRemoteLoss = sawRemoteLoss || (there.loss[0] >= 1 && there.loss[0] <= 20);
        sawRates = sawRates || (here.rates[1] > 0 && here.rates[3] > 0 && there.rates[0] > 0 &&
                                there.rates[2] > 0);
        EXPECT_EQ(here.loss[3], 0.0f);  // audio is not lost
        CheckVideo(owner.TakeVideo(), &checkedVideo);
        CheckAudio(owner.TakeAudio(), &checkedAudio);
    }
    EXPECT_TRUE(sawLocalLoss);
    EXPECT_TRUE(sawRemoteLoss);
    EXPECT_TRUE(sawRates);
    // The last frames are handed on once the next ones begin to arrive.
    const size_t payload = sent;
    for (size_t k = 0; k < 12; ++k) {
        SendNext(sent++);
    }
    ASSERT_TRUE(owner.WaitVideo(payload));
    ASSERT_TRUE(owner.WaitAudio(payload));
    CheckVideo(owner.TakeVideo(), &checkedVideo);
    CheckAudio(owner.TakeAudio(), &checkedAudio);
    EXPECT_GE(checkedVideo, payload);
    EXPECT_GE(checkedAudio, payload);
    EXPECT_TRUE(owner.AudioInfoZero());
}

}  // namespace
