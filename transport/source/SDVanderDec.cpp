#include "SDVanderDec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SDGf256.h"
#include "SDLog.h"
#include "SDVanderDecCache.h"

namespace {

bool ArgumentsUsable(const T_VanderDecParam* param) {
    if (!VanderMonde_ParamsValid(param->k, param->k + param->m)) {
        return false;
    }
    if (param->packetSize < 0 || param->packetSize > PACKET_BUFFER_CAPACITY) {
        SDLOG_ERROR("vandermonde_decode invalid packet size:%d!", param->packetSize);
        return false;
    }
    return true;
}

// Zero-fills a present media packet behind its own length: the encoder coded
// it that way.
void ZeroFillTail(const T_FecPacketDesc& desc, int size) {
    const int len = std::max(desc.nLen, 0);
    if (len < size) {
        std::memset(desc.pData + len, 0, static_cast<size_t>(size - len));
    }
}

// Assigns a packet to every row: present media to their own position, the
// next present parity packet to each missing one. 0, or -1 when the parity
// packets run out or a packet lies outside its buffer.
int AssignRows(T_VanderCtx* ctx, T_FecPacketDesc* media, T_FecPacketDesc* parity,
               const T_VanderDecParam* param) {
    const int k = param->k;
    const int m = param->m;
    const int size = param->packetSize;
    int32_t* index = ctx->pIndex;
    uint8_t** packets = ctx->pVanderDec->packets;
    int next = 0;
    for (int i = 0; i < k; ++i) {
        if (media[i].bPresent) {
            if (!VanderMonde_DescHolds(media[i], size)) {
                SDLOG_ERROR("vandermonde_decode media packet %d does not hold %d bytes!", i, size);
                return -1;
            }
            index[i] = i;
            ZeroFillTail(media[i], size);
            packets[i] = media[i].pData;
            continue;
        }
        while (next < m && !(parity[next].bPresent && parity[next].pData != nullptr)) {
            ++next;
        }
        if (next >= m) {
            return -1;
        }
        if (!VanderMonde_DescHolds(parity[next], size)) {
            SDLOG_ERROR("vandermonde_decode parity packet %d does not hold %d bytes!", next, size);
            return -1;
        }
        index[i] = k + next;
        packets[i] = parity[next].pData;
        ++next;
    }
    return 0;
}

}  // namespace

void VanderDec_CreateNew(T_VanderCtx* ctx) {
    if (ctx == nullptr) {
        return;
    }
    VanderMonde_InitCtx(ctx);
    ctx->pVanderDec = static_cast<T_VanderDec*>(std::calloc(1, sizeof(T_VanderDec)));
    if (ctx->pVanderDec == nullptr) {
        SDLOG_ERROR("calloc failed in VanderDec_CreateNew!");
        return;
    }
    ctx->pVanderDec->pDecHdl = vander_monde_new(ctx);
    if (ctx->pVanderDec->pDecHdl == nullptr) {
        SDLOG_ERROR("vander_monde_new failed in VanderDec_CreateNew!");
        std::free(ctx->pVanderDec);
        ctx->pVanderDec = nullptr;
        return;
    }
    // Without the cache every decode builds its matrix, as it would anyway.
    ctx->pVanderDec->pCache = new (std::nothrow) CSDVanderDecodeCache;
}

void VanderDec_Free(T_VanderCtx* ctx) {
    if (ctx == nullptr || ctx->pVanderDec == nullptr) {
        return;
    }
    vander_monde_release(ctx, ctx->pVanderDec->pDecHdl);
    delete ctx->pVanderDec->pCache;
    std::free(ctx->pVanderDec);
    ctx->pVanderDec = nullptr;
}

