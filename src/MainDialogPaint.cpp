#include "MainDialogPaint.h"

#include <algorithm>
#include <cstdio>

#include <pango/pangocairo.h>

namespace {

constexpr const char kLocalAddressLabel[] = "本地地址";
constexpr const char kNoAddressFormat[] = "地址未知，端口 %d";

void PaintBackground(cairo_t* cr, const T_MainDialogPaint& paint) {
    const double width = paint.screenWidth;
    const double height = paint.screenHeight;
    cairo_save(cr);
    if (paint.background != nullptr &&
        cairo_surface_status(paint.background) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_width(paint.background) > 0 &&
        cairo_image_surface_get_height(paint.background) > 0) {
        // The whole picture onto (0, 0, W, H), smoothly filtered.
        cairo_scale(cr, width / cairo_image_surface_get_width(paint.background),
                    height / cairo_image_surface_get_height(paint.background));
        cairo_set_source_surface(cr, paint.background, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded edges
        cairo_paint(cr);
    } else {
        cairo_set_source_rgb(cr, 0.04, 0.08, 0.14);
        cairo_rectangle(cr, 0, 0, width, height);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

// A bold layout whose em is `height` pixels: a Song face's character cell
// is its em (no internal leading), so this is the cell height the layout
// asks for.
PangoLayout* TextLayout(cairo_t* cr, const T_PaintText& text) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_text(layout, text.text.c_str(), -1);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kTextFontFamily);
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_font_description_set_absolute_size(font, text.height * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    return layout;
}

void PaintCentredText(cairo_t* cr, const T_PaintText& text, int centreX) {
    PangoLayout* layout = TextLayout(cr, text);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    // A Song face's ascent is about 0.88 em; this face's is larger. Lift
    // the line by the difference, so that the glyphs sit where a Song face
    // at that top would put them.
    const int baseline = pango_layout_get_baseline(layout) / PANGO_SCALE;
    const int leading = std::max(0, baseline - text.height * 88 / 100);
    cairo_move_to(cr, centreX - logical.width / 2 - logical.x, text.top - leading);
    cairo_set_source_rgb(cr, kTextRed / 255.0, kTextGreen / 255.0, kTextBlue / 255.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

}  // namespace

std::string MainDialogAddressText(const T_MainDialogPaint& paint) {
    char text[128];
    if (paint.localAddress.empty()) {
        // A bare ":port" would read as an address a sender could be given.
        snprintf(text, sizeof(text), kNoAddressFormat, paint.port);
    } else {
        snprintf(text, sizeof(text), "%s:%d", paint.localAddress.c_str(), paint.port);
    }
    return text;
}

void MainDialogTexts(const T_MainDialogPaint& paint, T_PaintText out[3]) {
    const int height = paint.screenHeight;
    out[0] = {MainDialogAddressText(paint), 100, height / 3};
    out[1] = {kLocalAddressLabel, 60, height / 4};
    out[2] = {paint.webAddress, 60, height - 200};
}

void PaintMainDialog(cairo_t* cr, const T_MainDialogPaint& paint) {
    PaintBackground(cr, paint);
    T_PaintText texts[3];
    MainDialogTexts(paint, texts);
    for (const T_PaintText& text : texts) {
        PaintCentredText(cr, text, paint.screenWidth / 2);
    }
}
