/*
 * Builds the GF(2^8) tables of a code context and the systematic encoding matrix of a code state.
 * Set-up runs in a fixed order: VanderMonde_InitCtx fills the polynomial table and size list, then
 * vander_monde_new derives the exponent, log and inverse tables, the full multiplication table
 * from them, and the parity rows of every listed group size into one precomputed block.
 * vander_monde_set_param later copies the parity rows of a (k, n) from that block, or builds them
 * on the spot when k is not listed, puts an identity of k rows above them and hands them to the
 * dispatched kernel's prepare step. The inversion and matrix helpers do all arithmetic through the
 * context's tables, apart from AddMul, which goes to the SDGf256 row kernel.
 */
#include "SDVanderCode.h"

#include <cstdlib>
#include <cstring>

#include "SDGf256.h"
#include "SDLog.h"

namespace {

// Primitive polynomials by field width, as text: character i is the
// coefficient of x^i. Only width 8 is used.
constexpr const char* kPrimPoly[17] = {
    nullptr,
    nullptr,
    "111",
    "1101",
    "11001",
    "101001",
    "1100001",
    "10010001",
    "101110001",
    "1000100001",
    "10010000001",
    "101000000001",
    "1100101000001",
    "11011000000001",
    "110000100010001",
    "1100000000000001",
    "11010000000010001",
};

// The order fixes the layout of the precomputed block: the rows of each size start after the
// blocks of every size listed before it.
constexpr uint8_t kListedSizes[VANDER_LISTED_COUNT] = {4, 6, 8, 10, 12, 14, 16, 20, 22, 28, 32};

// x modulo 255 for a non-negative exponent sum, without a division.
int ModNN(int x) {
    // Since 256 is 1 modulo 255, the high byte folds back onto the low one; e.g. 300 becomes 45 in
    // one pass, and 510 becomes 255 and then 0.
    while (x >= GF_SIZE) {
        x -= GF_SIZE;
        x = (x >> GF_BITS) + (x & GF_SIZE);
    }
    return x;
}

void WriteIdentity(uint8_t* matrix, int k) {
    std::memset(matrix, 0, static_cast<size_t>(k) * k);
    for (int i = 0; i < k; ++i) {
        matrix[i * k + i] = 1;
    }
}

// Reads the count stored after the listed sizes, so VanderMonde_InitCtx must have run before this
// total means anything.
int ListedBlocksTotal(const T_VanderCtx* ctx) {
    int total = 0;
    for (int i = 0; i < ctx->sizeList[VANDER_LISTED_COUNT]; ++i) {
        total += VanderMonde_ListedBlockBytes(ctx->sizeList[i]);
    }
    return total;
}

}  // namespace

void VanderMonde_InitCtx(T_VanderCtx* ctx) {
    for (int w = 0; w < 17; ++w) {
        ctx->primPoly[w] = kPrimPoly[w];
    }
    std::memcpy(ctx->sizeList, kListedSizes, VANDER_LISTED_COUNT);
    // The count sits in the slot after the sizes, and every loop over the list takes its bound
    // from there.
    ctx->sizeList[VANDER_LISTED_COUNT] = VANDER_LISTED_COUNT;
}

void VanderMonde_GenerateGf(T_VanderCtx* ctx) {
    // The width-8 entry comes from primPoly, which only VanderMonde_InitCtx fills. The first
    // GF_BITS powers of alpha are the single bits, and alpha^8 is the polynomial's low
    // coefficients gathered into one byte.
    const char* poly = ctx->primPoly[GF_BITS];
    uint8_t* exp = ctx->gfExp;
    int32_t* log = ctx->gfLog;
    unsigned mask = 1;
    exp[GF_BITS] = 0;
    for (int i = 0; i < GF_BITS; ++i, mask <<= 1) {
        exp[i] = static_cast<uint8_t>(mask);
        log[exp[i]] = i;
        if (poly[i] == '1') {
            exp[GF_BITS] ^= static_cast<uint8_t>(mask);
        }
    }
    log[exp[GF_BITS]] = GF_BITS;
    mask = 1u << (GF_BITS - 1);
    for (int i = GF_BITS + 1; i < GF_SIZE; ++i) {
        // Multiplying by alpha is a left shift; when the top bit would fall out, it is dropped and
        // alpha^8 is XORed in to reduce the result.
        if (exp[i - 1] >= mask) {
            exp[i] = static_cast<uint8_t>(exp[GF_BITS] ^ ((exp[i - 1] ^ mask) << 1));
        } else {
            exp[i] = static_cast<uint8_t>(exp[i - 1] << 1);
        }
        log[exp[i]] = i;
    }
    // 0 has no logarithm; 255 marks it, and the multiplication table overwrites row and column 0
    // rather than use this value.
    log[0] = GF_SIZE;
    for (int i = 0; i < GF_SIZE; ++i) {
        exp[i + GF_SIZE] = exp[i];
    }
    ctx->gfInverse[0] = 0;
    ctx->gfInverse[1] = 1;
    for (int i = 2; i <= GF_SIZE; ++i) {
        // The inverse of alpha^l is alpha^(255 - l); e.g. alpha, with log 1, has exp[254] as its
        // inverse.
        ctx->gfInverse[i] = exp[GF_SIZE - log[i]];
    }
}

