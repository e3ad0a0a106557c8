/*
 * Wraps one libx264 encoder behind the object's lock. Open checks its state and resets the clock,
 * then OpenCodec builds the parameter block, opens libx264 and prepares the input picture. Encode
 * points that picture's three planes into the caller's I420 buffer and hands off to EncodePicture,
 * which stamps the picture, forces an IDR when one was requested, sizes the output against the
 * capacity and copies the NAL units out. Control closes the encoder and reopens it with the stored
 * parameters and switches. Close releases the libx264 handle, and the destructor calls it before
 * freeing the context.
 */
#include "SDX264_Encoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include <x264.h>

#include "SDCodecLog.h"
#include "SDLog.h"

// The libx264 handle with its input picture and parameters.
struct T_X264EncCtx {
    x264_t* x264 = nullptr;
    x264_picture_t picIn;
    x264_param_t param;
};

namespace {

// Start-code bytes at the front of a payload: 4, 3, or 0 when it has none.
int StartCodeBytes(const uint8_t* p, int len) {
    if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        return 4;
    }
    if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        return 3;
    }
    return 0;
}

// What CopyNalUnits writes of one unit: the whole payload, or the payload
// behind its start code (none when it has no start code).
int CopiedBytes(const x264_nal_t& nal, bool keepStartCodes) {
    if (keepStartCodes) {
        return nal.i_payload;
    }
    // Returns 0 for a unit without a start code, just as CopyNalUnits skips that unit, so the
    // total checked against the capacity equals the bytes later written.
    const int skip = StartCodeBytes(nal.p_payload, nal.i_payload);
    return skip == 0 ? 0 : nal.i_payload - skip;
}

// Writes the units back to back and their sizes; returns the bytes written.
int32_t CopyNalUnits(const x264_nal_t* nals, int count, bool keepStartCodes, uint8_t* out,
                     uint32_t* nalSizes) {
    int32_t total = 0;
    for (int i = 0; i < count; ++i) {
        // When start codes are stripped, a unit without one is skipped and its nalSizes entry
        // keeps the zero Encode cleared it to, so sizes stay at their unit's index: three units
        // whose second lacks a start code give sizes a, 0, c.
        const int skip = keepStartCodes ? 0 : StartCodeBytes(nals[i].p_payload, nals[i].i_payload);
        if (!keepStartCodes && skip == 0) {
            SDLOG_ERROR("Invalid NALU was found!!!!!!!!!!!!!!");
            continue;
        }
        const int bytes = nals[i].i_payload - skip;
        // out must hold the sum of CopiedBytes over all units; EncodePicture checks this before
        // calling.
        std::memcpy(out + total, nals[i].p_payload + skip, static_cast<size_t>(bytes));
        if (nalSizes != nullptr) {
            nalSizes[i] = static_cast<uint32_t>(bytes);
        }
        total += bytes;
    }
    return total;
}

}  // namespace

CX264_Encoder::CX264_Encoder(ISDClock* clock)
    : CSDH264EncoderBase(clock), m_ptCtx(new (std::nothrow) T_X264EncCtx) {}

CX264_Encoder::~CX264_Encoder() {
    // Close runs first so the libx264 handle is released while its context still exists.
    Close();
    delete m_ptCtx;
}

bool CX264_Encoder::Open(const T_VideoEncParams* pExternParams, int32_t width, int32_t height,
                         int32_t fps, int32_t kbps, int32_t gopSeconds) {
    return Open(pExternParams, width, height, fps, kbps, gopSeconds, T_X264EncSwitches{});
}

bool CX264_Encoder::Open(const T_VideoEncParams* pExternParams, int32_t width, int32_t height,
                         int32_t fps, int32_t kbps, int32_t gopSeconds,
                         const T_X264EncSwitches& switches) {
    CSDMutex lock(&m_lock);
    if (!m_bClosed) {
        SDLOG_ERROR("Already opened then call open, should closed first!");
        return false;
    }
    if (pExternParams == nullptr) {
        SDLOG_ERROR("pExternParams is invalid NULL!");
        return false;
    }
    if (m_ptCtx == nullptr) {
        SDLOG_ERROR("m_ptCtx == NULL!");
        return false;
    }
    // Only Open restarts the clock; Control reopens without touching it, so time stamps carry on.
    m_clock.Reset();
    return OpenCodec(width, height, fps, kbps, gopSeconds, SD_CopyVideoEncParams(*pExternParams),
                     switches);
}

