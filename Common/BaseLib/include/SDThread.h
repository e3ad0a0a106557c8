// A named worker thread with a start routine, a stop callback and a
// completion event.
//
// Create, close and rename belong to one controlling thread (the owner's),
// never to the routine itself. The stop callback runs on the closing thread
// and tells the routine to return.
//
// The stop policy, the one for every thread of the system: CloseThread waits
// SD_STOP_WAITS x SD_STOP_WAIT_MS for the routine. A routine that has not
// returned by then (one blocked in a callback) cannot be killed safely: it is
// left running, the fatal line is logged and the close answers 0. The object
// stays alive and refuses a new start until a later CloseThread, CreateThread
// or WaitUntilEnded finds the routine returned and joins it. Owners never
// wait for their routines on their own; the destructor of an owner whose
// routine uses the owner calls WaitUntilEnded before anything goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "SDEvent.h"

// The one bound for stopping: a routine, or a callback that a stop waits
// for, gets SD_STOP_WAITS waits of SD_STOP_WAIT_MS to end.
constexpr int SD_STOP_WAITS = 8;
constexpr uint32_t SD_STOP_WAIT_MS = 200;

typedef int (*SDThreadFunc)(void* argument);
typedef int (*SDThreadFunc2)(void* first, void* second);

class CSDThread {
public:
    enum { kStateRunning = 1, kStateStopped = 2 };

    CSDThread();
    virtual ~CSDThread();  // closes a thread that is still alive and joins it
    CSDThread(const CSDThread&) = delete;
    CSDThread& operator=(const CSDThread&) = delete;

    int CreateThread(SDThreadFunc routine, void* argument, SDThreadFunc stop);
    int CreateThread2(SDThreadFunc2 routine, void* first, void* second, SDThreadFunc2 stop);
    int CloseThread();
    // Joins a routine that outlived CloseThread, without a bound: for
    // destructors only, since the routine may still use what they free.
    void WaitUntilEnded();
    void SetName(const char* name);
    const char* GetName() const { return m_szName; }
    bool IsAlive() const;

private:
    struct Control;  // one per started thread, shared with the thread itself

    static void* ThreadEntry(void* control);
    bool MayStart(bool callbacksGiven, int refusalLevel);
    int StartThread();
    void ReapFinishedThread();
    void JoinThread();
    int CallStopCallback();
    int WaitForRoutine();
    void ForgetThread();

    SDThreadFunc m_pfnRoutine = nullptr;
    SDThreadFunc2 m_pfnRoutine2 = nullptr;
    SDThreadFunc m_pfnStop = nullptr;
    SDThreadFunc2 m_pfnStop2 = nullptr;
    void* m_pArg1 = nullptr;
    void* m_pArg2 = nullptr;
    pthread_t m_pth{};
    bool m_bHasThread = false;      // m_pth holds a thread that has not been joined
    Control* m_pControl = nullptr;  // the running thread's control block (one reference)
    char m_szName[SD_NAME_SIZE];
    // Running from a successful create until the close: set before the thread
    // starts, so that a close right after a start always finds and joins it.
    std::atomic<int32_t> m_nState{kStateStopped};
};
