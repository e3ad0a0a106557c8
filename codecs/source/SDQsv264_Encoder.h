// The Intel Quick Sync Video H.264 encoder through FFmpeg's "h264_qsv":
// low latency (one frame in flight, no look-ahead, no B-frames, each frame
// at most six times the average size), the parameters' preset and profile.
#pragma once

#include "SDHw264Encoder.h"

class CQsv264_Encoder : public CSDHw264Encoder {
public:
    // codecName: null for "h264_qsv"; tests name another FFmpeg encoder.
    explicit CQsv264_Encoder(ISDClock* clock = nullptr, const char* codecName = nullptr);

    // Whether FFmpeg has the encoder and can open it here; logs
    // "Qsv Hardware Enc is support!!" or "Qsv Hardware Enc is not support!!".
    static bool IsSupported(const char* codecName = nullptr);
};
