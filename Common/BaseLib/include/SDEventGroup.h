// One event per message id: a thread that sent a request waits for the reply
// with that id while the thread that receives the reply posts it.
//
// Waits on one group are served one at a time (each holds the group's wait
// lock for its whole duration); posts and adds never take that lock, so a
// post always reaches the waiter. Ids stay registered until the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "SDEvent.h"
#include "SDMutex.h"

class CSDEventGroup {
public:
    CSDEventGroup();
    virtual ~CSDEventGroup();
    CSDEventGroup(const CSDEventGroup&) = delete;
    CSDEventGroup& operator=(const CSDEventGroup&) = delete;

    void Add(int32_t msgId);  // nothing when the id is already registered
    CSDEvent* Find(int32_t msgId);
    int Wait(int32_t msgId);                       // 1 when posted, 0 for an unknown id
    int WaitTime(int32_t msgId, uint32_t millis);  // 1 when posted in time, else 0
    int Post(int32_t msgId);                       // 1 when posted, 0 for an unknown id
    void SetLogTag(uint32_t tag) { m_nLogTag.store(tag); }

private:
    // Events are never removed before the destructor, so a pointer found
    // under m_mapLock stays valid after the lock is released.
    std::map<int32_t, CSDEvent*> m_mapEvents;  // guarded by m_mapLock
    std::mutex m_mapLock;                      // held only for one map access, never across a wait
    SDCriticalSection m_waitLock;              // held for the whole of each wait
    std::atomic<uint32_t> m_nLogTag{0};
};
