// The systematic Vandermonde erasure code over GF(2^8) shared by the encoder
// (SDVanderEnc) and the decoder (SDVanderDec): the code context with its field
// tables, the code state with the encoding matrix of one (k, n), and the matrix
// steps. Each encoder and decoder owns its own context, so nothing is shared
// between them and nothing here is global.
//
// A group of k media packets is protected by m = n - k parity packets; any k of
// the n packets rebuild all k media packets. The code is sized for groups of
// at most MAX_GROUP_SIZE media packets and at most as many parity packets as
// media packets (n <= 2k): every table and work array rests on that.
#pragma once

#include <cstdint>

#include "SDPacketBufman.h"

constexpr int MAX_GROUP_SIZE = 76;
constexpr int GF_BITS = 8;
constexpr int GF_SIZE = 255;  // the largest field element
// Encoding matrix area of a code state: 152 rows of 76 (k <= 76, n <= 2k).
constexpr int VANDER_MATRIX_BYTES = 2 * MAX_GROUP_SIZE * MAX_GROUP_SIZE;
// Group sizes whose parity rows are computed once when a context is made.
constexpr int VANDER_LISTED_COUNT = 11;

// One packet as the coder sees it.
struct T_FecPacketDesc {
    uint8_t* pData;           // first byte that is coded
    int32_t nLen;             // bytes
    int32_t bPresent;         // 1 = the packet is there
    T_PacketBuffer* pBuffer;  // the buffer that holds pData, or null
};

struct T_VanderEnc;
struct T_VanderDec;

// The code state: the encoding matrix of the last (k, n), n rows of k bytes:
// rows 0..k-1 the identity, rows k..n-1 the parity rows.
struct T_VanderCode {
    int32_t id;          // stays 0; printed as EncID
    int32_t k;           // 0 until first set
    int32_t n;           // 0 until first set
    int32_t packetSize;  // written by every encode
    uint32_t setups;     // times the matrix was set up for a new (k, n)
    uint8_t encMatrix[VANDER_MATRIX_BYTES];
    // The parity rows prepared for the dispatched multiply kernel, renewed
    // with the matrix; room for the largest code. Null until allocated.
    uint8_t* pPreparedRows;
};

// The code context; its owner allocates it (zeroed) and hands it to
// VanderEnc_CreateNew or VanderDec_CreateNew.
struct T_VanderCtx {
    T_VanderEnc* pVanderEnc;     // encoder variant: the handle, null when creation failed
    T_VanderDec* pVanderDec;     // decoder variant: the handle, null when creation failed
    int32_t* pIndex;             // decoder: MAX_GROUP_SIZE entries, owned by the decoder's owner
    uint8_t* pDecMatrix;         // decoder: VANDER_MATRIX_BYTES, owned by the decoder's owner
    uint8_t gfExp[2 * GF_SIZE];  // alpha^i, repeated once
    int32_t gfLog[GF_SIZE + 1];  // log(0) = 255
    uint8_t gfInverse[GF_SIZE + 1];
    const char* primPoly[17];  // primitive polynomials by width, as text
    uint8_t gfMul[GF_SIZE + 1][GF_SIZE + 1];
    uint8_t* pPrecomputed;                      // parity rows of the listed group sizes
    uint8_t sizeList[VANDER_LISTED_COUNT + 1];  // the listed sizes, then their count
};

// ---- context set-up -------------------------------------------------------
// Fills the polynomial table and the size list.
void VanderMonde_InitCtx(T_VanderCtx* ctx);
void VanderMonde_GenerateGf(T_VanderCtx* ctx);
void VanderMonde_InitMulTable(T_VanderCtx* ctx);
// Computes the precomputed parity rows; 0, or -1 ("calloc failed in init_vandermonde!").
int init_vandermonde(T_VanderCtx* ctx);
// Builds the tables and the precomputed rows, then a zeroed code state; null
// on failure (logged).
T_VanderCode* vander_monde_new(T_VanderCtx* ctx);
// Frees a code state and the context's precomputed rows.
void vander_monde_release(T_VanderCtx* ctx, T_VanderCode* code);

