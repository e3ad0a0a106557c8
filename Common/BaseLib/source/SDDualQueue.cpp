#include "SDDualQueue.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "SDLog.h"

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

// A pointer that is not the start of one of this pool's packs would be
// handed out later as a pack and corrupt whatever it points to.
bool IsPoolPack(const DualQueue* pool, const unsigned char* pack) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(pool->pucBlock);
    const uintptr_t address = reinterpret_cast<uintptr_t>(pack);
    const uintptr_t size = static_cast<uintptr_t>(pool->iPackCount) * pool->iPackStride;
    return address >= begin && address - begin < size &&
           (address - begin) % static_cast<uintptr_t>(pool->iPackStride) == 0;
}

void FreePool(DualQueue* pool) {
    DeleteQueue(&pool->ptFreeQueue);
    DeleteQueue(&pool->ptFullQueue);
    free(pool->pucBlock);
    delete pool;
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
    const size_t stride = PackStride(iPackSize);
    const size_t blockSize = stride * static_cast<size_t>(iPackCount);
    pool->iPackStride = static_cast<int32_t>(stride);
    pool->pucBlock = static_cast<unsigned char*>(calloc(1, blockSize));
    if (pool->pucBlock == nullptr ||
        reinterpret_cast<uintptr_t>(pool->pucBlock) % kPackAlignment != 0) {
        SDLOG_ERROR("Memory allocation failed point:%p size:%d!",
                    static_cast<void*>(pool->pucBlock), static_cast<int>(blockSize));
        FreePool(pool);
        return nullptr;
    }
    for (int32_t i = 0; i < iPackCount; ++i) {
        PushQueue(pool->ptFreeQueue, pool->pucBlock + static_cast<size_t>(i) * stride);
    }
    if (CurrentSize(pool->ptFreeQueue) != iPackCount) {
        SDLOG_ERROR("Create free queue failed!");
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
    --ptDualQueue->iFreeCount;
    return PopQueue(ptDualQueue->ptFreeQueue);
}

int PushFullPack(DualQueue* ptDualQueue, unsigned char* pucPack) {
    if (ptDualQueue == nullptr || pucPack == nullptr) {
        return -1;
    }
    if (!IsPoolPack(ptDualQueue, pucPack)) {
        SDLOG_ERROR("PushFullPack failed, %p is no pack of this pool!",
                    static_cast<void*>(pucPack));
        return -1;
    }
    PushQueue(ptDualQueue->ptFullQueue, pucPack);
    return 0;
}

unsigned char* PopFullPack(DualQueue* ptDualQueue) {
    if (ptDualQueue == nullptr) {
        SDLOG_ERROR("PopFullPack failed with null point!");
        return nullptr;
    }
    return PopQueue(ptDualQueue->ptFullQueue);
}

int ReleaseEmptyPack(DualQueue* ptDualQueue, unsigned char* pucPack) {
    if (ptDualQueue == nullptr || pucPack == nullptr) {
        return -1;
    }
    if (!IsPoolPack(ptDualQueue, pucPack)) {
        SDLOG_ERROR("ReleaseEmptyPack failed, %p is no pack of this pool!",
                    static_cast<void*>(pucPack));
        return -1;
    }
    ++ptDualQueue->iFreeCount;
    PushQueue(ptDualQueue->ptFreeQueue, pucPack);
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
