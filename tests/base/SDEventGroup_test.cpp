// ctest-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "SDEventGroup.h"

namespace {

constexpr uint32_t kHangGuardMs = 30000;  // only a hang reaches it

// A post with no waiter is kept, and the next wait consumes it.
TEST(EventGroup, PostBeforeTheWaitIsKeptForThatWaitOnly) {
    CSDEventGroup group;
    group.Add(10001);
    EXPECT_EQ(group.Post(10001), 1);
    EXPECT_EQ(group.WaitTime(10001, kHangGuardMs), 1);
    EXPECT_EQ(group.WaitTime(10001, 1), 0) << "the wait reset the event";
}

TEST(EventGroup, UnknownIdsAreReportedAndRefused) {
    CSDEventGroup group;
    group.SetLogTag(9);
    LogCapture logs;
    EXPECT_EQ(group.Post(42), 0);
    EXPECT_EQ(group.Wait(43), 0);
    EXPECT_EQ(group.WaitTime(44, kHangGuardMs), 0);
    EXPECT_EQ(group.Find(45), nullptr);
    EXPECT_TRUE(logs.Contains("post failed, msgid:42 invalid!"));
    EXPECT_TRUE(logs.Contains("wait failed, msgid:43 invalid!"));
    EXPECT_TRUE(logs.Contains("waittime failed, msgid:44 invalid!"));
}

TEST(EventGroup, AddingAnIdTwiceKeepsItsEventAndItsState) {
    CSDEventGroup group;
    group.Add(7);
    CSDEvent* first = group.Find(7);
    ASSERT_NE(first, nullptr);
    // An event added without a name reports "DefaultName".
    EXPECT_STREQ(first->GetName(), "DefaultName");
    EXPECT_EQ(group.Post(7), 1);
    // Adding an id that already exists keeps the same event object and its pending post.
    group.Add(7);
    EXPECT_EQ(group.Find(7), first);
    EXPECT_EQ(group.WaitTime(7, kHangGuardMs), 1) << "the second add must not reset the event";
}

TEST(EventGroup, PostFromAnotherThreadWakesTheWaiter) {
    CSDEventGroup group;
    group.Add(3);
    // The waiter may start before or after the post below. Either way it returns 1, because a post
    // made before a wait is kept for that wait.
    auto waiter = std::async(std::launch::async, [&group] { return group.Wait(3); });
    EXPECT_EQ(group.Post(3), 1);
    EXPECT_EQ(waiter.get(), 1);
}

// Ids are added while other threads post and a waiter holds the group's wait
// lock: lookups and insertions must not race (run under ThreadSanitizer).
TEST(EventGroup, AddsRacingPostsAndAWait) {
    constexpr int kIds = 400;
    CSDEventGroup group;
    group.Add(0);
    auto waiter =
        std::async(std::launch::async, [&group] { return group.WaitTime(0, kHangGuardMs); });
    // posters read this count to post only ids that the adder has already added.
    std::atomic<int> added{0};
    std::thread adder([&] {
        for (int id = 1; id <= kIds; ++id) {
            group.Add(id);
            added = id;
        }
    });
    std::vector<std::thread> posters;
    std::atomic<int> posted{0};
    for (int p = 0; p < 3; ++p) {
        // Each poster keeps posting the newest added id until the last one is posted.
        posters.emplace_back([&] {
            int id;
            do {  // at least once, however late this thread starts
                id = added.load();
                if (id > 0) {
                    posted += group.Post(id);
                }
            } while (id < kIds);
        });
    }
    adder.join();
    for (auto& t : posters) {
        t.join();
    }
    // The waiter has been blocked on id 0 the whole time. This post must still find that event
    // after 400 more ids were added and wake the waiter.
    EXPECT_EQ(group.Post(0), 1);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_GT(posted.load(), 0);
    EXPECT_NE(group.Find(kIds), nullptr);
}

}  // namespace
