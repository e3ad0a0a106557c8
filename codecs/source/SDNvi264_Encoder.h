// The NVIDIA NVENC H.264 encoder through FFmpeg's "h264_nvenc": constant bit
// rate, no look-ahead, no frame delay, zero-latency mode, strict GOP and the
// "ll" preset whatever preset the parameters name.
#pragma once

#include "SDHw264Encoder.h"

class CNvi264_Encoder : public CSDHw264Encoder {
public:
    // codecName: null for "h264_nvenc"; tests name another FFmpeg encoder.
    explicit CNvi264_Encoder(ISDClock* clock = nullptr, const char* codecName = nullptr);

    // Whether FFmpeg has the encoder and can open it here; logs
    // "Nvi Hardware Enc is support!!" or "Nvi Hardware Enc is not support!!".
    static bool IsSupported(const char* codecName = nullptr);
};