void VanderMonde_InitMulTable(T_VanderCtx* ctx) {
    for (int a = 0; a <= GF_SIZE; ++a) {
        for (int b = 0; b <= GF_SIZE; ++b) {
            ctx->gfMul[a][b] = ctx->gfExp[ModNN(ctx->gfLog[a] + ctx->gfLog[b])];
        }
    }
    // With log[0] = 255 every product with 0 would come out as a nonzero power, so row and column
    // 0 are set to zero here.
    for (int i = 0; i <= GF_SIZE; ++i) {
        ctx->gfMul[0][i] = 0;
        ctx->gfMul[i][0] = 0;
    }
}

void VanderMonde_AddMul(const T_VanderCtx* ctx, uint8_t* dst, uint8_t c, int size,
                        const uint8_t* src) {
    if (c == 0 || size <= 0) {
        return;
    }
    // The context's table and the kernels' tables are the same field; the
    // kernels do the row operations of a 76 x 76 inversion many times faster.
    (void)ctx;
    sdgf::AddMul(dst, c, src, static_cast<size_t>(size));
}

void VanderMonde_MatMul(const T_VanderCtx* ctx, const uint8_t* a, const uint8_t* b, uint8_t* c,
                        int rows, int inner, int cols) {
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            uint8_t acc = 0;
            for (int i = 0; i < inner; ++i) {
                // Addition in GF(2^8) is XOR, so the dot product needs no carries.
                acc ^= ctx->gfMul[a[row * inner + i]][b[i * cols + col]];
            }
            c[row * cols + col] = acc;
        }
    }
}

int VanderMonde_InvertVdm(const T_VanderCtx* ctx, uint8_t* matrix, int k) {
    if (k > MAX_GROUP_SIZE) {
        return -1;  // the work arrays below hold MAX_GROUP_SIZE entries
    }
    if (k <= 1) {
        return 0;  // the 1 x 1 matrix (p^0) = (1) is its own inverse
    }
    uint8_t c[MAX_GROUP_SIZE] = {};
    uint8_t b[MAX_GROUP_SIZE] = {};
    uint8_t p[MAX_GROUP_SIZE] = {};
    for (int i = 0; i < k; ++i) {
        // Column 1 of row i holds p_i to the first power, the point of that row.
        p[i] = matrix[i * k + 1];
    }
    // Coefficients of prod (x + p_i), the leading 1 implied.
    c[k - 1] = p[0];
    // Each pass multiplies the running product by (x + p_i); j rises, so each c[j + 1] is read
    // before it is itself updated.
    for (int i = 1; i < k; ++i) {
        const uint8_t pi = p[i];
        for (int j = k - 1 - (i - 1); j < k - 1; ++j) {
            c[j] ^= ctx->gfMul[pi][c[j + 1]];
        }
        c[k - 1] ^= pi;
    }
    // Synthetic division by (x + p_row) gives column `row` of the inverse.
    for (int row = 0; row < k; ++row) {
        // b becomes the quotient of the product polynomial by (x + p_row), and t, by Horner's
        // rule, that quotient at p_row, the product of (p_row + p_j) over the other points; b
        // divided by t is this column of the inverse.
        const uint8_t xx = p[row];
        uint8_t t = 1;
        b[k - 1] = 1;
        for (int i = k - 2; i >= 0; --i) {
            b[i] = c[i + 1] ^ ctx->gfMul[xx][b[i + 1]];
            t = ctx->gfMul[xx][t] ^ b[i];
        }
        for (int col = 0; col < k; ++col) {
            matrix[col * k + row] = ctx->gfMul[ctx->gfInverse[t]][b[col]];
        }
    }
    return 0;
}

