// Message worker threads: a thread with its own bounded queue. Posting copies
// the caller's data, the worker hands each copy to a handler on its own
// thread and frees it afterwards, so callers may reuse their buffers as soon
// as a post returns.
//
//   CSDThreadProcessData2: one ring of 4096 (length, data) messages and a
//     plain callback with a user pointer; a full ring sheds its oldest message.
//   CSDThreadProcessData:  four priority rings of 100 message packs
//     (T_MsgPackHead + payload), served 0 first; a full ring refuses.
//
// Both create their thread on construction and close it on destruction. Once
// Close has returned, no handler call starts; one that was running gets the
// stop budget of CSDThread and, when it outlasts it (a callback that blocks),
// finishes on its own while the worker refuses to start again; the
// destructor waits for it. A handler may close its own worker: the queue is
// emptied at once and the loop ends when that handler returns; the owner's
// next Close joins the thread. A handler must not destroy its own worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "SDCommon.h"
#include "SDEvent.h"
#include "SDLogEvery.h"
#include "SDMutex.h"
#include "SDThread.h"

// Handler of a CSDThreadProcessData2: one posted message and the user pointer.
typedef int (*SDProcessDataFunc)(int length, unsigned char* data, void* user);
// Handler with a fixed extra value, used when no SDProcessDataFunc is given.
typedef int (*SDProcessDataFunc2)(int length, unsigned char* data, void* user, int extra);
// Handler of the extended mode, which also receives the message's extra word.
typedef int (*SDProcessDataExFunc)(int length, unsigned char* data, void* user, int extra);
// Handler of a CSDThreadProcessData: one message pack and its owner.
typedef int (*SDMsgPackFunc)(T_MsgPackHead* pack, void* owner);

// The largest message a CSDMessage2 accepts; a bigger length is a corrupt
// request, not data to copy.
constexpr int SD_MESSAGE_MAX_LENGTH = 64 * 1024 * 1024;
constexpr int SD_MESSAGE2_QUEUE_LEN = 4096;
constexpr int SD_MESSAGE_PRIORITY_QUEUE_LEN = 100;
constexpr int SD_MESSAGE_PRIORITIES = 4;

// A fixed-capacity ring of pointers to malloc'ed items, without a lock: its
// owner serialises every access. The destructor frees the items still held.
class CSDRanks {
public:
    explicit CSDRanks(int32_t capacity);
    virtual ~CSDRanks();
    CSDRanks(const CSDRanks&) = delete;
    CSDRanks& operator=(const CSDRanks&) = delete;

    int Push(void* item);  // 1, or 0 when full
    int Pop(void** item);  // 1, or 0 when empty
    bool IsFull() const;
    int32_t Count() const { return m_nCount; }
    int32_t Capacity() const { return m_nCapacity; }

private:
    int32_t m_nCapacity;
    int32_t m_nWrite = 0;
    int32_t m_nRead = 0;
    int32_t m_nCount = 0;
    void** m_ppItems;
};

// Shared machinery of both worker families: the thread, its wake event, the
// lock, the closed flag and the join that guarantees the handler has ended.
class CSDMessageWorker {
public:
    explicit CSDMessageWorker(uint32_t logTag);
    virtual ~CSDMessageWorker();
    CSDMessageWorker(const CSDMessageWorker&) = delete;
    CSDMessageWorker& operator=(const CSDMessageWorker&) = delete;

    bool IsClosed() const;

protected:
    // Starts the worker loop under the given thread name; 1 on success.
    int StartWorker(const char* threadName, SDThreadFunc stop);
    // Stops the worker within the stop budget of CSDThread.
    void StopWorker();
    // Waits without a bound until the loop has left for good: destructors
    // only, before anything the loop uses goes.
    void WaitForLoopExit();
    // Marks closed and wakes the worker.
    int RequestStop();
    // Wakes the worker; called with no lock held, so that the woken worker
    // never has to wait for its waker. Always 1.
    int WakeWorker();

    // The next message, or null when none or closed. Caller holds m_lock.
    virtual void* TakeNextLocked() = 0;
    // Hands one message to the handler, without the lock held.
    virtual void Dispatch(void* item) = 0;
    // Called by the worker once it has waited a while with nothing to do.
    virtual void OnIdle() {}
    // After a message was queued: true when the worker must be woken, which
    // the poster does (WakeWorker) once it has left the lock. Caller holds
    // m_lock.
    bool NeedsWakeLocked();

    mutable SDCriticalSection m_lock;  // guards the rings, m_bClosed and m_bWaiting
    CSDThread m_thread;
    bool m_bClosed = true;  // guarded by m_lock
    // The worker found nothing to do and waits, or is about to: the next
    // post wakes it. Posts to a busy worker skip the wake-up, since it
    // drains every queued message before it waits. Guarded by m_lock.
    bool m_bWaiting = false;
    uint32_t m_nLogTag;

private:
    static int WorkerLoop(void* object);
    static int StopCallback(void* object);
    void RunLoop();
    // The next message; null when there is none, and then *closed tells
    // whether the loop ends or waits (m_bWaiting set).
    void* TakeNextOrWait(bool* closed);
    // Waits until woken, at most timeoutMs when not negative; true when woken.
    bool WaitForWake(int timeoutMs);

