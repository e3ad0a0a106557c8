/*
 * Picks and runs the block kernels of the start-code search: a byte loop, an SSE2 kernel that
 * tests a block as four 16-byte lanes, and the AVX2 kernel. ChooseKernel keeps the fastest kernel
 * whose check passes, once per process, and ActiveStartCodeKernel hands it out.
 */
#include "SDH264StartCode.h"

#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sdh264 {

// Each byte is tried as the 01 of a code, looking two bytes back, so a code that begins in the
// previous block but ends here is found; the result points at its first 00.
const uint8_t* ScanBlocksBytewise(const uint8_t* block, const uint8_t* end, const uint8_t** rest) {
    for (; end - block >= static_cast<ptrdiff_t>(kStartCodeBlock); block += kStartCodeBlock) {
        for (const uint8_t* q = block; q < block + kStartCodeBlock; ++q) {
            if (q[0] == 1 && q[-1] == 0 && q[-2] == 0) {
                return q - 2;
            }
        }
    }
    *rest = block;
    return nullptr;
}

#if defined(__SSE2__)
namespace {

// Per byte of the 16 at q: 0xFF where a start code ends at that byte.
inline __m128i StartCodeEnds16(const uint8_t* q) {
    const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(q));
    // The unaligned loads one and two bytes back line up each byte's two predecessors in the same
    // lane.
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 2));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
    // first OR second is zero only where both bytes before are 00.
    const __m128i zeros = _mm_cmpeq_epi8(_mm_or_si128(first, second), _mm_setzero_si128());
    return _mm_and_si128(zeros, _mm_cmpeq_epi8(last, _mm_set1_epi8(1)));
}

inline uint64_t Mask(__m128i bytes) {
    return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
}

}  // namespace

const uint8_t* ScanBlocksSse2(const uint8_t* block, const uint8_t* end, const uint8_t** rest) {
    for (; end - block >= static_cast<ptrdiff_t>(kStartCodeBlock); block += kStartCodeBlock) {
        const __m128i a = StartCodeEnds16(block);
        const __m128i b = StartCodeEnds16(block + 16);
        const __m128i c = StartCodeEnds16(block + 32);
        const __m128i d = StartCodeEnds16(block + 48);
        // One test of the whole block first: almost every block has none.
        if (Mask(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            const uint64_t ends = Mask(a) | Mask(b) << 16 | Mask(c) << 32 | Mask(d) << 48;
            // The lowest set bit is the first end in byte order; bit 5, for example, puts the code
            // at block + 3.
            return block + __builtin_ctzll(ends) - 2;
        }
    }
    *rest = block;
    return nullptr;
}
#endif

namespace {

bool AlwaysSupported() {
    return true;
}

#if defined(__SSE2__)
// __builtin_cpu_supports also checks that the system saves the vector
// registers, so a kernel it allows can run.
bool Avx2Supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

constexpr StartCodeKernel kKernels[] = {
    {"bytewise", ScanBlocksBytewise, AlwaysSupported},
    {"sse2", ScanBlocksSse2, AlwaysSupported},
    {"avx2", ScanBlocksAvx2, Avx2Supported},
};
#else
constexpr StartCodeKernel kKernels[] = {
    {"bytewise", ScanBlocksBytewise, AlwaysSupported},
};
#endif

const StartCodeKernel* g_active = nullptr;
std::once_flag g_chooseOnce;

void ChooseKernel() {
    // kKernels[0] is the fallback; the table runs slowest to fastest, so the last supported kernel
    // wins.
    g_active = &kKernels[0];
    for (const StartCodeKernel& k : kKernels) {
        if (k.supported()) {
            g_active = &k;
        }
    }
}

}  // namespace

std::span<const StartCodeKernel> AllStartCodeKernels() {
    return kKernels;
}

const StartCodeKernel& ActiveStartCodeKernel() {
    std::call_once(g_chooseOnce, ChooseKernel);
    return *g_active;
}

}  // namespace sdh264