int vandermonde_decode(T_VanderCtx* ctx, T_FecPacketDesc* media, T_FecPacketDesc* parity,
                       T_VanderDecParam* param) {
    if (ctx == nullptr || media == nullptr || parity == nullptr || param == nullptr) {
        SDLOG_ERROR("VanderMonde Input pointor is NULL at  vandermonde_decode!");
        return VANDER_DEC_BAD_ARG;
    }
    if (ctx->pVanderDec == nullptr) {
        SDLOG_ERROR("VanderMonde vandermonde_decode error pVanderDec = NULL!");
        return VANDER_DEC_NO_HANDLE;
    }
    T_VanderCode* code = ctx->pVanderDec->pDecHdl;
    if (code == nullptr) {
        SDLOG_ERROR("pVanderDec->pDecHdl is NULL at  vandermonde_decode!");
        return VANDER_DEC_NO_CODE;
    }
    if (ctx->pIndex == nullptr || ctx->pDecMatrix == nullptr) {
        SDLOG_ERROR("VanderMonde Input pointor is NULL at  vandermonde_decode!");
        return VANDER_DEC_BAD_ARG;
    }
    // Checked before the tables are walked: a group size or parity count
    // beyond the code would read past the 76-entry tables.
    if (!ArgumentsUsable(param)) {
        SDLOG_ERROR("vander_monde_decode Reset GF k=%d(last=%d), n=%d(last=%d) Error!", param->k,
                    code->k, param->k + param->m, code->n);
        return VANDER_DEC_FAILED;
    }
    if (AssignRows(ctx, media, parity, param) != 0) {
        return VANDER_DEC_FAILED;
    }
    return vander_monde_decode(ctx, code, media, param->k, param->k + param->m, param->packetSize);
}

namespace {

// Builds and inverts the decode matrix of the rows in ctx->pIndex; 0 or -1.
int BuildInverse(T_VanderCtx* ctx, const T_VanderCode* code, int k) {
    if (build_decode_matrix(code, ctx->pIndex, ctx->pDecMatrix) != 0 ||
        VanderMonde_InvertDecodeRows(ctx, ctx->pDecMatrix, ctx->pIndex, k) != 0) {
        return -1;
    }
    return 0;
}

// The prepared rows of the missing positions, from the cache or built and
// cached now; null when the matrix cannot be built (sets *failed) or the
// cache cannot take it.
const uint8_t* PreparedDecodeRows(T_VanderCtx* ctx, const T_VanderCode* code, int k, int n,
                                  const int* missing, int rows, bool* failed) {
    CSDVanderDecodeCache* cache = ctx->pVanderDec->pCache;
    if (const uint8_t* cached = cache->Find(k, n, ctx->pIndex)) {
        return cached;
    }
    if (BuildInverse(ctx, code, k) != 0) {
        *failed = true;
        return nullptr;
    }
    uint8_t coeffs[MAX_GROUP_SIZE * MAX_GROUP_SIZE];
    for (int a = 0; a < rows; ++a) {
        std::memcpy(coeffs + a * k, ctx->pDecMatrix + missing[a] * k, static_cast<size_t>(k));
    }
    return cache->Insert(k, n, ctx->pIndex, coeffs, rows);
}

}  // namespace

int vander_monde_decode(T_VanderCtx* ctx, T_VanderCode* code, T_FecPacketDesc* media, int k, int n,
                        int size) {
    if (vander_monde_set_param(ctx, code, k, n) != 0) {
        SDLOG_ERROR("vander_monde_decode Reset GF k=%d(last=%d), n=%d(last=%d) Error!", k, code->k,
                    n, code->n);
        return VANDER_DEC_FAILED;
    }
    // The positions to rebuild; one without a data pointer is skipped.
    int missing[MAX_GROUP_SIZE];
    int rows = 0;
    bool everyRowHasData = true;
    for (int i = 0; i < k; ++i) {
        if (ctx->pIndex[i] >= k) {
            missing[rows++] = i;
            everyRowHasData = everyRowHasData && media[i].pData != nullptr;
        }
    }
    const uint8_t* prepared = nullptr;
    bool inverted = false;
    if (everyRowHasData && rows > 0 && ctx->pVanderDec->pCache != nullptr) {
        bool failed = false;
        prepared = PreparedDecodeRows(ctx, code, k, n, missing, rows, &failed);
        if (failed) {
            return VANDER_DEC_FAILED;
        }
        inverted = prepared == nullptr;  // built, but the cache could not keep it
    }
    if (prepared == nullptr && !inverted && BuildInverse(ctx, code, k) != 0) {
        return VANDER_DEC_FAILED;
    }
    uint8_t coeffs[MAX_GROUP_SIZE * MAX_GROUP_SIZE];
    uint8_t* outputs[MAX_GROUP_SIZE];
    int outputRows = 0;
    for (int a = 0; a < rows; ++a) {
        const int i = missing[a];
        if (media[i].pData == nullptr) {
            continue;
        }
        if (!VanderMonde_DescHolds(media[i], size)) {
            SDLOG_ERROR("vandermonde_decode media packet %d does not hold %d bytes!", i, size);
            return VANDER_DEC_FAILED;
        }
        if (prepared == nullptr) {
            std::memcpy(coeffs + outputRows * k, ctx->pDecMatrix + i * k, static_cast<size_t>(k));
        }
        outputs[outputRows++] = media[i].pData;
    }
    if (prepared != nullptr) {
        sdgf::ActiveKernel().prepared(k, outputRows, prepared, ctx->pVanderDec->packets, outputs,
                                      static_cast<size_t>(size));
    } else {
        sdgf::DotProduct(k, outputRows, coeffs, ctx->pVanderDec->packets, outputs,
                         static_cast<size_t>(size));
    }
    return VANDER_DEC_OK;
}

