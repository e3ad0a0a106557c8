#include "SDGf256.h"

#include <cstring>
#include <mutex>

namespace sdgf {

constexpr MulTable kMul = MakeMulTable();
constexpr NibbleTables kNibble = MakeNibbleTables();
constexpr std::array<uint64_t, 256> kAffine = MakeAffineMatrices();
static_assert(sizeof(NibbleTables) == 256 * 32, "the nibble tables must be one flat block");
constexpr const uint8_t* kNibbleFlat = kNibble[0].data();
constexpr const uint64_t* kAffineFlat = kAffine.data();

// dst ^= c * src over len bytes, 16 bytes per pass and then the rest.
void AddMulScalar(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    const uint8_t* row = kMul[c].data();
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        for (size_t j = 0; j < 16; ++j) {
            dst[i + j] ^= row[src[i + j]];
        }
    }
    for (; i < len; ++i) {
        dst[i] ^= row[src[i]];
    }
}

namespace {

bool AlwaysSupported() {
    return true;
}

// __builtin_cpu_supports also checks that the system saves the vector
// registers, so a kernel it allows can run.
bool Ssse3Supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
bool Avx2Supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
bool Avx512GfniSupported() {
    __builtin_cpu_init();
    // The kernel is built with -mavx512vl: the compiler may use VL forms in it.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("gfni");
}

constexpr Kernel kKernels[] = {
    {"scalar", DotProductScalar, AddMulScalar, AlwaysSupported},
    {"ssse3", DotProductSsse3, AddMulSsse3, Ssse3Supported},
    {"avx2", DotProductAvx2, AddMulAvx2, Avx2Supported},
    {"avx512gfni", DotProductAvx512Gfni, AddMulAvx512Gfni, Avx512GfniSupported},
};

const Kernel* g_active = nullptr;
std::once_flag g_chooseOnce;

void ChooseKernel() {
    g_active = &kKernels[0];
    for (const Kernel& k : kKernels) {
        if (k.supported()) {
            g_active = &k;
        }
    }
}

}  // namespace

void DotProductScalar(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                      uint8_t* const* dst, size_t len) {
    for (int r = 0; r < ndst; ++r) {
        std::memset(dst[r], 0, len);
        for (int i = 0; i < nsrc; ++i) {
            const uint8_t c = coeffs[r * nsrc + i];
            if (c != 0) {
                AddMulScalar(dst[r], c, src[i], len);
            }
        }
    }
}

std::span<const Kernel> AllKernels() {
    return kKernels;
}

const Kernel& ActiveKernel() {
    std::call_once(g_chooseOnce, ChooseKernel);
    return *g_active;
}

void AddMul(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    if (c != 0) {
        ActiveKernel().addMul(dst, c, src, len);
    }
}

void DotProduct(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                uint8_t* const* dst, size_t len) {
    ActiveKernel().fn(nsrc, ndst, coeffs, src, dst, len);
}

}  // namespace sdgf
