#include "SDPacketBufman.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SDLog.h"
#include "SDMutex.h"

namespace {

constexpr char kPoolName[] = "CSDRTPBase";
// The count of failed gets in a row starts again here: a pool that stays
// empty for weeks must not overflow it. A multiple of the log period keeps
// the log cadence exact across the restart.
constexpr int32_t kFailCountWrap = POOL_EXHAUSTED_LOG_EVERY * 1000;

std::atomic<PacketBufCallocFn> g_calloc{nullptr};

// Sets up the header of a fresh, zeroed buffer.
void InitBuffer(T_PacketBuffer* buffer, int32_t capacity, PacketBufMan* owner) {
    buffer->capacity = capacity;
    buffer->owner = owner;
    buffer->next = nullptr;
    buffer->AddRef = PacketBuffer_AddRef;
    buffer->Release = PacketBuffer_Release;
    buffer->refCount = 0;
    buffer->payloadLen = 0;
    buffer->headerLen = 0;
}

T_PacketBuffer* AllocPooledBuffer(PacketBufMan* pool) {
    auto* buffer = static_cast<T_PacketBuffer*>(
        PacketBuf_Calloc(1, PacketBuffer_AllocSize(PACKET_BUFFER_CAPACITY)));
    if (buffer != nullptr) {
        InitBuffer(buffer, PACKET_BUFFER_CAPACITY, pool);
    }
    return buffer;
}

// Caller holds the pool's lock.
void AppendToFreeList(PacketBufMan* pool, T_PacketBuffer* buffer) {
    buffer->next = nullptr;
    if (pool->freeTail == nullptr) {
        pool->freeHead = buffer;
    } else {
        pool->freeTail->next = buffer;
    }
    pool->freeTail = buffer;
    ++pool->freeCount;
}

// Caller holds the pool's lock.
T_PacketBuffer* TakeFreeHead(PacketBufMan* pool) {
    T_PacketBuffer* buffer = pool->freeHead;
    pool->freeHead = buffer->next;
    if (pool->freeHead == nullptr) {
        pool->freeTail = nullptr;
    }
    buffer->next = nullptr;
    --pool->freeCount;
    return buffer;
}

}  // namespace

void PacketBuf_SetCallocForTest(PacketBufCallocFn fn) {
    g_calloc.store(fn);
}

void* PacketBuf_Calloc(size_t count, size_t size) {
    const PacketBufCallocFn fn = g_calloc.load();
    return fn != nullptr ? fn(count, size) : std::calloc(count, size);
}

PacketBufMan* PacketBufMan_CreateNew(int32_t count) {
    auto* pool = static_cast<PacketBufMan*>(PacketBuf_Calloc(1, sizeof(PacketBufMan)));
    if (pool == nullptr) {
        SDLOG_ERROR("calloc return null when PacketBufMan_CreateNew!");
        return nullptr;
    }
    if (PacketBufMan_Init(pool, count) != 0) {
        PacketBufMan_Free(pool);
        return nullptr;
    }
    return pool;
}

int PacketBufMan_Init(PacketBufMan* pool, int32_t count) {
    if (pool == nullptr || count < 1) {
        // A pool needs at least one buffer; zero would leave nothing to hand out.
        SDLOG_ERROR("PacketBufMan_Init failed for%s!", kPoolName);
        return -1;
    }
    std::snprintf(pool->name, sizeof(pool->name), "%s", kPoolName);
    pool->failCount = 0;
    pool->count = count;
    pool->get = getFreePacketBuffer;
    pool->release = PacketBufMan_Release;
    pool->stat = PacketBufMan_Stat;

    T_PacketBuffer* first = AllocPooledBuffer(pool);
    if (first == nullptr) {
        SDLOG_ERROR("calloc the first packetbuffer return null when PacketBufMan_Init:%s!",
                    pool->name);
        return -1;
    }
    pool->freeHead = first;
    pool->freeTail = first;
    for (int32_t i = 1; i < count; ++i) {
        T_PacketBuffer* buffer = AllocPooledBuffer(pool);
        if (buffer == nullptr) {
            SDLOG_ERROR("calloc the %d packetbuffer return null when PacketBufMan_Init:%s!", i + 1,
                        pool->name);
            return -1;
        }
        buffer->next = pool->freeHead;
        pool->freeHead = buffer;
    }
    pool->freeCount = count;
    pool->highWater = 0;
    if (pool->lock == nullptr) {
        pool->lock = new CSDMutexX;
    }
    return 0;
}

