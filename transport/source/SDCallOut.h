// Calls out of the transport to its owner (SendFunc, RecvFunc,
// IdrRequestFunc) are never made while a transport lock is held: a callback
// may call straight back into the transport, even into the object that
// called it, on its own thread or through a peer on another thread, and it
// must find no lock taken that it would wait for.
//
//   - Every entry point opens a CSDCallOutScope before it takes its first
//     lock. While a scope is open on a thread, SD_CallOut queues the call;
//     when the thread's outermost scope ends, after the entry point has
//     released its locks, it makes the queued calls in order. A callback
//     that enters the transport again opens an outermost scope of its own.
//     Without an open scope a call is made at once.
//   - CSDCallGate lets an object refuse callbacks from the moment it closes
//     and wait until those already running have returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class CSDCallOutScope {
public:
    CSDCallOutScope();
    ~CSDCallOutScope();  // the outermost scope makes the queued calls
    CSDCallOutScope(const CSDCallOutScope&) = delete;
    CSDCallOutScope& operator=(const CSDCallOutScope&) = delete;

    // True while a scope collects calls on this thread: a caller that hands
    // out a buffer it owns must then queue a copy.
    static bool Collecting();

private:
    friend void SD_CallOut(std::function<void()> call);

    bool m_bOutermost = false;
    std::vector<std::function<void()>> m_calls;
};

// Queues the call in the thread's open scope, or makes it at once.
void SD_CallOut(std::function<void()> call);

class CSDCallGate {
public:
    // Opens the gate: calls may enter.
    void Open();
    // True when the call may run; every true must be followed by Leave.
    bool Enter();
    void Leave();
    // Refuses new calls, then waits for the running ones to return, at most
    // the stop budget of a thread (CSDThread); false (logged by the caller)
    // when one still runs after that.
    bool Close();

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    bool m_bOpen = false;   // guarded by m_lock
    int32_t m_nInside = 0;  // guarded by m_lock
};
