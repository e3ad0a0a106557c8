#include "PictureFit.h"

PictureRect FitPicture(uint32_t pictureWidth, uint32_t pictureHeight, int windowWidth,
                       int windowHeight) {
    if (pictureWidth == 0 || pictureHeight == 0 || windowWidth <= 0 || windowHeight <= 0) {
        return {};
    }
    // Products of two 32-bit values: exact in 64 bits.
    const uint64_t pw = pictureWidth;
    const uint64_t ph = pictureHeight;
    const uint64_t ww = static_cast<uint64_t>(windowWidth);
    const uint64_t wh = static_cast<uint64_t>(windowHeight);
    PictureRect rect;
    if (pw * wh >= ph * ww) {
        // Relatively wider than the window (or the same shape): full width.
        rect.width = windowWidth;
        const uint64_t height = (ph * ww + pw / 2) / pw;
        rect.height = height < 1 ? 1 : static_cast<int>(height);
    } else {
        rect.height = windowHeight;
        const uint64_t width = (pw * wh + ph / 2) / ph;
        rect.width = width < 1 ? 1 : static_cast<int>(width);
    }
    rect.x = (windowWidth - rect.width) / 2;
    rect.y = (windowHeight - rect.height) / 2;
    return rect;
}
