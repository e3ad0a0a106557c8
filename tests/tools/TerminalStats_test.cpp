// ctest-labels: threaded
// The receiver's figures as the sending tool reads them off its terminal:
// the loss of each medium it sends (the mean over the run of the reports in
// which anything arrived; a report of 100 %, "nothing arrived lately", says
// so instead), none for a medium it does not send, the round trip, and how
// long the receiver has been silent, on the reader's own clock.
#include "TerminalStats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "AdtsFrames.h"
#include "FakeClock.h"
#include "SDAVProcessTestSupport.h"
#include "SDTerminalTestSupport.h"
#include "Tones.h"

namespace {

// Polls until the figures satisfy done (a hang guard, not a timing check).
template <class Done>
SendSinkStats ReadUntil(CTerminalStats& stats, CSDTerminal& terminal, bool video, bool audio,
                        Done done) {
    SendSinkStats now = stats.Read(terminal, video, audio);
    for (auto deadline = std::chrono::steady_clock::now() + avprocess_test::kWait;
         !done(now) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = stats.Read(terminal, video, audio);
    }
    return now;
}

TEST(TerminalStatsTest, ReadsTheMediaSentAndCountsTheReceiversSilence) {
    terminal_test::RecordingOwner owner;
    CSDTerminal receiver(&owner);
    receiver.IFace_SetTransParams(100, 0);
    const uint16_t port = avprocess_test::FreeBasePort();
    ASSERT_EQ(receiver.IFace_OnlineUser("127.0.0.1", port), 0);
    CSDTerminal sender(nullptr);
    sender.IFace_SetTransParams(100, 1);
    ASSERT_EQ(sender.IFace_OnlineUser("127.0.0.1", avprocess_test::FreeBasePort()), 0);
    ASSERT_EQ(sender.SetPeer("127.0.0.1", static_cast<uint16_t>(port + 2), port), 1);

    FakeClock clock;
    CTerminalStats stats(&clock);
    // Sound only, as from a file without pictures.
    CSDAudioFdkAac coder;
    ASSERT_EQ(coder.Open(), 1);
    for (const auto& frame :
         mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440, 0.5, 8000))) {
        sender.IFace_SendAudioStream(frame.data(), static_cast<uint32_t>(frame.size()));
    }
    SendSinkStats now = ReadUntil(stats, sender, false, true, [](const SendSinkStats& s) {
        return s.audioLossPercent >= 0.0 && s.rttMs >= 0;
    });
    EXPECT_TRUE(now.network);
    EXPECT_GT(now.reports, 0u);
    EXPECT_GE(now.audioLossPercent, 0.0);
    EXPECT_GE(now.rttMs, 0);
    EXPECT_EQ(now.videoLossPercent, -1.0);
    EXPECT_EQ(now.silentMs, 0);
    // Reports on the video: a receiver that has had none for a while sends
    // 100 %, which says nothing of a run without pictures, and for one with
    // pictures says that none arrive; the loss is the mean of the others.
    const auto videoReport = [&](uint8_t lossPercent) {
        const std::vector<uint8_t> report = {lossPercent, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0,           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(sender.Hub().VideoChannel().OnRecvReport(static_cast<uint32_t>(report.size()),
                                                           report.data()),
                  1);
    };
    videoReport(100);
    EXPECT_EQ(stats.Read(sender, false, true).videoLossPercent, -1.0);
    EXPECT_FALSE(stats.Read(sender, false, true).videoNothingArriving);
    now = stats.Read(sender, true, true);
    EXPECT_EQ(now.videoLossPercent, -1.0);
    EXPECT_TRUE(now.videoNothingArriving);
    for (const uint8_t loss : {10, 100, 30, 5}) {
        videoReport(loss);
    }
    now = stats.Read(sender, true, true);
    EXPECT_EQ(now.videoLossPercent, 15.0);
    EXPECT_FALSE(now.videoNothingArriving);
    EXPECT_EQ(now.videoResent, 0u);
    EXPECT_EQ(now.keyFramesAsked, 0u);
    EXPECT_EQ(now.videoNotSent, 0u);

    receiver.IFace_OfflineUser();
    sender.IFace_OfflineUser();  // no report comes in after this
    const uint32_t reports = stats.Read(sender, false, true).reports;
    clock.Advance(2500);
    now = stats.Read(sender, false, true);
    EXPECT_EQ(now.reports, reports);
    EXPECT_EQ(now.silentMs, 2500);
}

TEST(TerminalStatsTest, CountsTheSilenceFromTheStartWhenNoReportComes) {
    FakeClock clock(0xFFFFFF00u);  // across the clock's wrap
    CSDTerminal terminal(nullptr);
    CTerminalStats stats(&clock);
    clock.Advance(2100);
    const SendSinkStats now = stats.Read(terminal, true, true);
    EXPECT_TRUE(now.network);
    EXPECT_EQ(now.reports, 0u);
    EXPECT_EQ(now.silentMs, 2100);
    EXPECT_EQ(now.videoLossPercent, -1.0);
    EXPECT_EQ(now.audioLossPercent, -1.0);
    EXPECT_EQ(now.rttMs, -1);
}

// What a sink shows once its terminal has gone: the figures read last,
// until a new run starts with nothing known and the silence counted afresh.
TEST(TerminalStatsTest, KeepsTheLastFiguresUntilTheNextStart) {
    FakeClock clock;
    CSDTerminal terminal(nullptr);
    CTerminalStats stats(&clock);
    EXPECT_EQ(stats.Last().bytesSent, -1) << "nothing read yet";
    EXPECT_FALSE(stats.Last().network);
    clock.Advance(700);
    stats.Read(terminal, true, false);
    clock.Advance(300);
    EXPECT_TRUE(stats.Last().network);
    EXPECT_EQ(stats.Last().bytesSent, 0);
    EXPECT_EQ(stats.Last().silentMs, 700) << "as read, not as now";
    stats.Start();
    EXPECT_EQ(stats.Last().bytesSent, -1);
    clock.Advance(50);
    EXPECT_EQ(stats.Read(terminal, true, false).silentMs, 50);
}

}  // namespace
