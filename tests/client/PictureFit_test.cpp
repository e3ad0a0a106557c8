// Where the display draws a picture in its window: at the picture's own
// aspect ratio (its pixels' shape included), scaled up or down until it
// touches two opposite sides, centred between black bars.
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "PictureFit.h"

// Failures print the rectangles (found by argument lookup, so beside the type).
void PrintTo(const PictureRect& r, std::ostream* out) {
    *out << "{" << r.x << ", " << r.y << ", " << r.width << "x" << r.height << "}";
}

namespace {

struct Case {
    const char* name;
    uint32_t pictureWidth;
    uint32_t pictureHeight;
    int windowWidth;
    int windowHeight;
    PictureRect expected;
    VideoPixelAspect pixel = {};
};

TEST(PictureFit, KeepsTheShapeCentredBetweenBars) {
    constexpr uint32_t kU32 = 0xFFFFFFFF;
    constexpr int kI32 = 0x7FFFFFFF;
    const Case cases[] = {
        // A square in a 640x480 clip stays square: 1440x1080, pillarbox of 240.
        {"4:3 on a 16:9 screen", 640, 480, 1920, 1080, {240, 0, 1440, 1080}},
        {"16:9 fills a 16:9 screen", 1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
        {"small 16:9 scaled up", 320, 180, 1920, 1080, {0, 0, 1920, 1080}},
        // 1080 x 1080 / 1920 = 607.5, rounded to 608.
        {"portrait on a 16:9 screen", 1080, 1920, 1920, 1080, {656, 0, 608, 1080}},
        {"16:9 in a tall window: letterbox", 1280, 720, 600, 800, {0, 231, 600, 338}},
        {"4:3 in a wide low window", 640, 480, 1000, 500, {166, 0, 667, 500}},
        {"larger than the window", 1920, 1080, 640, 480, {0, 60, 640, 360}},
        {"same shape, larger", 640, 480, 320, 240, {0, 0, 320, 240}},
        // An odd bar: the extra pixel goes to the right.
        {"odd leftover", 100, 100, 101, 100, {0, 0, 100, 100}},
        {"a sliver stays one pixel high", 1920, 2, 100, 1000, {0, 499, 100, 1}},
        {"a one-pixel window", 1920, 1080, 1, 1, {0, 0, 1, 1}},
        // The largest picture a display pack holds, either way round.
        {"largest landscape", 1920, 1080, 1280, 720, {0, 0, 1280, 720}},
        {"largest portrait", 1080, 1920, 1280, 720, {437, 0, 405, 720}},
        // Sizes beyond any picture: products exact, no overflow.
        {"huge sizes", kU32, kI32, kI32, kI32, {0, 536870912, kI32, 1073741823}},
        // Pixels of another shape than square: PAL's 720x576 at 16:9 and 4:3.
        {"anamorphic 16:9 fills a 16:9 screen", 720, 576, 1920, 1080, {0, 0, 1920, 1080}, {64, 45}},
        {"PAL 4:3 pixels", 720, 576, 1920, 1080, {240, 0, 1440, 1080}, {16, 15}},
        {"tall pixels", 720, 576, 1920, 1080, {622, 0, 675, 1080}, {1, 2}},
        // Streams that say nothing, and half-said shapes, are square: 5:4.
        {"0:0 pixels are square", 720, 576, 1920, 1080, {285, 0, 1350, 1080}, {0, 0}},
        {"x:0 pixels are square", 720, 576, 1920, 1080, {285, 0, 1350, 1080}, {64, 0}},
        {"widest pixels on huge sizes",
         kU32,
         kI32,
         kI32,
         kI32,
         {0, 1073733631, kI32, 16384},
         {65535, 1}},
        {"no picture", 0, 480, 1920, 1080, {}},
        {"no window", 640, 480, 0, 1080, {}},
        {"a negative window", 640, 480, 1920, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            FitPicture(c.pictureWidth, c.pictureHeight, c.windowWidth, c.windowHeight, c.pixel),
            c.expected);
    }
}

// Every shape in every window: inside the window, touching two opposite
// sides, centred to the pixel, and within a pixel of the picture's shape.
TEST(PictureFit, InsideTouchingAndCentredForAllShapes) {
    for (uint32_t pw = 16; pw <= 1920; pw += 104) {
        for (uint32_t ph = 16; ph <= 1920; ph += 152) {
            for (const auto& [ww, wh] : {std::pair{1920, 1080}, std::pair{1280, 720},
                                         std::pair{777, 1013}, std::pair{300, 299}}) {
                SCOPED_TRACE(std::to_string(pw) + "x" + std::to_string(ph) + " in " +
                             std::to_string(ww) + "x" + std::to_string(wh));
                const PictureRect r = FitPicture(pw, ph, ww, wh);
                ASSERT_GE(r.x, 0);
                ASSERT_GE(r.y, 0);
                ASSERT_LE(r.x + r.width, ww);
                ASSERT_LE(r.y + r.height, wh);
                ASSERT_TRUE(r.width == ww || r.height == wh);
                ASSERT_EQ(r.x, (ww - r.width) / 2);
                ASSERT_EQ(r.y, (wh - r.height) / 2);
                // width / height against pw / ph, within half a pixel of the
                // rounded side.
                const double rounded = r.width == ww ? double(ph) * ww / pw : double(pw) * wh / ph;
                const int side = r.width == ww ? r.height : r.width;
                ASSERT_LE(std::abs(side - rounded), 0.5 + 1e-9);
            }
        }
    }
}

}  // namespace
