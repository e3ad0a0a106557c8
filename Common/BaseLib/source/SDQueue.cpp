/*
 * Hands out heap-allocated T_SDQueue records as QueId handles and gives guarded access to them.
 * CreateQueue allocates a record and DeleteQueue frees it, then clears the caller's handle. Every
 * other call takes the record's mutex for each access. Pointers come out in the order they were
 * pushed. A start threshold set by SetInitQueueSize makes pops answer null until enough pointers
 * are waiting. A null handle is logged and answered with a neutral value: null, true, 0, or
 * nothing at all.
 */
#include "SDQueue.h"

#include <exception>
#include <new>

#include "SDLog.h"
#include "SDQueueRecord.h"

QueId CreateQueue(int32_t iPackNumber) {
    try {
        QueId queue = new T_SDQueue;
        queue->iPackNumber = iPackNumber;
        return queue;
    } catch (const std::bad_alloc&) {
        SDLOG_ERROR("CreateQueue failed, no memory for the queue!");
        return nullptr;
    }
}

int DeleteQueue(QueId* pptQueId) {
    if (pptQueId == nullptr || *pptQueId == nullptr) {
        return -1;
    }
    // Only the record is destroyed; the pack pointers still queued are not freed.
    delete *pptQueId;
    *pptQueId = nullptr;
    return 0;
}

// The sequence may fail to grow; the push is then lost, logged, and the lock
// is released by the guard.
void PushQueue(QueId ptQueId, unsigned char* pucPack) {
    if (ptQueId == nullptr) {
        SDLOG_ERROR("PushQueue failed with null point!");
        return;
    }
    try {
        std::lock_guard<std::mutex> guard(ptQueId->lock);
        ptQueId->items.push_back(pucPack);
    } catch (const std::exception&) {
        SDLOG_ERROR("PushQueue failed!");
    }
}

unsigned char* PopQueue(QueId ptQueId) {
    if (ptQueId == nullptr) {
        SDLOG_ERROR("PopQueue failed with null point!");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(ptQueId->lock);
    return PopQueueLocked(ptQueId);
}

unsigned char* FrontQueue(QueId ptQueId) {
    if (ptQueId == nullptr) {
        SDLOG_ERROR("FrontQueue failed with null point!");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(ptQueId->lock);
    // Unlike PopQueue, this ignores the start threshold and removes nothing.
    return ptQueId->items.empty() ? nullptr : ptQueId->items.front();
}

bool IsQueueEmpty(QueId ptQueId) {
    if (ptQueId == nullptr) {
        SDLOG_ERROR("IsQueueEmpty failed with null point!");
        return true;
    }
    std::lock_guard<std::mutex> guard(ptQueId->lock);
    return ptQueId->items.empty();
}

int CurrentSize(QueId ptQueId) {
    if (ptQueId == nullptr) {
        SDLOG_ERROR("CurrentSize failed with null point!");
        return 0;
    }
    std::lock_guard<std::mutex> guard(ptQueId->lock);
    return static_cast<int>(ptQueId->items.size());
}

void SetInitQueueSize(QueId ptQueId, int32_t n) {
    if (ptQueId == nullptr) {
        SDLOG_ERROR("SetInitQueueSize failed with null point!");
        return;
    }
    std::lock_guard<std::mutex> guard(ptQueId->lock);
    // Takes effect at the next pop. For example, with 3 set, PopQueue answers null until 3
    // pointers wait, then clears the threshold.
    ptQueId->iStartThreshold = n;
}
