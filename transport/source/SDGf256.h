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
// A code multiplies by the same matrix for many groups, so each kernel can
// also run from a prepared matrix: the coefficients turned once into the
// lookup tables or bit matrices that its instructions read, laid out in the
// order its loop reads them. The raw-coefficient entry prepares on the fly.
//
// A row kernel (AddMul) computes dst[0..len) ^= c * src[0..len) for the row
// operations of matrix inversion; dst and src must not overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

// a * x, one step of the bit-by-bit multiply.
constexpr uint8_t MulByX(uint8_t a) {
    const unsigned x = static_cast<unsigned>(a) << 1;
    return static_cast<uint8_t>(x & 0x100u ? x ^ kPolynomial : x);
}

using MulTable = std::array<std::array<uint8_t, 256>, 256>;
// Per coefficient: c * x for x = 0..15, then c * (x << 4) for x = 0..15.
using NibbleTables = std::array<std::array<uint8_t, 32>, 256>;

// The tables are built from the products by the eight powers of x: a product
// is linear in its second factor, so c * b is c * (b without its lowest bit)
// xor c * (that bit). A few steps per entry keeps them cheap to evaluate at
// compile time.
struct PowerProducts {
    uint8_t p[8];  // c * (1 << bit)
};

constexpr PowerProducts PowerProductsOf(uint8_t c) {
    PowerProducts out{};
    uint8_t v = c;
    for (unsigned bit = 0; bit < 8; ++bit) {
        out.p[bit] = v;
        v = MulByX(v);
    }
    return out;
}

// row[x] = c * (x << shift) for x < 2^bits, from the products by the
// powers of x in pp; row[0] must be 0.
constexpr void FillProducts(uint8_t* row, const PowerProducts& pp, unsigned shift, unsigned bits) {
    for (unsigned bit = 0; bit < bits; ++bit) {
        const unsigned base = 1u << bit;
        for (unsigned low = 0; low < base; ++low) {
            row[base + low] = static_cast<uint8_t>(pp.p[shift + bit] ^ row[low]);
        }
    }
}

constexpr MulTable MakeMulTable() {
    MulTable t{};
    for (unsigned a = 0; a < 256; ++a) {
        FillProducts(t[a].data(), PowerProductsOf(static_cast<uint8_t>(a)), 0, 8);
    }
    return t;
}

constexpr NibbleTables MakeNibbleTables() {
    NibbleTables t{};
    for (unsigned c = 0; c < 256; ++c) {
        const PowerProducts pp = PowerProductsOf(static_cast<uint8_t>(c));
        FillProducts(t[c].data(), pp, 0, 4);
        FillProducts(t[c].data() + 16, pp, 4, 4);
    }
    return t;
}

// The 8x8 bit matrix of "multiply by c" in the layout of GF2P8AFFINEQB: byte
// 7 - i of the quadword selects the input bits that make output bit i.
constexpr uint64_t AffineMatrixOf(uint8_t c) {
    const PowerProducts pp = PowerProductsOf(c);
    uint64_t matrix = 0;
    for (unsigned outBit = 0; outBit < 8; ++outBit) {
        unsigned row = 0;
        for (unsigned inBit = 0; inBit < 8; ++inBit) {
            row |= ((pp.p[inBit] >> outBit) & 1u) << inBit;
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
using AddMulFn = void (*)(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
// Turns an ndst x nsrc coefficient matrix into the kernel's tables.
using PrepareFn = void (*)(int nsrc, int ndst, const uint8_t* coeffs, uint8_t* tables);
// The dot product from prepared tables. ndst may be smaller than the number of
// rows prepared: the first ndst rows are computed.
using PreparedDotProductFn = void (*)(int nsrc, int ndst, const uint8_t* tables,
                                      const uint8_t* const* src, uint8_t* const* dst, size_t len);

// The kernels. The vector ones may be called only when Supported() says so.
void DotProductScalar(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                      uint8_t* const* dst, size_t len);
void DotProductSsse3(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                     uint8_t* const* dst, size_t len);
void DotProductAvx2(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                    uint8_t* const* dst, size_t len);
void DotProductAvx512Gfni(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                          uint8_t* const* dst, size_t len);

void AddMulScalar(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void AddMulSsse3(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void AddMulAvx2(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void AddMulAvx512Gfni(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);

// Prepared matrices. Every layout groups the rows in passes of rowsPerPass and
// stores, pass by pass, source by source, one entry per row of the pass; a
// short last pass is padded to a whole pass. The nibble kernels share one
// layout of 32 bytes per entry.
constexpr int kScalarRowsPerPass = 1;
constexpr int kNibbleRowsPerPass = 8;
constexpr int kGfniRowsPerPass = 16;

void PrepareScalar(int nsrc, int ndst, const uint8_t* coeffs, uint8_t* tables);
void PrepareNibble(int nsrc, int ndst, const uint8_t* coeffs, uint8_t* tables);
void PrepareGfni(int nsrc, int ndst, const uint8_t* coeffs, uint8_t* tables);

void DotProductPreparedScalar(int nsrc, int ndst, const uint8_t* tables, const uint8_t* const* src,
                              uint8_t* const* dst, size_t len);
void DotProductPreparedSsse3(int nsrc, int ndst, const uint8_t* tables, const uint8_t* const* src,
                             uint8_t* const* dst, size_t len);
void DotProductPreparedAvx2(int nsrc, int ndst, const uint8_t* tables, const uint8_t* const* src,
                            uint8_t* const* dst, size_t len);
void DotProductPreparedAvx512Gfni(int nsrc, int ndst, const uint8_t* tables,
                                  const uint8_t* const* src, uint8_t* const* dst, size_t len);

struct Kernel {
    const char* name;
    DotProductFn fn;
    AddMulFn addMul;
    bool (*supported)();
    PrepareFn prepare;
    PreparedDotProductFn prepared;
    int rowsPerPass;
    int entryBytes;  // prepared bytes per coefficient

    // Bytes of the prepared form of an ndst x nsrc matrix.
    size_t PreparedBytes(int nsrc, int ndst) const {
        const size_t passes = static_cast<size_t>((ndst + rowsPerPass - 1) / rowsPerPass);
        return passes * static_cast<size_t>(rowsPerPass) * static_cast<size_t>(nsrc) *
               static_cast<size_t>(entryBytes);
    }
};

// Whether the AVX-512 GFNI kernel may run on a processor with the features
// that `has` confirms ("avx512f", "avx512bw", "avx512vl", "gfni"): the kernel
// is built with the VL forms, so AVX-512F alone is not enough.
bool Avx512GfniUsable(bool (*has)(std::string_view feature));

// Every kernel, best last; unsupported ones included (check supported()).
std::span<const Kernel> AllKernels();
// The kernel chosen for this processor (the best supported one), chosen once.
const Kernel& ActiveKernel();

// The dispatched kernels.
void AddMul(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len);
void DotProduct(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                uint8_t* const* dst, size_t len);

}  // namespace sdgf
