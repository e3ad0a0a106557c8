// ctest-labels: threaded
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SDEvent.h"

namespace {

TEST(SDEventTest, WithoutCreateEveryCallAnswersZeroAndPostLogs) {
    LogCapture logs;
    CSDEvent event;
    EXPECT_EQ(event.Post(), 0);
    EXPECT_EQ(event.Wait(), 0);
    EXPECT_EQ(event.WaitTime(0), 0);
    EXPECT_EQ(event.Reset(), 0);
    EXPECT_EQ(logs.Count("SDEvent:DefaultName post failed point is null!!"), 1) << logs.Dump();
    EXPECT_EQ(logs.Lines().size(), 1u) << logs.Dump();
}

TEST(SDEventTest, EveryWaiterResetsTheEvent) {
    LogCapture logs;
    CSDEvent event;
    ASSERT_EQ(event.Create(), 1);

    EXPECT_EQ(event.WaitTime(0), 0);  // a poll of an unset event
    ASSERT_EQ(event.Post(), 1);
    EXPECT_EQ(event.WaitTime(0), 1);
    EXPECT_EQ(event.WaitTime(0), 0);  // the poll above reset it

    ASSERT_EQ(event.Post(), 1);
    ASSERT_EQ(event.Post(), 1);  // posts do not count up
    EXPECT_EQ(event.Wait(), 1);
    EXPECT_EQ(event.WaitTime(0), 0);

    ASSERT_EQ(event.Post(), 1);
    EXPECT_EQ(event.Reset(), 1);
    EXPECT_EQ(event.WaitTime(0), 0);

    event.Close();
    EXPECT_EQ(event.Post(), 0);
    EXPECT_EQ(logs.Count("post failed point is null"), 1) << logs.Dump();
}

TEST(SDEventTest, TimedWaitTimesOutQuietlyAfterAtLeastItsTime) {
    LogCapture logs;
    CSDEvent event;
    ASSERT_EQ(event.Create(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.WaitTime(30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    event.Close();
}

TEST(SDEventTest, PostFromAnotherThreadWakesAWaiter) {
    CSDEvent event;
    ASSERT_EQ(event.Create(), 1);
    std::thread poster([&event] { event.Post(); });
    EXPECT_EQ(event.Wait(), 1);
    poster.join();
    event.Close();
}

TEST(SDEventTest, CloseReleasesABlockedWaiter) {
    CSDEvent event;
    ASSERT_EQ(event.Create(), 1);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event.Wait(); });
    event.Close();  // before or during the wait: either way the waiter must not hang
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(SDEventTest, NamesAreCutTo63Characters) {
    CSDEvent event;
    EXPECT_STREQ(event.GetName(), "DefaultName");
    event.SetName(nullptr);
    EXPECT_STREQ(event.GetName(), "DefaultName");
    const std::string longName(80, 'e');
    event.SetName(longName.c_str());
    EXPECT_EQ(std::string(event.GetName()), longName.substr(0, 63));
}

// Two threads hand a turn back and forth through two events: a lost or a
// doubled wake-up would hang or skip a turn.
TEST(SDEventTest, PingPongStress) {
    constexpr int kRounds = 20000;
    CSDEvent ping;
    CSDEvent pong;
    ASSERT_EQ(ping.Create(), 1);
    ASSERT_EQ(pong.Create(), 1);
    std::atomic<int> turn{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(ping.Wait(), 1);
            EXPECT_EQ(turn.load(), 2 * i + 1);
            turn.store(2 * i + 2);
            pong.Post();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        turn.store(2 * i + 1);
        ping.Post();
        // Timed waits exercise the time-out path's reset as well.
        while (pong.WaitTime(1) == 0) {
        }
        ASSERT_EQ(turn.load(), 2 * i + 2);
    }
    other.join();
    ping.Close();
    pong.Close();
}

}  // namespace
