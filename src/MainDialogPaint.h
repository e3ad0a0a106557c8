// What the main dialog shows: the background picture stretched over a
// screen-sized area, and three texts centred on the screen's middle, bold, in
// green, with their tops at fixed heights:
//
//   "本地地址"              60 px   at H / 4
//   "<address>:<port>"     100 px   at H / 3  ("地址未知，端口 <port>" without
//                                             an address)
//   the web address         60 px   at H - 200
//
// W and H are the screen's size, not the window's: the layout stays put when
// the window is smaller than the screen. Pure cairo and Pango, so that it can
// be drawn (and tested) on an image surface without a display.
#pragma once

#include <cstdint>
#include <string>

#include <cairo.h>

struct T_PaintText {
    std::string text;
    int height;  // character cell height in pixels
    int top;
};

struct T_MainDialogPaint {
    int screenWidth = 0;
    int screenHeight = 0;
    std::string localAddress;  // may be empty when no address was learned
    int port = 0;
    std::string webAddress;
    cairo_surface_t* background = nullptr;  // null: a plain dark fill
};

constexpr uint8_t kTextRed = 25;
constexpr uint8_t kTextGreen = 197;
constexpr uint8_t kTextBlue = 114;
// A Song (serif) face with the CJK glyphs, from fonts-noto-cjk.
constexpr const char kTextFontFamily[] = "Noto Serif CJK SC";

// The first text: "<address>:<port>", or without an address a plain
// sentence that says so and gives the port.
std::string MainDialogAddressText(const T_MainDialogPaint& paint);
// The three texts with their heights and tops, in drawing order.
void MainDialogTexts(const T_MainDialogPaint& paint, T_PaintText out[3]);
void PaintMainDialog(cairo_t* cr, const T_MainDialogPaint& paint);
