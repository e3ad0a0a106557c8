#include "PictureFit.h"

PictureRect FitPicture(uint32_t pictureWidth, uint32_t pictureHeight, int windowWidth,
                       int windowHeight, VideoPixelAspect pixel) {
    if (pictureWidth == 0 || pictureHeight == 0 || windowWidth <= 0 || windowHeight <= 0) {
        return {};
    }
    // The picture's shape as shown: its sides times its pixel's. Products of
    // up to 32 + 16 + 31 bits: exact in 128.
    using Wide = unsigned __int128;
    const bool square = pixel.Square();
    const Wide pw = Wide{pictureWidth} * (square ? 1u : pixel.width);
    const Wide ph = Wide{pictureHeight} * (square ? 1u : pixel.height);
    const Wide ww = static_cast<uint32_t>(windowWidth);
    const Wide wh = static_cast<uint32_t>(windowHeight);
    PictureRect rect;
    if (pw * wh >= ph * ww) {
        // Relatively wider than the window (or the same shape): full width.
        rect.width = windowWidth;
        const Wide height = (ph * ww + pw / 2) / pw;
        rect.height = height < 1 ? 1 : static_cast<int>(height);
    } else {
        rect.height = windowHeight;
        const Wide width = (pw * wh + ph / 2) / ph;
        rect.width = width < 1 ? 1 : static_cast<int>(width);
    }
    rect.x = (windowWidth - rect.width) / 2;
    rect.y = (windowHeight - rect.height) / 2;
    return rect;
}
