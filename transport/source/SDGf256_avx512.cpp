// AVX-512 kernel with GFNI: 64 bytes per block, each product one
// GF2P8AFFINEQB with the bit matrix of its coefficient (the instruction's own
// multiply uses another polynomial, the affine form takes any). The matrices
// come prepared (PrepareGfni): per pass, per source, one quadword per row, so
// each is one broadcast from memory. Up to sixteen outputs share one pass,
// their accumulators in registers; up to eight take two blocks per step, so
// that each broadcast serves two products. Products of two sources are folded
// into an accumulator with one three-way exclusive-or. Masked loads and
// stores cover the tail.
//
// This file is built with AVX-512 and GFNI: it calls no inline library
// function, whose copy the linker could otherwise pick for the whole program.
#include <immintrin.h>

#include "SDGf256.h"

#define SDGF_INLINE inline __attribute__((always_inline))

namespace sdgf {
namespace {

constexpr int kPassRows = kGfniRowsPerPass;
constexpr size_t kStep = 64;
constexpr int kXor3 = 0x96;  // a ^ b ^ c as a VPTERNLOG truth table

// The prepared block is written byte by byte and read here by quadwords.
typedef uint64_t __attribute__((may_alias)) Matrix;

SDGF_INLINE __m512i Broadcast(const Matrix* matrix) {
    return _mm512_set1_epi64(static_cast<long long>(*matrix));
}

template <bool kMasked>
SDGF_INLINE __m512i LoadSource(const uint8_t* p, __mmask64 mask) {
    return kMasked ? _mm512_maskz_loadu_epi8(mask, p) : _mm512_loadu_si512(p);
}

// One step of R outputs over L blocks of 64 bytes from pos. Each matrix is
// broadcast once for the L blocks.
template <int R, int L, bool kMasked>
SDGF_INLINE void Step(int nsrc, const Matrix* matrices, const uint8_t* const* src,
                      uint8_t* const* dst, size_t pos, __mmask64 mask) {
    __m512i acc[L][R];
    {
        __m512i s[L];
#pragma GCC unroll 2
        for (int l = 0; l < L; ++l) {
            s[l] = LoadSource<kMasked>(src[0] + pos + l * kStep, mask);
        }
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512i m = Broadcast(matrices + r);
#pragma GCC unroll 2
            for (int l = 0; l < L; ++l) {
                acc[l][r] = _mm512_gf2p8affine_epi64_epi8(s[l], m, 0);
            }
        }
    }
    int i = 1;
    for (; i + 1 < nsrc; i += 2) {
        __m512i a[L];
        __m512i b[L];
#pragma GCC unroll 2
        for (int l = 0; l < L; ++l) {
            a[l] = LoadSource<kMasked>(src[i] + pos + l * kStep, mask);
            b[l] = LoadSource<kMasked>(src[i + 1] + pos + l * kStep, mask);
        }
        const Matrix* ma = matrices + static_cast<size_t>(i) * kPassRows;
        const Matrix* mb = ma + kPassRows;
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512i xa = Broadcast(ma + r);
            const __m512i xb = Broadcast(mb + r);
#pragma GCC unroll 2
            for (int l = 0; l < L; ++l) {
                acc[l][r] =
                    _mm512_ternarylogic_epi64(acc[l][r], _mm512_gf2p8affine_epi64_epi8(a[l], xa, 0),
                                              _mm512_gf2p8affine_epi64_epi8(b[l], xb, 0), kXor3);
            }
        }
    }
    if (i < nsrc) {
        __m512i a[L];
#pragma GCC unroll 2
        for (int l = 0; l < L; ++l) {
            a[l] = LoadSource<kMasked>(src[i] + pos + l * kStep, mask);
        }
        const Matrix* ma = matrices + static_cast<size_t>(i) * kPassRows;
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512i xa = Broadcast(ma + r);
#pragma GCC unroll 2
            for (int l = 0; l < L; ++l) {
                acc[l][r] = _mm512_xor_si512(acc[l][r], _mm512_gf2p8affine_epi64_epi8(a[l], xa, 0));
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
        for (int l = 0; l < L; ++l) {
            if (kMasked) {
                _mm512_mask_storeu_epi8(dst[r] + pos + l * kStep, mask, acc[l][r]);
            } else {
                _mm512_storeu_si512(dst[r] + pos + l * kStep, acc[l][r]);
            }
        }
    }
}

// Two blocks per step while the accumulators of both fit the registers.
template <int R>
void Rows(int nsrc, const Matrix* matrices, const uint8_t* const* src, uint8_t* const* dst,
          size_t len) {
    constexpr int kLanes = R <= 8 ? 2 : 1;
    size_t pos = 0;
    if (kLanes == 2) {
        for (; pos + 2 * kStep <= len; pos += 2 * kStep) {
            Step<R, kLanes, false>(nsrc, matrices, src, dst, pos, ~__mmask64{0});
        }
    }
    for (; pos + kStep <= len; pos += kStep) {
        Step<R, 1, false>(nsrc, matrices, src, dst, pos, ~__mmask64{0});
    }
    if (pos < len) {
        const __mmask64 tail = (__mmask64{1} << (len - pos)) - 1;  // len - pos < 64
        Step<R, 1, true>(nsrc, matrices, src, dst, pos, tail);
    }
}

using RowsFn = void (*)(int, const Matrix*, const uint8_t* const*, uint8_t* const*, size_t);
constexpr RowsFn kRows[kPassRows + 1] = {nullptr,  Rows<1>,  Rows<2>,  Rows<3>,  Rows<4>,  Rows<5>,
                                         Rows<6>,  Rows<7>,  Rows<8>,  Rows<9>,  Rows<10>, Rows<11>,
                                         Rows<12>, Rows<13>, Rows<14>, Rows<15>, Rows<16>};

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

void DotProductPreparedAvx512Gfni(int nsrc, int ndst, const uint8_t* tables,
                                  const uint8_t* const* src, uint8_t* const* dst, size_t len) {
    if (len == 0 || nsrc <= 0) {
        // Nothing to read: the outputs are the empty sum.
        for (int r = 0; len != 0 && r < ndst; ++r) {
            for (size_t pos = 0; pos < len; ++pos) {
                dst[r][pos] = 0;
            }
        }
        return;
    }
    const Matrix* matrices = reinterpret_cast<const Matrix*>(tables);
    const size_t passEntries = static_cast<size_t>(nsrc) * kPassRows;
    for (int r = 0; r < ndst; r += kPassRows) {
        const int rows = ndst - r < kPassRows ? ndst - r : kPassRows;
        kRows[rows](nsrc, matrices + static_cast<size_t>(r / kPassRows) * passEntries, src, dst + r,
                    len);
    }
}

}  // namespace sdgf
