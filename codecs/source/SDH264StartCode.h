// Block kernels of the start-code search. The search (AVCFindStartCode)
// checks single bytes up to the first aligned 64-byte block and after the
// last whole one; a kernel scans the whole blocks between.
//
// For every byte q of a block a kernel tests q == 01, q[-1] == 00 and
// q[-2] == 00 at once, so it looks at single bytes only where a whole start
// code ends in the block, which random data almost never holds. The byte
// loop is the reference; the SSE2 kernel (the x86-64 baseline) and the AVX2
// kernel give identical results and are chosen once at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sdh264 {

constexpr size_t kStartCodeBlock = 64;

// Scans the aligned blocks from `block` on while a whole block lies before
// `end`; the two bytes before `block` must be readable. Returns the first
// start code that ends in a scanned block (it begins at block - 2 or later),
// or null with *rest set to the first block not scanned.
using StartCodeBlockScan = const uint8_t* (*)(const uint8_t* block, const uint8_t* end,
                                              const uint8_t** rest);

struct StartCodeKernel {
    const char* name;
    StartCodeBlockScan scan;
    bool (*supported)();
};

const uint8_t* ScanBlocksBytewise(const uint8_t* block, const uint8_t* end, const uint8_t** rest);
const uint8_t* ScanBlocksSse2(const uint8_t* block, const uint8_t* end, const uint8_t** rest);
const uint8_t* ScanBlocksAvx2(const uint8_t* block, const uint8_t* end, const uint8_t** rest);

std::span<const StartCodeKernel> AllStartCodeKernels();
// The fastest kernel that this processor runs, chosen on first use.
const StartCodeKernel& ActiveStartCodeKernel();

}  // namespace sdh264
