// A named worker thread with a start routine, a stop callback and a
// completion event.
//
// Create, close and rename belong to one controlling thread (the owner's),
// never to the routine itself. The stop callback runs on the closing thread
// and tells the routine to return; a routine that ignores it for 8 x 200 ms is
// detached, the close answers 0 and the object can be started again.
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
    virtual ~CSDThread();  // closes a thread that is still alive
    CSDThread(const CSDThread&) = delete;
    CSDThread& operator=(const CSDThread&) = delete;

    int CreateThread(SDThreadFunc routine, void* argument, SDThreadFunc stop);
    int CreateThread2(SDThreadFunc2 routine, void* first, void* second, SDThreadFunc2 stop);
    int CloseThread();
    void SetName(const char* name);
    const char* GetName() const { return m_szName; }
    bool IsAlive() const;

private:
    struct Control;  // one per started thread, shared with the thread itself

    static void* ThreadEntry(void* control);
    bool MayStart(bool callbacksGiven, int refusalLevel);
    int StartThread();
    void ReapFinishedThread();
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
    bool m_bHasThread = false;  // m_pth holds a thread that has been neither joined nor detached
    Control* m_pControl = nullptr;  // the running thread's control block (one reference)
    char m_szName[SD_NAME_SIZE];
    // Running from a successful create until the close: set before the thread
    // starts, so that a close right after a start always finds and joins it.
    std::atomic<int32_t> m_nState{kStateStopped};
};