// A block for a prepared matrix of up to MAX_GROUP_SIZE rows by
// MAX_GROUP_SIZE sources, aligned for the vector kernels; null when memory is
// short. Freed with VanderMonde_FreePrepared.
uint8_t* VanderMonde_AllocPrepared(size_t bytes);
void VanderMonde_FreePrepared(uint8_t* block);
// Bytes the dispatched kernel needs for a prepared rows x sources matrix.
size_t VanderMonde_PreparedBytes(int sources, int rows);
// Only logs; nothing calls it.
void vander_monde_free();

// ---- the code state -------------------------------------------------------
// True when (k, n) fits the code: 1 <= k <= 76 and k < n <= 2k. Otherwise
// logs the invalid-parameters message and answers false.
bool VanderMonde_ParamsValid(int k, int n);
// Makes the code state hold the encoding matrix for (k, n): 0; -1 for a
// missing code state or precomputed block; -2 for parameters the code cannot
// hold (logged); -3 when the work matrix cannot be allocated.
int vander_monde_set_param(T_VanderCtx* ctx, T_VanderCode* code, int k, int n);
// Bytes of the precomputed block of one listed k: k * k(k+1)/2.
int VanderMonde_ListedBlockBytes(int k);
// Offset of the rows of (k, m) in the precomputed block, -1 when k is not listed.
int VanderMonde_ListedRowsOffset(const T_VanderCtx* ctx, int k, int m);
// The n - k parity rows of the construction for (k, n) into out ((n-k) x k);
// 0, -2 unless 1 <= k <= MAX_GROUP_SIZE and n > k, or -3 when the work matrix
// cannot be allocated.
int VanderMonde_BuildParityRows(T_VanderCtx* ctx, int k, int n, uint8_t* out);

// ---- matrix steps (arithmetic through the context's tables) ----------------
// dst[i] ^= c * src[i]; nothing at all for c == 0. Runs on the dispatched row
// kernel of SDGf256 (the same field, so the same bytes).
void VanderMonde_AddMul(const T_VanderCtx* ctx, uint8_t* dst, uint8_t c, int size,
                        const uint8_t* src);
// c = a * b; a is rows x inner, b inner x cols.
void VanderMonde_MatMul(const T_VanderCtx* ctx, const uint8_t* a, const uint8_t* b, uint8_t* c,
                        int rows, int inner, int cols);
// Inverts in place the k x k Vandermonde matrix whose row i is
// (1, p_i, p_i^2, ...), p_i read from column 1. Returns 0; -1 for k above
// MAX_GROUP_SIZE.
int VanderMonde_InvertVdm(const T_VanderCtx* ctx, uint8_t* matrix, int k);
// Gauss-Jordan inversion in place, pivots on the diagonal without row
// exchange; 0, or -1 when a pivot is zero ("Vandermonde XXX pivot not found!!").
int VanderMonde_InvertMat(const T_VanderCtx* ctx, uint8_t* matrix, int k);

// True when the descriptor has data and, when it names its buffer, `size`
// bytes from its data pointer lie inside that buffer (header room and
// payload): the coder reads, zero-fills and writes exactly that many. Inline:
// every packet of every group passes here.
inline bool VanderMonde_DescHolds(const T_FecPacketDesc& desc, int size) {
    if (desc.pData == nullptr) {
        return false;
    }
    if (desc.pBuffer == nullptr) {
        return true;  // a bare pointer: the caller vouches for it
    }
    const uint8_t* begin = PacketBuffer_HeaderRoom(desc.pBuffer);
    const uint8_t* end = desc.pBuffer->payload + desc.pBuffer->capacity;
    return desc.pData >= begin && desc.pData <= end && size <= end - desc.pData;
}

// An unpooled, zeroed packet buffer of capacity 2048 with no owner and no
// reference functions; freed with free(). Null when memory is short (logged).
T_PacketBuffer* GetFecPacketBuf();