int build_decode_matrix(const T_VanderCode* code, const int32_t* index, uint8_t* matrix) {
    const int k = code->k;
    for (int i = 0; i < k; ++i) {
        if (index[i] < 0 || index[i] >= code->n) {
            SDLOG_ERROR("build_decode_matrix: decode: invalid index %d (max %d)\n", index[i],
                        code->n - 1);
            return -1;
        }
        std::memcpy(matrix + i * k, code->encMatrix + index[i] * k, static_cast<size_t>(k));
    }
    return 0;
}

// With e missing packets, the decode matrix is the identity except for the e
// rows at the missing positions M. Writing S for those rows restricted to the
// columns M, the inverse's row M_a is sum_b S^-1[a][b] * row M_b, with the
// entries at the columns M replaced by S^-1 itself. Inverting the e x e
// matrix S costs e^3 instead of k^3, and gives the very bytes a full
// Gauss-Jordan inversion gives; its pivots fail exactly when the full one's do.
int VanderMonde_InvertDecodeRows(const T_VanderCtx* ctx, uint8_t* matrix, const int32_t* index,
                                 int k) {
    int missing[MAX_GROUP_SIZE];
    int e = 0;
    for (int i = 0; i < k; ++i) {
        if (index[i] >= k) {
            missing[e++] = i;
        }
    }
    if (e == 0) {
        return 0;
    }
    uint8_t s[MAX_GROUP_SIZE * MAX_GROUP_SIZE];
    for (int a = 0; a < e; ++a) {
        for (int b = 0; b < e; ++b) {
            s[a * e + b] = matrix[missing[a] * k + missing[b]];
        }
    }
    if (VanderMonde_InvertMat(ctx, s, e) != 0) {
        return -1;
    }
    const uint8_t* rowsM[MAX_GROUP_SIZE];
    uint8_t result[MAX_GROUP_SIZE * MAX_GROUP_SIZE];
    uint8_t* resultRows[MAX_GROUP_SIZE];
    for (int a = 0; a < e; ++a) {
        rowsM[a] = matrix + missing[a] * k;
        resultRows[a] = result + a * k;
    }
    sdgf::DotProduct(e, e, s, rowsM, resultRows, static_cast<size_t>(k));
    for (int a = 0; a < e; ++a) {
        for (int b = 0; b < e; ++b) {
            resultRows[a][missing[b]] = s[a * e + b];
        }
    }
    for (int a = 0; a < e; ++a) {
        std::memcpy(matrix + missing[a] * k, resultRows[a], static_cast<size_t>(k));
    }
    return 0;
}

int vandermondedec_setparam(void* value) {
    if (value == nullptr) {
        SDLOG_ERROR("VanderMonde value is NULL  in  vandermondedec_setparam!");
        return VANDER_DEC_BAD_ARG;
    }
    return 0;
}

int vandermondedec_getparam(void* value) {
    if (value == nullptr) {
        SDLOG_ERROR("VanderMonde value is NULL  in  vandermondedec_getparam!");
        return VANDER_DEC_BAD_ARG;
    }
    return 0;
}
