// AVX2 start-code kernel: a 64-byte block as two 32-byte halves.
//
// This file is built with -mavx2: it calls no inline library function, whose
// copy the linker could otherwise pick for the whole program.
#include <immintrin.h>

#include "SDH264StartCode.h"

namespace sdh264 {
namespace {

// Per byte of the 32 at q: 0xFF where a start code ends at that byte.
inline __m256i StartCodeEnds32(const uint8_t* q) {
    const __m256i last = _mm256_load_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 2));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 1));
    const __m256i zeros = _mm256_cmpeq_epi8(_mm256_or_si256(first, second), _mm256_setzero_si256());
    return _mm256_and_si256(zeros, _mm256_cmpeq_epi8(last, _mm256_set1_epi8(1)));
}

inline uint64_t Mask(__m256i bytes) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
}

}  // namespace

const uint8_t* ScanBlocksAvx2(const uint8_t* block, const uint8_t* end, const uint8_t** rest) {
    for (; end - block >= static_cast<ptrdiff_t>(kStartCodeBlock); block += kStartCodeBlock) {
        const __m256i low = StartCodeEnds32(block);
        const __m256i high = StartCodeEnds32(block + 32);
        const __m256i any = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(any, any)) {
            const uint64_t ends = Mask(low) | Mask(high) << 32;
            return block + __builtin_ctzll(ends) - 2;
        }
    }
    *rest = block;
    return nullptr;
}

}  // namespace sdh264
