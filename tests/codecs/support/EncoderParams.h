// The parameter block that the H.264 encoder suites open their encoders with.
#pragma once

#include <cstdint>
#include <cstdio>

#include "SDVideoEncParams.h"

namespace mediatest {

// Level 4.0, the given preset, baseline (profile 0) or high (1), VBV on or off.
inline T_VideoEncParams EncParams(const char* preset, int32_t profile = 0, int32_t vbv = 1) {
    T_VideoEncParams params{40, profile, vbv, {}};
    std::snprintf(params.preset, sizeof(params.preset), "%s", preset);
    return params;
}

}  // namespace mediatest
