// The nibble-table multiply kernel shared by the SSSE3 and AVX2 files: each
// product c * x is looked up as c * (x & 15) xor c * (x >> 4) with a byte
// shuffle, and up to eight outputs share one pass over the sources. The
// tables come prepared (PrepareNibble): per pass, per source, 32 bytes per
// row, so the loop reads them in order and never looks a coefficient up.
//
// A kernel file includes this after its intrinsics header and instantiates
// the templates with a vector type V of its own, declared in an unnamed
// namespace:
//   Vec, kStep                          the vector and its width in bytes
//   Zero(), Load(p), Store(p, v), Xor(a, b)
//   LowNibbles(s), HighNibbles(s)       each byte's low / high four bits
//   Table(p)                            16 table bytes, repeated across the vector
//   Shuffle(table, index)               byte lookup within each 16-byte lane
//
// Everything here lies in an unnamed namespace too: each kernel file gets its
// own copy, built with its own instruction set, so the linker can never pick
// a copy with instructions this processor lacks for the whole program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SDGf256.h"

#define SDGF_INLINE inline __attribute__((always_inline))

namespace sdgf {
namespace {

constexpr int kPassRows = kNibbleRowsPerPass;
constexpr size_t kEntryBytes = 32;

template <class V>
SDGF_INLINE typename V::Vec MulNibbles(typename V::Vec low, typename V::Vec high,
                                       const uint8_t* table) {
    return V::Xor(V::Shuffle(V::Table(table), low), V::Shuffle(V::Table(table + 16), high));
}

// One step of R outputs at pos. The accumulators live in registers: the loops
// over R are unrolled, and the step is inlined into its caller's loop.
template <class V, int R>
SDGF_INLINE void NibbleStep(int nsrc, const uint8_t* tables, const uint8_t* const* src,
                            uint8_t* const* dst, size_t pos) {
    typename V::Vec acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        acc[r] = V::Zero();
    }
    for (int i = 0; i < nsrc; ++i) {
        const typename V::Vec s = V::Load(src[i] + pos);
        const typename V::Vec low = V::LowNibbles(s);
        const typename V::Vec high = V::HighNibbles(s);
        const uint8_t* t = tables + static_cast<size_t>(i) * kPassRows * kEntryBytes;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            acc[r] = V::Xor(acc[r], MulNibbles<V>(low, high, t + r * kEntryBytes));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        V::Store(dst[r] + pos, acc[r]);
    }
}

// len >= V::kStep. The last step overlaps the one before it: it recomputes the
// same bytes, which is harmless since outputs never overlap sources.
template <class V, int R>
void NibbleRows(int nsrc, const uint8_t* tables, const uint8_t* const* src, uint8_t* const* dst,
                size_t len) {
    size_t pos = 0;
    for (; pos + V::kStep <= len; pos += V::kStep) {
        NibbleStep<V, R>(nsrc, tables, src, dst, pos);
    }
    if (pos < len) {
        NibbleStep<V, R>(nsrc, tables, src, dst, len - V::kStep);
    }
}

// Every output in passes of up to eight rows; len >= V::kStep.
template <class V>
void NibbleDotProduct(int nsrc, int ndst, const uint8_t* tables, const uint8_t* const* src,
                      uint8_t* const* dst, size_t len) {
    using RowsFn = void (*)(int, const uint8_t*, const uint8_t* const*, uint8_t* const*, size_t);
    constexpr RowsFn kRows[kPassRows + 1] = {nullptr,          NibbleRows<V, 1>, NibbleRows<V, 2>,
                                             NibbleRows<V, 3>, NibbleRows<V, 4>, NibbleRows<V, 5>,
                                             NibbleRows<V, 6>, NibbleRows<V, 7>, NibbleRows<V, 8>};
    const size_t passBytes = static_cast<size_t>(nsrc) * kPassRows * kEntryBytes;
    for (int r = 0; r < ndst; r += kPassRows) {
        const int rows = ndst - r < kPassRows ? ndst - r : kPassRows;
        kRows[rows](nsrc, tables + static_cast<size_t>(r / kPassRows) * passBytes, src, dst + r,
                    len);
    }
}

// Under one vector: the products byte by byte from the same prepared tables,
// one nibble lookup each.
inline void NibbleDotProductBytes(int nsrc, int ndst, const uint8_t* tables,
                                  const uint8_t* const* src, uint8_t* const* dst, size_t len) {
    const size_t passBytes = static_cast<size_t>(nsrc) * kPassRows * kEntryBytes;
    for (int r = 0; r < ndst; ++r) {
        const uint8_t* pass = tables + static_cast<size_t>(r / kPassRows) * passBytes;
        const int row = r % kPassRows;
        for (size_t pos = 0; pos < len; ++pos) {
            uint8_t acc = 0;
            for (int i = 0; i < nsrc; ++i) {
                const uint8_t* t = pass + (static_cast<size_t>(i) * kPassRows + row) * kEntryBytes;
                const uint8_t x = src[i][pos];
                acc = static_cast<uint8_t>(acc ^ t[x & 15] ^ t[16 + (x >> 4)]);
            }
            dst[r][pos] = acc;
        }
    }
}

// dst ^= c * src over whole vectors; returns the bytes done (a multiple of
// V::kStep). Accumulating cannot overlap steps, so the caller does the rest.
template <class V>
size_t NibbleAddMul(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    const uint8_t* table = kNibbleFlat + 32 * c;
    size_t pos = 0;
    for (; pos + V::kStep <= len; pos += V::kStep) {
        const typename V::Vec s = V::Load(src + pos);
        const typename V::Vec product = MulNibbles<V>(V::LowNibbles(s), V::HighNibbles(s), table);
        V::Store(dst + pos, V::Xor(V::Load(dst + pos), product));
    }
    return pos;
}

}  // namespace
}  // namespace sdgf
