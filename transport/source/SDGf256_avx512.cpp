// AVX-512 kernel with GFNI: 64 bytes per step, each product one
// GF2P8AFFINEQB with the bit matrix of its coefficient (the instruction's own
// multiply uses another polynomial, the affine form takes any). Masked loads
// and stores cover the tail. Up to eight outputs share one pass.
//
// This file is built with AVX-512 and GFNI: it calls no inline library
// function, whose copy the linker could otherwise pick for the whole program.
#include <immintrin.h>

#include "SDGf256.h"

namespace sdgf {
namespace {

constexpr int kMaxRows = 8;
constexpr size_t kStep = 64;

template <int R, bool kMasked>
inline void Step(int nsrc, const uint8_t* coeffs, const uint8_t* const* src, uint8_t* const* dst,
                 size_t pos, __mmask64 mask) {
    __m512i acc[R];
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm512_setzero_si512();
    }
    for (int i = 0; i < nsrc; ++i) {
        const __m512i s = kMasked ? _mm512_maskz_loadu_epi8(mask, src[i] + pos)
                                  : _mm512_loadu_si512(src[i] + pos);
        for (int r = 0; r < R; ++r) {
            const __m512i matrix =
                _mm512_set1_epi64(static_cast<long long>(kAffineFlat[coeffs[r * nsrc + i]]));
            acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(s, matrix, 0));
        }
    }
    for (int r = 0; r < R; ++r) {
        if (kMasked) {
            _mm512_mask_storeu_epi8(dst[r] + pos, mask, acc[r]);
        } else {
            _mm512_storeu_si512(dst[r] + pos, acc[r]);
        }
    }
}

template <int R>
void Rows(int nsrc, const uint8_t* coeffs, const uint8_t* const* src, uint8_t* const* dst,
          size_t len) {
    size_t pos = 0;
    for (; pos + kStep <= len; pos += kStep) {
        Step<R, false>(nsrc, coeffs, src, dst, pos, ~__mmask64{0});
    }
    if (pos < len) {
        const __mmask64 tail = (__mmask64{1} << (len - pos)) - 1;  // len - pos < 64
        Step<R, true>(nsrc, coeffs, src, dst, pos, tail);
    }
}

using RowsFn = void (*)(int, const uint8_t*, const uint8_t* const*, uint8_t* const*, size_t);
constexpr RowsFn kRows[kMaxRows + 1] = {nullptr, Rows<1>, Rows<2>, Rows<3>, Rows<4>,
                                        Rows<5>, Rows<6>, Rows<7>, Rows<8>};

}  // namespace

void AddMulAvx512Gfni(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    const __m512i matrix = _mm512_set1_epi64(static_cast<long long>(kAffineFlat[c]));
    size_t pos = 0;
    for (; pos + kStep <= len; pos += kStep) {
        const __m512i s = _mm512_loadu_si512(src + pos);
        const __m512i d = _mm512_loadu_si512(dst + pos);
        _mm512_storeu_si512(dst + pos,
                            _mm512_xor_si512(d, _mm512_gf2p8affine_epi64_epi8(s, matrix, 0)));
    }
    if (pos < len) {
        const __mmask64 tail = (__mmask64{1} << (len - pos)) - 1;  // len - pos < 64
        const __m512i s = _mm512_maskz_loadu_epi8(tail, src + pos);
        const __m512i d = _mm512_maskz_loadu_epi8(tail, dst + pos);
        _mm512_mask_storeu_epi8(dst + pos, tail,
                                _mm512_xor_si512(d, _mm512_gf2p8affine_epi64_epi8(s, matrix, 0)));
    }
}

void DotProductAvx512Gfni(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                          uint8_t* const* dst, size_t len) {
    if (len == 0) {
        return;
    }
    for (int r = 0; r < ndst; r += kMaxRows) {
        const int rows = ndst - r < kMaxRows ? ndst - r : kMaxRows;
        kRows[rows](nsrc, coeffs + r * nsrc, src, dst + r, len);
    }
}

}  // namespace sdgf
