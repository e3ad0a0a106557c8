// Cutting a video frame into slices for a FEC group of G packets.
#include "SDVideoSlicer.h"

#include <gtest/gtest.h>

namespace {

struct SliceCase {
    uint32_t frame;
    int32_t group;
    uint32_t count;
    uint32_t size;
    uint32_t last;
};

class VideoSlicerTable : public ::testing::TestWithParam<SliceCase> {};

TEST_P(VideoSlicerTable, CutsAsExpected) {
    const SliceCase& c = GetParam();
    const T_SliceLayout layout = SD_CutVideoFrame(c.frame, c.group);
    EXPECT_EQ(layout.count, c.count);
    EXPECT_EQ(layout.size, c.size);
    EXPECT_EQ(layout.Length(layout.count - 1, c.frame), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, VideoSlicerTable,
    ::testing::Values(SliceCase{1000, 28, 4, 300, 100},    // short frame: 300-byte slices
                      SliceCase{10000, 28, 28, 358, 334},  // spread over one group
                      SliceCase{30000, 28, 34, 900, 300},  // more than a group: 900 bytes
                      SliceCase{1, 28, 1, 300, 1},         //
                      SliceCase{8400, 28, 28, 300, 300},   // 300 x G
                      SliceCase{24300, 28, 28, 868, 864},  // 900 x (G - 1)
                      SliceCase{25200, 28, 28, 900, 900},  // 900 x G
                      SliceCase{5000, 0, 6, 900, 500},     // no group: nothing spread
                      SliceCase{5000, -3, 6, 900, 500}));

// Over every length up to 60 kB: slices of at most 900 bytes that add up to
// the frame, none empty.
TEST(VideoSlicer, SlicesCoverEveryFrameExactly) {
    for (uint32_t frame = 1; frame <= 60000; ++frame) {
        const T_SliceLayout layout = SD_CutVideoFrame(frame, 28);
        uint64_t total = 0;
        for (uint32_t i = 0; i < layout.count; ++i) {
            const uint32_t len = layout.Length(i, frame);
            ASSERT_GT(len, 0u) << frame;
            ASSERT_LE(len, VIDEO_SLICE_MAX) << frame;
            ASSERT_EQ(layout.Offset(i), total) << frame;
            total += len;
        }
        ASSERT_EQ(total, frame);
    }
}

}  // namespace
