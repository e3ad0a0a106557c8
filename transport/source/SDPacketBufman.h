// Packet buffers and the fixed, reference-counted pools they come from.
//
// Every RTP packet a media channel handles lives in one T_PacketBuffer: the
// fields parsed from its RTP header, a 48-byte header room and the payload.
// The room lies directly in front of the payload, so a received datagram is
// copied whole with its header ending where the payload starts, and a header
// to be sent is written into the room so that header and payload leave as one
// contiguous datagram without a copy.
//
// A pool (PacketBufMan) makes all its buffers when it is created and never
// grows. When it is empty a get fails at once (logged on the first failure and
// then every 300th in a row); the caller drops the packet.
#pragma once

#include <cstddef>
#include <cstdint>

class CSDMutexX;
struct PacketBufMan;
struct T_PacketBuffer;

// Bytes of header room in front of every payload; the longest RTP header that
// a buffer can carry.
constexpr int MAX_HEADER_LEN = 48;
// Payload bytes of a pooled buffer (and of the FEC coder's unpooled buffers).
constexpr int PACKET_BUFFER_CAPACITY = 2048;
// Payload bytes of a channel's staging buffer for outgoing packets.
constexpr int STAGING_BUFFER_CAPACITY = 1504;
// A get that fails is logged when the failures in a row reach a multiple of this.
constexpr int POOL_EXHAUSTED_LOG_EVERY = 300;

using PacketBufferRefFn = void (*)(T_PacketBuffer* buffer);

struct T_PacketBuffer {
    int32_t capacity;           // payload bytes available
    PacketBufMan* owner;        // the pool; null for unpooled buffers
    T_PacketBuffer* next;       // free-list link, guarded by the owner's lock
    PacketBufferRefFn AddRef;   // PacketBuffer_AddRef, or null (FEC copies)
    PacketBufferRefFn Release;  // PacketBuffer_Release, or null (FEC copies)
    int32_t refCount;           // 0 in the free list; guarded by the owner's lock
    int32_t payloadLen;         // payload bytes
    int32_t headerLen;          // RTP header bytes in front of the payload
    // ---- header room: these fields and the reserve are the 48 bytes in front
    // of the payload. Whoever writes a header over the room saves and restores
    // it, so that the fields survive.
    uint16_t len;         // the payload length once more
    uint16_t seq;         // RTP sequence number, host order
    uint32_t timestamp;   // sender's millisecond clock, host order
    uint8_t payloadType;  // a retransmitted copy's +100 already taken off on receive
    uint8_t marker;       // 0 or 1
    uint8_t fec[4];       // the four FEC bytes of the profile-18 extension, else 0
    uint8_t reserve[34];  // where a received 20-byte RTP header lies
    // ---- end of the header room
    uint8_t payload[];  // capacity bytes
};

constexpr size_t PACKET_BUFFER_ROOM_OFFSET = offsetof(T_PacketBuffer, len);
static_assert(offsetof(T_PacketBuffer, payload) - PACKET_BUFFER_ROOM_OFFSET == MAX_HEADER_LEN,
              "the header room must be exactly the 48 bytes directly in front of the payload");

// Bytes to allocate for a buffer whose payload holds `capacity` bytes.
constexpr size_t PacketBuffer_AllocSize(int32_t capacity) {
    return offsetof(T_PacketBuffer, payload) + static_cast<size_t>(capacity);
}

// Start of the 48-byte header room (MAX_HEADER_LEN bytes before the payload).
inline uint8_t* PacketBuffer_HeaderRoom(T_PacketBuffer* buffer) {
    return reinterpret_cast<uint8_t*>(buffer) + PACKET_BUFFER_ROOM_OFFSET;
}
inline const uint8_t* PacketBuffer_HeaderRoom(const T_PacketBuffer* buffer) {
    return reinterpret_cast<const uint8_t*>(buffer) + PACKET_BUFFER_ROOM_OFFSET;
}

struct PacketBufMan {
    T_PacketBuffer* (*get)(PacketBufMan* pool);                   // getFreePacketBuffer
    void (*release)(PacketBufMan* pool, T_PacketBuffer* buffer);  // PacketBufMan_Release
    void (*stat)(PacketBufMan* pool, int32_t* out);               // PacketBufMan_Stat
    int32_t count;                                                // buffers made
    T_PacketBuffer* freeHead;                                     // guarded by lock
    T_PacketBuffer* freeTail;                                     // guarded by lock
    int32_t freeCount;                                            // guarded by lock
    int32_t highWater;  // most buffers out at one time; guarded by lock
    CSDMutexX* lock;    // owned
    char name[64];      // "CSDRTPBase"
    // Failed gets since the last success (counted modulo a multiple of 300, so
    // that it never overflows); guarded by lock.
    int32_t failCount;
};

// A new pool of `count` (>= 1) buffers, or null (logged).
PacketBufMan* PacketBufMan_CreateNew(int32_t count);
// Fills a zeroed pool; 0 or -1. Buffers made before a failure stay in the
// free list for PacketBufMan_Free.
int PacketBufMan_Init(PacketBufMan* pool, int32_t count);
// Frees the free list's buffers, the lock and the pool. Every buffer must be
// back: one still out is logged and left alone, since a holder may still
// release it.
void PacketBufMan_Free(PacketBufMan* pool);

// A buffer with reference count 1 and both lengths 0, or null when the pool
// is exhausted or null.
T_PacketBuffer* getFreePacketBuffer(PacketBufMan* pool);
// Drops one reference; at 0 the buffer goes to the tail of the free list. A
// buffer of another pool, or an unpooled one, is refused (logged).
void PacketBufMan_Release(PacketBufMan* pool, T_PacketBuffer* buffer);
// out[0] = free count, out[1] = high-water mark. Offered; nothing in this system calls it.
void PacketBufMan_Stat(PacketBufMan* pool, int32_t* out);

// Reference operations stored in every pooled buffer and staging buffer.
void PacketBuffer_AddRef(T_PacketBuffer* buffer);
void PacketBuffer_Release(T_PacketBuffer* buffer);

// A zeroed unpooled buffer of capacity 1504 (a channel's staging buffer),
// freed with PacketBuffer_Delete; null when memory is short.
T_PacketBuffer* PacketBuffer_New();
void PacketBuffer_Delete(T_PacketBuffer* buffer);
// Sets up a caller-allocated buffer of PacketBuffer_AllocSize(capacity)
// bytes as unpooled; returns it, null for null. Offered; nothing in this system calls it.
T_PacketBuffer* PacketBuffer_InitHeader(T_PacketBuffer* buffer, int32_t capacity);

// Test seam: the zeroing allocator behind every packet buffer and pool record
// (pools, PacketBuffer_New, GetFecPacketBuf) and the FEC encoder's and
// decoder's state. Null restores calloc. Memory is always given back with
// free().
using PacketBufCallocFn = void* (*)(size_t count, size_t size);
void PacketBuf_SetCallocForTest(PacketBufCallocFn fn);
void* PacketBuf_Calloc(size_t count, size_t size);
