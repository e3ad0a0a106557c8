/*
 * Reads the head of an H.264 access unit once to give its key flag and, while the caller's size is
 * still unknown, the coded size of its first sequence parameter set.
 */
#include "SDH264Sniff.h"

#include "SDH264_Codec_Common.h"

namespace {

constexpr uint32_t kShortestSniffed = 6;  // a unit of 5 bytes or less is never a key frame

}  // namespace

int SD_SniffH264Frame(uint32_t length, const uint8_t* data, uint32_t* width, uint32_t* height) {
    if (data == nullptr || length < kShortestSniffed) {
        return 0;
    }
    const T_AVCAccessUnitHead head = AVCReadAccessUnitHead(data, length);
    // Once both are nonzero, later parameter sets no longer change them.
    if (head.sps != nullptr && (*width == 0 || *height == 0)) {
        SD_ParseSpsSize(head.sps, head.spsLen, width, height);
    }
    return head.Key() ? 1 : 0;
}

int SD_ParseSpsSize(const uint8_t* nal, uint32_t length, uint32_t* width, uint32_t* height) {
    int32_t w = 0;
    int32_t h = 0;
    if (!AVCParseSpsSize(nal, length, &w, &h)) {
        return 0;
    }
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return 1;
}
