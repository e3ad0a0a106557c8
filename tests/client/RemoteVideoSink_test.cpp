// The display queue's sink, without a display: what is queued, dropped and
// refused, read back from the queue the display thread would drain.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "RemoteVideoDisplay.h"

namespace {

using Orlimar::alog::kLevelInfo;

const char kExhausted[] = "Empty pack is exhaust when call DisplayRemoteVideo!";
const char kTooLarge[] = "larger than a display pack!";

std::vector<uint8_t> Picture(uint32_t width, uint32_t height, uint8_t fill) {
    return std::vector<uint8_t>(width * height * 3 / 2, fill);
}

TEST(RemoteVideoSinkTest, PictureIsQueuedWithItsHeaderAndBytes) {
    CRemoteVideoDisplay display;
    const std::vector<uint8_t> picture = Picture(320, 240, 0x5A);
    display.DisplayRemoteVideo(picture.data(), 320, 240, 123456, {64, 45});

    unsigned char* raw = PopFullPack(display.Queue());
    ASSERT_NE(raw, nullptr);
    const auto* pack = reinterpret_cast<const VideoOutputPack*>(raw);
    EXPECT_EQ(pack->uiByteLength, 320u * 240 * 3 / 2);
    EXPECT_EQ(pack->pixelAspect, (VideoPixelAspect{64, 45}));
    EXPECT_EQ(pack->ullTimestamp, 123456u);
    EXPECT_EQ(pack->ullTimestamp2, 123456u);
    EXPECT_EQ(pack->uiWidth, 320u);
    EXPECT_EQ(pack->uiHeight, 240u);
    EXPECT_EQ(memcmp(pack->Picture(), picture.data(), picture.size()), 0);
    ReleaseEmptyPack(display.Queue(), raw);
}

TEST(RemoteVideoSinkTest, TwentyFourPicturesWaitAndTheTwentyFifthIsDropped) {
    CRemoteVideoDisplay display;
    LogCapture logs;
    const std::vector<uint8_t> picture = Picture(64, 48, 1);
    for (uint32_t i = 0; i < 25; ++i) {
        display.DisplayRemoteVideo(picture.data(), 64, 48, i);
    }
    EXPECT_EQ(FullQueueSize(display.Queue()), 24);
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, kExhausted), 1);
    // The oldest waiting picture comes out first; the newest was the one dropped.
    unsigned char* raw = PopFullPack(display.Queue());
    EXPECT_EQ(reinterpret_cast<const VideoOutputPack*>(raw)->ullTimestamp, 0u);
    ReleaseEmptyPack(display.Queue(), raw);
}

// A burst of pictures that find no free pack: the first is logged, then at
// most two lines a second (every 100th drop) however many come.
TEST(RemoteVideoSinkTest, DropsInABurstLogAFewLinesASecond) {
    FakeClock clock;
    CRemoteVideoDisplay display(&clock);
    LogCapture logs;
    const std::vector<uint8_t> picture = Picture(64, 48, 1);
    for (uint32_t i = 0; i < 24 + 1000; ++i) {
        display.DisplayRemoteVideo(picture.data(), 64, 48, i);
    }
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, kExhausted), 2);
    clock.Advance(1000);
    for (uint32_t i = 0; i < 200; ++i) {
        display.DisplayRemoteVideo(picture.data(), 64, 48, i);
    }
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, kExhausted), 4);
    EXPECT_EQ(FullQueueSize(display.Queue()), 24);
}

TEST(RemoteVideoSinkTest, PicturesLargerThanAPackAreRefused) {
    CRemoteVideoDisplay display;
    LogCapture logs;
    const std::vector<uint8_t> largest = Picture(1920, 1080, 2);
    display.DisplayRemoteVideo(largest.data(), 1920, 1080, 1);
    EXPECT_EQ(FullQueueSize(display.Queue()), 1);

    // Each would overrun the 3,110,400 bytes behind a pack's header (the
    // last wraps to a small product in 32-bit arithmetic); none is read.
    const uint8_t one = 0;
    struct Size {
        uint32_t width, height;
    };
    const Size refused[] = {{1920, 1082}, {2560, 1440}, {0x10000, 0x10000}, {0, 480}, {640, 0}};
    for (const Size& size : refused) {
        display.DisplayRemoteVideo(&one, size.width, size.height, 2);
    }
    EXPECT_EQ(FullQueueSize(display.Queue()), 1);
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, kTooLarge), 5);
}

}  // namespace
