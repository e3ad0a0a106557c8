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

// Room for the largest picture, 1920 x 1080 in I420.
constexpr uint32_t VIDEO_OUTPUT_PICTURE_MAX = 1920 * 1080 * 3 / 2;  // 3,110,400
constexpr int32_t VIDEO_OUTPUT_PACK_SIZE = sizeof(VideoOutputPack) + VIDEO_OUTPUT_PICTURE_MAX;
constexpr int32_t VIDEO_OUTPUT_PACK_COUNT = 24;
