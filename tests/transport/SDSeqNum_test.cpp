/*
 * Tests 16-bit sequence-number arithmetic across the wrap from 65535 to 0. It covers AheadOf and
 * AheadOrAt, forward distance, inclusive range counts, a set ordered in wrap order, and an
 * unwrapper that extends numbers to a wider count.
 */
#include "SDSeqNum.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

struct AheadCase {
    uint16_t a;
    uint16_t b;
    bool aheadOf;
};

TEST(SeqNum, AheadOfAcrossTheWrapAndAtHalfRange) {
    // A number is ahead when it lies less than half the range forward. At exactly 0x8000 apart the
    // larger value is ahead, so of two different numbers exactly one is ahead.
    const AheadCase cases[] = {
        {1, 0, true},       {0, 1, false},      {0, 65535, true},  // 65535 -> 0 moves forward
        {65535, 0, false},  {5, 5, false},      {0x7fff, 0, true},
        {0x8001, 0, false}, {0, 0x8001, true},  {100, 65000, true},
        {0x8000, 0, true},  {0, 0x8000, false},  // half-range tie: the larger value wins
        {0x8005, 5, true},  {5, 0x8005, false},
    };
    for (const AheadCase& c : cases) {
        EXPECT_EQ(AheadOf(c.a, c.b), c.aheadOf) << c.a << " vs " << c.b;
    }
}

TEST(SeqNum, ExactlyOneOfTwoDifferentNumbersIsAhead) {
    // Steps of 97 visit distances across the whole range, including distances past the half.
    for (uint32_t d = 1; d < 65536; d += 97) {
        const uint16_t a = static_cast<uint16_t>(40000 + d);
        const uint16_t b = 40000;
        EXPECT_NE(AheadOf(a, b), AheadOf(b, a)) << d;
    }
    EXPECT_NE(AheadOf(0x8000, 0), AheadOf(0, 0x8000));
}

TEST(SeqNum, ForwardDistanceAndRangeCount) {
    EXPECT_EQ(ForwardDistance(65535, 0), 1);
    EXPECT_EQ(ForwardDistance(0, 65535), 65535);
    EXPECT_EQ(ForwardDistance(10, 10), 0);
    // SeqRangeCount counts both ends: 65530..65535 is 6 numbers and 0..5 is 6 more, giving 12.
    EXPECT_EQ(SeqRangeCount(65530, 5), 12u);
    EXPECT_EQ(SeqRangeCount(7, 7), 1u);
    EXPECT_TRUE(AheadOrAt(3, 3));
    EXPECT_TRUE(AheadOrAt(0, 65535));
    EXPECT_FALSE(AheadOrAt(65535, 0));
}

TEST(SeqNum, ComparatorOrdersAcrossTheWrap) {
    // SeqNumLess sorts these five values in wrap order, with 65534 before 0.
    const std::set<uint16_t, SeqNumLess> ordered = {2, 65534, 0, 65535, 1};
    const std::vector<uint16_t> expected = {65534, 65535, 0, 1, 2};
    EXPECT_EQ(std::vector<uint16_t>(ordered.begin(), ordered.end()), expected);
}

TEST(SeqNum, UnwrapperCountsWrapsBothWays) {
    SeqNumUnwrapper unwrapper;
    EXPECT_EQ(unwrapper.Unwrap(65534), 65534);
    EXPECT_EQ(unwrapper.Unwrap(65535), 65535);
    // Each result lies within half the range of the previous one, so 0 after 65535 becomes 65536,
    // and 65533 after 65539 drops back below the wrap.
    EXPECT_EQ(unwrapper.Unwrap(0), 65536);
    EXPECT_EQ(unwrapper.Unwrap(3), 65539);
    EXPECT_EQ(unwrapper.Unwrap(65533), 65533);  // a late packet from before the wrap
    EXPECT_EQ(unwrapper.Unwrap(1), 65537);
}

}  // namespace
