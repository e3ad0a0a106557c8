#include "SDMediaTime.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t k2To32 = int64_t{1} << 32;

struct AheadCase {
    uint32_t a;
    uint32_t b;
    bool aheadOf;
    int64_t diff;  // a - b as a signed distance
};

TEST(MediaTime, AheadOfAndDiffAcrossTheWrapAndAtHalfRange) {
    const AheadCase cases[] = {
        {1, 0, true, 1},
        {0, 1, false, -1},
        {0, 0xFFFFFFFFu, true, 1},  // 0xFFFFFFFF ms -> 0 moves forward
        {0xFFFFFFFFu, 0, false, -1},
        {5, 5, false, 0},
        {0x7FFFFFFFu, 0, true, 0x7FFFFFFF},
        {0x80000001u, 0, false, -0x7FFFFFFF},
        {100, 0xFFFFFF00u, true, 356},
        // Half-range tie: the larger raw value is ahead, by exactly half.
        {0x80000000u, 0, true, int64_t{1} << 31},
        {0, 0x80000000u, false, -(int64_t{1} << 31)},
        {0x80000005u, 5, true, int64_t{1} << 31},
        {5, 0x80000005u, false, -(int64_t{1} << 31)},
    };
    for (const AheadCase& c : cases) {
        EXPECT_EQ(MediaTimeAheadOf(c.a, c.b), c.aheadOf) << c.a << " vs " << c.b;
        EXPECT_EQ(MediaTimeDiff(c.a, c.b), c.diff) << c.a << " vs " << c.b;
        EXPECT_EQ(MediaTimeAheadOrAt(c.a, c.b), c.aheadOf || c.a == c.b);
    }
    for (uint32_t k = 1; k <= 1000; ++k) {
        const uint32_t d = k * 0x00418937u;  // spread over the whole range
        EXPECT_NE(MediaTimeAheadOf(d, 0), MediaTimeAheadOf(0, d)) << d;
    }
}

// ms x 90 in 32 bits wraps after 47,721,858.8 ms; it stays continuous there
// and across the millisecond stamp's own wrap.
TEST(MediaTime, NinetyKilohertzWrapsContinuously) {
    EXPECT_EQ(MediaMsTo90kHz(1000), MEDIA_TS_CLOCK_HZ);
    EXPECT_EQ(MediaMsTo90kHz(47721858), 4294967220u);
    EXPECT_EQ(MediaMsTo90kHz(47721859), 14u);
    EXPECT_EQ(MediaTimeDiff(MediaMsTo90kHz(47721859), MediaMsTo90kHz(47721858)), 90);
    EXPECT_EQ(MediaTimeDiff(MediaMsTo90kHz(0), MediaMsTo90kHz(0xFFFFFFFFu)), 90);
    EXPECT_EQ(MediaMsTo90kHz64(47721859), 4294967310);
    EXPECT_EQ(MediaTimeLow32(MediaMsTo90kHz64(47721859)), 14u);
    EXPECT_EQ(MediaTimeLow32(-1), 0xFFFFFFFFu);
}

TEST(MediaTime, PtsAndPcrKeepThirtyThreeBits) {
    EXPECT_EQ(MediaPts33(90000), 90000u);
    EXPECT_EQ(MediaPts33(k2To32 + 5), (uint64_t{1} << 32) + 5);  // bit 32 kept
    EXPECT_EQ(MediaPts33(2 * k2To32 + 7), 7u);                   // wraps at 2^33
    EXPECT_EQ(MediaPts33(-1), MEDIA_PTS_MASK);
    EXPECT_EQ(MediaPcr27MHz(90000), 27000000u);
    EXPECT_EQ(MediaPcr27MHz(k2To32), (uint64_t{1} << 32) * 300);
    EXPECT_EQ(MediaPcr27MHz(2 * k2To32 + 1), 300u);
}

TEST(MediaTime, UnwrapperCountsWrapsBothWays) {
    MediaTimeUnwrapper ticks;
    EXPECT_EQ(ticks.Unwrap(0xFFFFFF00u), 0xFFFFFF00);
    EXPECT_EQ(ticks.Unwrap(0x00000100u), k2To32 + 0x100);
    EXPECT_EQ(ticks.Unwrap(0xFFFFFFF0u), k2To32 - 16);  // a late stamp from before the wrap
    EXPECT_EQ(ticks.Unwrap(0x40000000u), k2To32 + 0x40000000);
    EXPECT_EQ(ticks.Unwrap(0x80000000u), k2To32 + 0x80000000);
    EXPECT_EQ(ticks.Unwrap(0xC0000000u), k2To32 + 0xC0000000);
    EXPECT_EQ(ticks.Unwrap(0x00000000u), 2 * k2To32);

    // Placed from a reference: the first stamp lands nearest to it.
    MediaTimeUnwrapper fromZero(0);
    EXPECT_EQ(fromZero.Unwrap(0xFFFFFFF6u), -10);
    EXPECT_EQ(fromZero.Unwrap(20), 20);
    MediaTimeUnwrapper fromFar(3 * k2To32);
    EXPECT_EQ(fromFar.Unwrap(1), 3 * k2To32 + 1);
}

TEST(MediaTime, RisingStampsFollowTimeOrStepOnAcrossTheWrap) {
    EXPECT_EQ(MediaTimeRising(100, 150, 40), 150u);
    EXPECT_EQ(MediaTimeRising(100, 120, 40), 140u);
    EXPECT_EQ(MediaTimeRising(100, 50, 40), 140u);  // behind the last: step on
    EXPECT_EQ(MediaTimeRising(0xFFFFFFF0u, 5, 40), 0x18u);
    EXPECT_EQ(MediaTimeRising(0xFFFFFFF0u, 0x30, 40), 0x30u);
    EXPECT_EQ(MediaTimeRising64(5, 3, 1), 6);
    EXPECT_EQ(MediaTimeRising64(5, 9, 1), 9);
    EXPECT_EQ(MediaTimeRising64(k2To32 - 1, k2To32, 1), k2To32);
}

}  // namespace