int VanderMonde_InvertMat(const T_VanderCtx* ctx, uint8_t* matrix, int k) {
    for (int col = 0; col < k; ++col) {
        uint8_t* pivotRow = matrix + col * k;
        const uint8_t pivot = pivotRow[col];
        if (pivot == 0) {
            SDLOG_ERROR("Vandermonde XXX pivot not found!!");
            return -1;
        }
        if (pivot != 1) {
            const uint8_t* scale = ctx->gfMul[ctx->gfInverse[pivot]];
            // Writing 1 before the scaling leaves 1/pivot in this slot, the inverse's entry there,
            // so the inversion needs no second matrix.
            pivotRow[col] = 1;
            for (int i = 0; i < k; ++i) {
                pivotRow[i] = scale[pivotRow[i]];
            }
        }
        for (int row = 0; row < k; ++row) {
            uint8_t* other = matrix + row * k;
            const uint8_t e = other[col];
            if (row == col || e == 0) {
                continue;
            }
            // The same slot trick: after the update other[col] holds e times the pivot row's entry
            // at col, subtraction being XOR in this field.
            other[col] = 0;
            VanderMonde_AddMul(ctx, other, e, k, pivotRow);
        }
    }
    return 0;
}

int VanderMonde_BuildParityRows(T_VanderCtx* ctx, int k, int n, uint8_t* out) {
    if (k < 1 || k > MAX_GROUP_SIZE || n <= k) {
        return -2;
    }
    auto* work = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n) * k, 1));
    if (work == nullptr) {
        return -3;
    }
    // Row 0 is the point 0, row r + 1 the point alpha^r: any k rows are an
    // invertible Vandermonde matrix, which is what makes every k of the n
    // packets enough to rebuild the group.
    work[0] = 1;
    // Row r + 1, column c holds (alpha^r)^c = alpha^(r*c); e.g. r = 2, c = 3 reads exp[6]. Row 0
    // stays (1, 0, ..., 0) from calloc and the line above.
    for (int r = 0; r < n - 1; ++r) {
        for (int c = 0; c < k; ++c) {
            work[(r + 1) * k + c] = ctx->gfExp[ModNN(r * c)];
        }
    }
    // Multiplying the lower n - k rows by the inverse of the top k rows turns the top into the
    // identity, so media packets go out unchanged and the product holds the parity rows.
    VanderMonde_InvertVdm(ctx, work, k);
    VanderMonde_MatMul(ctx, work + k * k, work, out, n - k, k, k);
    std::free(work);
    return 0;
}

int VanderMonde_ListedBlockBytes(int k) {
    // The rows for m = 1..k take k(1 + 2 + ... + k) bytes; e.g. k = 4 gives 40.
    return k * k * (k + 1) / 2;
}

int VanderMonde_ListedRowsOffset(const T_VanderCtx* ctx, int k, int m) {
    int offset = 0;
    for (int i = 0; i < ctx->sizeList[VANDER_LISTED_COUNT]; ++i) {
        const int size = ctx->sizeList[i];
        if (size == k) {
            // Skips the rows for m = 1..m-1 inside this size's block; e.g. k = 4, m = 3 starts 4 *
            // 3 = 12 bytes in.
            return offset + k * m * (m - 1) / 2;
        }
        offset += VanderMonde_ListedBlockBytes(size);
    }
    return -1;
}

int init_vandermonde(T_VanderCtx* ctx) {
    ctx->pPrecomputed = static_cast<uint8_t*>(std::calloc(ListedBlocksTotal(ctx), 1));
    // Room for k parity rows of k bytes at the largest k the code allows, which n = 2k below
    // produces.
    uint8_t* rows = static_cast<uint8_t*>(std::malloc(MAX_GROUP_SIZE * MAX_GROUP_SIZE));
    if (ctx->pPrecomputed == nullptr || rows == nullptr) {
        SDLOG_ERROR("calloc failed in init_vandermonde!");
        std::free(ctx->pPrecomputed);
        std::free(rows);
        ctx->pPrecomputed = nullptr;
        return -1;
    }
    // A parity row does not depend on n, so the k rows for m = k give every
    // m = 1..k: the block stores the first m of them for each m in turn.
    for (int i = 0; i < ctx->sizeList[VANDER_LISTED_COUNT]; ++i) {
        const int k = ctx->sizeList[i];
        if (VanderMonde_BuildParityRows(ctx, k, 2 * k, rows) != 0) {
            SDLOG_ERROR("calloc failed in init_vandermonde!");
            std::free(ctx->pPrecomputed);
            std::free(rows);
            ctx->pPrecomputed = nullptr;
            return -1;
        }
        for (int m = 1; m <= k; ++m) {
            std::memcpy(ctx->pPrecomputed + VanderMonde_ListedRowsOffset(ctx, k, m), rows,
                        static_cast<size_t>(m) * k);
        }
    }
    std::free(rows);
    return 0;
}

