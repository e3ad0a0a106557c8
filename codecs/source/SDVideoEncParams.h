// The parameter block that every H.264 encoder's open takes, and the
// key-frame distance that the encoders derive from the frame rate.
#pragma once

#include <cstdint>
#include <cstring>

constexpr int32_t VIDEO_ENC_PRESET_SIZE = 64;

struct T_VideoEncParams {
    int32_t level_idc;  // H.264 level x 10
    int32_t profile;    // 1 high, 0 baseline (x264 takes any non-zero value as high)
    int32_t vbv;        // non-zero: the x264 encoder's VBV rate limits; hardware ignores it
    char preset[VIDEO_ENC_PRESET_SIZE];  // NUL-terminated; empty means "slow" for x264
};

// {40, 1, 1, "slow"}: what every encoder holds before its first open.
inline T_VideoEncParams SD_DefaultVideoEncParams() {
    T_VideoEncParams params{40, 1, 1, {}};
    std::memcpy(params.preset, "slow", 5);
    return params;
}

// A copy whose preset is terminated whatever the caller's block holds.
inline T_VideoEncParams SD_CopyVideoEncParams(const T_VideoEncParams& params) {
    T_VideoEncParams copy = params;
    copy.preset[VIDEO_ENC_PRESET_SIZE - 1] = '\0';
    return copy;
}

constexpr int32_t VIDEO_ENC_MIN_KEYINT = 4;
constexpr int32_t VIDEO_ENC_MAX_KEYINT = 200;

// Pictures from one key picture to the next: frames per second times GOP
// seconds, within 4 ... 200 (the product is taken in 64 bits).
inline int32_t SD_KeyFrameInterval(int32_t fps, int32_t gopSeconds) {
    const int64_t pictures = int64_t{fps} * gopSeconds;
    return pictures < VIDEO_ENC_MIN_KEYINT   ? VIDEO_ENC_MIN_KEYINT
           : pictures > VIDEO_ENC_MAX_KEYINT ? VIDEO_ENC_MAX_KEYINT
                                             : static_cast<int32_t>(pictures);
}
