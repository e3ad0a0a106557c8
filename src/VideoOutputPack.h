// One pack of the display queue: a decoded picture on its way from the
// engine's video output thread to the display thread.
//
//   offset  size  field
//        0     4  byte length: the picture's bytes behind the header
//        8     8  timestamp (ms, the media header's; upper half 0)
//       16     8  the same timestamp
//       24     4  width in pixels
//       28     4  height in pixels
//       32     -  picture, I420: Y (height rows of width bytes), then U and
//                 V (height / 2 rows of width / 2 bytes each), no gaps
//
// Unlike the terminal's packs, display packs carry no pack type.
#pragma once

#include <cstdint>

struct VideoOutputPack {
    uint32_t uiByteLength;
    uint64_t ullTimestamp;
    uint64_t ullTimestamp2;
    uint32_t uiWidth;
    uint32_t uiHeight;

    uint8_t* Picture() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Picture() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(VideoOutputPack) == 32, "the display pack's header is 32 bytes");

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
