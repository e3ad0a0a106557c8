#include "SDDualQueue.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

#include "SDLog.h"
#include "SDQueueRecord.h"

namespace {

constexpr size_t kPackAlignment = 8;

// The smallest multiple of 8 above the pack size: a pack of 8 bytes gets 16,
// which keeps a guard of at least one byte between neighbouring packs.
size_t PackStride(int32_t packSize) {
    return (static_cast<size_t>(packSize) / kPackAlignment + 1) * kPackAlignment;
}

bool IsValidShape(int32_t packCount, int32_t packSize) {
    if (packCount <= 0 || packSize <= 0) {
        return false;
    }
    return static_cast<size_t>(packCount) <= SD_DUALQUEUE_MAX_BYTES / PackStride(packSize);
}

// Where a pack is. A pack is in exactly one place at a time; moving it from
// any other place than the expected one is a user's mistake that would hand
// the same memory to two users.
enum PackPlace : uint8_t { kInFreeQueue = 0, kWithUser = 1, kInFullQueue = 2 };

// The index of the pack that starts at `pack`, or -1 when the pointer is not
// the start of one of this pool's packs (handing it out later as a pack would
// corrupt whatever it points to).
inline __attribute__((always_inline)) int32_t PackIndex(const DualQueue* pool,
                                                        const unsigned char* pack) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(pool->pucBlock);
    const uintptr_t address = reinterpret_cast<uintptr_t>(pack);
    const uintptr_t size = static_cast<uintptr_t>(pool->iPackCount) * pool->iPackStride;
    if (address < begin || address - begin >= size) {
        return -1;
    }
    // The block is at most 1 GiB and the stride at most as much, so the high
    // half of offset * ceil(2^64 / stride) is exactly offset / stride: its
    // error stays below offset / 2^64 < 1 / stride.
    const uint64_t offset = address - begin;
    const uint64_t index = static_cast<uint64_t>(
        (static_cast<unsigned __int128>(offset) * pool->uStrideReciprocal) >> 64);
    return index * static_cast<uint64_t>(pool->iPackStride) == offset ? static_cast<int32_t>(index)
                                                                      : -1;
}

// The refusals of a move, kept out of the moves' own code.
[[gnu::cold, gnu::noinline]] bool RefuseForeign(const char* caller, const unsigned char* pack) {
    SDLOG_ERROR("%s failed, %p is no pack of this pool!", caller, static_cast<const void*>(pack));
    return false;
}

[[gnu::cold, gnu::noinline]] bool RefuseNotHeld(const char* caller, const unsigned char* pack) {
    SDLOG_ERROR("%s failed, pack %p is already free or queued!", caller,
                static_cast<const void*>(pack));
    return false;
}

[[gnu::cold, gnu::noinline]] bool RefuseNoMemory() {
    SDLOG_ERROR("PushQueue failed!");
    return false;  // the user still holds the pack
}

// Hands a user's pack on to a queue: true when `pack` is a pack of this pool
// that a user holds, now queued by `put` (which gets the queue's items) and
// marked as being in `to`. The pack's place is checked and changed in the
// same hold of the queue's lock as the push, so a pack released or queued
// twice is refused however the calls interleave on that queue.
template <typename Put>
inline __attribute__((always_inline)) bool PutFromUser(DualQueue* pool, QueId queue,
                                                       unsigned char* pack, PackPlace to,
                                                       const char* caller, Put put) {
    const int32_t index = PackIndex(pool, pack);
    if (index < 0) {
        return RefuseForeign(caller, pack);
    }
    std::atomic<uint8_t>& place = pool->pPackPlaces[index];
    try {
        std::lock_guard<std::mutex> guard(queue->lock);
        if (place.load(std::memory_order_relaxed) == kWithUser) {
            put(queue->items);
            place.store(to, std::memory_order_relaxed);
            return true;
        }
    } catch (const std::exception&) {
        return RefuseNoMemory();
    }
    return RefuseNotHeld(caller, pack);
}

inline __attribute__((always_inline)) bool PutFromUser(DualQueue* pool, QueId queue,
                                                       unsigned char* pack, PackPlace to,
                                                       const char* caller) {
    return PutFromUser(pool, queue, pack, to, caller,
                       [pack](std::deque<unsigned char*>& items) { items.push_back(pack); });
}

