// A pack pool: a fixed number of equal packs in one 8-byte-aligned block,
// circulating between a free queue and a full queue.
//
//   producer: GetEmptyPack -> fill -> PushFullPack
//   consumer: PopFullPack  -> use  -> ReleaseEmptyPack
//
// Taking a pack never waits: an exhausted pool answers null and the caller
// drops its item. The pool allocates all its packs at creation and never
// grows; a pack must go back to the pool that it came from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "SDQueue.h"

// The largest block a pool may allocate; a bigger request is a corrupt count
// or size rather than a pool to build.
constexpr size_t SD_DUALQUEUE_MAX_BYTES = size_t{1} << 30;

struct DualQueue {
    QueId ptFreeQueue;  // packs available to producers
    QueId ptFullQueue;  // packs waiting for their consumer
    int32_t iPackCount;
    std::atomic<int32_t> iFreeCount;  // bookkeeping only: producers and consumers both change it
    int32_t iPackStride;              // bytes from one pack to the next, a multiple of 8
    unsigned char* pucBlock;          // pack i starts at pucBlock + i * iPackStride
    // Where each pack is (free queue, a user's hands, full queue), so that a
    // pack released or queued twice is refused instead of being handed to
    // two users at once.
    std::atomic<uint8_t>* pPackPlaces;
    // ceil(2^64 / iPackStride): a pack's index from its offset by one
    // multiplication instead of a division on every move.
    uint64_t uStrideReciprocal;
};

// A pool with every pack free, handed out in address order; null (logged)
// when the count or size is not positive or too large, or memory runs out.
DualQueue* CreateDualQueue(int32_t iPackCount, int32_t iPackSize);
// Frees the pool and nulls the caller's pointer; 0, or -1 when either is
// null. Call it only once every thread using the pool has stopped.
int DestroyDualQueue(DualQueue** pptDualQueue);

unsigned char* GetEmptyPack(DualQueue* ptDualQueue);
unsigned char* PopFullPack(DualQueue* ptDualQueue);
// 0; -1 when the pool or the pack is null, and -1 with a log line when the
// pointer is not one of the pool's packs or no user holds that pack (it is
// already free or queued).
int PushFullPack(DualQueue* ptDualQueue, unsigned char* pucPack);
int ReleaseEmptyPack(DualQueue* ptDualQueue, unsigned char* pucPack);

// An order of the user's among packs: true when pack a has to leave before
// pack b.
typedef bool (*SDPackBefore)(const unsigned char* a, const unsigned char* b);
// PushFullPack for a producer whose packs may arrive a little out of their
// order: the pack goes directly behind the nearest of the last
// iMaxPass + 1 full packs that it need not leave before, so it passes at
// most iMaxPass packs (at most iMaxPass + 1 calls of `before`); when every
// one of those has to leave after it, or the queue is empty, it goes to the
// tail as with PushFullPack. It never passes the head: a consumer that looked
// at the head (FrontFullPack) pops that same pack. `before` runs under the
// full queue's lock with queued packs, which it only reads; it must not call
// the pool. Results as PushFullPack; iMaxPass < 0 or a null order is a
// caller's mistake.
int PushFullPackOrdered(DualQueue* ptDualQueue, unsigned char* pucPack, int32_t iMaxPass,
                        SDPackBefore before);
unsigned char* FrontFullPack(DualQueue* ptDualQueue);
bool IsFullQueueEmpty(DualQueue* ptDualQueue);
int FullQueueSize(DualQueue* ptDualQueue);
void SetFullQueueInitSize(DualQueue* ptDualQueue, int32_t n);
