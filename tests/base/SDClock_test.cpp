// SD_Timeval: readings of the millisecond clock as seconds and microseconds.
#include <gtest/gtest.h>

#include "SDClock.h"

namespace {

TEST(SDTimevalTest, ConversionsAndArithmetic) {
    const SD_Timeval wrapped = SD_TimevalFromMs(0xFFFFFFFFu);
    EXPECT_EQ(wrapped.tv_sec, 4294967u);
    EXPECT_EQ(wrapped.tv_usec, 295000u);
    EXPECT_EQ(SD_TimevalToMs(wrapped), 0xFFFFFFFFu);
    // Past 2^31 ms the value stays positive and ordered.
    const SD_Timeval before = SD_TimevalFromMs(0x7FFFFFFFu);
    const SD_Timeval after = SD_TimevalFromMs(0x80000001u);
    EXPECT_EQ(SD_TimevalGreaterEqual(&after, &before), 1);
    EXPECT_EQ(SD_TimevalGreaterEqual(&before, &after), 0);
    EXPECT_EQ(SD_TimevalGreaterEqual(&before, &before), 1);

    const SD_Timeval a{5, 900000};
    SD_Timeval b{7, 100000};
    EXPECT_EQ(SD_TimevalSub(&a, &b), 1);
    EXPECT_EQ(b.tv_sec, 1u);
    EXPECT_EQ(b.tv_usec, 200000u);
    SD_Timeval smaller{5, 900000};
    const SD_Timeval larger{7, 100000};
    EXPECT_EQ(SD_TimevalSub(&larger, &smaller), 0);
    EXPECT_EQ(smaller.tv_sec, 5u);
    EXPECT_EQ(smaller.tv_usec, 900000u);

    const SD_Timeval zero{0, 0};
    EXPECT_EQ(SD_TimevalIsZero(&zero), 1);
    EXPECT_EQ(SD_TimevalIsZero(&a), 0);
}

// Report times come off the wire: a microsecond field of a second or more is
// refused instead of borrowing into a huge difference.
TEST(SDTimevalTest, SubRefusesMicrosecondsOfASecondOrMore) {
    const SD_Timeval badA{1, 0xFFFFFFFFu};
    SD_Timeval b{7, 100000};
    EXPECT_EQ(SD_TimevalSub(&badA, &b), 0);
    EXPECT_EQ(b.tv_sec, 7u);
    EXPECT_EQ(b.tv_usec, 100000u);
    const SD_Timeval a{1, 0};
    SD_Timeval badB{7, 1000000};
    EXPECT_EQ(SD_TimevalSub(&a, &badB), 0);
    EXPECT_EQ(badB.tv_usec, 1000000u);
}

}  // namespace
