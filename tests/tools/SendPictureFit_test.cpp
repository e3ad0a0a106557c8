// Encode mode's fit of each picture into the media engine's 320x240: turned
// upright as the stream's display matrix says, its pixels made square, as
// large as the box allows with its shape kept, centred between black bars,
// in both pixel formats the engine is handed. The pictures are grey with a
// white top-left quarter, so that the quarter shows where a turn took it.
#include "SendPictureFit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "LogCapture.h"

extern "C" {
#include <libavutil/imgutils.h>
}

void PrintTo(const PictureRect& r, std::ostream* out) {
    *out << "{" << r.x << ", " << r.y << ", " << r.width << "x" << r.height << "}";
}

namespace {

constexpr int kBoxWidth = 320;
constexpr int kBoxHeight = 240;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kGrey = 128;
constexpr uint8_t kBlackY = 16;  // I420's black; BGR24's is 0

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A width x height picture in `format`: grey, its top-left quarter white.
FramePtr QuarterPicture(int width, int height, AVPixelFormat format, AVRational sar = {0, 1}) {
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->sample_aspect_ratio = sar;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    const bool bgr = format == AV_PIX_FMT_BGR24;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t value = x < width / 2 && y < height / 2 ? kWhite : kGrey;
            if (bgr) {
                std::memset(frame->data[0] + y * frame->linesize[0] + x * 3, value, 3);
            } else {
                frame->data[0][y * frame->linesize[0] + x] = value;
            }
        }
    }
    if (!bgr) {
        for (int plane : {1, 2}) {
            for (int y = 0; y < (height + 1) / 2; ++y) {
                std::memset(frame->data[plane] + y * frame->linesize[plane], 128,
                            static_cast<size_t>((width + 1) / 2));
            }
        }
    }
    return frame;
}

// The brightness of a pixel of the box (luma, or BGR24's blue).
int Level(const AVFrame& box, int x, int y) {
    const int step = box.format == AV_PIX_FMT_BGR24 ? 3 : 1;
    return box.data[0][y * box.linesize[0] + x * step];
}

enum Corner { kTopLeft, kTopRight, kBottomRight, kBottomLeft };

struct Case {
    const char* name;
    int width;
    int height;
    AVRational streamSar;   // the file's, 0: none
    AVRational pictureSar;  // the picture's own
    int rotation;
    PictureRect place;
    Corner white;  // where the top-left quarter ends up
};

class SendPictureFitTest : public ::testing::TestWithParam<AVPixelFormat> {};

