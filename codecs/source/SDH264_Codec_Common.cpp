#include "SDH264_Codec_Common.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "SDH264StartCode.h"
#include "SDCodecLog.h"
#include "SDLog.h"
#include "SDMutex.h"

// ---- FFmpeg set-up ---------------------------------------------------------

int SD_AVLockMgrCallback(void** slot, int op) {
    if (slot == nullptr) {
        return 1;
    }
    CSDMutexX* mutex = static_cast<CSDMutexX*>(*slot);
    switch (op) {
        case SD_AVLOCK_CREATE:
            try {
                *slot = new CSDMutexX;
            } catch (const std::bad_alloc&) {
                *slot = nullptr;
                return 1;
            }
            return 0;
        case SD_AVLOCK_OBTAIN:
            if (mutex != nullptr) {
                mutex->Lock();
            }
            return 0;
        case SD_AVLOCK_RELEASE:
            if (mutex != nullptr) {
                mutex->Unlock();
            }
            return 0;
        case SD_AVLOCK_DESTROY:
            delete mutex;
            *slot = nullptr;
            return 0;
        default:
            return 1;
    }
}

namespace {
std::atomic<bool> g_avGlobalInit{false};
}

void SD_AVGlobalInit() {
    if (!g_avGlobalInit.exchange(true)) {
        SD_RouteCodecLogs();
        avdevice_register_all();
    }
}

void SD_AVGlobalUninit() {
    g_avGlobalInit.store(false);
}

bool SD_AVGlobalIsInit() {
    return g_avGlobalInit.load();
}

// ---- start codes -----------------------------------------------------------

