// AVX2 kernel: 32 bytes per step, each product looked up as two 4-bit halves
// with VPSHUFB. Up to eight outputs share one pass over the sources.
#include <immintrin.h>

#include <algorithm>

#include "SDGf256.h"

namespace sdgf {
namespace {

constexpr int kMaxRows = 8;
constexpr size_t kStep = 32;

template <int R>
void Step(int nsrc, const uint8_t* coeffs, const uint8_t* const* src, uint8_t* const* dst,
          size_t pos) {
    const __m256i lowNibbles = _mm256_set1_epi8(0x0f);
    __m256i acc[R];
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_si256();
    }
    for (int i = 0; i < nsrc; ++i) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[i] + pos));
        const __m256i lo = _mm256_and_si256(s, lowNibbles);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(s, 4), lowNibbles);
        for (int r = 0; r < R; ++r) {
            const uint8_t* table = kNibble[coeffs[r * nsrc + i]].data();
            const __m256i tlo = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
            const __m256i thi = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16)));
            acc[r] = _mm256_xor_si256(acc[r], _mm256_shuffle_epi8(tlo, lo));
            acc[r] = _mm256_xor_si256(acc[r], _mm256_shuffle_epi8(thi, hi));
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + pos), acc[r]);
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

void AddMulAvx2(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    const __m256i lowNibbles = _mm256_set1_epi8(0x0f);
    const uint8_t* table = kNibble[c].data();
    const __m256i tlo =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    const __m256i thi =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16)));
    size_t pos = 0;
    for (; pos + kStep <= len; pos += kStep) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + pos));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + pos));
        d = _mm256_xor_si256(d, _mm256_shuffle_epi8(tlo, _mm256_and_si256(s, lowNibbles)));
        d = _mm256_xor_si256(
            d, _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(s, 4), lowNibbles)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + pos), d);
    }
    // The rest (under 32 bytes) in 16-byte steps, then byte by byte.
    AddMulSsse3(dst + pos, c, src + pos, len - pos);
}

void DotProductAvx2(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                    uint8_t* const* dst, size_t len) {
    if (len < kStep) {
        // A processor with AVX2 has SSSE3 too.
        DotProductSsse3(nsrc, ndst, coeffs, src, dst, len);
        return;
    }
    for (int r = 0; r < ndst; r += kMaxRows) {
        const int rows = std::min(kMaxRows, ndst - r);
        kRows[rows](nsrc, coeffs + r * nsrc, src, dst + r, len);
    }
}

}  // namespace sdgf
