// AVX2 kernel: 32 bytes per step, each product looked up as two 4-bit halves
// with VPSHUFB from prepared tables (the 16-byte tables repeated in both
// lanes). Up to eight outputs share one pass over the sources.
//
// This file is built with -mavx2: it calls no inline library function, whose
// copy the linker could otherwise pick for the whole program.
#include <immintrin.h>

#include "SDGf256Nibble.h"

namespace sdgf {
namespace {

struct Avx2 {
    using Vec = __m256i;
    static constexpr size_t kStep = 32;

    static Vec Zero() { return _mm256_setzero_si256(); }
    static Vec Load(const uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p));
    }
    static void Store(uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
    static Vec Xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
    static Vec LowNibbles(Vec s) { return _mm256_and_si256(s, _mm256_set1_epi8(0x0f)); }
    static Vec HighNibbles(Vec s) { return LowNibbles(_mm256_srli_epi64(s, 4)); }
    static Vec Table(const uint8_t* p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static Vec Shuffle(Vec table, Vec index) { return _mm256_shuffle_epi8(table, index); }
};

}  // namespace

void AddMulAvx2(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    const size_t done = NibbleAddMul<Avx2>(dst, c, src, len);
    // The rest (under 32 bytes) in 16-byte steps, then byte by byte.
    AddMulSsse3(dst + done, c, src + done, len - done);
}

void DotProductPreparedAvx2(int nsrc, int ndst, const uint8_t* tables, const uint8_t* const* src,
                            uint8_t* const* dst, size_t len) {
    if (len < Avx2::kStep) {
        // A processor with AVX2 has SSSE3 too; the tables are the same.
        DotProductPreparedSsse3(nsrc, ndst, tables, src, dst, len);
        return;
    }
    NibbleDotProduct<Avx2>(nsrc, ndst, tables, src, dst, len);
}

}  // namespace sdgf
