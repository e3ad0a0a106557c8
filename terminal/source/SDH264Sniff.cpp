#include "SDH264Sniff.h"

#include "SDH264_Codec_Common.h"

namespace {

constexpr uint32_t kShortestSniffed = 6;  // a unit of 5 bytes or less is never a key frame

// Offset of the first NAL unit's header byte behind a leading start code, 0
// without one.
uint32_t FirstUnitOffset(const uint8_t* data) {
    if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        return 4;
    }
    if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
        return 3;
    }
    return 0;
}

}  // namespace

int SD_SniffH264Frame(uint32_t length, const uint8_t* data, uint32_t* width, uint32_t* height) {
    if (data == nullptr || length < kShortestSniffed) {
        return 0;
    }
    const uint32_t offset = FirstUnitOffset(data);
    if (offset == 0) {
        return 0;
    }
    const uint8_t* unit = data + offset;
    switch (AVCNalType(unit[0])) {
        case AVC_NAL_SPS:
            if (*width == 0 || *height == 0) {
                // The unit ends where the next start code begins.
                const uint8_t* end = AVCFindNalStart(unit + 1, data + length);
                SD_ParseSpsSize(unit, static_cast<uint32_t>(end - unit), width, height);
            }
            return 1;
        case AVC_NAL_IDR:
        case AVC_NAL_PPS:
            return 1;
        default:
            return 0;
    }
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
