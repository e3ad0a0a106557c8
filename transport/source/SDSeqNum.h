// 16-bit RTP sequence-number arithmetic. Sequence numbers wrap at 65536, so
// never compare two of them with a raw <: use these helpers.
//
// A number is "ahead of" another when it lies less than half the range after
// it. At exactly half the range (a difference of 0x8000) the raw values break
// the tie, so that of two different numbers exactly one is ahead.
#pragma once

#include <cstdint>

// True when a comes after b.
constexpr bool AheadOf(uint16_t a, uint16_t b) {
    const uint16_t diff = static_cast<uint16_t>(a - b);
    if (diff == 0x8000) {
        return a > b;
    }
    return diff != 0 && diff < 0x8000;
}

// True when a comes after b or equals it.
constexpr bool AheadOrAt(uint16_t a, uint16_t b) {
    return a == b || AheadOf(a, b);
}

// Steps forward from `from` to reach `to` (0..65535): ForwardDistance(65535, 0) == 1.
constexpr uint16_t ForwardDistance(uint16_t from, uint16_t to) {
    return static_cast<uint16_t>(to - from);
}

// Number of sequence numbers in the range first..last, both included, walking
// forward (1..65536).
constexpr uint32_t SeqRangeCount(uint16_t first, uint16_t last) {
    return uint32_t{ForwardDistance(first, last)} + 1;
}

// Orders sequence numbers oldest first. A strict weak order only while all the
// numbers in a container lie within half the range of each other.
struct SeqNumLess {
    constexpr bool operator()(uint16_t a, uint16_t b) const { return AheadOf(b, a); }
};

// Turns a stream of 16-bit sequence numbers into a 64-bit count that does not
// wrap: each number is placed at the position nearest to the last one.
class SeqNumUnwrapper {
public:
    int64_t Unwrap(uint16_t seq) {
        if (!m_started) {
            m_started = true;
            m_last = seq;
            return m_last;
        }
        const uint16_t lastLow = static_cast<uint16_t>(m_last);
        if (AheadOf(seq, lastLow)) {
            m_last += ForwardDistance(lastLow, seq);
        } else {
            m_last -= ForwardDistance(seq, lastLow);
        }
        return m_last;
    }

private:
    bool m_started = false;
    int64_t m_last = 0;
};
