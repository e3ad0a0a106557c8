// SSSE3 kernel: 16 bytes per step, each product looked up as two 4-bit halves
// with PSHUFB. Up to eight outputs share one pass over the sources.
#include <immintrin.h>

#include <algorithm>

#include "SDGf256.h"

namespace sdgf {
namespace {

constexpr int kMaxRows = 8;
constexpr size_t kStep = 16;

template <int R>
void Step(int nsrc, const uint8_t* coeffs, const uint8_t* const* src, uint8_t* const* dst,
          size_t pos) {
    const __m128i lowNibbles = _mm_set1_epi8(0x0f);
    __m128i acc[R];
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm_setzero_si128();
    }
    for (int i = 0; i < nsrc; ++i) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[i] + pos));
        const __m128i lo = _mm_and_si128(s, lowNibbles);
        const __m128i hi = _mm_and_si128(_mm_srli_epi64(s, 4), lowNibbles);
        for (int r = 0; r < R; ++r) {
            const uint8_t* table = kNibble[coeffs[r * nsrc + i]].data();
            const __m128i tlo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
            const __m128i thi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16));
            acc[r] = _mm_xor_si128(acc[r], _mm_shuffle_epi8(tlo, lo));
            acc[r] = _mm_xor_si128(acc[r], _mm_shuffle_epi8(thi, hi));
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + pos), acc[r]);
    }
}

// len >= kStep. The last step overlaps the one before it: it recomputes the
// same bytes, which is harmless since outputs never overlap sources.
template <int R>
void Rows(int nsrc, const uint8_t* coeffs, const uint8_t* const* src, uint8_t* const* dst,
          size_t len) {
    size_t pos = 0;
    for (; pos + kStep <= len; pos += kStep) {
        Step<R>(nsrc, coeffs, src, dst, pos);
    }
    if (pos < len) {
        Step<R>(nsrc, coeffs, src, dst, len - kStep);
    }
}

using RowsFn = void (*)(int, const uint8_t*, const uint8_t* const*, uint8_t* const*, size_t);
constexpr RowsFn kRows[kMaxRows + 1] = {nullptr, Rows<1>, Rows<2>, Rows<3>, Rows<4>,
                                        Rows<5>, Rows<6>, Rows<7>, Rows<8>};

}  // namespace

void AddMulSsse3(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    const __m128i lowNibbles = _mm_set1_epi8(0x0f);
    const uint8_t* table = kNibble[c].data();
    const __m128i tlo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
    const __m128i thi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16));
    size_t pos = 0;
    for (; pos + kStep <= len; pos += kStep) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pos));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + pos));
        d = _mm_xor_si128(d, _mm_shuffle_epi8(tlo, _mm_and_si128(s, lowNibbles)));
        d = _mm_xor_si128(d,
                          _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(s, 4), lowNibbles)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + pos), d);
    }
    // Accumulating cannot overlap steps: the rest goes byte by byte.
    AddMulScalar(dst + pos, c, src + pos, len - pos);
}

void DotProductSsse3(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                     uint8_t* const* dst, size_t len) {
    if (len < kStep) {
        DotProductScalar(nsrc, ndst, coeffs, src, dst, len);
        return;
    }
    for (int r = 0; r < ndst; r += kMaxRows) {
        const int rows = std::min(kMaxRows, ndst - r);
        kRows[rows](nsrc, coeffs + r * nsrc, src, dst + r, len);
    }
}

}  // namespace sdgf
