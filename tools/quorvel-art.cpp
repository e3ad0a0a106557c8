// Draws the client's pictures with cairo, so that the repository carries the
// program that makes them rather than the pictures:
//   QuorvelBackground.png  the main dialog's background (stretched to the screen)
//   QuorvelIcon.png        the application icon
//   quorvel-art OUTPUT_DIRECTORY
#include <cmath>
#include <cstdio>
#include <string>

#include <cairo.h>

namespace {

// The sky, glow and panel scale with these sizes, but packet sizes, wave amplitudes and corner
// radii are fixed pixel values.
constexpr int kBackgroundWidth = 1600;
constexpr int kBackgroundHeight = 900;
constexpr int kIconSize = 128;

// Four quarter arcs run clockwise from the top-right corner, and cairo joins each arc to the
// previous one with a straight edge; r should not exceed half of w or h.
void RoundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Deep night blue with a soft glow behind the address.
void Sky(cairo_t* cr, double w, double h) {
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(sky, 0.0, 0.035, 0.075, 0.135);
    cairo_pattern_add_color_stop_rgb(sky, 1.0, 0.015, 0.035, 0.070);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);

    // The glow is centred at 40% of the height with a radius of 45% of the width (720 px at 1600),
    // fading from alpha 0.55 to 0 over the sky.
    cairo_pattern_t* glow =
        cairo_pattern_create_radial(w / 2, h * 0.40, 0, w / 2, h * 0.40, w * 0.45);
    cairo_pattern_add_color_stop_rgba(glow, 0.0, 0.10, 0.30, 0.36, 0.55);
    cairo_pattern_add_color_stop_rgba(glow, 1.0, 0.10, 0.30, 0.36, 0.0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
}

// Faint signal waves across the lower half.
void Waves(cairo_t* cr, double w, double h) {
    for (int i = 0; i < 7; ++i) {
        // Bases run from 58% to 79% of the height (522 to 711 px at 900), and amplitudes from 18
        // to 54 px.
        const double base = h * (0.58 + 0.035 * i);
        const double amplitude = 18 + 6 * i;
        // There is no move_to: with no current point the first line_to acts as one, and
        // cairo_stroke clears the path, so each wave starts fresh.
        for (double x = 0; x <= w; x += 8) {
            cairo_line_to(cr, x, base + amplitude * std::sin(x / (140.0 + 25 * i) + i * 0.8));
        }
        cairo_set_source_rgba(cr, 0.20, 0.75, 0.60, 0.05 + 0.012 * i);
        cairo_set_line_width(cr, 2.0);
        cairo_stroke(cr);
    }
}

// A stream of packets along the bottom: media packets in blue, every fourth
// a parity packet in green, a few lost ones as outlines.
void Packets(cairo_t* cr, double w, double h) {
    const double size = 18;
    const double gap = 8;
    // At 900 px high, y0 is 800, the rows sit at 800 and 826, and 56 px stay free below them.
    const double y0 = h - 2 * (size + gap) - 48;
    for (int row = 0; row < 2; ++row) {
        const double y = y0 + row * (size + gap);
        // 62 columns fit, because 26 × 61 = 1586 is under 1600; the second row is shifted 9 px.
        for (int i = 0; (size + gap) * i < w; ++i) {
            const double x = i * (size + gap) + row * 9;
            // Opacity follows a sine over the width: 0.25 at both edges and 0.80 in the middle.
            const double fade = 0.25 + 0.55 * std::sin(M_PI * x / w);
            RoundedRectangle(cr, x, y, size, size, 3);
            // Lost is tested before parity, so a column matching both is drawn as an outline; row
            // 0 loses columns 0, 23 and 46, row 1 loses 16 and 39.
            if ((i * 7 + row * 3) % 23 == 0) {
                cairo_set_source_rgba(cr, 0.85, 0.35, 0.30, fade * 0.8);
                cairo_set_line_width(cr, 1.5);
                cairo_stroke(cr);
            } else if (i % 4 == 3) {
                cairo_set_source_rgba(cr, 0.10, 0.77, 0.45, fade * 0.55);
                cairo_fill(cr);
            } else {
                cairo_set_source_rgba(cr, 0.25, 0.50, 0.85, fade * 0.35);
                cairo_fill(cr);
            }
        }
    }
}

// A frame around the middle, where the address is painted.
void Panel(cairo_t* cr, double w, double h) {
    RoundedRectangle(cr, w * 0.14, h * 0.205, w * 0.72, h * 0.30, 28);
    cairo_set_source_rgba(cr, 0.02, 0.06, 0.11, 0.45);
    // fill_preserve keeps the path, so the border is stroked on the same rectangle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0.10, 0.77, 0.45, 0.35);
    cairo_set_line_width(cr, 2.0);
    cairo_stroke(cr);
}

bool DrawBackground(const std::string& path) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kBackgroundWidth, kBackgroundHeight);
    cairo_t* cr = cairo_create(surface);
    Sky(cr, kBackgroundWidth, kBackgroundHeight);
    Waves(cr, kBackgroundWidth, kBackgroundHeight);
    Packets(cr, kBackgroundWidth, kBackgroundHeight);
    Panel(cr, kBackgroundWidth, kBackgroundHeight);
    // Only the context's reference goes; the surface stays alive for the PNG write.
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

// A rounded tile with a play sign over three packets.
bool DrawIcon(const std::string& path) {
    const double s = kIconSize;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* tile = cairo_pattern_create_linear(0, 0, s, s);
    cairo_pattern_add_color_stop_rgb(tile, 0.0, 0.09, 0.24, 0.40);
    cairo_pattern_add_color_stop_rgb(tile, 1.0, 0.03, 0.10, 0.19);
    RoundedRectangle(cr, 4, 4, s - 8, s - 8, 24);
    cairo_set_source(cr, tile);
    cairo_fill(cr);
    cairo_pattern_destroy(tile);

    cairo_move_to(cr, s * 0.36, s * 0.20);
    cairo_line_to(cr, s * 0.74, s * 0.43);
    cairo_line_to(cr, s * 0.36, s * 0.66);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.10, 0.77, 0.45);
    cairo_fill(cr);

    for (int i = 0; i < 3; ++i) {
        // Three packets start at about 28, 54 and 79 px, each 20.5 px wide; the last takes the
        // play sign's green.
        RoundedRectangle(cr, s * (0.22 + 0.2 * i), s * 0.74, s * 0.16, s * 0.12, 4);
        if (i == 2) {
            cairo_set_source_rgb(cr, 0.10, 0.77, 0.45);
        } else {
            cairo_set_source_rgb(cr, 0.40, 0.62, 0.92);
        }
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    // The directory is not created here, so writing fails if it does not exist.
    const std::string directory = std::string(argv[1]) + "/";
    // Short-circuit: the icon is not drawn when the background fails; status 1 is a write failure,
    // 2 a usage error.
    if (!DrawBackground(directory + "QuorvelBackground.png") ||
        !DrawIcon(directory + "QuorvelIcon.png")) {
        fprintf(stderr, "%s: cannot write the pictures into %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
