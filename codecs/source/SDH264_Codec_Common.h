// What the H.264 codec wrappers share: FFmpeg's process-wide set-up and its
// lock-manager callback, the start-code search and the NAL unit walk over
// Annex B byte streams, the Exp-Golomb bit readers, the coded picture size
// of a sequence parameter set, and the filter that cleans the access units
// of the hardware encoders.
//
// Annex B: a start code is 00 00 01 or 00 00 00 01. A unit begins with its
// header byte right after the 01 and ends where the next start code begins;
// a zero byte right before a 00 00 01 belongs to that (four-byte) start code.
//
// Bit readers: the cursor counts bits from the start of the buffer, most
// significant bit of each byte first. Every read is bounded by the buffer:
// bits past its end read as 0 and the cursor still advances, so a cursor
// beyond 8 x length after a read says that the buffer ended inside the code.
//
// Everything here but the set-up flag is free of state and may run on any
// thread at once.
#pragma once

#include <cstdint>

// NAL unit types that the codec functions look at.
constexpr uint8_t AVC_NAL_SLICE = 1;
constexpr uint8_t AVC_NAL_IDR = 5;
constexpr uint8_t AVC_NAL_SEI = 6;
constexpr uint8_t AVC_NAL_SPS = 7;
constexpr uint8_t AVC_NAL_PPS = 8;
constexpr uint8_t AVC_NAL_AUD = 9;
constexpr uint8_t AVC_NAL_FILLER = 12;

inline uint8_t AVCNalType(uint8_t headerByte) {
    return headerByte & 0x1F;
}

// ---- FFmpeg set-up ---------------------------------------------------------
// The lock operations of FFmpeg's lock-manager convention.
enum SDAVLockOp : int {
    SD_AVLOCK_CREATE = 0,
    SD_AVLOCK_OBTAIN = 1,
    SD_AVLOCK_RELEASE = 2,
    SD_AVLOCK_DESTROY = 3,
};

// Lock manager in FFmpeg's callback convention: `slot` holds one CSDMutexX
// pointer per lock. 0 on success; 1 when the lock cannot be made or the
// operation is unknown (nothing is changed then).
int SD_AVLockMgrCallback(void** slot, int op);

// Once-only process set-up of FFmpeg (device registration); the libraries
// need no global registration and lock for themselves. Meant for start-up
// and shut-down.
void SD_AVGlobalInit();
void SD_AVGlobalUninit();
bool SD_AVGlobalIsInit();

// ---- start codes and units ---------------------------------------------------
// The first 00 00 01 in [begin, end), or end when there is none.
const uint8_t* AVCFindStartCode(const uint8_t* begin, const uint8_t* end);
// AVCFindStartCode's result moved back onto a zero byte in front of it, so
// that it marks the whole four-byte start code.
const uint8_t* AVCFindNalStart(const uint8_t* begin, const uint8_t* end);

// One unit of a walk: from its header byte, without its start code.
struct T_AVCNalUnit {
    const uint8_t* data;
    uint32_t len;             // at least 1
    uint32_t startCodeZeros;  // 2 or 3: the zero bytes of its start code
};

// Calls visit(const T_AVCNalUnit&) for every unit of [begin, end) in order.
// Bytes before the first start code belong to no unit; a start code at the
// very end gives no unit. visit returns false to stop the walk.
template <class Visit>
void AVCWalkNalUnits(const uint8_t* begin, const uint8_t* end, Visit&& visit) {
    const uint8_t* p = AVCFindNalStart(begin, end);
    while (p < end) {
        const uint8_t* one = p;
        while (*one == 0) {  // ends at the start code's 01, which lies before end
            ++one;
        }
        const uint8_t* unit = one + 1;
        const uint8_t* next = AVCFindNalStart(unit, end);
        if (next > unit) {
            const T_AVCNalUnit nal{unit, static_cast<uint32_t>(next - unit),
                                   static_cast<uint32_t>(one - p)};
            if (!visit(nal)) {
                return;
            }
        }
        p = next;
    }
}

// ---- the head of an access unit ------------------------------------------------
// What an access unit carries in front of its first slice (types 1 to 5), and
// that slice's type. Encoders lead units with delimiters, SEI and other units
// in any order (an SEI before the parameter sets, a delimiter between them
// and the slice), so the whole head is read, never just its first unit; the
// walk stops at the first slice.
struct T_AVCAccessUnitHead {
    uint8_t sliceType = 0;         // the first slice's type; 0 without a slice
    bool delimiter = false;        // an access unit delimiter in front of the slice
    bool parameterSets = false;    // an SPS or a PPS in front of the slice
    const uint8_t* sps = nullptr;  // the first SPS in front of the slice (header byte on)
    uint32_t spsLen = 0;
    // A key picture: parameter sets in front of the slice, or an IDR slice.
    bool Key() const { return parameterSets || sliceType == AVC_NAL_IDR; }
};
T_AVCAccessUnitHead AVCReadAccessUnitHead(const uint8_t* buf, uint32_t len);

// ---- Exp-Golomb and plain bit readers -----------------------------------------
uint32_t AVCReadUE(uint32_t& bitPos, const uint8_t* data, uint32_t len);
int32_t AVCReadSE(uint32_t& bitPos, const uint8_t* data, uint32_t len);
// The next n bits as a number, first bit most significant (n = 0 gives 0).
uint32_t AVCReadBits(uint32_t n, uint32_t& bitPos, const uint8_t* data, uint32_t len);
// The same for a caller that knows the n bits lie within data.
uint32_t AVCReadBits(uint32_t n, uint32_t& bitPos, const uint8_t* data);

// ---- sequence parameter sets -----------------------------------------------------
// num_ref_frames_in_pic_order_cnt_cycle is at most 255.
constexpr uint32_t AVC_MAX_POC_CYCLE = 255;
// Picture width or height in macroblocks above every level's limit
// (sqrt(8 x 139,264), the largest frame of level 6.2).
constexpr uint32_t AVC_MAX_SIZE_MBS = 1056;
// The coded size of an SPS unit (from its header byte): whole macroblocks,
// neither field doubling nor cropping applied (1080 lines read 1088); the
// scaling lists that the unit carries are stepped over. False, outputs
// untouched, when the unit is not an SPS, ends inside a field that the size
// depends on, announces more than 255 picture order offsets, or gives a size
// beyond every level.
bool AVCParseSpsSize(const uint8_t* sps, uint32_t len, int32_t* width, int32_t* height);
// AVCParseSpsSize on the first SPS of an Annex B buffer; false without one.
bool AVCFindSpsSize(const uint8_t* buf, uint32_t len, int32_t* width, int32_t* height);

// ---- the hardware encoders' access-unit filter ------------------------------------
// Copies the units of an Annex B buffer to `out` without SEI, access unit
// delimiter and filler data, and without a PPS that no SPS precedes in the
// same buffer; each unit keeps a four-byte start code when it had one, else
// gets a three-byte one. The output is never longer than the input, so `out`
// needs room for `len` bytes. True when something was written; otherwise
// logs "Invalid frame stream found with len:%d!" and *outLen is 0.
bool AVCFilterNalUnits(const uint8_t* buf, int32_t len, uint8_t* out, int32_t* outLen);
