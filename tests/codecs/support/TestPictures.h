// Raw test pictures: a moving pattern in packed I420 (or I422) planes, and
// the peak signal-to-noise ratio that compares a decoded picture with it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mediatest {

// Bytes of one packed picture.
inline size_t PictureBytes(int width, int height, bool chroma422 = false) {
    const size_t luma = static_cast<size_t>(width) * height;
    return chroma422 ? luma * 2 : luma * 3 / 2;
}

// A moving pattern with edges, gradients and texture, so that every picture
// costs an encoder some work: diagonal ramps, a sliding checkered box and a
// drifting colour field. `picture` holds PictureBytes(width, height) bytes.
inline void DrawPattern(uint8_t* picture, int width, int height, int index,
                        bool chroma422 = false) {
    uint8_t* y = picture;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            int value = (col + 2 * row + 3 * index) & 0xFF;
            const int bx = (index * 4) % (width > 64 ? width - 64 : 1);
            const int by = (index * 2) % (height > 64 ? height - 64 : 1);
            if (col >= bx && col < bx + 64 && row >= by && row < by + 64) {
                value = (((col - bx) >> 3) + ((row - by) >> 3)) & 1 ? 235 : 16;
            }
            value ^= ((col * 7 + row * 13) >> 2) & 0x0F;  // fine texture
            y[static_cast<size_t>(row) * width + col] = static_cast<uint8_t>(value);
        }
    }
    const int cw = width / 2;
    const int ch = chroma422 ? height : height / 2;
    uint8_t* u = picture + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    for (int row = 0; row < ch; ++row) {
        for (int col = 0; col < cw; ++col) {
            u[static_cast<size_t>(row) * cw + col] =
                static_cast<uint8_t>(128 + ((col + index) & 0x3F) - 32);
            v[static_cast<size_t>(row) * cw + col] =
                static_cast<uint8_t>(128 + ((row * 2 - index) & 0x3F) - 32);
        }
    }
}

// Peak signal-to-noise ratio of two 8-bit buffers in dB; 100 for equal ones.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
    double sum = 0;
    for (size_t i = 0; i < bytes; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0 || bytes == 0) {
        return 100.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(bytes) / sum);
}

}  // namespace mediatest
