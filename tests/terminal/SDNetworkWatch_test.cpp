// The network watch's rule: overloads raise the frame-drop level at most
// every third wake-up and only when the last overload was recent; five calm
// wake-ups in a row lower it; the level stays within 0 and 7.
#include "SDNetworkWatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "LogCapture.h"

namespace {

constexpr T_NetState kCalm{100, 0, 0};
constexpr T_NetState kKeyRequest{100, 0, 1};

struct Wakeup {
    uint32_t tick;
    int32_t block;
    T_NetState state;
    uint32_t levelAfter;
};

void Wake(CSDNetworkWatch& watch, const std::vector<Wakeup>& wakeups) {
    for (const Wakeup& w : wakeups) {
        watch.Step(w.block, w.tick, w.state);
        EXPECT_EQ(watch.Level(), w.levelAfter) << "tick " << w.tick;
    }
}

TEST(NetworkWatch, OverloadsRaiseAtMostEveryThirdWakeupAndOnlyWhenRecent) {
    LogCapture logs;
    CSDNetworkWatch watch;
    Wake(watch, {{3, 1, kCalm, 1},           // 3 - 0 > 2 and 3 - 0 <= 5
                 {5, 0, kKeyRequest, 1},     // 5 - 3 = 2: too soon after the raise
                 {6, 1, kCalm, 2},           // 6 - 3 > 2 and 6 - 5 <= 5
                 {12, 1, kCalm, 2},          // the last overload (6) is 6 wake-ups back
                 {13, 0, kKeyRequest, 3}});  // 13 - 12 <= 5
    EXPECT_TRUE(
        logs.Contains("Current Network overload found, change frame drop interval from:0 to 10!"));
    EXPECT_TRUE(
        logs.Contains("Current Network overload found, change frame drop interval from:10 to 7!"));
    EXPECT_TRUE(
        logs.Contains("Current Network overload found, change frame drop interval from:7 to 6!"));
    EXPECT_EQ(logs.Count("Current Network overload found"), 3);
}

TEST(NetworkWatch, FiveCalmWakeupsInARowLowerTheLevelByOne) {
    LogCapture logs;
    CSDNetworkWatch watch;
    Wake(watch, {{3, 1, kCalm, 1}, {6, 1, kCalm, 2}});
    std::vector<Wakeup> calm;
    for (uint32_t tick = 7; tick <= 16; ++tick) {
        calm.push_back({tick, 0, kCalm, tick < 11 ? 2u : tick < 16 ? 1u : 0u});
    }
    Wake(watch, calm);
    EXPECT_EQ(logs.Count("Current Network free found, change frame drop interval from:7 to 10!"),
              1);
    EXPECT_EQ(logs.Count("Current Network free found, change frame drop interval from:10 to 0!"),
              1);
}

TEST(NetworkWatch, NacksALongRoundTripOrAnOverloadRestartTheCalmCount) {
    struct Reset {
        const char* name;
        int32_t block;
        T_NetState state;
    };
    const Reset resets[] = {{"nack", 0, {100, 1, 0}},
                            {"round trip 600", 0, {600, 0, 0}},
                            {"negative round trip", 0, {-1, 0, 0}},
                            {"key-frame request", 0, kKeyRequest},
                            {"send block", 1, kCalm}};
    for (const Reset& reset : resets) {
        SCOPED_TRACE(reset.name);
        CSDNetworkWatch watch;
        // Four calm wake-ups, the reset (an overload long after the last
        // one, so it raises nothing), four calm ones: no fall yet.
        std::vector<Wakeup> run{{3, 1, kCalm, 1}};
        for (uint32_t tick = 10; tick <= 18; ++tick) {
            run.push_back(tick == 14 ? Wakeup{tick, reset.block, reset.state, 1}
                                     : Wakeup{tick, 0, kCalm, 1});
        }
        run.push_back({19, 0, kCalm, 0});  // the fifth calm one after the reset
        Wake(watch, run);
    }
}

TEST(NetworkWatch, TheLevelStaysWithinZeroAndSeven) {
    CSDNetworkWatch watch;
    std::vector<Wakeup> calm;
    for (uint32_t tick = 1; tick <= 12; ++tick) {
        calm.push_back({tick, 0, kCalm, 0});
    }
    Wake(watch, calm);
    for (uint32_t tick = 15; tick <= 60; tick += 3) {
        watch.Step(1, tick, kCalm);
    }
    EXPECT_EQ(watch.Level(), NETWATCH_MAX_LEVEL);
    EXPECT_EQ(CSDNetworkWatch::FrameDropInterval(NETWATCH_MAX_LEVEL), 2);
    EXPECT_EQ(CSDNetworkWatch::RedundancyOffset(NETWATCH_MAX_LEVEL), 25);
    watch.Reset();
    EXPECT_EQ(watch.Level(), 0u);
    Wake(watch, {{3, 1, kCalm, 1}});  // both ticks back at 0: an early overload counts again
}

TEST(NetworkWatch, LevelTables) {
    const int32_t intervals[] = {0, 10, 7, 6, 5, 4, 3, 2};
    const uint8_t offsets[] = {0, 0, 0, 0, 10, 15, 20, 25};
    for (uint32_t level = 0; level <= NETWATCH_MAX_LEVEL; ++level) {
        EXPECT_EQ(CSDNetworkWatch::FrameDropInterval(level), intervals[level]);
        EXPECT_EQ(CSDNetworkWatch::RedundancyOffset(level), offsets[level]);
    }
}

}  // namespace
