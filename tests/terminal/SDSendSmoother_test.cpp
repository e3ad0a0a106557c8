// The send smoother on the fake clock: batches, waits, the overrun and the
// backlog rule, as the video send thread drives it.
#include "SDSendSmoother.h"

#include <gtest/gtest.h>

#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"

namespace {

struct Wait {
    uint32_t afterSlice;
    uint32_t ms;
};

class SendSmootherTest : public ::testing::Test {
protected:
    // Sends one frame as the send thread does: each wait moves the clock by
    // its length, each slice by sliceCostMs. Returns the waits.
    std::vector<Wait> SendFrame(uint32_t count, uint32_t sliceCostMs = 0, uint32_t backlog = 1) {
        std::vector<Wait> waits;
        for (uint32_t i = 0; i < count; ++i) {
            smoother.BeginSlice(i, count, clock.NowMs());
            clock.Advance(sliceCostMs);
            const uint32_t wait = smoother.WaitAfterSlice(i, count, clock.NowMs());
            if (wait > 0) {
                waits.push_back(Wait{i, wait});
                clock.Advance(wait);
            }
        }
        smoother.EndFrame(clock.NowMs(), backlog);
        return waits;
    }

    FakeClock clock{0xFFFFFFF0};  // frames run across the clock's wrap
    CSDSendSmoother smoother;
};

TEST_F(SendSmootherTest, FiftySixSlicesAtFortyMsGoInBatchesOfEight) {
    smoother.SetFrameInterval(40);
    const std::vector<Wait> waits = SendFrame(56);
    EXPECT_EQ(smoother.Batch(), 8u);  // ceil(56 * 5 / 35)
    ASSERT_EQ(waits.size(), 6u);      // none after the frame's last slice
    for (size_t k = 0; k < waits.size(); ++k) {
        EXPECT_EQ(waits[k].afterSlice, 8 * k + 7);
        EXPECT_EQ(waits[k].ms, SMOOTHER_MAX_WAIT_MS);  // due 5 ms on, capped at 4
    }
}

TEST_F(SendSmootherTest, WaitsAfterFullBatchesUntilTheirStepHasCome) {
    smoother.SetFrameInterval(40);
    const uint32_t t0 = clock.NowMs();
    smoother.BeginSlice(0, 56, t0);
    EXPECT_EQ(smoother.WaitAfterSlice(6, 56, t0), 0u);       // not the end of a batch
    EXPECT_EQ(smoother.WaitAfterSlice(7, 56, t0 + 2), 3u);   // step 1 is due at 5 ms
    EXPECT_EQ(smoother.WaitAfterSlice(7, 56, t0 + 5), 0u);   // due already
    EXPECT_EQ(smoother.WaitAfterSlice(15, 56, t0 + 3), 4u);  // 7 ms to go, capped
    EXPECT_EQ(smoother.WaitAfterSlice(55, 56, t0), 0u);      // never after the last slice
}

TEST_F(SendSmootherTest, SmallFramesAndNoFrameRateAreNotPaced) {
    smoother.SetFrameInterval(40);
    EXPECT_TRUE(SendFrame(12).empty());  // ceil(60 / 35) = 2: not worth waiting
    EXPECT_EQ(smoother.Batch(), 0u);

    CSDSendSmoother unpaced;  // no frame rate: I = 0
    for (uint32_t i = 0; i < 200; ++i) {
        unpaced.BeginSlice(i, 200, clock.NowMs());
        EXPECT_EQ(unpaced.WaitAfterSlice(i, 200, clock.NowMs()), 0u);
    }
    unpaced.EndFrame(clock.NowMs(), 50);
    EXPECT_TRUE(unpaced.Enabled());  // the backlog rule needs a frame rate
}

TEST_F(SendSmootherTest, OverrunShortensTheNextFramesTime) {
    smoother.SetFrameInterval(40);
    EXPECT_TRUE(SendFrame(56, 1).empty());  // 1 ms a slice: always behind the steps
    EXPECT_EQ(smoother.Overrun(), 16u);     // 56 ms for a 40 ms frame
    smoother.BeginSlice(0, 56, clock.NowMs());
    EXPECT_EQ(smoother.Batch(), 15u);  // ceil(280 / (40 - 16 - 5))

    // An unpaced frame leaves no overrun behind, however long it took.
    SendFrame(4, 30);
    EXPECT_EQ(smoother.Batch(), 0u);
    EXPECT_EQ(smoother.Overrun(), 0u);
}

// An overrun of I - 5 or more leaves no time for batches: no pacing for that
// frame, never a division by zero or a huge batch.
TEST_F(SendSmootherTest, OverrunThatEatsTheIntervalStopsPacingForOneFrame) {
    for (uint32_t took : {75u, 76u, 1000u}) {
        smoother.Reset();
        smoother.SetFrameInterval(40);
        smoother.BeginSlice(0, 56, clock.NowMs());
        clock.Advance(took);
        smoother.EndFrame(clock.NowMs(), 1);
        smoother.BeginSlice(0, 56, clock.NowMs());
        EXPECT_EQ(smoother.Batch(), 0u) << "frame took " << took;
        EXPECT_EQ(smoother.WaitAfterSlice(7, 56, clock.NowMs()), 0u);
    }
}

TEST_F(SendSmootherTest, BacklogAboveTwoStopsPacingAndAboveFourWarns) {
    LogCapture logs;
    smoother.SetFrameInterval(40);
    SendFrame(56, 0, 3);
    EXPECT_FALSE(smoother.Enabled());
    EXPECT_TRUE(SendFrame(56, 0, 4).empty());  // unpaced while behind
    EXPECT_EQ(logs.Count("Send speed is lower than request!"), 0);
    SendFrame(56, 0, 5);
    EXPECT_TRUE(logs.Contains("Send speed is lower than request! speed up(5)!")) << logs.Dump();
    SendFrame(56, 0, 2);
    EXPECT_TRUE(smoother.Enabled());
    EXPECT_EQ(SendFrame(56).size(), 6u);  // paced again
}

}  // namespace
