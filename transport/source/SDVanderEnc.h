// Encoding side of the Vandermonde erasure code: computes the m parity packets
// of a group of k media packets.
#pragma once

#include <cstdint>

#include "SDVanderCode.h"

// Result codes of an encode.
constexpr int VANDER_ENC_OK = 0;
constexpr int VANDER_ENC_NO_CODE = -4003;    // no code state, or the group does not fit the code
constexpr int VANDER_ENC_BAD_ARG = -4005;    // a null argument or unusable packet sizes
constexpr int VANDER_ENC_NO_BUFFER = -4006;  // not one parity buffer could be obtained

// Payload bytes of each parity buffer (parity head + parity data).
constexpr int VANDER_PARITY_BUFFER_BYTES = PACKET_BUFFER_CAPACITY;

struct T_VanderEnc {
    T_VanderCode* pEncHdl;
    // The encoder's own parity buffers, lent to parity descriptors that come
    // without one: buffer j is made the first time descriptor j needs it and
    // kept until VanderEnc_Free, so that a group costs no allocation and no
    // zeroing. Made in order: the first ownCount entries are set.
    T_PacketBuffer* ownParity[MAX_GROUP_SIZE];
    int32_t ownCount;
};

// Parameters of one encode (all 16-bit, in this order).
struct T_VanderEncParam {
    uint16_t k;              // media packets of the group
    uint16_t packetSize;     // the longest protected packet of the group
    uint16_t m;              // filled in: parity packets made
    uint16_t parityLen;      // filled in: length of parity packets 0..m-2
    uint16_t lastParityLen;  // filled in: length of the last parity packet
    uint16_t dataOffset;     // payload bytes in front of the parity bytes (the parity head)
    uint16_t redundancy;     // per cent
};

// Parity count for k media packets at `redundancy` per cent: rounded, at least 1.
int VanderMonde_ParityCount(int k, int redundancy);

// Builds the tables and the code state of a caller-allocated context; on
// failure (logged) ctx->pVanderEnc stays null and every encode reports it.
void VanderEnc_CreateNew(T_VanderCtx* ctx);
void VanderEnc_Free(T_VanderCtx* ctx);

// Computes the parity packets of one group. Each of the k media descriptors
// must be readable over packetSize bytes and hold zeros beyond its own length.
// A parity descriptor that holds a buffer of the caller's (one it keeps from
// group to group) gets its parity bytes written into it, behind the data
// offset. Every other one, without a buffer or holding one the encoder lent
// before, is lent the encoder's own buffer of its index: the caller never
// frees it, and its bytes stay valid until the next encode or VanderEnc_Free.
// Only the parity bytes of a buffer are written; a lent buffer's other bytes
// and fields are what the last user left. 0 or a negative code above.
int vandermonde_encode(T_VanderCtx* ctx, T_VanderEncParam* param, T_FecPacketDesc* media,
                       T_FecPacketDesc* parity);
// The coding step: brings the code state to (k, k + m) and fills the m parity
// descriptors; 0, or VANDER_ENC_NO_CODE when the code cannot be set up.
int vander_monde_encode(T_VanderCtx* ctx, T_VanderCode* code, const T_FecPacketDesc* media,
                        T_FecPacketDesc* parity, int k, int m, int size);
