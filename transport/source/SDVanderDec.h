// Decoding side of the Vandermonde erasure code: rebuilds the missing media
// packets of a group from the present media and parity packets.
#pragma once

#include <cstdint>

#include "SDVanderCode.h"

// Result codes of a decode.
constexpr int VANDER_DEC_OK = 0;
constexpr int VANDER_DEC_FAILED = -3000;  // the group cannot be rebuilt
constexpr int VANDER_DEC_NO_HANDLE = -3002;
constexpr int VANDER_DEC_NO_CODE = -3003;
constexpr int VANDER_DEC_BAD_ARG = -3005;

class CSDVanderDecodeCache;

struct T_VanderDec {
    T_VanderCode* pDecHdl;
    uint8_t* packets[MAX_GROUP_SIZE];  // the k packets one decode feeds to the decode matrix
    // Decode matrices of recent loss patterns, prepared for the kernel; null
    // when it could not be made (every decode then builds its matrix).
    CSDVanderDecodeCache* pCache;
};

// Parameters of one decode.
struct T_VanderDecParam {
    int32_t k;           // media packets of the group
    int32_t m;           // parity descriptors
    int32_t packetSize;  // the longest protected packet of the group
};

// The owner allocates ctx->pIndex (MAX_GROUP_SIZE integers) and ctx->pDecMatrix
// (VANDER_MATRIX_BYTES), zeroed, before this call and frees them itself. On
// failure (logged) ctx->pVanderDec stays null and every decode reports it.
void VanderDec_CreateNew(T_VanderCtx* ctx);
void VanderDec_Free(T_VanderCtx* ctx);

// Rebuilds every missing media packet whose descriptor has a data pointer:
// the protected bytes followed by zeros up to the packet size. Present media
// packets are zero-filled from their length to the packet size. Every data
// pointer must have packetSize bytes behind it inside its buffer.
int vandermonde_decode(T_VanderCtx* ctx, T_FecPacketDesc* media, T_FecPacketDesc* parity,
                       T_VanderDecParam* param);
// The coding step behind vandermonde_decode, after the packets have been
// assigned to rows: 0 or VANDER_DEC_FAILED.
int vander_monde_decode(T_VanderCtx* ctx, T_VanderCode* code, T_FecPacketDesc* media, int k, int n,
                        int size);
// Row i of the decode matrix = row index[i] of the encoding matrix; 0, or -1
// for an index outside the code (logged).
int build_decode_matrix(const T_VanderCode* code, const int32_t* index, uint8_t* matrix);
// Inverts in place only the rows of a decode matrix that stand for missing
// media packets (index[i] >= k); the other rows are identity rows and stay
// so. The result equals VanderMonde_InvertMat's on those rows. 0 or -1.
int VanderMonde_InvertDecodeRows(const T_VanderCtx* ctx, uint8_t* matrix, const int32_t* index,
                                 int k);

// Parameter calls that only check their argument: 0, or -3005 for null.
int vandermondedec_setparam(void* value);
int vandermondedec_getparam(void* value);
