// GF(2^8) arithmetic over the polynomial 0x11D (x^8 + x^4 + x^3 + x^2 + 1) for
// the erasure code's hot loop, and the multi-row multiply kernels.
//
// A kernel computes, for every output r,
//     dst[r][0..len) = sum over i of coeffs[r * nsrc + i] * src[i][0..len)
// (addition is exclusive-or), overwriting dst. The byte-at-a-time table loop
// is the reference and the path for processors without vector units; vector
// kernels (SSSE3 and AVX2 nibble tables, AVX-512 with GFNI) give identical
// bytes and are chosen once at run time. No output may overlap a source.
//
// A row kernel (AddMul) computes dst[0..len) ^= c * src[0..len) for the row
// operations of matrix inversion; dst and src must not overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sdgf {

constexpr unsigned kPolynomial = 0x11D;

// Carry-less multiply reduced by the polynomial, bit by bit.
constexpr uint8_t MulSlow(uint8_t a, uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1u) {
            product ^= x;
        }
        x <<= 1;
        if (x & 0x100u) {
            x ^= kPolynomial;
        }
    }
    return static_cast<uint8_t>(product);
}

using MulTable = std::array<std::array<uint8_t, 256>, 256>;
// Per coefficient: c * x for x = 0..15, then c * (x << 4) for x = 0..15.
using NibbleTables = std::array<std::array<uint8_t, 32>, 256>;

constexpr MulTable MakeMulTable() {
    MulTable t{};
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            t[a][b] = MulSlow(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        }
    }
    return t;
}

constexpr NibbleTables MakeNibbleTables() {
    NibbleTables t{};
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned x = 0; x < 16; ++x) {
            t[c][x] = MulSlow(static_cast<uint8_t>(c), static_cast<uint8_t>(x));
            t[c][16 + x] = MulSlow(static_cast<uint8_t>(c), static_cast<uint8_t>(x << 4));
        }
    }
    return t;
}

// The 8x8 bit matrix of "multiply by c" in the layout of GF2P8AFFINEQB: byte
// 7 - i of the quadword selects the input bits that make output bit i.
constexpr uint64_t AffineMatrixOf(uint8_t c) {
    uint64_t matrix = 0;
    for (unsigned outBit = 0; outBit < 8; ++outBit) {
        unsigned row = 0;
        for (unsigned inBit = 0; inBit < 8; ++inBit) {
            if ((MulSlow(c, static_cast<uint8_t>(1u << inBit)) >> outBit) & 1u) {
                row |= 1u << inBit;
            }
        }
        matrix |= uint64_t{row} << (8 * (7 - outBit));
    }
    return matrix;
}

constexpr std::array<uint64_t, 256> MakeAffineMatrices() {
    std::array<uint64_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        t[c] = AffineMatrixOf(static_cast<uint8_t>(c));
    }
    return t;
}

extern const MulTable kMul;
extern const NibbleTables kNibble;
extern const std::array<uint64_t, 256> kAffine;
// The same tables as plain arrays for the vector kernels (kNibbleFlat + 32 * c
// is the nibble table of c): those files are built with their own instruction
// sets and must not call inline library functions such as std::array's
// operator[], since the linker keeps one copy of each for the whole program.
extern const uint8_t* const kNibbleFlat;
extern const uint64_t* const kAffineFlat;

using DotProductFn = void (*)(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                              uint8_t* const* dst, size_t len);

// The kernels. The vector ones may be called only when Supported() says so.
void DotProductScalar(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                      uint8_t* const* dst, size_t len);
void DotProductSsse3(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                     uint8_t* const* dst, size_t len);
void DotProductAvx2(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                    uint8_t* const* dst, size_t len);
void DotProductAvx512Gfni(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                          uint8_t* const* dst, size_t len);

using AddMulFn = void (*)(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);

void AddMulScalar(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void AddMulSsse3(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void AddMulAvx2(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void AddMulAvx512Gfni(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);

struct Kernel {
    const char* name;
    DotProductFn fn;
    AddMulFn addMul;
    bool (*supported)();
};

// Every kernel, best last; unsupported ones included (check supported()).
std::span<const Kernel> AllKernels();
// The kernel chosen for this processor (the best supported one), chosen once.
const Kernel& ActiveKernel();

// The dispatched kernels.
void AddMul(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void DotProduct(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                uint8_t* const* dst, size_t len);

}  // namespace sdgf
