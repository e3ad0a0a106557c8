// The record behind a QueId, for the pack pools of SDDualQueue: a pool moves
// a pack and checks where the pack was in one hold of the queue's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

struct T_SDQueue {
    std::mutex lock;
    std::deque<unsigned char*> items;  // guarded by lock; oldest first
    int32_t iPackNumber = 0;           // capacity asked for at creation, informational
    int32_t iStartThreshold = 0;       // guarded by lock; 0 when none is set
};

// The oldest pointer, or null when the queue is empty or still holds fewer
// pointers than its start threshold (the first pop that passes the threshold
// clears it). Caller holds queue->lock.
inline unsigned char* PopQueueLocked(T_SDQueue* queue) {
    const int32_t threshold = queue->iStartThreshold;
    if (threshold > 0) {
        if (queue->items.size() < static_cast<size_t>(threshold)) {
            return nullptr;
        }
        queue->iStartThreshold = 0;
    }
    if (queue->items.empty()) {
        return nullptr;
    }
    unsigned char* oldest = queue->items.front();
    queue->items.pop_front();
    return oldest;
}
