/*
 * Builds the GF(2^8) tables at compile time and holds the byte-at-a-time reference kernels, the
 * preparation of coefficient matrices into each kernel's layout, and the run-time choice of
 * kernel. A raw-coefficient vector call goes through DotProductVia, which prepares one pass of
 * rows at a time into scratch and runs the prepared kernel on it. ActiveKernel picks the last
 * supported entry of kKernels once and publishes it in an atomic; AddMul and DotProduct forward to
 * it.
 */
#include "SDGf256.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace sdgf {

constexpr MulTable kMul = MakeMulTable();
constexpr NibbleTables kNibble = MakeNibbleTables();
constexpr std::array<uint64_t, 256> kAffine = MakeAffineMatrices();
// kNibbleFlat + 32 * c addresses the nested arrays as one block, which holds only if they sit back
// to back with no padding.
static_assert(sizeof(NibbleTables) == 256 * 32, "the nibble tables must be one flat block");
constexpr const uint8_t* kNibbleFlat = kNibble[0].data();
constexpr const uint64_t* kAffineFlat = kAffine.data();

// dst ^= c * src over len bytes, 16 bytes per pass and then the rest.
void AddMulScalar(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    // Row c of kMul maps each byte x to c * x, so one lookup per byte does the multiply.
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

void DotProductScalar(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                      uint8_t* const* dst, size_t len) {
    for (int r = 0; r < ndst; ++r) {
        // The kernel overwrites dst, so it starts from zero; zero coefficients are skipped, and a
        // row of all zeros leaves zeros.
        std::memset(dst[r], 0, len);
        for (int i = 0; i < nsrc; ++i) {
            const uint8_t c = coeffs[r * nsrc + i];
            if (c != 0) {
                AddMulScalar(dst[r], c, src[i], len);
            }
        }
    }
}

namespace {

// Calls entry(pass, r, i, coefficient, offset) for every coefficient in the
// order of a prepared layout with `rows` rows per pass; offset counts entries.
template <class Entry>
void ForEachEntry(int nsrc, int ndst, int rows, const uint8_t* coeffs, Entry entry) {
    // E.g. nsrc 3, ndst 10, rows 8: passes start at rows 0 and 8, each with 3 sources of 8
    // entries, 48 entries in all; rows 10 to 15 of the second pass are padded with coefficient 0.
    size_t offset = 0;
    for (int first = 0; first < ndst; first += rows) {
        for (int i = 0; i < nsrc; ++i) {
            for (int r = 0; r < rows; ++r) {
                const int row = first + r;
                entry(row < ndst ? coeffs[row * nsrc + i] : uint8_t{0}, offset++);
            }
        }
    }
}

}  // namespace

void PrepareScalar(int nsrc, int ndst, const uint8_t* coeffs, uint8_t* tables) {
    // With one row per pass the layout is the row-major matrix itself, so the coefficients are
    // copied as they are.
    std::memcpy(tables, coeffs, static_cast<size_t>(nsrc) * static_cast<size_t>(ndst));
}

void PrepareNibble(int nsrc, int ndst, const uint8_t* coeffs, uint8_t* tables) {
    ForEachEntry(nsrc, ndst, kNibbleRowsPerPass, coeffs, [tables](uint8_t c, size_t offset) {
        std::memcpy(tables + 32 * offset, kNibble[c].data(), 32);
    });
}

void PrepareGfni(int nsrc, int ndst, const uint8_t* coeffs, uint8_t* tables) {
    ForEachEntry(nsrc, ndst, kGfniRowsPerPass, coeffs, [tables](uint8_t c, size_t offset) {
        std::memcpy(tables + 8 * offset, &kAffine[c], 8);
    });
}

void DotProductPreparedScalar(int nsrc, int ndst, const uint8_t* tables, const uint8_t* const* src,
                              uint8_t* const* dst, size_t len) {
    // The scalar prepared form is the raw matrix, so the reference kernel runs on it directly.
    DotProductScalar(nsrc, ndst, tables, src, dst, len);
}

namespace {

// The raw-coefficient entry of a vector kernel: each pass of rows is prepared
// into a buffer on the stack (on the heap for very wide matrices) and run.
template <PrepareFn kPrepare, PreparedDotProductFn kRun, int kRows, int kEntryBytes>
void DotProductVia(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                   uint8_t* const* dst, size_t len) {
    // One pass of tables fits on the stack up to 76 sources: 76 * 8 * 32 = 19456 bytes for nibble
    // tables, 76 * 16 * 8 = 9728 for GFNI matrices.
    constexpr int kStackSources = 76;
    alignas(64) uint8_t onStack[kStackSources * kRows * kEntryBytes];
    std::vector<uint8_t> onHeap;
    uint8_t* tables = onStack;
    if (nsrc > kStackSources) {
        onHeap.resize(static_cast<size_t>(nsrc) * kRows * kEntryBytes);
        tables = onHeap.data();
    }
    for (int first = 0; first < ndst; first += kRows) {
        // E.g. ndst 10 with kRows 8 runs passes of 8 and 2 rows; the prepare pads the short pass
        // to kRows entries per source, which the buffer size allows for.
        const int rows = ndst - first < kRows ? ndst - first : kRows;
        kPrepare(nsrc, rows, coeffs + first * nsrc, tables);
        kRun(nsrc, rows, tables, src, dst + first, len);
    }
}

}  // namespace

void DotProductSsse3(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                     uint8_t* const* dst, size_t len) {
    DotProductVia<PrepareNibble, DotProductPreparedSsse3, kNibbleRowsPerPass, 32>(
        nsrc, ndst, coeffs, src, dst, len);
}

void DotProductAvx2(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                    uint8_t* const* dst, size_t len) {
    DotProductVia<PrepareNibble, DotProductPreparedAvx2, kNibbleRowsPerPass, 32>(nsrc, ndst, coeffs,
                                                                                 src, dst, len);
}

void DotProductAvx512Gfni(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                          uint8_t* const* dst, size_t len) {
    DotProductVia<PrepareGfni, DotProductPreparedAvx512Gfni, kGfniRowsPerPass, 8>(
        nsrc, ndst, coeffs, src, dst, len);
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
// __builtin_cpu_supports takes only a literal: one question at a time.
bool ProcessorHas(std::string_view feature) {
    __builtin_cpu_init();
    if (feature == "avx512f") {
        return __builtin_cpu_supports("avx512f");
    }
    if (feature == "avx512bw") {
        return __builtin_cpu_supports("avx512bw");
    }
    if (feature == "avx512vl") {
        return __builtin_cpu_supports("avx512vl");
    }
    if (feature == "gfni") {
        return __builtin_cpu_supports("gfni");
    }
    // Any other feature name counts as absent.
    return false;
}
bool Avx512GfniSupported() {
    return Avx512GfniUsable(ProcessorHas);
}

// ChooseKernel keeps the last supported entry, so the order ranks the kernels; scalar first is the
// fallback that always runs, and rowsPerPass and entryBytes must match each prepare's layout for
// PreparedBytes.
constexpr Kernel kKernels[] = {
    {"scalar", DotProductScalar, AddMulScalar, AlwaysSupported, PrepareScalar,
     DotProductPreparedScalar, kScalarRowsPerPass, 1},
    {"ssse3", DotProductSsse3, AddMulSsse3, Ssse3Supported, PrepareNibble, DotProductPreparedSsse3,
     kNibbleRowsPerPass, 32},
    {"avx2", DotProductAvx2, AddMulAvx2, Avx2Supported, PrepareNibble, DotProductPreparedAvx2,
     kNibbleRowsPerPass, 32},
    {"avx512gfni", DotProductAvx512Gfni, AddMulAvx512Gfni, Avx512GfniSupported, PrepareGfni,
     DotProductPreparedAvx512Gfni, kGfniRowsPerPass, 8},
};

// Chosen once; read on every coding call, so the choice is published in an
// atomic that the common path reads without the once-flag's call.
std::atomic<const Kernel*> g_active{nullptr};
std::once_flag g_chooseOnce;

void ChooseKernel() {
    const Kernel* best = &kKernels[0];
    for (const Kernel& k : kKernels) {
        if (k.supported()) {
            best = &k;
        }
    }
    // The release store pairs with the acquire loads in ActiveKernel.
    g_active.store(best, std::memory_order_release);
}

}  // namespace

bool Avx512GfniUsable(bool (*has)(std::string_view feature)) {
    return has("avx512f") && has("avx512bw") && has("avx512vl") && has("gfni");
}

std::span<const Kernel> AllKernels() {
    return kKernels;
}

const Kernel& ActiveKernel() {
    // Null only until the first choice is made.
    if (const Kernel* chosen = g_active.load(std::memory_order_acquire)) {
        return *chosen;
    }
    // Concurrent first callers wait here until ChooseKernel has stored a kernel, so the load after
    // it is never null.
    std::call_once(g_chooseOnce, ChooseKernel);
    return *g_active.load(std::memory_order_acquire);
}

void AddMul(uint8_t* dst, uint8_t c, const uint8_t* src, size_t len) {
    // A zero coefficient adds nothing to dst, so no kernel is called for it.
    if (c != 0) {
        ActiveKernel().addMul(dst, c, src, len);
    }
}

void DotProduct(int nsrc, int ndst, const uint8_t* coeffs, const uint8_t* const* src,
                uint8_t* const* dst, size_t len) {
    // fn takes raw coefficients; the vector kernels prepare their tables on each call.
    ActiveKernel().fn(nsrc, ndst, coeffs, src, dst, len);
}

}  // namespace sdgf
