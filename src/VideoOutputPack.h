// One pack of the display queue: a decoded picture on its way from the
// engine's video output thread to the display thread, and the size and shape
// of the pictures the client shows.
//
//   offset  size  field
//        0     4  byte length: the picture's bytes behind the header
//        4     2  the picture's pixel aspect, width (0: square pixels)
//        6     2  the picture's pixel aspect, height
//        8     8  timestamp (ms, the media header's; upper half 0)
//       16     8  the same timestamp
//       24     4  width in pixels
//       28     4  height in pixels
//       32     -  picture, I420: Y (height rows of width bytes), then U and
//                 V (height / 2 rows of width / 2 bytes each), no gaps
//
// Unlike the terminal's packs, display packs carry no pack type.
#pragma once

#include <cstddef>
#include <cstdint>

// The shape of a picture's pixels, width to height: the sample aspect ratio
// that an H.264 stream gives in its parameter sets (64:45 for a 720x576
// picture shown at 16:9). 0:0, the streams that say nothing, and the
// default, are square pixels.
struct VideoPixelAspect {
    uint16_t width = 0;
    uint16_t height = 0;

    bool Square() const { return width == 0 || height == 0 || width == height; }
    bool operator==(const VideoPixelAspect&) const = default;
};

// A ratio of a decoder's (any non-negative values) as a pixel aspect: square
// unless both sides are positive and fit 16 bits, as the stream's own do.
inline VideoPixelAspect VideoOutputPixelAspect(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > UINT16_MAX || height > UINT16_MAX) {
        return {};
    }
    return {static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
}

struct VideoOutputPack {
    uint32_t uiByteLength;
    VideoPixelAspect pixelAspect;  // in the bytes the timestamp's alignment leaves
    uint64_t ullTimestamp;
    uint64_t ullTimestamp2;
    uint32_t uiWidth;
    uint32_t uiHeight;

    uint8_t* Picture() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Picture() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(VideoOutputPack) == 32, "the display pack's header is 32 bytes");
static_assert(offsetof(VideoOutputPack, pixelAspect) == 4 &&
                  offsetof(VideoOutputPack, ullTimestamp) == 8,
              "the pixel aspect takes the header's spare bytes");

// The largest picture the client shows: 1920 x 1080, or another size of
// no more pixels; a pack has room for it in I420.
constexpr uint32_t VIDEO_OUTPUT_WIDTH_MAX = 1920;
constexpr uint32_t VIDEO_OUTPUT_HEIGHT_MAX = 1080;
constexpr uint32_t VIDEO_OUTPUT_PICTURE_MAX =
    VIDEO_OUTPUT_WIDTH_MAX * VIDEO_OUTPUT_HEIGHT_MAX * 3 / 2;  // 3,110,400

// Bytes that an I420 picture of this size takes (the chroma planes of an odd
// size round up), in 64 bits so that no product wraps.
inline uint64_t VideoOutputPictureBytes(uint32_t width, uint32_t height) {
    const uint64_t chromaWidth = (uint64_t{width} + 1) / 2;
    const uint64_t chromaHeight = (uint64_t{height} + 1) / 2;
    return uint64_t{width} * height + 2 * chromaWidth * chromaHeight;
}

// True when a picture of this size fits a display pack: the client shows it.
inline bool VideoOutputPictureFits(uint32_t width, uint32_t height) {
    return width != 0 && height != 0 &&
           VideoOutputPictureBytes(width, height) <= VIDEO_OUTPUT_PICTURE_MAX;
}
constexpr int32_t VIDEO_OUTPUT_PACK_SIZE = sizeof(VideoOutputPack) + VIDEO_OUTPUT_PICTURE_MAX;
constexpr int32_t VIDEO_OUTPUT_PACK_COUNT = 24;
