/*
 * Checks the GF(256) multiplication kernels against slow references. First, each of the three
 * multiplication tables (full product, nibble pair and 8x8 bit matrix) is checked against MulSlow
 * for every pair of bytes. Next, the dispatcher is checked to pick the best supported kernel, and
 * AVX-512 is checked to be refused when any feature it is built with is missing. Last, every entry
 * of AllKernels is run as a parameter through the one-shot dot product, the accumulating row
 * multiply and the prepared-matrix path. The results are compared byte for byte with
 * DotProductScalar or AddMulScalar, and guard bytes catch stray writes.
 */
#include "SDGf256.h"

#include <gtest/gtest.h>

#include <string_view>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Covers all 65,536 pairs of bytes, so any wrong table entry shows up with its operands in the
// failure message.
TEST(Gf256Tables, AgreeWithBitwiseMultiplication) {
    for (unsigned a = 0; a < 256; ++a) {
        const uint64_t matrix = sdgf::kAffine[a];
        for (unsigned b = 0; b < 256; ++b) {
            const uint8_t product = sdgf::MulSlow(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            ASSERT_EQ(sdgf::kMul[a][b], product) << a << "*" << b;
            // The nibble table holds products of a with the low nibble in entries 0 to 15 and with
            // the high nibble in entries 16 to 31. For b = 0x35, entry 5 XOR entry 16 + 3 must
            // give a * 0x35.
            ASSERT_EQ(sdgf::kNibble[a][b & 15] ^ sdgf::kNibble[a][16 + (b >> 4)], product);
            // Affine form: output bit i = parity(byte 7 - i of the matrix & b).
            uint8_t affine = 0;
            for (int bit = 0; bit < 8; ++bit) {
                // For bit 0 the row is the top byte of the matrix (bits 56 to 63), and for bit 7
                // it is the bottom byte.
                const unsigned row = (matrix >> (8 * (7 - bit))) & 0xff;
                affine |= static_cast<uint8_t>((__builtin_popcount(row & b) & 1) << bit);
            }
            ASSERT_EQ(affine, product) << a << "*" << b;
        }
    }
    // 2 * 0x80 is 0x100, which overflows the byte, so the reduction must XOR the low byte of the
    // polynomial into the result.
    EXPECT_EQ(sdgf::MulSlow(2, 0x80), 0x1D);  // alpha^8 under 0x11D
}

// Takes the last supported entry of AllKernels as the best, so this only holds if that list runs
// from the least to the most preferred kernel.
TEST(Gf256Dispatch, PicksTheBestSupportedKernel) {
    const sdgf::Kernel* best = nullptr;
    for (const sdgf::Kernel& k : sdgf::AllKernels()) {
        if (k.supported()) {
            best = &k;
        }
    }
    // At least one kernel must be usable on any processor, or dispatch would have nothing to
    // return.
    ASSERT_NE(best, nullptr);
    EXPECT_STREQ(sdgf::ActiveKernel().name, best->name);
}

// The AVX-512 kernel is built with the VL forms: a processor with AVX-512F,
// BW and GFNI but without VL must not get it.
TEST(Gf256Dispatch, Avx512KernelNeedsEveryFeatureItIsBuiltWith) {
    // Static so that the capture-free lambda can read it. Each pass of the loop changes which
    // single feature the lambda reports as absent.
    static std::string_view missing;
    const auto has = [](std::string_view feature) { return feature != missing; };
    for (const std::string_view feature : {"avx512f", "avx512bw", "avx512vl", "gfni"}) {
        missing = feature;
        EXPECT_FALSE(sdgf::Avx512GfniUsable(has)) << "without " << feature;
    }
    // A name that matches none of the four features, so every one of them is reported present.
    missing = "none";
    EXPECT_TRUE(sdgf::Avx512GfniUsable(has));
}

class KernelTest : public ::testing::TestWithParam<sdgf::Kernel> {};

// Equal rows of bytes and the pointer tables the kernels take.
struct ByteRows {
    // The out and in pointers point into the same rows. They stay valid because rows is never
    // resized after construction.
    ByteRows(int count, size_t len, uint8_t fill = 0)
        : rows(static_cast<size_t>(count), std::vector<uint8_t>(len, fill)) {
        for (auto& row : rows) {
            out.push_back(row.data());
            in.push_back(row.data());
        }
    }
    // Returns itself so that filling can follow construction in one expression.
    ByteRows& Randomize(std::mt19937& rng) {
        for (auto& row : rows) {
            for (uint8_t& b : row) {
                b = static_cast<uint8_t>(rng());
            }
        }
        return *this;
    }
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t*> out;
    std::vector<const uint8_t*> in;
};

// Every length 0..2048 against the byte-at-a-time reference: sources start at
// odd offsets and end exactly at the end of their allocation; outputs sit
// between guard bytes that must stay untouched.
TEST_P(KernelTest, MatchesTheReferenceOnEveryLength) {
    const sdgf::Kernel& kernel = GetParam();
    if (!kernel.supported()) {
        GTEST_SKIP() << kernel.name << " not supported by this processor";
    }
    constexpr size_t kGuard = 80;
    constexpr uint8_t kGuardByte = 0xA5;
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Includes length 0, which checks that a kernel given no bytes writes nothing.
    for (size_t len = 0; len <= 2048; ++len) {
        const int nsrc = 1 + static_cast<int>(rng() % 5);
        const int ndst = 1 + static_cast<int>(rng() % 10);  // above 8 takes two passes
        std::vector<uint8_t> coeffs(static_cast<size_t>(nsrc * ndst));
        for (uint8_t& c : coeffs) {
            // About a quarter of the coefficients are zero, so the kernels' handling of zero
            // multipliers is covered at every length.
            c = rng() % 4 == 0 ? 0 : static_cast<uint8_t>(rng());
        }
        std::vector<std::unique_ptr<uint8_t[]>> srcStore;
        std::vector<const uint8_t*> src;
        for (int i = 0; i < nsrc; ++i) {
            // The allocation is exactly offset + len bytes, so a source read past len leaves the
            // allocation.
            const size_t offset = rng() % 7;
            srcStore.emplace_back(new uint8_t[offset + len]);
            uint8_t* data = srcStore.back().get() + offset;
            for (size_t j = 0; j < len; ++j) {
                data[j] = static_cast<uint8_t>(rng());
            }
            src.push_back(data);
        }
        // Each output starts kGuard + 0..6 bytes into its buffer, leaving at least kGuard guard
        // bytes after it. For example, with len 10 and a start of 83, bytes 0 to 82 and 93 to 176
        // must stay 0xA5.
        std::vector<std::vector<uint8_t>> got(ndst, std::vector<uint8_t>(len + 2 * kGuard + 7));
        // The extra byte gives want a valid data pointer even when len is 0.
        std::vector<std::vector<uint8_t>> want(ndst, std::vector<uint8_t>(len + 1));
        std::vector<uint8_t*> gotPtr;
        std::vector<uint8_t*> wantPtr;
        for (int r = 0; r < ndst; ++r) {
            std::fill(got[r].begin(), got[r].end(), kGuardByte);
            gotPtr.push_back(got[r].data() + kGuard + (rng() % 7));
            wantPtr.push_back(want[r].data());
        }
        sdgf::DotProductScalar(nsrc, ndst, coeffs.data(), src.data(), wantPtr.data(), len);
        kernel.fn(nsrc, ndst, coeffs.data(), src.data(), gotPtr.data(), len);
        for (int r = 0; r < ndst; ++r) {
            ASSERT_EQ(0, std::memcmp(gotPtr[r], wantPtr[r], len)) << "len " << len << " row " << r;
            const size_t lead = static_cast<size_t>(gotPtr[r] - got[r].data());
            for (size_t j = 0; j < lead; ++j) {
                ASSERT_EQ(got[r][j], kGuardByte) << "len " << len << " before output";
            }
            for (size_t j = lead + len; j < got[r].size(); ++j) {
                ASSERT_EQ(got[r][j], kGuardByte) << "len " << len << " after output";
            }
        }
    }
}

// The row kernel accumulates into its output: every length, guard bytes on
// both sides, odd starts.
TEST_P(KernelTest, AddMulMatchesTheReferenceOnEveryLength) {
    const sdgf::Kernel& kernel = GetParam();
    if (!kernel.supported()) {
        GTEST_SKIP() << kernel.name << " not supported by this processor";
    }
    constexpr size_t kGuard = 70;
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (size_t len = 0; len <= 2048; ++len) {
        const uint8_t c = static_cast<uint8_t>(rng());
        const size_t offset = rng() % 7;
        std::unique_ptr<uint8_t[]> src(new uint8_t[offset + len]);
        for (size_t j = 0; j < offset + len; ++j) {
            src[j] = static_cast<uint8_t>(rng());
        }
        // The whole buffer, guards included, is random, and want starts as a copy of it. One
        // vector compare therefore checks both the accumulation and that nothing outside the span
        // changed.
        std::vector<uint8_t> got(len + 2 * kGuard);
        for (uint8_t& b : got) {
            b = static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> want = got;
        sdgf::AddMulScalar(want.data() + kGuard, c, src.get() + offset, len);
        kernel.addMul(got.data() + kGuard, c, src.get() + offset, len);
        ASSERT_EQ(got, want) << "len " << len << " c " << int{c};
    }
}

TEST_P(KernelTest, ManySourcesAndRowsOfAFullGroup) {
    const sdgf::Kernel& kernel = GetParam();
    if (!kernel.supported()) {
        GTEST_SKIP() << kernel.name << " not supported by this processor";
    }
    // A fixed seed keeps this large case reproducible without a trace.
    std::mt19937 rng(76);
    constexpr int kRows = 76;
    constexpr size_t kLen = 1000;
    std::vector<uint8_t> coeffs(kRows * kRows);
    for (uint8_t& c : coeffs) {
        c = static_cast<uint8_t>(rng());
    }
    ByteRows src(kRows, kLen);
    src.Randomize(rng);
    ByteRows got(kRows, kLen);
    ByteRows want(kRows, kLen);
    sdgf::DotProductScalar(kRows, kRows, coeffs.data(), src.in.data(), want.out.data(), kLen);
    kernel.fn(kRows, kRows, coeffs.data(), src.in.data(), got.out.data(), kLen);
    EXPECT_EQ(got.rows, want.rows);
}

// A matrix prepared once serves any number of rows up to the prepared ones
// (a group short of parity buffers codes fewer), across pass boundaries and
// the short tails of each instruction width.
TEST_P(KernelTest, PreparedMatrixGivesTheReferenceBytesForEveryRowPrefix) {
    const sdgf::Kernel& kernel = GetParam();
    if (!kernel.supported()) {
        GTEST_SKIP() << kernel.name << " not supported by this processor";
    }
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr int kSources = 29;
    constexpr int kRows = 21;  // three nibble passes, two GFNI passes
    std::vector<uint8_t> coeffs(kSources * kRows);
    for (uint8_t& c : coeffs) {
        c = rng() % 5 == 0 ? 0 : static_cast<uint8_t>(rng());
    }
    // The prepared tables are sized by the kernel itself and built once for all kRows. Every later
    // call reads them for a prefix of the rows.
    std::vector<uint8_t> tables(kernel.PreparedBytes(kSources, kRows));
    kernel.prepare(kSources, kRows, coeffs.data(), tables.data());
    // The lengths sit on both sides of the 16-, 32- and 64-byte widths, so each vector tail is
    // exercised.
    for (size_t len : {0, 1, 15, 16, 17, 31, 33, 63, 64, 65, 127, 1000, 2047}) {
        ByteRows src(kSources, len);
        src.Randomize(rng);
        ByteRows want(kRows, len + 1);
        sdgf::DotProductScalar(kSources, kRows, coeffs.data(), src.in.data(), want.out.data(), len);
        // Row counts of 7, 8, 9, 16 and 17 fall just under, on and over the pass boundaries named
        // above.
        for (int rows : {1, 7, 8, 9, 16, 17, kRows}) {
            ByteRows got(kRows, len + 1, 0xA5);
            kernel.prepared(kSources, rows, tables.data(), src.in.data(), got.out.data(), len);
            for (int r = 0; r < kRows; ++r) {
                if (r < rows) {
                    ASSERT_EQ(0, std::memcmp(got.rows[r].data(), want.rows[r].data(), len))
                        << "len " << len << " rows " << rows << " row " << r;
                    // Byte len of each written row must keep its 0xA5 fill, which shows the kernel
                    // stopped at len.
                    ASSERT_EQ(got.rows[r][len], 0xA5) << "written past len " << len;
                } else {
                    // Rows at or past the prefix must be wholly untouched, not just their first
                    // len bytes.
                    ASSERT_EQ(got.rows[r], std::vector<uint8_t>(len + 1, 0xA5)) << "row " << r;
                }
            }
        }
    }
}

// Every kernel is instantiated on every machine, and unsupported ones skip at run time. The test
// names come from the kernel names.
INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest,
                         ::testing::ValuesIn(sdgf::AllKernels().begin(), sdgf::AllKernels().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
