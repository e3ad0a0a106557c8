/*
 * Tests the Vandermonde erasure code over GF(256) that adds m parity packets to a group of k media
 * packets. Covered are the field tables, parity rows checked against rows computed elsewhere, the
 * precomputed row blocks, encode–decode round trips over erasure patterns, and refusals with their
 * log lines. EncoderCtx and DecoderCtx own a calloc'd context and pair its create and free calls.
 * Group encodes k random packets once, then decodes copies of its descriptors with chosen
 * positions lost, so one group serves many patterns. Lost parity is named by index k + j.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SDVanderDec.h"
#include "SDVanderEnc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parity rows of the construction, computed apart from this code base: a
// bitwise field multiply and a textbook Gauss-Jordan inversion (with pivot
// search) of the top of the Vandermonde matrix whose row 0 is the point 0
// and row r + 1 the point 2^r, in a few lines of Python.
const char* const kRowsK28M8[] = {
    "abc5ffb50596ef8b3e41a8dfaa926569cee7832d4adc0cf7e5e8f4fd",
    "a3e0c4139b25fc31b972537f2a59db44281f82c0c087b4b6c1464812",
    "8a5b482c493fb0af8a5f6d8144c68dd7b92ddc3280245f8c972a48c4",
    "be0ad36cdf996b211a193a4071a3c7d5e283d2e49efc7db923a59d55",
    "742d545170d0fed31bab2c16df3729969517a92e384d27b1e6f29669",
    "bf31de45817bfd94a82ddb7eb46d19d173d712b7ccd19bbb21c9d5b7",
    "580649c2143abc790cd90ec02ee999dac26582f1d313e632dec4a4de",
    "74378d4443a4d0529a4b8a4732c133a22c96357f77e5f2d3c7148e8e",
};
// 29 is not a listed size (its listed offset is -1), so these rows check the path for unlisted
// sizes.
const char* const kRowsK29M9[] = {
    "f8aa25a1cd54eb9ba1683a6f949b83d42b73531c93a57c2c7ad0e024e5",
    "98be0dd29077f0b76cd4c3cec9c84ada6ce1486d3bd7954578903da29f",
    "278d6db0bbc771ed0afe74aba5d45c35e0cb4c87fcc00655f141a6714d",
    "67d4bc3c659cf419bca7c7276fcd4a32e56c1293bd84e028c6b6f7daa3",
    "c1b01885b49e20dc20bbb68e304776f26289d937ca32d7fe96c88398fa",
    "db84b30c870c8c73c8f9fcb382638c165430ed8ee7113fadd5394a7a2f",
    "ecac9e0bebfe804ccb2b81d2db420ceb8b6984fe2be3846fda0ea17f71",
    "b5e9824b3f6077dd99f3a3f36a86f3a551cca8b10c274174f6aabbfe62",
    "c278c26b7961dfdf34d7b2de5fc277fae8e0a1642e70923f906a84f227",
};
// k = 4 with m = 4: m equal to k, the largest m the code accepts.
const char* const kRowsK4M4[] = {"7740380e", "c7a70d6c", "53026f3f", "f17b8308"};

// Reads two hex digits per byte, so each string must have even length.
Bytes FromHex(const char* hex) {
    Bytes out;
    for (size_t i = 0; hex[i] != '\0'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

struct EncoderCtx {
    // The member initializer allocates the zeroed ctx before this body runs VanderEnc_CreateNew.
    // The destructor releases the encoder's parts before freeing the context itself.
    EncoderCtx() { VanderEnc_CreateNew(ctx); }
    ~EncoderCtx() {
        VanderEnc_Free(ctx);
        std::free(ctx);
    }
    // The encoder's code state, where tests read k, encMatrix and the setups count.
    T_VanderCode* code() const { return ctx->pVanderEnc->pEncHdl; }
    T_VanderCtx* ctx = static_cast<T_VanderCtx*>(std::calloc(1, sizeof(T_VanderCtx)));
};

struct DecoderCtx {
    // The index array and the decode-matrix storage are allocated here before VanderDec_CreateNew
    // and freed here after VanderDec_Free, so the wrapper owns them.
    DecoderCtx() {
        ctx->pIndex = static_cast<int32_t*>(std::calloc(MAX_GROUP_SIZE, sizeof(int32_t)));
        ctx->pDecMatrix = static_cast<uint8_t*>(std::calloc(VANDER_MATRIX_BYTES, 1));
        VanderDec_CreateNew(ctx);
    }
    ~DecoderCtx() {
        VanderDec_Free(ctx);
        std::free(ctx->pIndex);
        std::free(ctx->pDecMatrix);
        std::free(ctx);
    }
    T_VanderCode* code() const { return ctx->pVanderDec->pDecHdl; }
    T_VanderCtx* ctx = static_cast<T_VanderCtx*>(std::calloc(1, sizeof(T_VanderCtx)));
};

// Parity bytes start this many bytes into each parity buffer's payload.
constexpr int kParityHead = 7;

// One encoded group: k media packets of random lengths up to `size` (zeros
// behind each), and the parity packets made for them.
struct Group {
    Group(int k, int size, int redundancy, uint32_t seed) : k(k), size(size) {
        std::mt19937 rng(seed);
        for (int i = 0; i < k; ++i) {
            T_PacketBuffer* b = GetFecPacketBuf();
            // Packet 0 always has the full size, so the group really holds a packet of `size`
            // bytes; the others have random lengths from 1 to size.
            const int len = i == 0 ? size : 1 + static_cast<int>(rng() % size);
            for (int j = 0; j < len; ++j) {
                b->payload[j] = static_cast<uint8_t>(rng());
            }
            media[i] = T_FecPacketDesc{b->payload, len, 1, b};
            original.emplace_back(b->payload, b->payload + size);
        }
        // Fields in order: k, packet size, three fields left at 0, the parity head and the
        // redundancy percent. The encoder writes m back into param.
        T_VanderEncParam param{
            static_cast<uint16_t>(k),         static_cast<uint16_t>(size), 0, 0, 0, kParityHead,
            static_cast<uint16_t>(redundancy)};
        result = vandermonde_encode(enc.ctx, &param, media, parity);
        m = param.m;
        for (int j = 0; j < MAX_GROUP_SIZE; ++j) {
            // A parity counts as received exactly when the encoder gave it data. Decode later
            // clears that flag for each lost parity index.
            parity[j].bPresent = parity[j].pData != nullptr ? 1 : 0;
            // One spare buffer per position, to rebuild a lost media packet into.
            spare[j] = GetFecPacketBuf();
        }
    }
    ~Group() {
        // Media and spare buffers come from GetFecPacketBuf and are released with free. Parity
        // buffers are the encoder's own and are not freed here.
        for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
            std::free(media[i].pBuffer);
            std::free(spare[i]);
        }
    }

    // Decodes with the media positions and parity indices in `lost` missing
    // (parity indices count from k). Missing media get spare buffers full of
    // 0xCC, which the rebuild must overwrite.
    int Decode(DecoderCtx& dec, const std::vector<int>& lost, T_FecPacketDesc* out) {
        // Works on copies so the group's descriptors stay intact for the next pattern.
        T_FecPacketDesc par[MAX_GROUP_SIZE];
        std::copy(media, media + MAX_GROUP_SIZE, out);
        std::copy(parity, parity + MAX_GROUP_SIZE, par);
        for (int x : lost) {
            if (x < k) {
                std::memset(spare[x]->payload, 0xCC, PACKET_BUFFER_CAPACITY);
                // A lost media packet has length 0 and bPresent 0 but keeps a buffer for the
                // rebuild.
                out[x] = T_FecPacketDesc{spare[x]->payload, 0, 0, spare[x]};
            } else {
                par[x - k].bPresent = 0;
            }
        }
        // Decode parameters: k, m and the packet size.
        T_VanderDecParam param{k, m, size};
        return vandermonde_decode(dec.ctx, out, par, &param);
    }

    int k;
    int size;
    int m = 0;
    int result = 0;
    EncoderCtx enc;
    T_FecPacketDesc media[MAX_GROUP_SIZE] = {};
    T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
    T_PacketBuffer* spare[MAX_GROUP_SIZE] = {};
    std::vector<Bytes> original;  // size bytes: the packet, then zeros
};

// ---- field and construction -----------------------------------------------

TEST(VanderField, TablesOfTheFieldOver0x11D) {
    EncoderCtx enc;
    const T_VanderCtx* c = enc.ctx;
    // Powers of 2 follow. After 128 the next doubling overflows and is reduced by 0x11D: 0x100 ^
    // 0x11D = 0x1D, then 0x3A.
    const uint8_t firstPowers[10] = {1, 2, 4, 8, 16, 32, 64, 128, 0x1D, 0x3A};
    EXPECT_EQ(0, std::memcmp(c->gfExp, firstPowers, sizeof(firstPowers)));
    // 0 has no logarithm, and the table holds 255 there.
    EXPECT_EQ(c->gfLog[0], 255);
    std::vector<int> seen(256, 0);
    for (int i = 0; i < 255; ++i) {
        // gfExp repeats after 255 entries, so exp[log a + log b] needs no modulo.
        EXPECT_EQ(c->gfExp[i + 255], c->gfExp[i]);
        EXPECT_EQ(c->gfLog[c->gfExp[i]], i);
        ++seen[c->gfExp[i]];
    }
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), 255) << "2 generates the whole group";
    // 0 has no inverse and maps to 0. Every other value times its inverse must give 1.
    EXPECT_EQ(c->gfInverse[0], 0);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // Bit-by-bit carry-less multiply, reduced by 0x11D.
            unsigned p = 0;
            unsigned x = static_cast<unsigned>(a);
            for (unsigned y = static_cast<unsigned>(b); y != 0; y >>= 1) {
                p ^= (y & 1) ? x : 0;
                x = (x << 1) ^ ((x & 0x80) ? 0x11D : 0);
            }
            ASSERT_EQ(c->gfMul[a][b], p) << a << "*" << b;
        }
        if (a != 0) {
            EXPECT_EQ(c->gfMul[a][c->gfInverse[a]], 1) << a;
        }
    }
    EXPECT_STREQ(c->primPoly[8], "101110001");
    const uint8_t sizes[12] = {4, 6, 8, 10, 12, 14, 16, 20, 22, 28, 32, 11};
    EXPECT_EQ(0, std::memcmp(c->sizeList, sizes, 12));
}

TEST(VanderField, ParityCountRoundsAndHasAFloorOfOne) {
    // m = k × redundancy / 100, rounded half up, with a floor of 1. Examples: 28 × 30 gives 8.4 →
    // 8, 10 × 15 gives 1.5 → 2 and 8 × 5 gives 0.4 → 1. 65535 × 65535 = 4294836225 is beyond
    // INT32_MAX and still yields 42948362.
    const struct {
        int k, redundancy, m;
    } cases[] = {{28, 30, 8}, {8, 50, 4},
                 {8, 10, 1},  {8, 5, 1},
                 {8, 0, 1},   {76, 100, 76},
                 {28, 10, 3}, {10, 15, 2},
                 {10, 14, 1}, {65535, 65535, 42948362}};  // a product beyond the int range
    for (const auto& c : cases) {
        EXPECT_EQ(VanderMonde_ParityCount(c.k, c.redundancy), c.m) << c.k << "@" << c.redundancy;
    }
}

struct RowsCase {
    int k;
    int m;
    const char* const* rows;
};

TEST(VanderConstruction, ParityRowsOfListedAndUnlistedSizesMatchTheConstruction) {
    const RowsCase cases[] = {{28, 8, kRowsK28M8}, {29, 9, kRowsK29M9}, {4, 4, kRowsK4M4}};
    EncoderCtx enc;
    for (const RowsCase& c : cases) {
        // set_param takes k and the total count n = k + m.
        ASSERT_EQ(vander_monde_set_param(enc.ctx, enc.code(), c.k, c.k + c.m), 0);
        const uint8_t* matrix = enc.code()->encMatrix;
        // The top k rows form the identity, so media packets pass through unchanged and only rows
        // k..k+m−1 make parity.
        for (int i = 0; i < c.k; ++i) {
            for (int j = 0; j < c.k; ++j) {
                ASSERT_EQ(matrix[i * c.k + j], i == j ? 1 : 0);
            }
        }
        for (int j = 0; j < c.m; ++j) {
            const Bytes want = FromHex(c.rows[j]);
            ASSERT_EQ(want.size(), static_cast<size_t>(c.k));
            EXPECT_EQ(Bytes(matrix + (c.k + j) * c.k, matrix + (c.k + j + 1) * c.k), want)
                << "k " << c.k << " row " << j;
        }
    }
}

TEST(VanderConstruction, EncodeMultipliesByTheParityRows) {
    // Media packet i holds a single 1 at offset i, so parity j is row j itself.
    for (const RowsCase& c : {RowsCase{28, 8, kRowsK28M8}, RowsCase{29, 9, kRowsK29M9}}) {
        EncoderCtx enc;
        std::vector<Bytes> packets(c.k, Bytes(c.k, 0));
        T_FecPacketDesc media[MAX_GROUP_SIZE] = {};
        T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
        for (int i = 0; i < c.k; ++i) {
            packets[i][i] = 1;
            media[i] = T_FecPacketDesc{packets[i].data(), c.k, 1, nullptr};
        }
        // Redundancy 30 gives m = 8 for k = 28, and m = 9 for k = 29 because 8.7 rounds up.
        T_VanderEncParam param{
            static_cast<uint16_t>(c.k), static_cast<uint16_t>(c.k), 0, 0, 0, kParityHead, 30};
        ASSERT_EQ(vandermonde_encode(enc.ctx, &param, media, parity), 0);
        ASSERT_EQ(param.m, c.m);
        EXPECT_EQ(param.parityLen, c.k);
        EXPECT_EQ(param.lastParityLen, c.k);
        for (int j = 0; j < c.m; ++j) {
            // pData points kParityHead bytes into the buffer's payload, and each parity is as long
            // as the packets.
            EXPECT_EQ(parity[j].pData, parity[j].pBuffer->payload + kParityHead);
            EXPECT_EQ(parity[j].nLen, c.k);
            EXPECT_EQ(Bytes(parity[j].pData, parity[j].pData + c.k), FromHex(c.rows[j])) << j;
        }
    }
}

TEST(VanderConstruction, PrecomputedBlocksHoldTheRowsOfEveryListedSizeAndCount) {
    EncoderCtx enc;
    Bytes rows(MAX_GROUP_SIZE * MAX_GROUP_SIZE);
    // A listed size k stores rows for every m from 1 to k, m × k bytes each, so its block holds k
    // × k(k+1)/2 bytes. That gives 40 for k = 4, 11368 for 28 and 16896 for 32.
    EXPECT_EQ(VanderMonde_ListedBlockBytes(4), 40);
    EXPECT_EQ(VanderMonde_ListedBlockBytes(28), 11368);
    EXPECT_EQ(VanderMonde_ListedBlockBytes(32), 16896);
    EXPECT_EQ(VanderMonde_ListedRowsOffset(enc.ctx, 29, 1), -1);
    // Blocks follow the list order; inside a block, m's rows follow k * m(m-1)/2 bytes.
    EXPECT_EQ(VanderMonde_ListedRowsOffset(enc.ctx, 4, 1), 0);
    EXPECT_EQ(VanderMonde_ListedRowsOffset(enc.ctx, 4, 3), 12);
    EXPECT_EQ(VanderMonde_ListedRowsOffset(enc.ctx, 6, 1), 40);
    // The blocks for 4 up to 22 total 15352 bytes. The rows for m = 8 inside the k = 28 block
    // start 28 × 8 × 7 / 2 = 784 bytes further on.
    EXPECT_EQ(VanderMonde_ListedRowsOffset(enc.ctx, 28, 8), 15352 + 784);
    // The k = 32, m = 32 rows end at 43616 = 15352 + 11368 + 16896, the end of the last block.
    EXPECT_EQ(VanderMonde_ListedRowsOffset(enc.ctx, 32, 32) + 32 * 32, 43616);
    for (int i = 0; i < VANDER_LISTED_COUNT; ++i) {
        const int k = enc.ctx->sizeList[i];
        for (int m = 1; m <= k; ++m) {
            // Rebuilding the rows for every listed (k, m) must give exactly the stored bytes.
            ASSERT_EQ(VanderMonde_BuildParityRows(enc.ctx, k, k + m, rows.data()), 0);
            const uint8_t* stored =
                enc.ctx->pPrecomputed + VanderMonde_ListedRowsOffset(enc.ctx, k, m);
            ASSERT_EQ(0, std::memcmp(stored, rows.data(), static_cast<size_t>(m) * k))
                << "k " << k << " m " << m;
        }
    }
}

TEST(VanderConstruction, ParametersBeyondTheCodeAreRefused) {
    EncoderCtx enc;
    // Rules shown by these cases: n must exceed k, m = n − k must not exceed k, and k must lie in
    // 1..76. (76, 152) and (1, 2) are accepted at the edges. Every refusal returns -2 and logs k,
    // n and GF_SIZE.
    const struct {
        int k, n;
    } refused[] = {{28, 28},   {28, 20}, {77, 78}, {76, 153}, {28, 57},
                   {300, 400}, {0, 1},   {-1, 5},  {0, 0}};  // (0, 0): what a fresh state holds
    for (const auto& c : refused) {
        LogCapture logs;
        EXPECT_EQ(vander_monde_set_param(enc.ctx, enc.code(), c.k, c.n), -2) << c.k << "," << c.n;
        EXPECT_TRUE(logs.Contains("vander_monde_set_param:Invalid parameters k " +
                                  std::to_string(c.k) + " n " + std::to_string(c.n) +
                                  " GF_SIZE 255"));
    }
    EXPECT_EQ(enc.code()->k, 0) << "a refused reset keeps the previous (k, n)";
    EXPECT_EQ(vander_monde_set_param(enc.ctx, enc.code(), 76, 152), 0);
    EXPECT_EQ(vander_monde_set_param(enc.ctx, enc.code(), 1, 2), 0);
    // A null code is refused with -1, unlike the -2 for bad parameters.
    EXPECT_EQ(vander_monde_set_param(enc.ctx, nullptr, 8, 12), -1);

    // The construction's work arrays hold MAX_GROUP_SIZE entries.
    Bytes rows(2 * 77 * 77);
    EXPECT_EQ(VanderMonde_BuildParityRows(enc.ctx, 77, 78, rows.data()), -2);
    EXPECT_EQ(VanderMonde_InvertVdm(enc.ctx, rows.data(), 77), -1);
}

TEST(VanderConstruction, MatrixIsRebuiltOnlyWhenKOrNChanges) {
    Group g(8, 100, 50, 1);
    ASSERT_EQ(g.result, 0);
    const T_VanderCode* code = g.enc.code();
    // setups counts matrix builds, and the Group constructor has already made the first.
    EXPECT_EQ(code->setups, 1u);
    // (8, 50) keeps n = 12 and builds nothing. (8, 10) gives m = 1, n = 9 and rebuilds, and (29,
    // 30) gives n = 38 and rebuilds. Going back to 8 rebuilds again, so only the last (k, n) is
    // kept.
    const struct {
        int k, redundancy;
        uint32_t setups;
    } steps[] = {{8, 50, 1},  {8, 50, 1},  {8, 10, 2}, {8, 10, 2},
                 {29, 30, 3}, {29, 30, 3}, {8, 10, 4}};
    for (const auto& s : steps) {
        T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
        T_VanderEncParam param{static_cast<uint16_t>(s.k),         100, 0, 0, 0, kParityHead,
                               static_cast<uint16_t>(s.redundancy)};
        T_FecPacketDesc media[MAX_GROUP_SIZE] = {};
        std::copy(g.media, g.media + 8, media);
        // Positions past 8 are filled with packet 0 so the 29-packet steps have data to read.
        std::fill(media + 8, media + MAX_GROUP_SIZE, g.media[0]);
        ASSERT_EQ(vandermonde_encode(g.enc.ctx, &param, media, parity), 0);
        EXPECT_EQ(code->setups, s.setups) << s.k << "@" << s.redundancy;
    }
    DecoderCtx dec;
    T_FecPacketDesc out[MAX_GROUP_SIZE];
    // Two decodes with the same (8, 4) build the decoder's code only once.
    ASSERT_EQ(g.Decode(dec, {1, 2}, out), 0);
    ASSERT_EQ(g.Decode(dec, {3, 9}, out), 0);
    EXPECT_EQ(dec.code()->setups, 1u);
}

// ---- encode and decode ----------------------------------------------------

// Every pattern of up to m erasures among the 12 packets of a (8, 4) group is
// rebuilt byte for byte; every pattern of m + 1 erasures fails.
TEST(VanderCoding, EveryErasurePatternOfAnEightFourGroup) {
    Group g(8, 333, 50, 8);
    ASSERT_EQ(g.result, 0);
    ASSERT_EQ(g.m, 4);
    DecoderCtx dec;
    int rebuilt = 0;
    int refused = 0;
    // All masks over 12 packets with at most 5 set. C(12, 0..4) = 1 + 12 + 66 + 220 + 495 = 794
    // must be rebuilt, and C(12, 5) = 792 must fail, because four parity packets cover at most
    // four losses.
    for (unsigned mask = 0; mask < (1u << 12); ++mask) {
        const int erasures = __builtin_popcount(mask);
        if (erasures > 5) {
            continue;
        }
        std::vector<int> lost;
        for (int x = 0; x < 12; ++x) {
            if (mask & (1u << x)) {
                lost.push_back(x);
            }
        }
        T_FecPacketDesc out[MAX_GROUP_SIZE];
        const int result = g.Decode(dec, lost, out);
        if (erasures == 5) {
            ASSERT_EQ(result, VANDER_DEC_FAILED) << "mask " << mask;
            ++refused;
            continue;
        }
        ASSERT_EQ(result, 0) << "mask " << mask;
        for (int i = 0; i < g.k; ++i) {
            ASSERT_EQ(Bytes(out[i].pData, out[i].pData + g.size), g.original[i])
                << "mask " << mask << " packet " << i;
        }
        ++rebuilt;
    }
    EXPECT_EQ(rebuilt, 794);
    EXPECT_EQ(refused, 792);
}

struct SizeCase {
    int k;
    int redundancy;
    int size;
};

class VanderSizes : public ::testing::TestWithParam<SizeCase> {};

// Random patterns that lose exactly m media packets, at the transport's
// group sizes and at the limits of the code.
TEST_P(VanderSizes, LosingExactlyMMediaPacketsIsRebuilt) {
    const SizeCase c = GetParam();
    // A fresh seed on each run, traced so a failure can be replayed.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Group g(c.k, c.size, c.redundancy, seed);
    ASSERT_EQ(g.result, 0);
    ASSERT_EQ(g.m, VanderMonde_ParityCount(c.k, c.redundancy));
    DecoderCtx dec;
    std::mt19937 rng(seed);
    std::vector<int> positions(c.k);
    for (int round = 0; round < 20; ++round) {
        std::iota(positions.begin(), positions.end(), 0);
        std::shuffle(positions.begin(), positions.end(), rng);
        std::vector<int> lost(positions.begin(), positions.begin() + g.m);
        T_FecPacketDesc out[MAX_GROUP_SIZE];
        ASSERT_EQ(g.Decode(dec, lost, out), 0);
        for (int i : lost) {
            ASSERT_EQ(Bytes(out[i].pData, out[i].pData + c.size), g.original[i]) << i;
            // The packet is followed by zeros up to the packet size.
            ASSERT_TRUE(std::all_of(out[i].pData + g.media[i].nLen, out[i].pData + c.size,
                                    [](uint8_t b) { return b == 0; }));
            ASSERT_EQ(out[i].pData[c.size], 0xCC) << "nothing written past the packet size";
        }
        // One more lost media packet is too many.
        lost.push_back(positions[g.m % c.k]);
        if (g.m < c.k) {
            EXPECT_EQ(g.Decode(dec, lost, out), VANDER_DEC_FAILED);
        }
    }
}

// 16 at 10 percent gives m = 2. 2040 bytes plus the 7-byte head still fits a 2048-byte parity
// buffer. k = 1 and k = 76 at 100 percent have m = k.
INSTANTIATE_TEST_SUITE_P(Groups, VanderSizes,
                         ::testing::Values(SizeCase{28, 30, 1000}, SizeCase{8, 50, 1000},
                                           SizeCase{29, 30, 517}, SizeCase{76, 100, 1000},
                                           SizeCase{1, 100, 64}, SizeCase{16, 10, 2040}),
                         [](const auto& info) {
                             return "k" + std::to_string(info.param.k) + "_r" +
                                    std::to_string(info.param.redundancy);
                         });

TEST(VanderCoding, FastRowInversionEqualsFullGaussJordan) {
    DecoderCtx dec;
    std::mt19937 rng(2024);
    for (int k : {8, 28, 29, 76}) {
        const int m = k;
        ASSERT_EQ(vander_monde_set_param(dec.ctx, dec.code(), k, k + m), 0);
        for (int round = 0; round < 30; ++round) {
            std::vector<int32_t> index(k);
            std::vector<int> parities(m);
            std::iota(parities.begin(), parities.end(), 0);
            std::shuffle(parities.begin(), parities.end(), rng);
            int used = 0;
            // About a third of the rows take a distinct parity row (index k and up, from the
            // shuffle); the rest keep their own media row.
            for (int i = 0; i < k; ++i) {
                index[i] = rng() % 3 == 0 ? k + parities[used++] : i;
            }
            Bytes full(k * k);
            Bytes fast(k * k);
            ASSERT_EQ(build_decode_matrix(dec.code(), index.data(), full.data()), 0);
            // Both inversions start from the same matrix.
            fast = full;
            ASSERT_EQ(VanderMonde_InvertMat(dec.ctx, full.data(), k), 0);
            // The row inversion guided by the index must produce the same inverse as full
            // Gauss–Jordan.
            ASSERT_EQ(VanderMonde_InvertDecodeRows(dec.ctx, fast.data(), index.data(), k), 0);
            ASSERT_EQ(fast, full) << "k " << k << " round " << round;
        }
    }
}

// A decoder keeps the matrices of recent loss patterns: the same pattern in
// groups with other data, in a code of another size, and after more patterns
// than it keeps, must rebuild exactly what a fresh decoder rebuilds.
TEST(VanderCoding, RepeatedLossPatternsRebuildNewDataExactly) {
    DecoderCtx dec;
    const struct {
        int k, redundancy;
        std::vector<int> lost;
    } rounds[] = {
        {28, 30, {0, 3, 6, 9, 12, 15, 18, 21}},
        {28, 30, {0, 3, 6, 9, 12, 15, 18, 21}},
        {8, 50, {0, 3, 6}},
        {28, 30, {0, 3, 6, 9, 12, 15, 18, 21}},
        {8, 50, {0, 3, 6}},
        {8, 50, {0, 3, 6}},
    };
    // Each round draws new data from a new seed, so a kept matrix is reused on different bytes.
    uint32_t seed = 100;
    for (const auto& r : rounds) {
        Group g(r.k, 600, r.redundancy, ++seed);
        T_FecPacketDesc out[MAX_GROUP_SIZE];
        ASSERT_EQ(g.Decode(dec, r.lost, out), 0);
        for (int i : r.lost) {
            ASSERT_EQ(Bytes(out[i].pData, out[i].pData + g.size), g.original[i]) << seed;
        }
    }
    // Twelve patterns in turn, twice: more than the decoder keeps.
    Group g(8, 300, 50, 7);
    for (int pass = 0; pass < 2; ++pass) {
        for (int a = 0; a < 8; ++a) {
            // Each pass decodes every pair of media positions one or two apart, with the pairs
            // given in turn.
            for (int b : {a + 1, a + 2}) {
                if (b >= 8) {
                    continue;
                }
                T_FecPacketDesc out[MAX_GROUP_SIZE];
                ASSERT_EQ(g.Decode(dec, {a, b}, out), 0);
                ASSERT_EQ(Bytes(out[a].pData, out[a].pData + g.size), g.original[a]);
                ASSERT_EQ(Bytes(out[b].pData, out[b].pData + g.size), g.original[b]);
            }
        }
    }
}

// A missing media position whose descriptor has no data pointer is skipped;
// the others of the group are still rebuilt, with or without a kept matrix.
TEST(VanderCoding, MissingPacketWithoutABufferIsSkipped) {
    Group g(8, 300, 50, 9);
    DecoderCtx dec;
    for (int round = 0; round < 3; ++round) {
        T_FecPacketDesc out[MAX_GROUP_SIZE];
        ASSERT_EQ(g.Decode(dec, {1, 4}, out), 0);  // leaves the pattern in the decoder
        std::copy(g.media, g.media + MAX_GROUP_SIZE, out);
        // Position 1 is missing with no data pointer at all, while position 4 gets a buffer to
        // rebuild into.
        out[1] = T_FecPacketDesc{};
        std::memset(g.spare[4]->payload, 0xCC, PACKET_BUFFER_CAPACITY);
        out[4] = T_FecPacketDesc{g.spare[4]->payload, 0, 0, g.spare[4]};
        T_VanderDecParam param{8, 4, 300};
        ASSERT_EQ(vandermonde_decode(dec.ctx, out, g.parity, &param), 0);
        EXPECT_EQ(Bytes(out[4].pData, out[4].pData + g.size), g.original[4]);
    }
}

TEST(VanderCoding, ZeroPivotAndBadIndexAreRefused) {
    DecoderCtx dec;
    LogCapture logs;
    uint8_t singular[4] = {0, 1, 1, 0};
    EXPECT_EQ(VanderMonde_InvertMat(dec.ctx, singular, 2), -1);
    EXPECT_TRUE(logs.Contains("Vandermonde XXX pivot not found!!"));
    ASSERT_EQ(vander_monde_set_param(dec.ctx, dec.code(), 8, 12), 0);
    // With k = 8 and n = 12 the valid indices are 0..11, so 12 is refused with -1 and logged with
    // the maximum.
    int32_t index[8] = {0, 1, 2, 3, 4, 5, 6, 12};
    uint8_t matrix[64];
    EXPECT_EQ(build_decode_matrix(dec.code(), index, matrix), -1);
    EXPECT_TRUE(logs.Contains("build_decode_matrix: decode: invalid index 12 (max 11)"));
}

// ---- refusals -------------------------------------------------------------

TEST(VanderEncode, GroupsBeyondTheCodeGetNoParity) {
    // 28 at 150 percent asks for m = 42 > k. 77 at 30 gives n = 77 + 23 = 100, and k = 0 still
    // gets the floor m = 1, so n = 1. 65535 gives n = 65535 + 42948362. A 2042-byte packet plus
    // the 7-byte head exceeds the 2048-byte parity buffer.
    const struct {
        int k, redundancy, size;
        int result;
        const char* log;
    } cases[] = {
        {28, 150, 100, VANDER_ENC_NO_CODE,
         "vander_monde_encode EncID=0 Reset GF k=28(last=0), n=70(last=0) Error!"},
        {77, 30, 100, VANDER_ENC_NO_CODE, "Invalid parameters k 77 n 100 GF_SIZE 255"},
        {0, 30, 100, VANDER_ENC_NO_CODE, "Invalid parameters k 0 n 1 GF_SIZE 255"},
        {65535, 65535, 100, VANDER_ENC_NO_CODE,
         "Invalid parameters k 65535 n 43013897 GF_SIZE 255"},
        {8, 50, 2042, VANDER_ENC_BAD_ARG, "packet size 2042 + offset 7 exceeds parity buffer 2048"},
    };
    for (const auto& c : cases) {
        EncoderCtx enc;
        LogCapture logs;
        Bytes data(c.size, 1);
        T_FecPacketDesc media[MAX_GROUP_SIZE];
        std::fill(std::begin(media), std::end(media),
                  T_FecPacketDesc{data.data(), c.size, 1, nullptr});
        T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
        T_VanderEncParam param{
            static_cast<uint16_t>(c.k),         static_cast<uint16_t>(c.size), 0, 0, 0, kParityHead,
            static_cast<uint16_t>(c.redundancy)};
        EXPECT_EQ(vandermonde_encode(enc.ctx, &param, media, parity), c.result) << c.k;
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
        EXPECT_TRUE(std::all_of(std::begin(parity), std::end(parity), [](const T_FecPacketDesc& p) {
            return p.pBuffer == nullptr;
        })) << "no parity buffer, so nothing can be sent";
    }
}

TEST(VanderEncode, MissingArgumentsAndHandles) {
    EncoderCtx enc;
    T_FecPacketDesc media[MAX_GROUP_SIZE] = {};
    T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
    T_VanderEncParam param{8, 10, 0, 0, 0, kParityHead, 50};
    LogCapture logs;
    EXPECT_EQ(vandermonde_encode(nullptr, &param, media, parity), VANDER_ENC_BAD_ARG);
    EXPECT_EQ(vandermonde_encode(enc.ctx, nullptr, media, parity), VANDER_ENC_BAD_ARG);
    // The media descriptors are zeroed, so packet 0 does not hold the 10 bytes the parameters
    // name.
    EXPECT_EQ(vandermonde_encode(enc.ctx, &param, media, parity), VANDER_ENC_BAD_ARG);
    EXPECT_TRUE(logs.Contains("vandermonde_encode media packet 0 of 8 does not hold 10 bytes!"));

    // A packet that ends too close to the end of its buffer.
    Group g(8, 100, 50, 9);
    T_FecPacketDesc shortMedia[MAX_GROUP_SIZE];
    std::copy(g.media, g.media + MAX_GROUP_SIZE, shortMedia);
    // pData sits 99 bytes before the end of the buffer, one byte short of the 100-byte packet
    // size.
    shortMedia[5].pData = g.media[5].pBuffer->payload + PACKET_BUFFER_CAPACITY - 99;
    T_VanderEncParam hundred{8, 100, 0, 0, 0, kParityHead, 50};
    EXPECT_EQ(vandermonde_encode(g.enc.ctx, &hundred, shortMedia, parity), VANDER_ENC_BAD_ARG);
    EXPECT_TRUE(logs.Contains("vandermonde_encode media packet 5 of 8 does not hold 100 bytes!"));
    // A refused group hands out no parity buffer.
    EXPECT_EQ(parity[0].pBuffer, nullptr);

    // A context with no encoder is refused as BAD_ARG, and an encoder with no code as NO_CODE.
    T_VanderCtx bare{};
    EXPECT_EQ(vandermonde_encode(&bare, &param, media, parity), VANDER_ENC_BAD_ARG);
    EXPECT_TRUE(logs.Contains("VanderMonde vandermonde_encode error pVanderEnc = NULL!"));
    T_VanderEnc noCode{};
    bare.pVanderEnc = &noCode;
    EXPECT_EQ(vandermonde_encode(&bare, &param, media, parity), VANDER_ENC_NO_CODE);
    EXPECT_TRUE(logs.Contains("pVanderEnc->pEncHdl is NULL at  vandermonde_encode!"));
}

std::atomic<int> g_buffersLeft{0};
// Allocator installed through PacketBuf_SetCallocForTest. It succeeds while g_buffersLeft is above
// zero before its decrement, then returns null.
void* LimitedCalloc(size_t count, size_t size) {
    return g_buffersLeft-- > 0 ? std::calloc(count, size) : nullptr;
}

TEST(VanderEncode, ShortOfParityBuffers) {
    Group full(8, 200, 50, 3);
    ASSERT_EQ(full.result, 0);
    for (int available : {0, 2}) {
        EncoderCtx enc;  // one that has made no buffer of its own yet
        LogCapture logs;
        T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
        T_VanderEncParam param{8, 200, 0, 0, 0, kParityHead, 50};
        g_buffersLeft = available;
        PacketBuf_SetCallocForTest(LimitedCalloc);
        const int result = vandermonde_encode(enc.ctx, &param, full.media, parity);
        PacketBuf_SetCallocForTest(nullptr);
        // With no buffer available the whole group fails and logs both the parity and the
        // first-buffer failures.
        if (available == 0) {
            EXPECT_EQ(result, VANDER_ENC_NO_BUFFER);
            EXPECT_TRUE(logs.Contains("get buffer number=4 failed for Parity!"));
            EXPECT_TRUE(logs.Contains("calloc the first packetbuffer return null"));
            continue;
        }
        // With 2 of the 4 buffers the encoder sends what it can. m drops to 2, and those two
        // parities match the full group's first two.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(param.m, 2);
        EXPECT_TRUE(logs.Contains("VanderMonde need buffer number=4 but get 2 for Parity!"));
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(0, std::memcmp(parity[j].pData, full.parity[j].pData, 200)) << j;
        }
        EXPECT_EQ(parity[2].pBuffer, nullptr);
        // Once memory is there again, the next group gets all its parity.
        T_VanderEncParam again{8, 200, 0, 0, 0, kParityHead, 50};
        ASSERT_EQ(vandermonde_encode(enc.ctx, &again, full.media, parity), 0);
        ASSERT_EQ(again.m, 4);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(0, std::memcmp(parity[j].pData, full.parity[j].pData, 200)) << j;
        }
    }
}

// Parity descriptors without a buffer are lent the encoder's own, made once:
// a later group reuses them without a single allocation, and a lent buffer
// that comes back at another index is exchanged, never shared by two.
TEST(VanderEncode, OwnParityBuffersAreMadeOnceAndLentGroupAfterGroup) {
    Group g(28, 900, 30, 11);
    Group other(28, 900, 30, 12);
    ASSERT_EQ(g.result, 0);
    ASSERT_EQ(other.result, 0);
    // Group g's own parity buffers, lent to its descriptors and all distinct.
    std::vector<T_PacketBuffer*> lent;
    for (int j = 0; j < g.m; ++j) {
        lent.push_back(g.parity[j].pBuffer);
    }
    ASSERT_EQ(std::set<T_PacketBuffer*>(lent.begin(), lent.end()).size(), lent.size());
    for (int round = 0; round < 2; ++round) {
        T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
        // Round 1 hands back lent[1] at index 0 and lent[0] at index 1. The encoder must exchange
        // them so each returns to its own slot.
        if (round == 1) {
            parity[0].pBuffer = lent[1];
            parity[1].pBuffer = lent[0];
        }
        T_VanderEncParam param{28, 900, 0, 0, 0, kParityHead, 30};
        // No allocation can succeed, so every parity buffer must be one the encoder already made.
        g_buffersLeft = 0;
        PacketBuf_SetCallocForTest(LimitedCalloc);
        const int result = vandermonde_encode(g.enc.ctx, &param, other.media, parity);
        PacketBuf_SetCallocForTest(nullptr);
        ASSERT_EQ(result, 0) << round;
        ASSERT_EQ(param.m, g.m);
        for (int j = 0; j < g.m; ++j) {
            EXPECT_EQ(parity[j].pBuffer, lent[j]) << round << " " << j;
            EXPECT_EQ(parity[j].pData, lent[j]->payload + kParityHead);
            EXPECT_EQ(0, std::memcmp(parity[j].pData, other.parity[j].pData, 900)) << j;
        }
    }
}

// An encoder whose caller keeps its parity buffers from group to group
// writes the same parity bytes into them, and nothing but those bytes.
TEST(VanderEncode, KeptParityBuffersGetTheParityBytesInPlace) {
    Group g(28, 900, 30, 11);
    ASSERT_EQ(g.result, 0);
    T_FecPacketDesc kept[MAX_GROUP_SIZE] = {};
    for (int j = 0; j < g.m; ++j) {
        kept[j].pBuffer = GetFecPacketBuf();
        // The 0x5A fill shows every byte the encoder writes.
        std::memset(kept[j].pBuffer->payload, 0x5A, PACKET_BUFFER_CAPACITY);
    }
    for (int group = 0; group < 2; ++group) {
        T_VanderEncParam param{28, 900, 0, 0, 0, kParityHead, 30};
        ASSERT_EQ(vandermonde_encode(g.enc.ctx, &param, g.media, kept), 0);
        ASSERT_EQ(param.m, g.m);
        for (int j = 0; j < g.m; ++j) {
            const uint8_t* payload = kept[j].pBuffer->payload;
            EXPECT_EQ(kept[j].pData, payload + kParityHead);
            EXPECT_EQ(kept[j].nLen, 900);
            EXPECT_EQ(0, std::memcmp(kept[j].pData, g.parity[j].pData, 900)) << j;
            EXPECT_TRUE(
                std::all_of(payload, payload + kParityHead, [](uint8_t b) { return b == 0x5A; }));
            // Bytes past 7 + 900 stay untouched as well.
            EXPECT_TRUE(std::all_of(payload + kParityHead + 900, payload + PACKET_BUFFER_CAPACITY,
                                    [](uint8_t b) { return b == 0x5A; }));
        }
    }
    // A kept buffer too small for the parity bytes is refused, not overrun.
    LogCapture logs;
    // A 64-byte buffer cannot take 7 + 900 = 907 bytes.
    T_PacketBuffer* small =
        static_cast<T_PacketBuffer*>(std::calloc(1, PacketBuffer_AllocSize(64)));
    small->capacity = 64;
    // kept[2]'s buffer is set aside so it can still be freed at the end.
    T_PacketBuffer* held = kept[2].pBuffer;
    kept[2] = T_FecPacketDesc{nullptr, 0, 0, small};
    T_VanderEncParam param{28, 900, 0, 0, 0, kParityHead, 30};
    EXPECT_EQ(vandermonde_encode(g.enc.ctx, &param, g.media, kept), VANDER_ENC_BAD_ARG);
    EXPECT_TRUE(logs.Contains("vandermonde_encode parity buffer 2 holds 64 bytes, needs 907!"));
    std::free(small);
    std::free(held);
    for (int j = 0; j < g.m; ++j) {
        if (j != 2) {
            std::free(kept[j].pBuffer);
        }
    }
}

TEST(VanderDecode, RefusesWhatTheCodeCannotHold) {
    Group g(8, 100, 50, 5);
    DecoderCtx dec;
    T_FecPacketDesc out[MAX_GROUP_SIZE];
    std::copy(g.media, g.media + MAX_GROUP_SIZE, out);
    // One media packet is marked missing so the decoder has something to rebuild.
    out[0].bPresent = 0;
    // (77, 4) puts k past 76, (8, 9) has m > k and (8, 0) makes n = k. (200, 200) fails at the
    // reset with its own line. Sizes 5000 and -1 fail the packet-size check.
    const struct {
        int k, m, size;
        const char* log;
    } cases[] = {
        {77, 4, 100, "Invalid parameters k 77 n 81 GF_SIZE 255"},
        {8, 9, 100, "Invalid parameters k 8 n 17 GF_SIZE 255"},
        {8, 0, 100, "Invalid parameters k 8 n 8 GF_SIZE 255"},
        {200, 200, 100, "vander_monde_decode Reset GF k=200(last=0), n=400(last=0) Error!"},
        {8, 4, 5000, "vandermonde_decode invalid packet size:5000!"},
        {8, 4, -1, "vandermonde_decode invalid packet size:-1!"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        T_VanderDecParam param{c.k, c.m, c.size};
        EXPECT_EQ(vandermonde_decode(dec.ctx, out, g.parity, &param), VANDER_DEC_FAILED) << c.k;
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
}

TEST(VanderDecode, PacketsThatDoNotHoldThePacketSizeAreRefused) {
    Group g(8, 100, 50, 6);
    DecoderCtx dec;
    LogCapture logs;
    T_FecPacketDesc out[MAX_GROUP_SIZE];
    std::copy(g.media, g.media + MAX_GROUP_SIZE, out);
    out[3].pData = g.media[3].pBuffer->payload + PACKET_BUFFER_CAPACITY - 50;  // 50 bytes left
    T_VanderDecParam param{8, 4, 100};
    EXPECT_EQ(vandermonde_decode(dec.ctx, out, g.parity, &param), VANDER_DEC_FAILED);
    EXPECT_TRUE(logs.Contains("vandermonde_decode media packet 3 does not hold 100 bytes!"));

    std::copy(g.media, g.media + MAX_GROUP_SIZE, out);
    // A missing packet's rebuild buffer must also hold the packet size, and only 10 bytes are left
    // here.
    out[1].bPresent = 0;
    out[1].pData = g.spare[1]->payload + PACKET_BUFFER_CAPACITY - 10;
    out[1].pBuffer = g.spare[1];
    EXPECT_EQ(vandermonde_decode(dec.ctx, out, g.parity, &param), VANDER_DEC_FAILED);
    EXPECT_TRUE(logs.Contains("vandermonde_decode media packet 1 does not hold 100 bytes!"));
}

TEST(VanderDecode, MissingArgumentsAndHandles) {
    Group g(8, 100, 50, 7);
    DecoderCtx dec;
    T_VanderDecParam param{8, 4, 100};
    LogCapture logs;
    EXPECT_EQ(vandermonde_decode(dec.ctx, nullptr, g.parity, &param), VANDER_DEC_BAD_ARG);
    EXPECT_EQ(vandermonde_decode(dec.ctx, g.media, g.parity, nullptr), VANDER_DEC_BAD_ARG);
    EXPECT_TRUE(logs.Contains("VanderMonde Input pointor is NULL at  vandermonde_decode!"));
    // No decoder gives NO_HANDLE, and a decoder with no code gives NO_CODE.
    T_VanderCtx bare{};
    EXPECT_EQ(vandermonde_decode(&bare, g.media, g.parity, &param), VANDER_DEC_NO_HANDLE);
    EXPECT_TRUE(logs.Contains("VanderMonde vandermonde_decode error pVanderDec = NULL!"));
    T_VanderDec noCode{};
    bare.pVanderDec = &noCode;
    EXPECT_EQ(vandermonde_decode(&bare, g.media, g.parity, &param), VANDER_DEC_NO_CODE);
    EXPECT_TRUE(logs.Contains("pVanderDec->pDecHdl is NULL at  vandermonde_decode!"));

    int value = 0;
    // setparam returns 0 for a value, and getparam refuses a null pointer with BAD_ARG.
    EXPECT_EQ(vandermondedec_setparam(&value), 0);
    EXPECT_EQ(vandermondedec_getparam(nullptr), VANDER_DEC_BAD_ARG);
    EXPECT_TRUE(logs.Contains("VanderMonde value is NULL  in  vandermondedec_getparam!"));
}

}  // namespace