TEST_P(SendPictureFitTest, TurnsReshapesAndCentresEachPicture) {
    const AVPixelFormat format = GetParam();
    const Case cases[] = {
        {"16:9", 640, 360, {0, 1}, {0, 1}, 0, {0, 30, 320, 180}, kTopLeft},
        // 240 x 360 / 640 = 135; the left edge even.
        {"portrait", 360, 640, {0, 1}, {0, 1}, 0, {92, 0, 135, 240}, kTopLeft},
        {"4:3 fills the box", 640, 480, {0, 1}, {0, 1}, 0, {0, 0, 320, 240}, kTopLeft},
        {"small, scaled up", 160, 90, {0, 1}, {0, 1}, 0, {0, 30, 320, 180}, kTopLeft},
        {"anamorphic 16:9", 720, 576, {64, 45}, {0, 1}, 0, {0, 30, 320, 180}, kTopLeft},
        {"the picture's own shape when the file gives none",
         720,
         576,
         {0, 1},
         {64, 45},
         0,
         {0, 30, 320, 180},
         kTopLeft},
        {"the file's shape before the picture's",
         720,
         576,
         {16, 15},
         {64, 45},
         0,
         {0, 0, 320, 240},
         kTopLeft},
        // A phone clip stored on its side: shown 9:16, its top-left corner at
        // the top right.
        {"a quarter turn", 640, 360, {0, 1}, {0, 1}, 90, {92, 0, 135, 240}, kTopRight},
        {"a half turn", 640, 360, {0, 1}, {0, 1}, 180, {0, 30, 320, 180}, kBottomRight},
        {"three quarters", 640, 360, {0, 1}, {0, 1}, 270, {92, 0, 135, 240}, kBottomLeft},
        // 576 x 64 / 45 = 1024 wide, stood on end: 576x1024.
        {"anamorphic, turned", 720, 576, {64, 45}, {0, 1}, 90, {92, 0, 135, 240}, kTopRight},
    };
    CSendPictureFit fit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fit.Configure(kBoxWidth, kBoxHeight, format, {c.rotation, c.streamSar});
        const FramePtr source = QuarterPicture(c.width, c.height, format, c.pictureSar);
        const AVFrame* box = fit.Fit(*source);
        ASSERT_NE(box, nullptr);
        ASSERT_EQ(box->format, format);
        ASSERT_EQ(box->width, kBoxWidth);
        ASSERT_EQ(box->height, kBoxHeight);
        if (format == AV_PIX_FMT_BGR24) {
            EXPECT_EQ(box->linesize[0], kBoxWidth * 3);  // the engine's capture form
        }
        const PictureRect p = fit.Placed();
        EXPECT_EQ(p, c.place);
        // Bars exactly black; the picture reaches its place's edges.
        const int black = format == AV_PIX_FMT_BGR24 ? 0 : kBlackY;
        for (int y = 0; y < kBoxHeight; ++y) {
            for (int x = 0; x < kBoxWidth; ++x) {
                const bool inside = x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height;
                if (!inside) {
                    ASSERT_EQ(Level(*box, x, y), black) << x << "," << y;
                } else if (x == p.x || y == p.y || x == p.x + p.width - 1 ||
                           y == p.y + p.height - 1) {
                    ASSERT_GT(Level(*box, x, y), black + 60) << x << "," << y;
                }
            }
        }
        // The white quarter where the turn took it, grey in the others.
        const int left = p.x + p.width / 4;
        const int right = p.x + p.width * 3 / 4;
        const int top = p.y + p.height / 4;
        const int bottom = p.y + p.height * 3 / 4;
        const int corners[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
        for (int corner = 0; corner < 4; ++corner) {
            const int level = Level(*box, corners[corner][0], corners[corner][1]);
            EXPECT_NEAR(level, corner == c.white ? kWhite : kGrey, 4) << "corner " << corner;
        }
    }
}

// A new place paints the bars again where the last picture lay.
TEST_P(SendPictureFitTest, ANewPlacePaintsTheBarsAgain) {
    const AVPixelFormat format = GetParam();
    CSendPictureFit fit;
    fit.Configure(kBoxWidth, kBoxHeight, format, {});
    ASSERT_NE(fit.Fit(*QuarterPicture(640, 480, format)), nullptr);
    const AVFrame* box = fit.Fit(*QuarterPicture(360, 640, format));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Level(*box, 10, 10), format == AV_PIX_FMT_BGR24 ? 0 : kBlackY);
    EXPECT_EQ(Level(*box, 310, 230), format == AV_PIX_FMT_BGR24 ? 0 : kBlackY);
}

INSTANTIATE_TEST_SUITE_P(Formats, SendPictureFitTest,
                         ::testing::Values(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24),
                         [](const ::testing::TestParamInfo<AVPixelFormat>& info) {
                             return std::string(av_get_pix_fmt_name(info.param));
                         });

// A picture that cannot be converted is skipped with a line, not sent; a
// good one after it goes out.
TEST(SendPictureFit, APictureThatCannotBeConvertedIsSkippedWithALine) {
    FramePtr unknown = QuarterPicture(64, 48, AV_PIX_FMT_YUV420P);
    unknown->format = AV_PIX_FMT_NONE;
    const struct {
        FramePtr picture;
        const char* line;
    } cases[] = {{FramePtr(av_frame_alloc()), "Picture 0x0 could not be fitted into 320x240"},
                 {std::move(unknown), "Picture 64x48 format -1 could not be scaled to 320x240"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CSendPictureFit fit;
        fit.Configure(kBoxWidth, kBoxHeight, AV_PIX_FMT_YUV420P, {});
        LogCapture logs;
        EXPECT_EQ(fit.Fit(*c.picture), nullptr);
        EXPECT_EQ(logs.Count(c.line), 1) << logs.Dump();
        EXPECT_NE(fit.Fit(*QuarterPicture(64, 48, AV_PIX_FMT_YUV420P)), nullptr);
    }
}

}  // namespace
