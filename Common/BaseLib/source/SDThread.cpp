#include "SDThread.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "SDLog.h"

namespace {

const char kDefaultName[] = "DefaultName";
// The kernel keeps 15 characters of a thread's name.
constexpr size_t kOsNameSize = 16;

}  // namespace

// Everything the started thread touches lives here rather than in the
// CSDThread, so that the object's own fields are the controlling thread's
// alone. Each start gets its own block, freed by whichever of the owner and
// the thread lets go of it last.
struct CSDThread::Control {
    SDThreadFunc routine = nullptr;
    SDThreadFunc2 routine2 = nullptr;
    void* first = nullptr;
    void* second = nullptr;
    char osName[kOsNameSize] = {};
    std::atomic<bool> finished{false};  // set once the routine has returned
    std::atomic<int> references{2};     // the owner's and the thread's
    CSDEvent done;                      // posted when the routine has returned

    Control() { done.Create(); }
    ~Control() { done.Close(); }

    void Release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
};

CSDThread::CSDThread() {
    SetName(kDefaultName);
}

CSDThread::~CSDThread() {
    // Freeing the object under a live routine would leave it running against
    // freed state; the owner should have closed it, but close it here anyway.
    if (IsAlive() && CloseThread() == 0) {
        WaitUntilEnded();
    }
}

void* CSDThread::ThreadEntry(void* control) {
    Control* block = static_cast<Control*>(control);
    pthread_setname_np(pthread_self(), block->osName);
    const int result = block->routine2 != nullptr ? block->routine2(block->first, block->second)
                                                  : block->routine(block->first);
    block->finished.store(true, std::memory_order_release);
    block->done.Post();
    block->Release();
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

int CSDThread::CreateThread(SDThreadFunc routine, void* argument, SDThreadFunc stop) {
    if (!MayStart(routine != nullptr && stop != nullptr, Orlimar::alog::kLevelFatal)) {
        return 0;
    }
    m_pfnRoutine = routine;
    m_pfnStop = stop;
    m_pArg1 = argument;
    return StartThread();
}

int CSDThread::CreateThread2(SDThreadFunc2 routine, void* first, void* second, SDThreadFunc2 stop) {
    if (!MayStart(routine != nullptr && stop != nullptr, Orlimar::alog::kLevelError)) {
        return 0;
    }
    m_pfnRoutine2 = routine;
    m_pfnStop2 = stop;
    m_pArg1 = first;
    m_pArg2 = second;
    return StartThread();
}

// A start needs both callbacks and no routine still running; the two forms
// report a refusal at different levels.
bool CSDThread::MayStart(bool callbacksGiven, int refusalLevel) {
    if (callbacksGiven) {
        ReapFinishedThread();
    }
    if (callbacksGiven && m_nState.load() != kStateRunning) {
        return true;
    }
    SDLOG_AT(refusalLevel, 0u, "CreateThread:%s failed, status:%d!", m_szName, m_nState.load());
    return false;
}

// Caller has stored the routine, the stop callback and the arguments.
int CSDThread::StartThread() {
    Control* block = new (std::nothrow) Control;
    if (block == nullptr) {
        SDLOG_FATAL("CreateThread:%s failed!", m_szName);
        ForgetThread();
        return 0;
    }
    block->routine = m_pfnRoutine;
    block->routine2 = m_pfnRoutine2;
    block->first = m_pArg1;
    block->second = m_pArg2;
    snprintf(block->osName, sizeof(block->osName), "%.*s", static_cast<int>(kOsNameSize - 1),
             m_szName);

    // Running before the thread exists, so that a close issued right after
    // this call finds the thread and joins it.
    m_nState.store(kStateRunning);
    const int rc = pthread_create(&m_pth, nullptr, &CSDThread::ThreadEntry, block);
    if (rc != 0) {
        delete block;
        SDLOG_FATAL("CreateThread:%s failed!", m_szName);
        ForgetThread();
        return 0;
    }
    m_pControl = block;
    m_bHasThread = true;
    return 1;
}

// A routine that returned by itself, or one that outlived a close, leaves
// its thread unjoined; a new start joins it first so that no thread is
// leaked.
void CSDThread::ReapFinishedThread() {
    if (m_bHasThread && m_pControl->finished.load(std::memory_order_acquire)) {
        JoinThread();
    }
}

int CSDThread::CloseThread() {
    if (!m_bHasThread) {
        if (m_nState.load() == kStateRunning) {
            SDLOG_ERROR("Thread:%s is not closed,but m_pth is NULL!", m_szName);
        }
        ForgetThread();
        return 1;
    }
    CallStopCallback();
    if (WaitForRoutine() == 0) {
        // Left running and kept: the next close, start or WaitUntilEnded
        // joins it once it has returned.
        SDLOG_FATAL("Thread:%s force close is call,force the running thread out!", m_szName);
        return 0;
    }
    JoinThread();
    return 1;
}

void CSDThread::WaitUntilEnded() {
    if (m_bHasThread) {
        JoinThread();
    }
}

// Caller has a thread that has returned or is about to: joins it and lets go
// of its control block.
void CSDThread::JoinThread() {
    pthread_join(m_pth, nullptr);
    m_pControl->Release();
    m_pControl = nullptr;
    m_bHasThread = false;
    ForgetThread();
}

int CSDThread::CallStopCallback() {
    if (m_pfnRoutine != nullptr && m_pfnStop != nullptr) {
        return m_pfnStop(m_pArg1);
    }
    if (m_pfnRoutine2 != nullptr && m_pfnStop2 != nullptr) {
        return m_pfnStop2(m_pArg1, m_pArg2);
    }
    return 0;
}

// 1 once the routine has returned, 0 when it still runs after every wait.
// The answer comes from the routine's own flag, not from the last wait, so a
// routine that returns just as a wait times out still counts as stopped.
int CSDThread::WaitForRoutine() {
    Control* block = m_pControl;
    for (int i = 0; i < SD_STOP_WAITS && !block->finished.load(std::memory_order_acquire); ++i) {
        block->done.WaitTime(SD_STOP_WAIT_MS);
    }
    return block->finished.load(std::memory_order_acquire) ? 1 : 0;
}

void CSDThread::ForgetThread() {
    m_pfnRoutine = nullptr;
    m_pfnRoutine2 = nullptr;
    m_pfnStop = nullptr;
    m_pfnStop2 = nullptr;
    m_pArg1 = nullptr;
    m_pArg2 = nullptr;
    m_pth = pthread_t{};
    m_nState.store(kStateStopped);
}

void CSDThread::SetName(const char* name) {
    if (name == nullptr) {
        return;
    }
    strncpy(m_szName, name, SD_NAME_SIZE - 1);
    m_szName[SD_NAME_SIZE - 1] = '\0';
}

bool CSDThread::IsAlive() const {
    return m_nState.load() != kStateStopped;
}