namespace {

inline bool IsStartCode(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

}  // namespace

const uint8_t* AVCFindStartCode(const uint8_t* begin, const uint8_t* end) {
    if (begin == nullptr || end <= begin) {
        return end;
    }
    using sdh264::kStartCodeBlock;
    static const sdh264::StartCodeBlockScan scanBlocks = sdh264::ActiveStartCodeKernel().scan;
    const size_t len = static_cast<size_t>(end - begin);
    // Offset of the first aligned block whose scan may reach two bytes back.
    const uintptr_t address = reinterpret_cast<uintptr_t>(begin) + 2;
    const size_t first = 2 + (kStartCodeBlock - address % kStartCodeBlock) % kStartCodeBlock;
    size_t i = 0;
    for (; i < first - 2 && i + 3 <= len; ++i) {
        if (IsStartCode(begin + i)) {
            return begin + i;
        }
    }
    if (i == first - 2 && first + kStartCodeBlock <= len) {
        const uint8_t* rest = nullptr;
        if (const uint8_t* found = scanBlocks(begin + first, end, &rest)) {
            return found;
        }
        i = static_cast<size_t>(rest - begin) - 2;
    }
    for (; i + 3 <= len; ++i) {
        if (IsStartCode(begin + i)) {
            return begin + i;
        }
    }
    return end;
}

const uint8_t* AVCFindNalStart(const uint8_t* begin, const uint8_t* end) {
    const uint8_t* start = AVCFindStartCode(begin, end);
    if (begin < start && start < end && start[-1] == 0) {
        --start;
    }
    return start;
}

// ---- bit readers -------------------------------------------------------------

namespace {

inline uint32_t BitAt(uint32_t pos, const uint8_t* data, uint64_t limit) {
    if (pos >= limit) {
        return 0;
    }
    return (data[pos >> 3] >> (7 - (pos & 7))) & 1u;
}

inline uint64_t BitLimit(uint32_t len) {
    return uint64_t{len} * 8;
}

}  // namespace

uint32_t AVCReadUE(uint32_t& bitPos, const uint8_t* data, uint32_t len) {
    const uint64_t limit = data != nullptr ? BitLimit(len) : 0;
    uint32_t zeros = 0;
    while (bitPos < limit && BitAt(bitPos, data, limit) == 0) {
        ++zeros;
        ++bitPos;
    }
    ++bitPos;  // the terminating 1, also when the buffer ended first
    uint32_t value = 0;
    for (uint32_t i = 0; i < zeros; ++i) {
        value = value * 2 + BitAt(bitPos, data, limit);
        ++bitPos;
    }
    // Codes of 32 or more leading zeros have no meaningful value.
    return (1u << (zeros & 31)) - 1 + value;
}

int32_t AVCReadSE(uint32_t& bitPos, const uint8_t* data, uint32_t len) {
    const uint32_t code = AVCReadUE(bitPos, data, len);
    const uint32_t magnitude = code / 2 + (code & 1);
    return static_cast<int32_t>((code & 1) != 0 ? magnitude : 0u - magnitude);
}

uint32_t AVCReadBits(uint32_t n, uint32_t& bitPos, const uint8_t* data) {
    const uint64_t bytes = (uint64_t{bitPos} + n + 7) / 8;
    return AVCReadBits(n, bitPos, data,
                       static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
}

uint32_t AVCReadBits(uint32_t n, uint32_t& bitPos, const uint8_t* data, uint32_t len) {
    const uint64_t limit = data != nullptr ? BitLimit(len) : 0;
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
        value = value * 2 + BitAt(bitPos, data, limit);
        ++bitPos;
    }
    return value;
}

// ---- sequence parameter sets -------------------------------------------------

namespace {

// profile_idc values whose SPS carries the chroma format, the bit depths and
// the scaling matrix: the High family (High, High 10, High 4:2:2, High 4:4:4
// Predictive and the intra and CAVLC 4:4:4 profiles), the scalable, multiview,
// stereo, depth and multi-resolution profiles built on it, and 144, the
// High 4:4:4 of the first edition. Any one left out shifts every later field,
// so that the size is read from the wrong bits.
bool HasChromaFormat(uint8_t profileIdc) {
    switch (profileIdc) {
        case 100:  // High
        case 110:  // High 10 (and High 10 Intra)
        case 122:  // High 4:2:2 (and its Intra)
        case 244:  // High 4:4:4 Predictive (and High 4:4:4 Intra)
        case 44:   // CAVLC 4:4:4 Intra
        case 83:   // Scalable Baseline
        case 86:   // Scalable High
        case 118:  // Multiview High
        case 128:  // Stereo High
        case 138:  // Multiview Depth High
        case 139:  // Enhanced Multiview Depth High
        case 134:  // MFC High
        case 135:  // MFC Depth High
        case 144:  // High 4:4:4, first edition
            return true;
        default:
            return false;
    }
}

// Steps over one scaling_list() of `size` coefficients: its deltas are read
// until one ends the list early (next scale 0: the default list). The values
// only move the cursor; a unit that ends inside stops the walk.
void SkipScalingList(uint32_t& pos, const uint8_t* sps, uint32_t len, uint32_t size,
                     uint64_t limit) {
    int64_t last = 8;
    int64_t next = 8;
    for (uint32_t j = 0; j < size && next != 0 && pos <= limit; ++j) {
        next = ((last + AVCReadSE(pos, sps, len)) % 256 + 256) % 256;
        last = next != 0 ? next : last;
    }
}

}  // namespace

bool AVCParseSpsSize(const uint8_t* sps, uint32_t len, int32_t* width, int32_t* height) {
    if (sps == nullptr || len < 1 || AVCNalType(sps[0]) != AVC_NAL_SPS) {
        return false;
    }
    if (len < 4) {  // header, profile_idc, constraint flags, level_idc
        return false;
    }
    const uint64_t limit = BitLimit(len);
    const uint8_t profileIdc = sps[1];
    uint32_t pos = 32;
    AVCReadUE(pos, sps, len);  // seq_parameter_set_id
    if (HasChromaFormat(profileIdc)) {
        const uint32_t chromaFormat = AVCReadUE(pos, sps, len);
        if (chromaFormat == 3) {
            ++pos;  // separate_colour_plane_flag
        }
        AVCReadUE(pos, sps, len);                  // bit_depth_luma_minus8
        AVCReadUE(pos, sps, len);                  // bit_depth_chroma_minus8
        ++pos;                                     // qpprime_y_zero_transform_bypass_flag
        if (AVCReadBits(1, pos, sps, len) == 1) {  // seq_scaling_matrix_present_flag
            // Six 4x4 lists, then two 8x8 ones (six with 4:4:4 chroma); each
            // present list must be walked, or the size is read from within it.
            const uint32_t lists = chromaFormat == 3 ? 12 : 8;
            for (uint32_t i = 0; i < lists && pos <= limit; ++i) {
                if (AVCReadBits(1, pos, sps, len) == 1) {  // seq_scaling_list_present_flag
                    SkipScalingList(pos, sps, len, i < 6 ? 16 : 64, limit);
                }
            }
        }
    }
    AVCReadUE(pos, sps, len);  // log2_max_frame_num_minus4
    const uint32_t pocType = AVCReadUE(pos, sps, len);
    if (pocType == 0) {
        AVCReadUE(pos, sps, len);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        ++pos;                     // delta_pic_order_always_zero_flag
        AVCReadSE(pos, sps, len);  // offset_for_non_ref_pic
        AVCReadSE(pos, sps, len);  // offset_for_top_to_bottom_field
        const uint32_t cycle = AVCReadUE(pos, sps, len);
        if (cycle > AVC_MAX_POC_CYCLE) {
            return false;  // the standard allows 255; anything more is not H.264
        }
        // A count read from the wire: stop at the end of the unit.
        for (uint32_t i = 0; i < cycle && pos <= limit; ++i) {
            AVCReadSE(pos, sps, len);  // offset_for_ref_frame
        }
    }
    AVCReadUE(pos, sps, len);  // max_num_ref_frames
    ++pos;                     // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = AVCReadUE(pos, sps, len) + 1;
    const uint32_t heightMapUnits = AVCReadUE(pos, sps, len) + 1;
    if (pos > limit) {
        return false;  // the unit ended inside a field
    }
    if (widthMbs - 1 >= AVC_MAX_SIZE_MBS || heightMapUnits - 1 >= AVC_MAX_SIZE_MBS) {
        return false;  // larger than any level allows (or the +1 wrapped to 0)
    }
    if (width != nullptr) {
        *width = static_cast<int32_t>(widthMbs * 16);
    }
    if (height != nullptr) {
        *height = static_cast<int32_t>(heightMapUnits * 16);
    }
    return true;
}

bool AVCFindSpsSize(const uint8_t* buf, uint32_t len, int32_t* width, int32_t* height) {
    if (buf == nullptr) {
        return false;
    }
    bool found = false;
    bool parsed = false;
    AVCWalkNalUnits(buf, buf + len, [&](const T_AVCNalUnit& unit) {
        if (AVCNalType(unit.data[0]) != AVC_NAL_SPS) {
            return true;
        }
        found = true;
        parsed = AVCParseSpsSize(unit.data, unit.len, width, height);
        return false;
    });
    return found && parsed;
}

// ---- the head of an access unit ------------------------------------------------

T_AVCAccessUnitHead AVCReadAccessUnitHead(const uint8_t* buf, uint32_t len) {
    T_AVCAccessUnitHead head;
    if (buf == nullptr) {
        return head;
    }
    AVCWalkNalUnits(buf, buf + len, [&](const T_AVCNalUnit& unit) {
        const uint8_t type = AVCNalType(unit.data[0]);
        if (type >= AVC_NAL_SLICE && type <= AVC_NAL_IDR) {
            head.sliceType = type;
            return false;
        }
        head.delimiter = head.delimiter || type == AVC_NAL_AUD;
        head.parameterSets = head.parameterSets || type == AVC_NAL_SPS || type == AVC_NAL_PPS;
        if (type == AVC_NAL_SPS && head.sps == nullptr) {
            head.sps = unit.data;
            head.spsLen = unit.len;
        }
        return true;
    });
    return head;
}

// ---- access-unit filter ----------------------------------------------------------

namespace {

bool KeepUnit(uint8_t type, bool spsSeen) {
    switch (type) {
        case AVC_NAL_SEI:
        case AVC_NAL_AUD:
        case AVC_NAL_FILLER:
            return false;
        case AVC_NAL_PPS:
            return spsSeen;
        default:
            return true;
    }
}

}  // namespace

bool AVCFilterNalUnits(const uint8_t* buf, int32_t len, uint8_t* out, int32_t* outLen) {
    assert(out != nullptr && outLen != nullptr);
    if (out == nullptr || outLen == nullptr) {
        return false;
    }
    *outLen = 0;
    if (buf == nullptr || len <= 0) {
        SDLOG_ERROR("Invalid frame stream found with len:%d!", len);
        return false;
    }
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    bool spsSeen = false;
    uint8_t* w = out;
    AVCWalkNalUnits(buf, buf + len, [&](const T_AVCNalUnit& unit) {
        const uint8_t type = AVCNalType(unit.data[0]);
        spsSeen = spsSeen || type == AVC_NAL_SPS;
        if (KeepUnit(type, spsSeen)) {
            const size_t codeLen = unit.startCodeZeros == 3 ? 4 : 3;
            std::memcpy(w, kStartCode + 4 - codeLen, codeLen);
            std::memcpy(w + codeLen, unit.data, unit.len);
            w += codeLen + unit.len;
        }
        return true;
    });
    *outLen = static_cast<int32_t>(w - out);
    if (*outLen == 0) {
        SDLOG_ERROR("Invalid frame stream found with len:%d!", len);
        return false;
    }
    return true;
}
