#include "SDVanderEnc.h"

#include <cstdint>
#include <cstdlib>

#include "SDGf256.h"
#include "SDLog.h"

namespace {

// The parity bytes must fit behind the data offset of a 2048-byte buffer, and
// every media packet must be there to be read over the packet size.
bool PacketsUsable(const T_VanderEncParam* param, const T_FecPacketDesc* media) {
    if (param->packetSize + param->dataOffset > VANDER_PARITY_BUFFER_BYTES) {
        SDLOG_ERROR("vandermonde_encode packet size %d + offset %d exceeds parity buffer %d!",
                    param->packetSize, param->dataOffset, VANDER_PARITY_BUFFER_BYTES);
        return false;
    }
    for (int i = 0; i < param->k; ++i) {
        if (!VanderMonde_DescHolds(media[i], param->packetSize)) {
            SDLOG_ERROR("vandermonde_encode media packet %d of %d does not hold %d bytes!", i,
                        param->k, param->packetSize);
            return false;
        }
    }
    return true;
}

// A parity buffer the caller keeps across groups must take the parity bytes
// behind the data offset.
bool CallerBuffersHold(const T_FecPacketDesc* parity, int m, const T_VanderEncParam* param) {
    const int needed = param->dataOffset + param->packetSize;
    for (int j = 0; j < m; ++j) {
        const T_PacketBuffer* buffer = parity[j].pBuffer;
        if (buffer != nullptr && buffer->capacity < needed) {
            SDLOG_ERROR("vandermonde_encode parity buffer %d holds %d bytes, needs %d!", j,
                        buffer->capacity, needed);
            return false;
        }
    }
    return true;
}

bool LentByEncoder(const T_VanderEnc* enc, const T_PacketBuffer* buffer) {
    for (int i = 0; i < enc->ownCount; ++i) {
        if (enc->ownParity[i] == buffer) {
            return true;
        }
    }
    return false;
}

// The encoder's own buffer j, made when first needed; null when it cannot be
// had. Buffers are made in index order, so all below j exist already.
T_PacketBuffer* OwnParityBuffer(T_VanderEnc* enc, int j) {
    if (j < enc->ownCount) {
        return enc->ownParity[j];
    }
    T_PacketBuffer* buffer = GetFecPacketBuf();
    if (buffer != nullptr) {
        enc->ownParity[j] = buffer;
        enc->ownCount = j + 1;
    }
    return buffer;
}

// Gives each of the m parity descriptors a buffer: the caller's own when the
// descriptor holds one, else the encoder's buffer of that index (a lent
// buffer found at another index is swapped for the right one, so that no two
// descriptors share a buffer), stopping at the first that cannot be had.
// Returns how many descriptors have a buffer.
int TakeParityBuffers(T_VanderEnc* enc, T_FecPacketDesc* parity, int m, int dataOffset) {
    int obtained = 0;
    for (; obtained < m; ++obtained) {
        T_PacketBuffer* buffer = parity[obtained].pBuffer;
        const bool own = obtained < enc->ownCount && buffer == enc->ownParity[obtained];
        if (buffer == nullptr || (!own && LentByEncoder(enc, buffer))) {
            buffer = OwnParityBuffer(enc, obtained);
            if (buffer == nullptr) {
                break;
            }
            parity[obtained].pBuffer = buffer;
        }
        parity[obtained].pData = buffer->payload + dataOffset;
        parity[obtained].nLen = VANDER_PARITY_BUFFER_BYTES;
    }
    return obtained;
}

void LogResetError(const T_VanderCode* code, int k, int n) {
    SDLOG_ERROR("vander_monde_encode EncID=%d Reset GF k=%d(last=%d), n=%d(last=%d) Error!",
                code->id, k, code->k, n, code->n);
}

}  // namespace

int VanderMonde_ParityCount(int k, int redundancy) {
    // Both come from 16-bit fields: their product does not fit an int.
    const int64_t m = (int64_t{k} * redundancy + 50) / 100;
    if (m < 1) {
        return 1;
    }
    return m > INT32_MAX ? INT32_MAX : static_cast<int>(m);
}

void VanderEnc_CreateNew(T_VanderCtx* ctx) {
    if (ctx == nullptr) {
        return;
    }
    VanderMonde_InitCtx(ctx);
    ctx->pVanderEnc = static_cast<T_VanderEnc*>(std::calloc(1, sizeof(T_VanderEnc)));
    if (ctx->pVanderEnc == nullptr) {
        SDLOG_ERROR("calloc failed in VanderEnc_CreateNew!");
        return;
    }
    ctx->pVanderEnc->pEncHdl = vander_monde_new(ctx);
    if (ctx->pVanderEnc->pEncHdl == nullptr) {
        SDLOG_ERROR("vander_monde_new failed in VanderEnc_CreateNew!");
        std::free(ctx->pVanderEnc);
        ctx->pVanderEnc = nullptr;
    }
}

