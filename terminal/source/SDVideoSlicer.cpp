/*
 * Computes how many slices a frame takes and the size of each, spreading short frames across one
 * FEC group.
 */
#include "SDVideoSlicer.h"

#include <algorithm>
#include <cassert>

namespace {

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

T_SliceLayout SD_CutVideoFrame(uint32_t frameLen, int32_t groupSize) {
    assert(frameLen > 0);
    T_SliceLayout layout{CeilDiv(frameLen, VIDEO_SLICE_MAX), VIDEO_SLICE_MAX};
    // For example, 2000 bytes with group 8 would be three 900-byte slices; this case gives size
    // max(250, 300) = 300 and count 7.
    if (groupSize > 0 && layout.count < static_cast<uint32_t>(groupSize)) {
        layout.size = std::max(CeilDiv(frameLen, static_cast<uint32_t>(groupSize)),
                               VIDEO_SLICE_MIN_SHORT_FRAME);
        layout.count = CeilDiv(frameLen, layout.size);
    }
    return layout;
}