    // The wake-up: set by WakeWorker, taken by the waiting worker.
    std::mutex m_wakeLock;
    std::condition_variable m_wakeCond;
    bool m_bWakeSignal = false;  // guarded by m_wakeLock
    void MarkLoopExited();
    bool IsWorkerThread();

    std::mutex m_exitLock;
    std::condition_variable m_exitCond;
    bool m_bLoopRunning = false;  // guarded by m_exitLock
    pthread_t m_workerThread{};   // guarded by m_exitLock, valid while the loop runs
};

// One ring of 4096 copied (length, data) messages; a full ring drops its
// oldest message to make room for the new one.
class CSDMessage2 : public CSDMessageWorker {
public:
    CSDMessage2();
    ~CSDMessage2() override;

    virtual int OnMessageEx(int length, unsigned char* data, int extra);
    virtual int OnMessage(int length, unsigned char* data) = 0;

    int Create();
    // Copies the data; 1 when queued, 0 when closed or refused.
    int PostPackMessage(int length, const unsigned char* data);
    void Close();
    static int ThreadStop(void* object);

    int32_t QueuedCount();  // messages waiting for the handler

protected:
    int32_t nMsgQueueLen = 0;
    int32_t m_nExtendedMode = 0;  // 1: OnMessageEx instead of OnMessage

private:
    struct Item;
    // Copies of earlier messages kept for the next posts: a burst of
    // messages queued together would otherwise be allocated afresh every
    // time, and freeing it lets the heap give its pages back, to be faulted
    // in again by the next burst. Kept until the worker has been idle for a
    // moment, and at most as many as the ring holds.
    Item* NewItem(int length);
    Item* TakeSpareLocked(int length);
    void KeepHandledLocked();
    void FreeSpares();
    void OnIdle() override;
    // What a post did under the lock, finished once the lock is left.
    struct QueueOutcome {
        bool refused = false;     // closed, or no thread: nothing queued
        int queued = 0;           // 1 when the item is in the ring
        bool full = false;        // the ring was full
        Item* dropped = nullptr;  // the oldest message, dropped to make room
        int32_t queueLength = 0;
        bool wake = false;  // the worker waits: post its event
    };
    void* TakeNextLocked() override;
    void Dispatch(void* item) override;
    // Queues the item, dropping the oldest when the ring is full; 1 when
    // queued. Caller holds m_lock.
    int QueueItemLocked(Item* item, QueueOutcome* outcome);
    // Reports and frees what a full ring dropped and wakes a waiting worker.
    void FinishPost(Item* item, const QueueOutcome& outcome);
    void FreeRing();

    CSDRanks* m_pRing = nullptr;  // guarded by m_lock; null while closed
    std::vector<Item*> m_spares;  // guarded by m_lock
    Item* m_pHandled = nullptr;   // worker thread only: the message handled last
    CSDLogEvery m_fullLog;        // a full ring is logged the first time, then every 100th
};

class CSDThreadProcessData2 : public CSDMessage2 {
public:
    CSDThreadProcessData2(SDProcessDataFunc callback, void* user);
    ~CSDThreadProcessData2() override;

    int OnMessageEx(int length, unsigned char* data, int extra) override;
    int OnMessage(int length, unsigned char* data) override;

private:
    SDProcessDataFunc m_pfnCallback = nullptr;
    SDProcessDataFunc2 m_pfnCallback4 = nullptr;
    void* m_pUser = nullptr;
    int m_nExtraValue = 0;
    SDProcessDataExFunc m_pfnCallbackEx = nullptr;
    int m_nExtendedSwitch = 0;
};

// Four rings of 100 message packs, one per priority 0 (served first) to 3.
class CSDMessage : public CSDMessageWorker {
public:
    explicit CSDMessage(uint32_t logTag);
    ~CSDMessage() override;

    virtual int OnMessage(T_MsgPackHead* pack) = 0;

    int Create();
    // Copies header and payload; 1 when queued, 0 when refused. A priority
    // outside 0..3 is served as 3 and rewritten as 3 in the caller's pack.
    int PostPackMessage(T_MsgPackHead* pack);
    void Close();
    static int ThreadStop(void* object);

private:
    void* TakeNextLocked() override;
    void Dispatch(void* item) override;
    // Copies and queues the pack under the lock; *wake tells whether the
    // worker waits and must be woken.
    int PostLocked(T_MsgPackHead* pack, uint32_t payload, bool* wake);
    int QueueCopy(T_MsgPackHead* copy, int priority);  // caller holds m_lock
    void FreeRings();

    CSDRanks* m_pRings[SD_MESSAGE_PRIORITIES] = {};  // guarded by m_lock; null while closed
};

class CSDThreadProcessData : public CSDMessage {
public:
    CSDThreadProcessData(SDMsgPackFunc dispatcher, void* owner, uint32_t logTag);
    ~CSDThreadProcessData() override;

    int OnMessage(T_MsgPackHead* pack) override;

private:
    SDMsgPackFunc m_pfnDispatcher = nullptr;
    void* m_pOwner = nullptr;
};
