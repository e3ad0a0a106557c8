// The main dialog's picture, drawn on an image surface: each text lands in
// its band, in its colour, centred on the screen's middle.
#include <cstdint>

#include <cairo.h>
#include <gtest/gtest.h>

#include "MainDialogPaint.h"

namespace {

struct Box {
    int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
    int pixels = 0;
};

// Pixels of exactly the text colour (glyph interiors) within rows [top, bottom).
Box TextPixels(cairo_surface_t* surface, int top, int bottom) {
    cairo_surface_flush(surface);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const int width = cairo_image_surface_get_width(surface);
    Box box;
    for (int y = top; y < bottom; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = row[x];
            if (((p >> 16) & 0xFF) == kTextRed && ((p >> 8) & 0xFF) == kTextGreen &&
                (p & 0xFF) == kTextBlue) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
                ++box.pixels;
            }
        }
    }
    return box;
}

TEST(MainDialogPaintTest, TextsAtTheirHeightsCentredInTheirColour) {
    constexpr int kWidth = 1280;
    constexpr int kHeight = 720;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    T_MainDialogPaint paint;
    paint.screenWidth = kWidth;
    paint.screenHeight = kHeight;
    paint.localAddress = "192.0.2.17";
    paint.port = 4000;
    paint.webAddress = "quorvel.example.org";
    PaintMainDialog(cr, paint);

    T_PaintText texts[3];
    MainDialogTexts(paint, texts);
    EXPECT_EQ(texts[0].text, "192.0.2.17:4000");
    EXPECT_EQ(texts[0].top, kHeight / 3);
    EXPECT_EQ(texts[1].text, "本地地址");
    EXPECT_EQ(texts[1].top, kHeight / 4);
    EXPECT_EQ(texts[2].top, kHeight - 200);

    // Bands between the texts' tops; the label's band ends where the address
    // begins, the address's at the web address's top.
    const Box label = TextPixels(surface, kHeight / 4, kHeight / 3);
    const Box address = TextPixels(surface, kHeight / 3, kHeight - 200);
    const Box web = TextPixels(surface, kHeight - 200, kHeight);
    for (const Box* box : {&label, &address, &web}) {
        ASSERT_GT(box->pixels, 200);
        EXPECT_NEAR((box->left + box->right) / 2.0, kWidth / 2.0, 4.0);
    }
    // Glyphs fill most of their cell: the address's ink is far taller than
    // the 60-pixel texts'.
    EXPECT_GT(address.bottom - address.top, 65);
    EXPECT_LT(label.bottom - label.top, 62);
    EXPECT_LT(address.bottom, kHeight / 3 + 100);
    EXPECT_LT(address.top, kHeight / 3 + 30);

    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// Without an address the first text says so in words; a bare ":4000" reads
// as an address and a sender refuses it.
TEST(MainDialogPaintTest, WithoutAnAddressTheTextSaysSo) {
    T_MainDialogPaint paint;
    paint.screenHeight = 720;
    paint.port = 4000;
    T_PaintText texts[3];
    MainDialogTexts(paint, texts);
    EXPECT_EQ(texts[0].text, "地址未知，端口 4000");
    EXPECT_EQ(MainDialogAddressText(paint), texts[0].text);
    paint.localAddress = "10.1.2.3";
    EXPECT_EQ(MainDialogAddressText(paint), "10.1.2.3:4000");
}

TEST(MainDialogPaintTest, BackgroundPictureIsStretchedOverTheScreen) {
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
    cairo_t* pc = cairo_create(picture);
    cairo_set_source_rgb(pc, 0, 0, 1);
    cairo_paint(pc);
    cairo_destroy(pc);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 300);
    cairo_t* cr = cairo_create(surface);
    T_MainDialogPaint paint;
    paint.screenWidth = 400;
    paint.screenHeight = 300;
    paint.background = picture;
    PaintMainDialog(cr, paint);
    cairo_surface_flush(surface);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (const auto& [x, y] : {std::pair{0, 0}, {399, 0}, {0, 299}, {399, 299}, {10, 150}}) {
        const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
        EXPECT_EQ(p & 0xFFFFFF, 0x0000FFu) << x << "," << y;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    cairo_surface_destroy(picture);
}

}  // namespace
