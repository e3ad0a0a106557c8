// The read-ahead order of what the sending tool's stages give out: the
// earliest item goes only once no lane can still give out an earlier one,
// unless a lane keeps nothing coming for a whole read-ahead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SendLineup.h"

namespace {

std::vector<SendItem> Items(std::initializer_list<int64_t> times) {
    std::vector<SendItem> items;
    for (const int64_t t : times) {
        SendItem item;
        item.timeMs = t;
        items.push_back(std::move(item));
    }
    return items;
}

// The times Pop gives out now, in order.
std::string PopAll(CSendLineup& lineup) {
    std::string out;
    SendItem item;
    while (lineup.Pop(&item)) {
        out += std::to_string(item.timeMs) + " ";
    }
    return out;
}

TEST(SendLineupTest, HandsTheEarliestOnceNoLaneCanGiveAnEarlierOne) {
    CSendLineup lineup(2);  // 0: pictures that come out late, 1: sound
    auto sound = Items({0, 23, 46, 69, 92});
    lineup.Add(1, &sound, 0);
    lineup.Read(92);
    EXPECT_EQ(PopAll(lineup), "") << "the picture at 0 may still come";
    EXPECT_TRUE(sound.empty());

    auto pictures = Items({0, 40});
    lineup.Add(0, &pictures, 0);
    EXPECT_EQ(PopAll(lineup), "0 0 23 40 ") << "the first lane's first on a tie";

    // A lane that gives nothing holds the others up for a read-ahead only.
    lineup.Read(46 + CSendLineup::kReadAheadMs - 1);
    EXPECT_EQ(PopAll(lineup), "");
    lineup.Read(46 + CSendLineup::kReadAheadMs);
    EXPECT_EQ(PopAll(lineup), "46 ");

    // The round's end makes everything due; the next round starts afresh,
    // its times moved by the offset.
    auto last = Items({80, 120});
    lineup.Add(0, &last, 0);
    lineup.EndRound();
    EXPECT_EQ(PopAll(lineup), "69 80 92 120 ");
    auto next = Items({0});
    lineup.Add(1, &next, 2000);
    EXPECT_EQ(PopAll(lineup), "") << "the picture lane has given nothing this round";
    auto picture = Items({0});
    lineup.Add(0, &picture, 2000);
    EXPECT_EQ(PopAll(lineup), "2000 2000 ");
}

// A live input gone quiet: what is held goes, in order; what comes later
// waits as before.
TEST(SendLineupTest, ReleasesWhatItHoldsWhenTheInputGoesQuiet) {
    CSendLineup lineup(2);
    auto pictures = Items({0, 40, 80});
    auto sound = Items({0, 23});
    lineup.Add(0, &pictures, 0);
    lineup.Add(1, &sound, 0);
    lineup.Read(80);
    EXPECT_EQ(PopAll(lineup), "0 0 23 ") << "the sound at 46 may still come";
    lineup.ReleaseHeld();
    EXPECT_EQ(PopAll(lineup), "40 80 ");
    auto more = Items({120});
    lineup.Add(0, &more, 0);
    EXPECT_EQ(PopAll(lineup), "") << "the sound may come before it again";
}

}  // namespace
