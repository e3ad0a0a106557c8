// A deterministic random source for tests: the same seed gives the same
// sequence on every machine and library (xoshiro256** seeded through
// splitmix64; no std:: distribution, whose output varies between libraries).
//
//   SeededRandom rng(SeededRandom::SeedFromEnv(42));
//   SCOPED_TRACE(rng.Describe());   // the seed appears in every failure
//
// QUORVEL_TEST_SEED=<n> in the environment replaces the default seed, so a
// failure found with one seed can be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed) : m_seed(seed) {
        uint64_t x = seed;
        for (uint64_t& word : m_state) {
            word = SplitMix(x);
        }
    }

    // The seed from QUORVEL_TEST_SEED when set, else `fallback`.
    static uint64_t SeedFromEnv(uint64_t fallback) {
        const char* text = std::getenv("QUORVEL_TEST_SEED");
        if (text == nullptr || text[0] == '\0') {
            return fallback;
        }
        return std::strtoull(text, nullptr, 0);
    }

    uint64_t Seed() const { return m_seed; }
    std::string Describe() const { return "seed " + std::to_string(m_seed); }

    uint64_t Next64() {
        const uint64_t result = Rotl(m_state[1] * 5, 7) * 9;
        const uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = Rotl(m_state[3], 45);
        return result;
    }
    uint32_t Next32() { return static_cast<uint32_t>(Next64() >> 32); }

    // Uniform in 0..bound-1 (0 for a bound of 0), without modulo bias.
    uint32_t Below(uint32_t bound) {
        if (bound == 0) {
            return 0;
        }
        const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
        uint64_t draw = Next64();
        while (draw >= limit) {
            draw = Next64();
        }
        return static_cast<uint32_t>(draw % bound);
    }
    // Uniform in low..high, both included.
    int32_t Between(int32_t low, int32_t high) {
        return low + static_cast<int32_t>(Below(static_cast<uint32_t>(high - low) + 1));
    }
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(Next64() >> 11) * 0x1.0p-53; }
    // True with the given probability in per cent (0..100).
    bool Chance(double percent) { return percent > 0.0 && Unit() * 100.0 < percent; }

    void Fill(uint8_t* out, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            out[i] = static_cast<uint8_t>(Next64() >> 56);
        }
    }
    std::vector<uint8_t> Bytes(size_t len) {
        std::vector<uint8_t> out(len);
        Fill(out.data(), len);
        return out;
    }

private:
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t SplitMix(uint64_t& x) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t m_seed;
    uint64_t m_state[4];
};
