// What the encoder suites share.
#pragma once

#include <cstdio>

#include "SDVideoEncParams.h"

inline T_VideoEncParams EncParams(const char* preset, int32_t profile = 0, int32_t vbv = 1) {
    T_VideoEncParams params{40, profile, vbv, {}};
    std::snprintf(params.preset, sizeof(params.preset), "%s", preset);
    return params;
}