void VanderEnc_Free(T_VanderCtx* ctx) {
    if (ctx == nullptr || ctx->pVanderEnc == nullptr) {
        return;
    }
    vander_monde_release(ctx, ctx->pVanderEnc->pEncHdl);
    for (int j = 0; j < ctx->pVanderEnc->ownCount; ++j) {
        std::free(ctx->pVanderEnc->ownParity[j]);
    }
    std::free(ctx->pVanderEnc);
    ctx->pVanderEnc = nullptr;
}

int vandermonde_encode(T_VanderCtx* ctx, T_VanderEncParam* param, T_FecPacketDesc* media,
                       T_FecPacketDesc* parity) {
    if (ctx == nullptr || param == nullptr || media == nullptr || parity == nullptr) {
        return VANDER_ENC_BAD_ARG;
    }
    if (ctx->pVanderEnc == nullptr) {
        SDLOG_ERROR("VanderMonde vandermonde_encode error pVanderEnc = NULL!");
        return VANDER_ENC_BAD_ARG;
    }
    T_VanderCode* code = ctx->pVanderEnc->pEncHdl;
    if (code == nullptr) {
        SDLOG_ERROR("pVanderEnc->pEncHdl is NULL at  vandermonde_encode!");
        return VANDER_ENC_NO_CODE;
    }
    const int k = param->k;
    int m = VanderMonde_ParityCount(k, param->redundancy);
    param->m = static_cast<uint16_t>(m);
    // A group the code cannot hold gets no parity at all rather than zeros
    // that would be sent as if they were parity.
    if (!VanderMonde_ParamsValid(k, k + m)) {
        LogResetError(code, k, k + m);
        return VANDER_ENC_NO_CODE;
    }
    if (!PacketsUsable(param, media) || !CallerBuffersHold(parity, m, param)) {
        return VANDER_ENC_BAD_ARG;
    }
    const int obtained = TakeParityBuffers(ctx->pVanderEnc, parity, m, param->dataOffset);
    if (obtained == 0) {
        SDLOG_ERROR("get buffer number=%d failed for Parity!", m);
        return VANDER_ENC_NO_BUFFER;
    }
    if (obtained < m) {
        SDLOG_ERROR("VanderMonde need buffer number=%d but get %d for Parity!", m, obtained);
        m = obtained;
        param->m = static_cast<uint16_t>(m);
    }
    const int result = vander_monde_encode(ctx, code, media, parity, k, m, param->packetSize);
    if (result != 0) {
        return result;
    }
    param->parityLen = param->packetSize;
    param->lastParityLen = param->packetSize;
    return VANDER_ENC_OK;
}

int vander_monde_encode(T_VanderCtx* ctx, T_VanderCode* code, const T_FecPacketDesc* media,
                        T_FecPacketDesc* parity, int k, int m, int size) {
    if (vander_monde_set_param(ctx, code, k, k + m) != 0) {
        LogResetError(code, k, k + m);
        return VANDER_ENC_NO_CODE;
    }
    code->packetSize = size;
    // Filled as far as they are read; zeroing all 76 entries would cost more
    // than coding a small group.
    const uint8_t* sources[MAX_GROUP_SIZE];
    uint8_t* outputs[MAX_GROUP_SIZE];
    for (int i = 0; i < k; ++i) {
        sources[i] = media[i].pData;
    }
    int rows = 0;
    while (rows < m && parity[rows].pData != nullptr) {
        outputs[rows] = parity[rows].pData;
        ++rows;
    }
    // Parity j = row k + j of the encoding matrix times the media packets;
    // those rows lie one after another behind the identity, and were
    // prepared for the kernel when the matrix was set.
    if (code->pPreparedRows != nullptr) {
        sdgf::ActiveKernel().prepared(k, rows, code->pPreparedRows, sources, outputs,
                                      static_cast<size_t>(size));
    } else {
        sdgf::DotProduct(k, rows, code->encMatrix + k * k, sources, outputs,
                         static_cast<size_t>(size));
    }
    for (int j = 0; j < rows; ++j) {
        parity[j].nLen = size;
    }
    return VANDER_ENC_OK;
}
