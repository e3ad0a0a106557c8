// SSSE3 kernel: 16 bytes per step, each product looked up as two 4-bit halves
// with PSHUFB from prepared tables. Up to eight outputs share one pass over
// the sources.
//
// This file is built with -mssse3: it calls no inline library function, whose
// copy the linker could otherwise pick for the whole program.
#include <immintrin.h>

#include "SDGf256Nibble.h"

namespace sdgf {
namespace {

struct Sse {
    using Vec = __m128i;
    static constexpr size_t kStep = 16;

    static Vec Zero() { return _mm_setzero_si128(); }
    static Vec Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }
    static void Store(uint8_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<Vec*>(p), v); }
    static Vec Xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
    static Vec LowNibbles(Vec s) { return _mm_and_si128(s, _mm_set1_epi8(0x0f)); }
    static Vec HighNibbles(Vec s) { return LowNibbles(_mm_srli_epi64(s, 4)); }
    static Vec Table(const uint8_t* p) { return Load(p); }
    static Vec Shuffle(Vec table, Vec index) { return _mm_shuffle_epi8(table, index); }
};

}  // namespace

void AddMulSsse3(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    const size_t done = NibbleAddMul<Sse>(dst, c, src, len);
    AddMulScalar(dst + done, c, src + done, len - done);
}

void DotProductPreparedSsse3(int nsrc, int ndst, const uint8_t* tables, const uint8_t* const* src,
                             uint8_t* const* dst, size_t len) {
    if (len < Sse::kStep) {
        NibbleDotProductBytes(nsrc, ndst, tables, src, dst, len);
        return;
    }
    NibbleDotProduct<Sse>(nsrc, ndst, tables, src, dst, len);
}

}  // namespace sdgf