T_VanderCode* vander_monde_new(T_VanderCtx* ctx) {
    VanderMonde_GenerateGf(ctx);
    VanderMonde_InitMulTable(ctx);
    // The tables must exist before init_vandermonde, whose row building multiplies through them.
    if (init_vandermonde(ctx) != 0) {
        return nullptr;
    }
    auto* code = static_cast<T_VanderCode*>(std::calloc(1, sizeof(T_VanderCode)));
    // Sized for the largest code, so set_param never has to grow it for a new (k, n).
    uint8_t* prepared =
        VanderMonde_AllocPrepared(VanderMonde_PreparedBytes(MAX_GROUP_SIZE, MAX_GROUP_SIZE));
    if (code == nullptr || prepared == nullptr) {
        SDLOG_ERROR("calloc failed in vander_monde_new!");
        std::free(code);
        VanderMonde_FreePrepared(prepared);
        std::free(ctx->pPrecomputed);
        ctx->pPrecomputed = nullptr;
        return nullptr;
    }
    code->pPreparedRows = prepared;
    return code;
}

void vander_monde_release(T_VanderCtx* ctx, T_VanderCode* code) {
    if (code != nullptr) {
        VanderMonde_FreePrepared(code->pPreparedRows);
    }
    std::free(code);
    std::free(ctx->pPrecomputed);
    ctx->pPrecomputed = nullptr;
}

uint8_t* VanderMonde_AllocPrepared(size_t bytes) {
    constexpr size_t kAlign = 64;
    // aligned_alloc takes a size that is a multiple of the alignment; e.g. 100 bytes rounds up to
    // 128, and 0 asks for one block of 64.
    const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
    return static_cast<uint8_t*>(std::aligned_alloc(kAlign, rounded == 0 ? kAlign : rounded));
}

void VanderMonde_FreePrepared(uint8_t* block) {
    std::free(block);
}

size_t VanderMonde_PreparedBytes(int sources, int rows) {
    return sdgf::ActiveKernel().PreparedBytes(sources, rows);
}

void vander_monde_free() {
    SDLOG_ERROR("vander_monde_free:bad parameters to fec_free\n");
}

bool VanderMonde_ParamsValid(int k, int n) {
    // Every table of the code is sized for k <= 76 and n <= 2k, and the
    // precomputed rows cover only m = 1..k: anything larger would read or
    // write past them.
    if (k < 1 || k > MAX_GROUP_SIZE || n <= k || n - k > k) {
        SDLOG_ERROR("vander_monde_set_param:Invalid parameters k %d n %d GF_SIZE %d\n", k, n,
                    GF_SIZE);
        return false;
    }
    return true;
}

int vander_monde_set_param(T_VanderCtx* ctx, T_VanderCode* code, int k, int n) {
    if (ctx == nullptr || code == nullptr || ctx->pPrecomputed == nullptr) {
        return -1;
    }
    // Checked before the shortcut: a fresh code state "holds" (0, 0) but no
    // matrix at all.
    if (!VanderMonde_ParamsValid(k, n)) {
        return -2;
    }
    if (code->k == k && code->n == n) {
        return 0;
    }
    uint8_t* parityRows = code->encMatrix + k * k;
    // A listed k takes its m rows straight from the block; any other k is built now, straight into
    // the code state's matrix area.
    const int offset = VanderMonde_ListedRowsOffset(ctx, k, n - k);
    if (offset >= 0) {
        std::memcpy(parityRows, ctx->pPrecomputed + offset, static_cast<size_t>(n - k) * k);
    } else if (VanderMonde_BuildParityRows(ctx, k, n, parityRows) != 0) {
        return -3;
    }
    // The identity fills rows 0..k-1 and the parity rows start at k*k, so neither write disturbs
    // the other; on -3 nothing was written and the old k and n still describe the matrix.
    WriteIdentity(code->encMatrix, k);
    // The prepared copy is renewed with every new matrix, so the kernel never multiplies with the
    // rows of an older (k, n).
    if (code->pPreparedRows != nullptr) {
        sdgf::ActiveKernel().prepare(k, n - k, parityRows, code->pPreparedRows);
    }
    code->k = k;
    code->n = n;
    ++code->setups;
    return 0;
}

T_PacketBuffer* GetFecPacketBuf() {
    auto* buffer = static_cast<T_PacketBuffer*>(
        PacketBuf_Calloc(1, PacketBuffer_AllocSize(PACKET_BUFFER_CAPACITY)));
    if (buffer == nullptr) {
        SDLOG_ERROR("calloc the first packetbuffer return null when PacketBufMan_Init!");
        return nullptr;
    }
    // The allocation is zeroed, so capacity is the only field that needs setting here.
    buffer->capacity = PACKET_BUFFER_CAPACITY;
    return buffer;
}
