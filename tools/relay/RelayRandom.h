// The relay's random source: splitmix64, small and fast, with the same
// sequence for the same seed on every machine and library (no std::
// distribution, whose output varies between libraries).
#pragma once

#include <cstdint>

class CRelayRandom {
public:
    explicit CRelayRandom(uint64_t seed) : m_state(seed) {}

    uint64_t Next64() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(Next64() >> 11) * 0x1.0p-53; }
    // True with the given chance in per cent; 0 never, 100 always.
    bool Chance(double percent) { return Unit() * 100.0 < percent; }
    // Uniform in 0..most, both included.
    uint32_t UpTo(uint32_t most) {
        return static_cast<uint32_t>(Unit() * (static_cast<double>(most) + 1.0));
    }

private:
    uint64_t m_state;
};
