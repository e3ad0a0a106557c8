// How one encoded video frame is cut into slices for sending.
//
// Slices carry at most 900 bytes. A frame that would take fewer slices than
// one FEC group G is spread over about G slices of at least 300 bytes, so
// that its loss falls on a whole group:
//   - up to 300 x G bytes: 300-byte slices;
//   - up to 900 x (G - 1) bytes: at most G slices of ceil(length / G) bytes;
//   - larger frames: 900-byte slices.
// Every slice but the last has the same size; the last carries the rest.
#pragma once

#include <cstdint>

constexpr uint32_t VIDEO_SLICE_MAX = 900;
constexpr uint32_t VIDEO_SLICE_MIN_SHORT_FRAME = 300;

struct T_SliceLayout {
    uint32_t count;  // slices
    uint32_t size;   // bytes of every slice but the last
    uint32_t Offset(uint32_t index) const { return index * size; }
    uint32_t Length(uint32_t index, uint32_t frameLen) const {
        return index + 1 < count ? size : frameLen - (count - 1) * size;
    }
};

// frameLen must be at least 1. groupSize of 0 or less spreads nothing.
T_SliceLayout SD_CutVideoFrame(uint32_t frameLen, int32_t groupSize);