bool CX264_Encoder::OpenCodec(int32_t width, int32_t height, int32_t fps, int32_t kbps,
                              int32_t gopSeconds, const T_VideoEncParams& params,
                              const T_X264EncSwitches& switches) {
    x264_param_t& p = m_ptCtx->param;
    const int32_t keyint = SD_KeyFrameInterval(fps, gopSeconds);
    m_nGopSeconds = gopSeconds;

    x264_param_default(&p);
    // Written before the preset's defaults, which set the level to automatic again.
    p.i_level_idc = params.level_idc;
    // An empty preset falls back to "slow". The profile and the overrides below come after the
    // preset, so they are not reset by it.
    x264_param_default_preset(&p, params.preset[0] != '\0' ? params.preset : "slow", "zerolatency");
    if (params.profile != 0) {
        // The overrides follow x264_param_apply_profile so that the profile does not undo them.
        x264_param_apply_profile(&p, "high");
        p.analyse.b_transform_8x8 = 1;
        p.b_cabac = 1;
        p.i_bframe = 0;
        p.i_frame_reference = 2;
    } else {
        x264_param_apply_profile(&p, "baseline");
        p.i_frame_reference = 1;
    }
    // The high branch sets i_bframe to 0, so there the offset is 0.
    m_nTimeStampOffset = p.i_bframe != 0 ? 1000 : 0;
    if (params.vbv != 0) {
        p.rc.f_rate_tolerance = 0.1f;
        // The single-precision 0.95 times the rate, truncated: 1,000 kbit/s gives 949.
        p.rc.i_vbv_max_bitrate = static_cast<int>(kbps * static_cast<double>(0.95f));
        // A buffer equal to the maximum rate holds one second of data at that rate; it starts half
        // full.
        p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
        p.rc.f_vbv_buffer_init = 0.5f;
        p.rc.f_ip_factor = 1.0f;
    }
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = static_cast<uint32_t>(fps);
    p.i_fps_den = 1;
    p.i_keyint_min = VIDEO_ENC_MIN_KEYINT;
    p.i_keyint_max = keyint;
    p.analyse.intra = 0x133;
    // Zero keeps libx264's own slice size.
    if (switches.sliceMaxSize != 0) {
        p.i_slice_max_size = switches.sliceMaxSize;
    }
    p.b_repeat_headers = 1;  // SPS and PPS before every key picture
    p.analyse.i_weighted_pred = 0;
    p.rc.i_lookahead = 0;
    p.rc.psz_stat_out = nullptr;
    p.rc.psz_stat_in = nullptr;
    p.rc.i_bitrate = kbps;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_qp_min = 15;
    p.rc.i_qp_max = 45;
    // A zero threshold turns off scene-cut key frames, so key pictures come only from the interval
    // and IDR requests.
    p.i_scenecut_threshold = 0;
    p.pf_log = SD_X264LogCallback;
    // Stored so that Control can reopen with the same parameters.
    m_tParams = params;

    m_ptCtx->x264 = x264_encoder_open(&p);
    // On failure m_bClosed stays true, so Encode returns 0 and a later Open is accepted.
    if (m_ptCtx->x264 == nullptr) {
        SDLOG_ERROR("x264_encoder_open failed!");
        return false;
    }
    // The plane pointers and strides are filled per picture by Encode.
    x264_picture_init(&m_ptCtx->picIn);
    m_ptCtx->picIn.img.i_csp = X264_CSP_I420;
    m_ptCtx->picIn.img.i_plane = 3;
    m_tSwitches = switches;
    m_bStamps90kHz = switches.stamps90kHz;
    // A request made before this open is dropped.
    m_idrRequest.Clear();
    m_bClosed = false;
    return true;
}

bool CX264_Encoder::Control(int32_t fps, int32_t kbps, int32_t gopSeconds, int32_t width,
                            int32_t height) {
    CSDMutex lock(&m_lock);
    if (m_bClosed) {
        SDLOG_ERROR("Already closed then call Control!");
        return false;
    }
    if (m_ptCtx == nullptr) {
        SDLOG_ERROR("m_ptCtx == NULL!");
        return false;
    }
    if (m_ptCtx->x264 == nullptr) {
        SDLOG_ERROR("m_ptCtx->x264 == NULL!");
        return false;
    }
    // Marked closed first, so a failed reopen leaves Encode returning 0 and lets Open be called
    // again.
    m_bClosed = true;
    x264_encoder_close(m_ptCtx->x264);
    m_ptCtx->x264 = nullptr;
    return OpenCodec(width, height, fps, kbps, gopSeconds, m_tParams, m_tSwitches);
}