// Where an ordered push puts `pack` among `items`: directly behind the
// nearest of the last maxPass + 1 items that it need not leave before, else
// at the tail. Never in front of the head (index 0).
size_t OrderedPlace(const std::deque<unsigned char*>& items, const unsigned char* pack,
                    int32_t maxPass, SDPackBefore before) {
    const size_t size = items.size();
    const size_t looked = std::min(size, static_cast<size_t>(maxPass) + 1);
    for (size_t passed = 0; passed < looked; ++passed) {
        if (!before(pack, items[size - 1 - passed])) {
            return size - passed;
        }
    }
    return size;
}

// Takes the oldest pack of one of the pool's queues and marks it as held by
// its user. A pointer that was pushed onto the queue directly and is no pack
// of the pool is handed out unmarked. The mark is made after the lock is
// left: the queue's lock already orders it after the pack's last move, and
// only the pack's new holder acts on the pack from here on.
inline __attribute__((always_inline)) unsigned char* TakeToUser(DualQueue* pool, QueId queue) {
    unsigned char* pack = nullptr;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        pack = PopQueueLocked(queue);
    }
    if (pack != nullptr) {
        const int32_t index = PackIndex(pool, pack);
        if (index >= 0) {
            pool->pPackPlaces[index].store(kWithUser, std::memory_order_relaxed);
        }
    }
    return pack;
}

// The free count is bookkeeping that nothing reads: a plain update, racy
// between producers and consumers, rather than a locked add on every pack.
void AddToFreeCount(DualQueue* pool, int32_t delta) {
    pool->iFreeCount.store(pool->iFreeCount.load(std::memory_order_relaxed) + delta,
                           std::memory_order_relaxed);
}

void FreePool(DualQueue* pool) {
    DeleteQueue(&pool->ptFreeQueue);
    DeleteQueue(&pool->ptFullQueue);
    free(pool->pucBlock);
    delete[] pool->pPackPlaces;
    delete pool;
}

}  // namespace

namespace {

// Allocates the pack block and the places of a pool whose queues exist and
// puts every pack, from pack 0 upwards, into the free queue; false (logged)
// when memory runs out.
bool FillPool(DualQueue* pool, int32_t packSize) {
    const size_t stride = PackStride(packSize);
    const size_t blockSize = stride * static_cast<size_t>(pool->iPackCount);
    pool->iPackStride = static_cast<int32_t>(stride);
    pool->uStrideReciprocal = ~uint64_t{0} / stride + 1;  // ceil(2^64 / stride), stride >= 8
    pool->pucBlock = static_cast<unsigned char*>(calloc(1, blockSize));
    if (pool->pucBlock == nullptr ||
        reinterpret_cast<uintptr_t>(pool->pucBlock) % kPackAlignment != 0) {
        SDLOG_ERROR("Memory allocation failed point:%p size:%d!",
                    static_cast<void*>(pool->pucBlock), static_cast<int>(blockSize));
        return false;
    }
    pool->pPackPlaces = new (std::nothrow) std::atomic<uint8_t>[pool->iPackCount];
    if (pool->pPackPlaces == nullptr) {
        SDLOG_ERROR("Memory allocation failed!");
        return false;
    }
    for (int32_t i = 0; i < pool->iPackCount; ++i) {
        pool->pPackPlaces[i].store(kInFreeQueue);
        PushQueue(pool->ptFreeQueue, pool->pucBlock + static_cast<size_t>(i) * stride);
    }
    if (CurrentSize(pool->ptFreeQueue) != pool->iPackCount) {
        SDLOG_ERROR("Create free queue failed!");
        return false;
    }
    return true;
}

}  // namespace

