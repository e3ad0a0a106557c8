// The parameter block that every H.264 encoder's open takes, and the encode
// clock and key-frame request that all of them share.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "SDClock.h"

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

// Milliseconds since the first picture after a reset, on an injectable
// clock. The encoder's thread reads it; another thread may reset it.
class CSDEncodeClock {
public:
    explicit CSDEncodeClock(ISDClock* clock) : m_clock(clock != nullptr ? clock : SD_RealClock()) {}

    void Reset() { m_base.store(kUnset); }

    // 0 for the first call after a reset, then the time since that call.
    uint32_t Elapsed() {
        const uint32_t now = m_clock->NowMs();
        int64_t base = kUnset;
        if (m_base.compare_exchange_strong(base, now)) {
            return 0;
        }
        return now - static_cast<uint32_t>(base);  // wraps with the clock
    }

private:
    static constexpr int64_t kUnset = -1;
    ISDClock* const m_clock;
    std::atomic<int64_t> m_base{kUnset};
};

// A key-frame request that any thread raises and the encoder takes once.
class CSDKeyFrameRequest {
public:
    void Raise() { m_pending.store(true); }
    void Clear() { m_pending.store(false); }
    bool Take() { return m_pending.exchange(false); }
    bool Pending() const { return m_pending.load(); }

private:
    std::atomic<bool> m_pending{false};
};