void PacketBufMan_Free(PacketBufMan* pool) {
    if (pool == nullptr) {
        return;
    }
    int32_t freed = 0;
    for (T_PacketBuffer* buffer = pool->freeHead; buffer != nullptr;) {
        T_PacketBuffer* next = buffer->next;
        std::free(buffer);
        buffer = next;
        ++freed;
    }
    if (pool->lock != nullptr && freed != pool->count) {
        // Freeing a buffer that somebody still holds would turn their release
        // into a use after free; leaking it is the lesser harm.
        SDLOG_ERROR("PacketBufMan_Free: %d of %d packetbuffers still in use for:%s!",
                    pool->count - freed, pool->count, pool->name);
    }
    delete pool->lock;
    std::free(pool);
}

T_PacketBuffer* getFreePacketBuffer(PacketBufMan* pool) {
    if (pool == nullptr || pool->lock == nullptr) {
        return nullptr;
    }
    CSDMutex guard(pool->lock->Section());
    if (pool->freeHead == nullptr) {
        if (pool->failCount % POOL_EXHAUSTED_LOG_EVERY == 0) {
            SDLOG_ERROR("Packetbuffer with size %d is exhausted for:%s", pool->count, pool->name);
        }
        if (++pool->failCount == kFailCountWrap) {
            pool->failCount = 0;
        }
        return nullptr;
    }
    T_PacketBuffer* buffer = TakeFreeHead(pool);
    ++buffer->refCount;
    buffer->payloadLen = 0;
    buffer->headerLen = 0;
    const int32_t out = pool->count - pool->freeCount;
    if (out > pool->highWater) {
        pool->highWater = out;
    }
    pool->failCount = 0;
    return buffer;
}

void PacketBufMan_Release(PacketBufMan* pool, T_PacketBuffer* buffer) {
    if (pool == nullptr || buffer == nullptr || pool->lock == nullptr) {
        return;
    }
    if (buffer->owner != pool) {
        // Listing another pool's (or an unpooled) buffer here would corrupt
        // both pools' counts and free it with the wrong pool.
        SDLOG_ERROR("PacketBufMan_Release: packetbuffer %p does not belong to:%s!",
                    static_cast<void*>(buffer), pool->name);
        return;
    }
    CSDMutex guard(pool->lock->Section());
    if (buffer->refCount == 0) {
        return;  // already back in the free list: a second release must not list it twice
    }
    if (--buffer->refCount == 0) {
        AppendToFreeList(pool, buffer);
    }
}

void PacketBufMan_Stat(PacketBufMan* pool, int32_t* out) {
    if (pool == nullptr || out == nullptr) {
        return;
    }
    CSDMutex guard(pool->lock != nullptr ? pool->lock->Section() : nullptr);
    out[0] = pool->freeCount;
    out[1] = pool->highWater;
}

void PacketBuffer_AddRef(T_PacketBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    PacketBufMan* owner = buffer->owner;
    CSDMutex guard(owner != nullptr && owner->lock != nullptr ? owner->lock->Section() : nullptr);
    if (buffer->refCount != 0) {
        ++buffer->refCount;  // a buffer back in its pool stays there
    }
}

void PacketBuffer_Release(T_PacketBuffer* buffer) {
    if (buffer != nullptr && buffer->owner != nullptr) {
        buffer->owner->release(buffer->owner, buffer);
    }
}

T_PacketBuffer* PacketBuffer_New() {
    auto* buffer = static_cast<T_PacketBuffer*>(
        PacketBuf_Calloc(1, PacketBuffer_AllocSize(STAGING_BUFFER_CAPACITY)));
    if (buffer != nullptr) {
        InitBuffer(buffer, STAGING_BUFFER_CAPACITY, nullptr);
    }
    return buffer;
}

void PacketBuffer_Delete(T_PacketBuffer* buffer) {
    std::free(buffer);
}

T_PacketBuffer* PacketBuffer_InitHeader(T_PacketBuffer* buffer, int32_t capacity) {
    if (buffer != nullptr) {
        InitBuffer(buffer, capacity, nullptr);
    }
    return buffer;
}