DualQueue* CreateDualQueue(int32_t iPackCount, int32_t iPackSize) {
    if (!IsValidShape(iPackCount, iPackSize)) {
        SDLOG_ERROR("CreateDualQueue failed, invalid pack count:%d size:%d!", iPackCount,
                    iPackSize);
        return nullptr;
    }
    DualQueue* pool = new (std::nothrow) DualQueue{};
    if (pool == nullptr) {
        SDLOG_ERROR("Memory allocation failed!");
        return nullptr;
    }
    pool->iPackCount = iPackCount;
    pool->iFreeCount = iPackCount;
    pool->ptFreeQueue = CreateQueue(iPackCount);
    if (pool->ptFreeQueue == nullptr) {
        SDLOG_ERROR("Create free queue failed!");
        FreePool(pool);
        return nullptr;
    }
    pool->ptFullQueue = CreateQueue(iPackCount);
    if (pool->ptFullQueue == nullptr) {
        SDLOG_ERROR("Create full queue failed!");
        FreePool(pool);
        return nullptr;
    }
    if (!FillPool(pool, iPackSize)) {
        FreePool(pool);
        return nullptr;
    }
    return pool;
}

int DestroyDualQueue(DualQueue** pptDualQueue) {
    if (pptDualQueue == nullptr || *pptDualQueue == nullptr) {
        return -1;
    }
    FreePool(*pptDualQueue);
    *pptDualQueue = nullptr;
    return 0;
}

unsigned char* GetEmptyPack(DualQueue* ptDualQueue) {
    if (ptDualQueue == nullptr) {
        SDLOG_ERROR("GetEmptyPack failed with null point!");
        return nullptr;
    }
    AddToFreeCount(ptDualQueue, -1);
    return TakeToUser(ptDualQueue, ptDualQueue->ptFreeQueue);
}

int PushFullPack(DualQueue* ptDualQueue, unsigned char* pucPack) {
    if (ptDualQueue == nullptr || pucPack == nullptr) {
        return -1;
    }
    return PutFromUser(ptDualQueue, ptDualQueue->ptFullQueue, pucPack, kInFullQueue, "PushFullPack")
               ? 0
               : -1;
}

int PushFullPackOrdered(DualQueue* ptDualQueue, unsigned char* pucPack, int32_t iMaxPass,
                        SDPackBefore before) {
    assert(iMaxPass >= 0 && before != nullptr);
    if (ptDualQueue == nullptr || pucPack == nullptr) {
        return -1;
    }
    const auto put = [pucPack, iMaxPass, before](std::deque<unsigned char*>& items) {
        const size_t place = OrderedPlace(items, pucPack, iMaxPass, before);
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(place), pucPack);
    };
    return PutFromUser(ptDualQueue, ptDualQueue->ptFullQueue, pucPack, kInFullQueue,
                       "PushFullPackOrdered", put)
               ? 0
               : -1;
}

unsigned char* PopFullPack(DualQueue* ptDualQueue) {
    if (ptDualQueue == nullptr) {
        SDLOG_ERROR("PopFullPack failed with null point!");
        return nullptr;
    }
    return TakeToUser(ptDualQueue, ptDualQueue->ptFullQueue);
}

int ReleaseEmptyPack(DualQueue* ptDualQueue, unsigned char* pucPack) {
    if (ptDualQueue == nullptr || pucPack == nullptr) {
        return -1;
    }
    if (!PutFromUser(ptDualQueue, ptDualQueue->ptFreeQueue, pucPack, kInFreeQueue,
                     "ReleaseEmptyPack")) {
        return -1;
    }
    AddToFreeCount(ptDualQueue, 1);
    return 0;
}

unsigned char* FrontFullPack(DualQueue* ptDualQueue) {
    if (ptDualQueue == nullptr) {
        SDLOG_ERROR("FrontFullPack failed with null point!");
        return nullptr;
    }
    return FrontQueue(ptDualQueue->ptFullQueue);
}

bool IsFullQueueEmpty(DualQueue* ptDualQueue) {
    if (ptDualQueue == nullptr) {
        SDLOG_ERROR("IsFullQueueEmpty failed with null point!");
        return true;
    }
    return IsQueueEmpty(ptDualQueue->ptFullQueue);
}

int FullQueueSize(DualQueue* ptDualQueue) {
    if (ptDualQueue == nullptr) {
        SDLOG_ERROR("FullQueueSize failed with null point!");
        return 0;
    }
    return CurrentSize(ptDualQueue->ptFullQueue);
}

void SetFullQueueInitSize(DualQueue* ptDualQueue, int32_t n) {
    if (ptDualQueue == nullptr) {
        SDLOG_ERROR("SetFullQueueInitSize failed with null point!");
        return;
    }
    SetInitQueueSize(ptDualQueue->ptFullQueue, n);
}
