// The shared lossy link: what it drops, holds back, doubles and delays, and
// that a seed replays exactly.
#include "LossyLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "FakeClock.h"

namespace {

// Builds a three-byte datagram: n's low 16 bits, high byte first, then a marker byte; for example,
// n = 258 gives {1, 2, 0xEE}.
std::vector<uint8_t> Datagram(uint32_t n) {
    return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0xEE};
}

// Reads back the number that Datagram wrote, so {1, 2, ...} gives 258.
uint32_t Number(const uint8_t* d) {
    return static_cast<uint32_t>(d[0] << 8 | d[1]);
}

// Pushes `count` numbered datagrams, delivering after each push, and returns
// the numbers in arrival order.
std::vector<uint32_t> PushAll(LossyLink& link, uint32_t count) {
    std::vector<uint32_t> arrived;
    link.SetReceiver([&](const uint8_t* d, size_t) { arrived.push_back(Number(d)); });
    for (uint32_t n = 0; n < count; ++n) {
        link.Push(Datagram(n));
        // Delivering after each push lets held-back or delayed datagrams leave as soon as they are
        // due, interleaved with later pushes.
        link.DeliverDue();
    }
    // Flushes whatever is still held, so the result holds every datagram that was not dropped.
    link.DeliverAll();
    return arrived;
}

// Returns 0 to count-1 in order, minus the dropped numbers; for example, Without(5, {1, 3}) gives
// {0, 2, 4}.
std::vector<uint32_t> Without(uint32_t count, const std::vector<uint32_t>& dropped) {
    std::vector<uint32_t> kept;
    for (uint32_t n = 0; n < count; ++n) {
        if (std::find(dropped.begin(), dropped.end(), n) == dropped.end()) {
            kept.push_back(n);
        }
    }
    return kept;
}

TEST(LossyLink, DropsEveryNthAndRanges) {
    LossyLinkConfig config;
    config.dropEveryNth = 4;
    config.dropRanges = {{10, 12}};
    LossyLink link(1, config);
    const std::vector<uint32_t> arrived = PushAll(link, 16);
    // Every fourth datagram counted from one is index 3, 7, 11 or 15, and the range adds 10 to 12
    // inclusive. Index 11 falls in both, so six are dropped and ten delivered.
    EXPECT_EQ(arrived, Without(16, {3, 7, 10, 11, 12, 15}));
    EXPECT_EQ(link.DroppedIndexes(), (std::vector<uint64_t>{3, 7, 10, 11, 12, 15}));
    EXPECT_EQ(link.Stats().dropped, 6u);
    EXPECT_EQ(link.Stats().delivered, 10u);
}

TEST(LossyLink, RandomLossAndBurstsReplayForASeed) {
    LossyLinkConfig config;
    config.dropPercent = 10;
    config.burstStartPercent = 1;
    config.burstLength = 5;
    LossyLink first(77, config);
    LossyLink second(77, config);
    const std::vector<uint32_t> a = PushAll(first, 5000);
    // Two links with the same seed and config must give identical arrival lists.
    EXPECT_EQ(a, PushAll(second, 5000));
    const double lost = 1.0 - static_cast<double>(a.size()) / 5000.0;
    EXPECT_GT(lost, 0.08);
    EXPECT_LT(lost, 0.25);
}

TEST(LossyLink, ReordersDuplicatesAndFollowsTheDropRule) {
    LossyLinkConfig config;
    config.reorderPercent = 100;
    config.reorderDepth = 2;
    LossyLink held(5, config);
    // Each datagram waits behind the next two pushes.
    held.Push(Datagram(0));
    held.Push(Datagram(1));
    // With depth 2, datagram 0 waits behind the next two pushes. After the third push it is due,
    // and DeliverAll then releases 1 and 2.
    EXPECT_EQ(held.DeliverDue(), 0u);
    held.Push(Datagram(2));
    EXPECT_EQ(held.DeliverDue(), 1u);
    EXPECT_EQ(held.DeliverAll(), 2u);
    EXPECT_EQ(held.Stats().reordered, 3u);

    LossyLinkConfig twice;
    twice.duplicatePercent = 100;
    LossyLink doubled(5, twice);
    doubled.SetDropRule([](uint64_t index, const uint8_t*, size_t) { return index == 1; });
    // The drop rule removes index 1 before it can be doubled, so only 0 and 2 arrive twice.
    EXPECT_EQ(PushAll(doubled, 3), (std::vector<uint32_t>{0, 0, 2, 2}));
    EXPECT_EQ(doubled.Stats().duplicated, 2u);

    LossyLinkConfig someReorder;
    someReorder.reorderPercent = 30;
    LossyLink mixed(9, someReorder);
    const std::vector<uint32_t> arrived = PushAll(mixed, 200);
    ASSERT_EQ(arrived.size(), 200u);
    EXPECT_FALSE(std::is_sorted(arrived.begin(), arrived.end()));
}

TEST(LossyLink, DelaysOnTheClockAcrossItsWrap) {
    // The clock starts 16 ms before the wrap. Datagram 1 is due 30 ms after the start and datagram
    // 2 at 40 ms, so each of the next two steps releases exactly one.
    FakeClock clock(0xFFFFFFF0u);
    LossyLinkConfig config;
    config.delayMs = 30;
    LossyLink link(3, config, &clock);
    link.Push(Datagram(1));
    clock.Advance(10);
    link.Push(Datagram(2));
    EXPECT_EQ(link.DeliverDue(), 0u);
    clock.Advance(20);  // past 2^32
    std::vector<uint8_t> out;
    EXPECT_EQ(link.DeliverDue(), 1u);
    ASSERT_TRUE(link.PopDelivered(&out));
    EXPECT_EQ(Number(out.data()), 1u);
    EXPECT_EQ(link.Pending(), 1u);
    clock.Advance(10);
    EXPECT_EQ(link.DeliverDue(), 1u);
    EXPECT_EQ(link.Pending(), 0u);
}

}  // namespace
