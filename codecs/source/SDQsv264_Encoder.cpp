/*
 * Describes the h264_qsv encoder as a T_Hw264EncoderKind for CSDHw264Encoder. Both hooks set the
 * same latency options. The open's hook adds a per-frame size cap worked out from kbps and fps,
 * along with the profile, trellis off and the parameters' preset.
 */
#include "SDQsv264_Encoder.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

// Option failures are ignored: an encoder without one still opens.
void SetOption(AVCodecContext* context, const char* name, const char* value) {
    av_opt_set(context->priv_data, name, value, 0);
}

void SetProbeOptions(AVCodecContext* context) {
    SetOption(context, "async_depth", "1");
    SetOption(context, "max_dec_frame_buffering", "1");
    SetOption(context, "look_ahead", "0");
    SetOption(context, "bitrate_limit", "1");
    SetOption(context, "profile", "baseline");
}

void SetOpenOptions(AVCodecContext* context, const T_VideoEncParams& params, int32_t fps,
                    int32_t kbps) {
    SetOption(context, "async_depth", "1");
    SetOption(context, "max_dec_frame_buffering", "1");
    SetOption(context, "look_ahead", "0");
    SetOption(context, "bitrate_limit", "1");
    // Six times the average frame size: 2,000 kbit/s at 25 frames per second gives 60,000.
    char maxFrameSize[32];
    // Integer bytes per frame, then times six: 4,000 kbps at 30 frames per second gives 16,666 and
    // then 99,996. fps is above 0 here because OpenCodec refuses other rates before it calls this
    // hook.
    snprintf(maxFrameSize, sizeof(maxFrameSize), "%d",
             static_cast<int>(int64_t{kbps} * 1000 / (int64_t{fps} * 8)) * 6);
    SetOption(context, "max_frame_size", maxFrameSize);
    // Profile 1 selects high and anything else selects baseline.
    SetOption(context, "profile", params.profile == 1 ? "high" : "baseline");
    SetOption(context, "trellis", "off");
    SetOption(context, "preset", params.preset);
}

// encodeFailedText true matches the format's %d %s; zeroMaxRate true sets rc_max_rate to 0 in both
// the probe and the open.
const T_Hw264EncoderKind kQsvKind = {
    __FILE__,
    "h264_qsv",
    "Qsv Hardware Enc is support!!",
    "Qsv Hardware Enc is not support!!",
    "avcodec_find_encoder_by_name find qsv failed!",
    "avcodec_open2 for qsv failed, return:%d %s!",
    "avcodec_encode_video2 failed, return:%d %s!",
    true,
    true,
    SetProbeOptions,
    SetOpenOptions,
};

}  // namespace

CQsv264_Encoder::CQsv264_Encoder(ISDClock* clock, const char* codecName)
    : CSDHw264Encoder(kQsvKind, clock, codecName) {}

bool CQsv264_Encoder::IsSupported(const char* codecName) {
    return Probe(kQsvKind, codecName);
}
