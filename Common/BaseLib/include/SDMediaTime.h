// Media time, in one place. Three forms of it meet in this system:
//
//   stamp    the 32-bit millisecond time stamp that frames carry (the media
//            header's field); it wraps after 2^32 ms, about 49.7 days
//   90 kHz   the recorder's clock: stamp x 90, also kept in 32 bits, so it
//            wraps after 2^32 / 90 ms, about 13.26 hours. It stays
//            continuous modulo 2^32 across the stamp's own wrap, since
//            2^32 x 90 is a multiple of 2^32.
//   PTS/PCR  a transport stream's 33-bit time stamps (90 kHz) and its
//            program clock (27 MHz = 300 x 90 kHz, on a 33-bit base)
//
// Never compare two 32-bit stamps (ms or 90 kHz) with a raw <: use these
// helpers. A stamp is "ahead of" another when it lies less than half the
// range after it. At exactly half the range (a difference of 0x80000000)
// the raw values break the tie, so that of two different stamps exactly one
// is ahead. A continuous count is made from a stream of stamps by the
// unwrapper below, and a continuous count travels as its low 32 bits.
#pragma once

#include <cstdint>

constexpr uint32_t MEDIA_TS_UNITS_PER_MS = 90;  // the 90 kHz clock
constexpr uint32_t MEDIA_TS_CLOCK_HZ = 90000;
constexpr uint32_t MEDIA_PCR_UNITS_PER_TS = 300;       // 27 MHz per 90 kHz unit
constexpr uint64_t MEDIA_PTS_MASK = (1ull << 33) - 1;  // PTS, DTS and the PCR base

// ---- conversions -----------------------------------------------------------

// A millisecond stamp on the 90 kHz clock, in 32 bits as the recorder takes
// it: the product wraps, and stays continuous across the stamp's wrap.
constexpr uint32_t MediaMsTo90kHz(uint32_t ms) {
    return ms * MEDIA_TS_UNITS_PER_MS;
}

// The same for a continuous (64-bit) millisecond count.
constexpr int64_t MediaMsTo90kHz64(int64_t ms) {
    return ms * MEDIA_TS_UNITS_PER_MS;
}

// The 32-bit stamp that carries a continuous count: its low 32 bits.
constexpr uint32_t MediaTimeLow32(int64_t count) {
    return static_cast<uint32_t>(static_cast<uint64_t>(count));
}

// A continuous 90 kHz count as a transport stream's 33-bit PTS or DTS:
// modulo 2^33, as the stream's own clock wraps (a negative count lands
// below 2^33 as well).
constexpr uint64_t MediaPts33(int64_t ticks90kHz) {
    return static_cast<uint64_t>(ticks90kHz) & MEDIA_PTS_MASK;
}

// The 27 MHz program clock at a 90 kHz count: the 33-bit base x 300 (the
// 9-bit extension of a 90 kHz time is 0).
constexpr uint64_t MediaPcr27MHz(int64_t ticks90kHz) {
    return MediaPts33(ticks90kHz) * MEDIA_PCR_UNITS_PER_TS;
}

// ---- comparison of 32-bit stamps -------------------------------------------

// True when stamp a comes after stamp b.
constexpr bool MediaTimeAheadOf(uint32_t a, uint32_t b) {
    const uint32_t diff = a - b;
    if (diff == 0x80000000u) {
        return a > b;
    }
    return diff != 0 && diff < 0x80000000u;
}

// True when stamp a comes after stamp b or equals it.
constexpr bool MediaTimeAheadOrAt(uint32_t a, uint32_t b) {
    return a == b || MediaTimeAheadOf(a, b);
}

// How far stamp a lies after stamp b (negative when before), in the stamps'
// units: -2^31 .. 2^31, with the sign that MediaTimeAheadOf gives.
constexpr int64_t MediaTimeDiff(uint32_t a, uint32_t b) {
    const uint32_t forward = a - b;
    return MediaTimeAheadOrAt(a, b) ? int64_t{forward} : int64_t{forward} - (int64_t{1} << 32);
}

// ---- rising stamps -----------------------------------------------------------

// The stamp for a frame at `time` that keeps a medium's stamps rising by at
// least `minStep`: `time`, or `previous` + `minStep` when `time` lies less
// than that ahead of the previous stamp (a frame handed over late, or two
// at one moment). The 32-bit form compares across the wrap.
constexpr uint32_t MediaTimeRising(uint32_t previous, uint32_t time, uint32_t minStep) {
    return MediaTimeDiff(time, previous) < int64_t{minStep} ? previous + minStep : time;
}

constexpr int64_t MediaTimeRising64(int64_t previous, int64_t time, int64_t minStep) {
    return time - previous < minStep ? previous + minStep : time;
}

// ---- unwrapping --------------------------------------------------------------

// Turns a stream of 32-bit stamps (ms or 90 kHz) into a continuous 64-bit
// count: each stamp is placed at the position nearest to the one before it,
// so a late stamp from before a wrap stays before it. The first stamp is
// placed nearest to the reference (by default it is taken as it is).
class MediaTimeUnwrapper {
public:
    MediaTimeUnwrapper() = default;
    explicit MediaTimeUnwrapper(int64_t reference) : m_started(true), m_last(reference) {}

    int64_t Unwrap(uint32_t stamp) {
        if (!m_started) {
            m_started = true;
            m_last = stamp;
            return m_last;
        }
        m_last += MediaTimeDiff(stamp, MediaTimeLow32(m_last));
        return m_last;
    }

private:
    bool m_started = false;
    int64_t m_last = 0;
};
