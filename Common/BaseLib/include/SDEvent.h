// A named manual-reset event that every waiter resets after waking.
//
// One event serves one waiting thread: the waiter resets the event after every
// wake-up, time-outs included, and then re-checks its own condition. Posting
// is allowed from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#define SD_NAME_SIZE 64  // names keep at most 63 characters and a terminating zero

class CSDEvent {
public:
    CSDEvent();
    virtual ~CSDEvent();  // does not close the handle: the owner calls Close
    CSDEvent(const CSDEvent&) = delete;
    CSDEvent& operator=(const CSDEvent&) = delete;

    int Create();  // 1, or 0 after logging when the event cannot be made
    void Close();  // wakes any waiter, which then answers 0
    int Reset();
    int Wait();                     // 1 when signalled, 0 without a handle or on failure
    int WaitTime(uint32_t millis);  // 1 when signalled, 0 on time-out or failure
    int Post();
    void SetName(const char* name);
    const char* GetName() const { return m_szName; }

private:
    int TakeSignal();

    // The "handle" is the flag pair below; it needs no allocation, so a waiter
    // that Close wakes never touches freed memory.
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_bCreated = false;    // guarded by m_lock: between Create and Close
    bool m_bSignalled = false;  // guarded by m_lock
    uint32_t m_nCloses = 0;     // guarded by m_lock: wakes the waiters of a closed event
    char m_szName[SD_NAME_SIZE];
};
