// Where a picture goes in a window: as large as the window allows at the
// picture's own aspect ratio (its pixel count times the shape of its pixels,
// square unless the stream says otherwise), centred, so that bars of the
// background are left either above and below it (letterbox) or left and
// right of it (pillarbox). A picture smaller than the window is scaled up
// until it touches two opposite sides.
//
//   FitPicture(640, 480, 1920, 1080)  ->  {240, 0, 1440, 1080}
//   FitPicture(1080, 1920, 1920, 1080) -> {656, 0, 608, 1080}
//   FitPicture(720, 576, 1920, 1080, {64, 45}) -> {0, 0, 1920, 1080}
#pragma once

#include <cstdint>

#include "VideoOutputPack.h"

struct PictureRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const PictureRect&) const = default;
};

// The rectangle in window pixels; empty (all 0) when the picture or the
// window has no area. The side that does not fill the window is rounded to
// the nearest pixel and is at least 1.
PictureRect FitPicture(uint32_t pictureWidth, uint32_t pictureHeight, int windowWidth,
                       int windowHeight, VideoPixelAspect pixel = {});