void CX264_Encoder::Close() {
    CSDMutex lock(&m_lock);
    m_bClosed = true;
    // Calling Close twice, or before any Open, only sets the flag.
    if (m_ptCtx != nullptr && m_ptCtx->x264 != nullptr) {
        x264_encoder_close(m_ptCtx->x264);
        m_ptCtx->x264 = nullptr;
    }
}

int32_t CX264_Encoder::Encode(int64_t* pts, int64_t* dts, const uint8_t* data, uint8_t* pRetData,
                              uint32_t* nalSizes) {
    // With INT32_MAX as capacity, the size check in EncodePicture never refuses.
    return Encode(pts, dts, data, pRetData, std::numeric_limits<int32_t>::max(), nalSizes);
}

int32_t CX264_Encoder::Encode(int64_t* pts, int64_t* dts, const uint8_t* data, uint8_t* pRetData,
                              int32_t retCapacity, uint32_t* nalSizes) {
    CSDMutex lock(&m_lock);
    if (m_bClosed) {
        return 0;
    }
    if (data == nullptr || pRetData == nullptr) {
        SDLOG_ERROR(" (data == %p) || (pRetData == %p)", static_cast<const void*>(data),
                    static_cast<void*>(pRetData));
        return -1;
    }
    const x264_param_t& p = m_ptCtx->param;
    // For 640 x 480 the luma plane is 307,200 bytes, U starts at 307,200 and V at 384,000, so the
    // picture takes 460,800 bytes. Chroma strides of W/2 assume an even width.
    const size_t luma = static_cast<size_t>(p.i_width) * p.i_height;
    x264_image_t& img = m_ptCtx->picIn.img;
    uint8_t* picture = const_cast<uint8_t*>(data);  // libx264 only reads it
    img.plane[0] = picture;
    img.plane[1] = picture + luma;
    img.plane[2] = picture + luma * 5 / 4;
    img.plane[3] = nullptr;
    img.i_stride[0] = p.i_width;
    img.i_stride[1] = p.i_width / 2;
    img.i_stride[2] = p.i_width / 2;
    img.i_stride[3] = 0;
    if (nalSizes != nullptr) {
        // All unMaxBlkCnt entries are cleared, so entries past the last unit and skipped units
        // read 0.
        std::memset(nalSizes, 0, unMaxBlkCnt * sizeof(uint32_t));
    }
    return EncodePicture(pts, dts, pRetData, retCapacity, nalSizes);
}

int32_t CX264_Encoder::EncodePicture(int64_t* pts, int64_t* dts, uint8_t* pRetData,
                                     int32_t retCapacity, uint32_t* nalSizes) {
    x264_picture_t& in = m_ptCtx->picIn;
    in.i_pts = NextTimeStamp();
    // Take consumes the request, so one RequestIDR yields one IDR picture.
    in.i_type = m_idrRequest.Take() ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int ret = x264_encoder_encode(m_ptCtx->x264, &nals, &count, &in, &out);
    if (ret < 0) {
        SDLOG_ERROR("x264_encoder_encode failed return:%d", ret);
        return -1;
    }
    // No units is not an error: the call returns 0.
    if (count < 1) {
        return 0;
    }
    if (count > static_cast<int>(unMaxBlkCnt)) {
        SDLOG_ERROR("More than unMaxBlkCnt:%d num of NALUs:%d \t\t\t\tgenerated by encoder!",
                    static_cast<int>(unMaxBlkCnt), count);
        // Units beyond unMaxBlkCnt are dropped from the output, which keeps nalSizes inside its
        // entries.
        count = static_cast<int>(unMaxBlkCnt);
    }
    // The sum is 64-bit and is computed before any copy, so an oversized access unit writes
    // nothing and many large units cannot overflow before the comparison.
    int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        bytes += CopiedBytes(nals[i], m_tSwitches.keepStartCodes);
    }
    if (bytes > retCapacity) {
        SDLOG_ERROR("Output stream buf is too small:%d (%lld)!", retCapacity,
                    static_cast<long long>(bytes));
        return -1;
    }
    const int32_t written =
        CopyNalUnits(nals, count, m_tSwitches.keepStartCodes, pRetData, nalSizes);
    // Both pointers must be given; with one alone neither is written.
    if (pts != nullptr && dts != nullptr) {
        *pts = out.i_pts;
        *dts = out.i_dts;
    }
    return written;
}

const x264_param_t* CX264_Encoder::GetX264Params() const {
    // Points into the context, so it stays valid until the destructor frees it.
    return m_ptCtx != nullptr ? &m_ptCtx->param : nullptr;
}
