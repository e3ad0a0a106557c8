/*
 * Describes the h264_nvenc encoder as a T_Hw264EncoderKind and hands it to CSDHw264Encoder, which
 * does all the opening and encoding. The probe's hook sets its options without looking at the
 * results. The open's hook walks a fixed table, logs each av_opt_set failure with FFmpeg's code
 * and goes on, so a rejected option does not stop avcodec_open2 from being tried.
 */
#include "SDNvi264_Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "SDLog.h"

namespace {

// The probe's options: results not looked at.
void SetProbeOptions(AVCodecContext* context) {
    void* opts = context->priv_data;
    av_opt_set(opts, "rc", "cbr", 0);
    av_opt_set(opts, "rc-lookahead", "0", 0);
    av_opt_set(opts, "delay", "0", 0);
    av_opt_set(opts, "zerolatency", "1", 0);
    av_opt_set(opts, "strict_gop", "1", 0);
    av_opt_set(opts, "profile", "baseline", 0);
}

// The open's options in their order: each failure is logged, and the open goes on.
void SetOpenOptions(AVCodecContext* context, const T_VideoEncParams& params, int32_t, int32_t) {
    struct Option {
        const char* name;
        const char* value;
        const char* failure;  // FFmpeg's result (%d)
    };
    // Profile 1 selects high and any other value selects baseline; fps and kbps play no part in
    // this encoder's options.
    const bool high = params.profile == 1;
    const Option options[] = {
        {"rc", "cbr", "av_opt_set cbr failed:%d!"},
        {"rc-lookahead", "0", "av_opt_set rc-lookahead failed:%d!"},
        {"delay", "0", "av_opt_set delay failed:%d!"},
        {"zerolatency", "1", "av_opt_set zerolatency failed:%d!"},
        {"strict_gop", "1", "av_opt_set strict_gop failed:%d!"},
        {"profile", high ? "high" : "baseline",
         high ? "av_opt_set profile high failed:%d!" : "av_opt_set profile baseline failed:%d!"},
        {"forced-idr", "1", "av_opt_set forced-idr failed:%d!"},
        {"preset", "ll", "av_opt_set preset failed:%d!"},
    };
    for (const Option& option : options) {
        const int ret = av_opt_set(context->priv_data, option.name, option.value, 0);
        if (ret < 0) {
            SDLOG_ERROR(option.failure, ret);
        }
    }
}

// encodeFailedText is false because the encode format takes only %d; with zeroMaxRate false,
// rc_max_rate is left as the allocated context has it.
const T_Hw264EncoderKind kNviKind = {
    __FILE__,
    "h264_nvenc",
    "Nvi Hardware Enc is support!!",
    "Nvi Hardware Enc is not support!!",
    "avcodec_find_encoder_by_name find h264_nvenc failed!",
    "avcodec_open2 for h264_nvenc failed, return:%d %s!",
    "avcodec_encode_video2 failed:%d!!!",
    false,
    false,
    SetProbeOptions,
    SetOpenOptions,
};

}  // namespace

CNvi264_Encoder::CNvi264_Encoder(ISDClock* clock, const char* codecName)
    : CSDHw264Encoder(kNviKind, clock, codecName) {}

bool CNvi264_Encoder::IsSupported(const char* codecName) {
    return Probe(kNviKind, codecName);
}
