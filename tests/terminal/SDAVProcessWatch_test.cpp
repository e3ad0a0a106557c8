// ctest-labels: threaded
// The media process's network watch and statistics: the watch thread on a
// fake clock, the owner's answer deciding the redundancy offset, no change
// without a network state, and the statistics of channels not started.
#include "SDAVProcess.h"

#include <gtest/gtest.h>

#include <vector>

#include "FakeClock.h"
#include "FakeWaiter.h"
#include "LogCapture.h"

namespace {

constexpr const char kBlockLine[] = "Current Network Local Send Block found!";

// A process whose network state the test sets, and which records what the
// watch tells its owner.
class WatchedProcess : public CAVProcess {
public:
    using CAVProcess::CAVProcess;
    using CAVProcess::OnNetworkState;
    ~WatchedProcess() override { Close(); }

    int GetNetState(int32_t* out) override {
        if (!injected) {
            return CAVProcess::GetNetState(out);
        }
        out[0] = state[0];
        out[1] = state[1];
        out[2] = state[2];
        return 1;
    }
    int OnFrameDropInterval(int32_t interval) override {
        heard.push_back(interval);
        return answer;
    }

    bool injected = false;
    int32_t state[3] = {100, 0, 0};
    int answer = 0;
    std::vector<int32_t> heard;
};

// Overloads at ticks 3, 6, 9 and 12 raise the level to 4.
void OverloadToLevelFour(WatchedProcess& process) {
    for (uint32_t tick = 3; tick <= 12; tick += 3) {
        process.OnNetworkState(1, tick);
    }
}

TEST(AVProcessWatch, TheOwnersAnswerDecidesWhetherTheRedundancyOffsetMoves) {
    for (const int answer : {0, 1}) {
        SCOPED_TRACE(answer);
        WatchedProcess process;
        process.injected = true;
        process.answer = answer;
        process.Hub().SetVideoFecOffset(7);
        OverloadToLevelFour(process);
        EXPECT_EQ(process.GetFrameDropLevel(), 4u);
        EXPECT_EQ(process.heard, (std::vector<int32_t>{10, 7, 6, 5}));
        EXPECT_EQ(process.Hub().VideoChannel().GetFecOffset(), answer == 0 ? 7 : 10);
    }
}

TEST(AVProcessWatch, WithoutANetworkStateOrWhenDisabledNothingChanges) {
    LogCapture logs;
    WatchedProcess idle;  // no video sent: the hub has no state to give
    OverloadToLevelFour(idle);
    EXPECT_EQ(idle.GetFrameDropLevel(), 0u);
    EXPECT_TRUE(idle.heard.empty());
    EXPECT_EQ(logs.Count(kBlockLine), 4);

    WatchedProcess disabled;
    disabled.injected = true;
    disabled.SetNetworkWatchEnable(0);
    OverloadToLevelFour(disabled);
    EXPECT_EQ(disabled.GetFrameDropLevel(), 0u);
    EXPECT_TRUE(disabled.heard.empty());
}

// The watch thread wakes on the fake clock: a failed video send is reported
// at the next wake-up, and only then.
TEST(AVProcessWatch, AFailedVideoSendIsReportedAtTheNextWakeup) {
    LogCapture logs;
    FakeClock clock;
    FakeWaiter waiter(clock);
    WatchedProcess process(&clock, &waiter);
    // Loss reports would fail too, at real-time moments: the test runs the
    // hub's passes alone (it runs none).
    process.Hub().SetHousekeepingWaitMs(3600 * 1000);
    ASSERT_EQ(process.Create("", 0, "127.0.0.1", 0, 1, 30, 28), 1);
    constexpr int kParked = 5;  // two send, two output loops and the watch
    ASSERT_TRUE(waiter.WaitIdle(kParked));
    // A socket bound to loopback may not send to the broadcast address.
    ASSERT_EQ(process.SetPeer("255.255.255.255", 5000, 5000), 1);

    const std::vector<uint8_t> frame(2000, 0x11);
    process.SendVideoStreamData(static_cast<uint32_t>(frame.size()), frame.data());
    for (int step = 0; step < 100 && process.GetSendFailureCount() == 0; ++step) {
        clock.Advance(AVPROCESS_IDLE_MS);
        ASSERT_TRUE(waiter.WaitIdle(kParked));
    }
    ASSERT_GT(process.GetSendFailureCount(), 0u);
    EXPECT_EQ(logs.Count(kBlockLine), 0);

    clock.Advance(AVPROCESS_WATCH_PERIOD_MS);
    ASSERT_TRUE(waiter.WaitIdle(kParked));
    EXPECT_EQ(logs.Count(kBlockLine), 1);
    clock.Advance(AVPROCESS_WATCH_PERIOD_MS);  // no new failure
    ASSERT_TRUE(waiter.WaitIdle(kParked));
    EXPECT_EQ(logs.Count(kBlockLine), 1);

    waiter.RunInRealTime();
    process.Close();
}

TEST(AVProcessStatistics, ChannelsNotStartedReadZero) {
    CAVProcess process;
    float values[4] = {-1, -1, -1, -1};
    process.GetLossPercent(&values[0], &values[1], &values[2], &values[3]);
    for (float v : values) {
        EXPECT_EQ(v, 0.0f);
    }
    std::fill(values, values + 4, -1.0f);
    process.GetBitrates(&values[0], &values[1], &values[2], &values[3]);
    for (float v : values) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(process.GetRtt(), 0);
    int32_t k = -1;
    int32_t m = -1;
    EXPECT_EQ(process.GetVideoFecGroupParam(&k, &m), 0);
    EXPECT_EQ(k, -1);
    int32_t state[3] = {-1, -1, -1};
    EXPECT_EQ(process.GetNetState(state), 0);
}

}  // namespace
