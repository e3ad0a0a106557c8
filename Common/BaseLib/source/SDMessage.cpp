#include "SDMessage.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "SDLog.h"

// Every worker logs with its own numeric tag.
#define MSG_LOG(level, ...) SDLOG_AT(::Orlimar::alog::level, m_nLogTag, __VA_ARGS__)

namespace {

const char kMessage2ThreadName[] = "CSDThreadProcessData2";
// A worker that has had nothing to do for this long tidies up (OnIdle): a
// CSDMessage2 frees the copies it kept from its last burst.
constexpr int kIdleAfterMs = 100;
const char kMessageThreadName[] = "ThreadProcessData";

}  // namespace

// ---------------------------------------------------------------------------
// CSDRanks

CSDRanks::CSDRanks(int32_t capacity)
    : m_nCapacity(capacity > 0 ? capacity : 0),
      m_ppItems(m_nCapacity > 0 ? new (std::nothrow) void*[m_nCapacity] : nullptr) {
    // A ring whose array could not be allocated has no room at all, so every
    // push is refused instead of writing through a null array.
    if (m_ppItems == nullptr) {
        m_nCapacity = 0;
    }
}

CSDRanks::~CSDRanks() {
    void* item = nullptr;
    while (Pop(&item) == 1) {
        free(item);
    }
    m_nCapacity = 0;
    m_nWrite = 0;
    m_nRead = 0;
    delete[] m_ppItems;
    m_ppItems = nullptr;
}

int CSDRanks::Push(void* item) {
    if (IsFull()) {
        return 0;
    }
    m_ppItems[m_nWrite] = item;
    m_nWrite = (m_nWrite + 1) % m_nCapacity;
    ++m_nCount;
    return 1;
}

int CSDRanks::Pop(void** item) {
    if (m_nCount <= 0) {
        return 0;
    }
    *item = m_ppItems[m_nRead];
    m_nRead = (m_nRead + 1) % m_nCapacity;
    --m_nCount;
    return 1;
}

bool CSDRanks::IsFull() const {
    return m_nCount >= m_nCapacity;
}

// ---------------------------------------------------------------------------
// CSDMessageWorker

CSDMessageWorker::CSDMessageWorker(uint32_t logTag) : m_nLogTag(logTag) {}

CSDMessageWorker::~CSDMessageWorker() {
    // The concrete classes close and wait first; this only makes sure that no
    // loop is left running against a destroyed object.
    StopWorker();
    WaitForLoopExit();
    // Let a poster that still holds the lock leave it before it is destroyed.
    m_lock.lock();
    m_lock.unlock();
}

bool CSDMessageWorker::IsClosed() const {
    CSDMutex guard(&m_lock);
    return m_bClosed;
}

int CSDMessageWorker::StartWorker(const char* threadName, SDThreadFunc stop) {
    // The creates refuse while the thread of an earlier run is alive, so no
    // earlier loop is left over a new queue.
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_bWakeSignal = false;  // a fresh start for this run
    }
    m_thread.SetName(threadName);
    {
        std::lock_guard<std::mutex> guard(m_exitLock);
        m_bLoopRunning = true;
    }
    if (m_thread.CreateThread(&CSDMessageWorker::WorkerLoop, this, stop) == 1) {
        return 1;
    }
    std::lock_guard<std::mutex> guard(m_exitLock);
    m_bLoopRunning = false;
    return 0;
}

void CSDMessageWorker::StopWorker() {
    if (IsWorkerThread()) {
        // A handler closing its own worker cannot join itself. The closed
        // flag is already set, so the loop ends as soon as the handler
        // returns; the owner's next close or destruction joins the thread.
        return;
    }
    // CloseThread runs the stop callback, which sets the closed flag and
    // wakes the loop, and waits the stop budget. A handler that outlasts it
    // finishes its call and is never called again; the destructors wait for
    // it (WaitForLoopExit).
    m_thread.CloseThread();
}

bool CSDMessageWorker::IsWorkerThread() {
    std::lock_guard<std::mutex> guard(m_exitLock);
    return m_bLoopRunning && pthread_equal(m_workerThread, pthread_self());
}

int CSDMessageWorker::RequestStop() {
    {
        CSDMutex guard(&m_lock);
        m_bClosed = true;
    }
    return WakeWorker();
}

int CSDMessageWorker::WakeWorker() {
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_bWakeSignal = true;
    }
    m_wakeCond.notify_one();
    return 1;
}

bool CSDMessageWorker::WaitForWake(int timeoutMs) {
    std::unique_lock<std::mutex> guard(m_wakeLock);
    if (timeoutMs < 0) {
        m_wakeCond.wait(guard, [this] { return m_bWakeSignal; });
    } else if (!m_wakeCond.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                    [this] { return m_bWakeSignal; })) {
        return false;
    }
    m_bWakeSignal = false;
    return true;
}

int CSDMessageWorker::WorkerLoop(void* object) {
    static_cast<CSDMessageWorker*>(object)->RunLoop();
    return 0;
}

void CSDMessageWorker::RunLoop() {
    {
        std::lock_guard<std::mutex> guard(m_exitLock);
        m_workerThread = pthread_self();
    }
    // Drain everything queued before sleeping. The worker says it waits in
    // the same hold of the lock in which it found the queue empty, so a post
    // that lands after that sees the flag and wakes it, and the wait then
    // finds the signal set.
    for (;;) {
        bool closed = false;
        void* item = TakeNextOrWait(&closed);
        if (item != nullptr) {
            Dispatch(item);
            continue;
        }
        if (closed) {
            break;
        }
        if (!WaitForWake(kIdleAfterMs)) {
            OnIdle();
            WaitForWake(-1);
        }
    }
    MarkLoopExited();
}

void* CSDMessageWorker::TakeNextOrWait(bool* closed) {
    CSDMutex guard(&m_lock);
    void* item = TakeNextLocked();
    if (item == nullptr) {
        *closed = m_bClosed;
        m_bWaiting = !m_bClosed;
    }
    return item;
}

bool CSDMessageWorker::NeedsWakeLocked() {
    const bool wake = m_bWaiting;
    m_bWaiting = false;
    return wake;
}

void CSDMessageWorker::MarkLoopExited() {
    std::lock_guard<std::mutex> guard(m_exitLock);
    m_bLoopRunning = false;
    m_workerThread = pthread_t{};
    m_exitCond.notify_all();
}

void CSDMessageWorker::WaitForLoopExit() {
    std::unique_lock<std::mutex> guard(m_exitLock);
    if (m_bLoopRunning && pthread_equal(m_workerThread, pthread_self())) {
        return;  // the loop cannot wait for itself
    }
    m_exitCond.wait(guard, [this] { return !m_bLoopRunning; });
}

// ---------------------------------------------------------------------------
// CSDMessage2

// One queued message: the header below, the copied data right behind it.
struct CSDMessage2::Item {
    int32_t length;
    int32_t extra;     // always 0; handed to the extended-mode handler
    int32_t capacity;  // bytes of room behind the header
    int32_t reserved;

    unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

namespace {

// Messages up to this size get copies of this one size, so that any kept
// copy serves any of them; larger ones are sized to fit and never kept.
constexpr int kSpareCapacity = 2048;

}  // namespace

CSDMessage2::CSDMessage2() : CSDMessageWorker(0) {}

CSDMessage2::~CSDMessage2() {
    Close();
    WaitForLoopExit();
}

int CSDMessage2::OnMessageEx(int, unsigned char*, int) {
    return 0;
}

int CSDMessage2::Create() {
    if (m_thread.IsAlive()) {
        MSG_LOG(kLevelError, "CSDMessage::Create failed! nMsgQueueLen:%d", SD_MESSAGE2_QUEUE_LEN);
        return 0;
    }
    CSDRanks* ring = new (std::nothrow) CSDRanks(SD_MESSAGE2_QUEUE_LEN);
    if (ring == nullptr || ring->Capacity() != SD_MESSAGE2_QUEUE_LEN) {
        MSG_LOG(kLevelError, "CSDMessage::Create failed, no memory for %d messages!",
                SD_MESSAGE2_QUEUE_LEN);
        delete ring;
        return 0;
    }
    {
        CSDMutex guard(&m_lock);
        delete m_pRing;
        m_pRing = ring;
        nMsgQueueLen = SD_MESSAGE2_QUEUE_LEN;
        m_nExtendedMode = 0;
        m_bClosed = false;
        m_bWaiting = false;
    }
    if (StartWorker(kMessage2ThreadName, &CSDMessage2::ThreadStop) != 1) {
        MSG_LOG(kLevelError, "CSDMessage::CreateThread failed!");
        CSDMutex guard(&m_lock);
        m_bClosed = true;
        FreeRing();
        return 0;
    }
    return 1;
}

int CSDMessage2::PostPackMessage(int length, const unsigned char* data) {
    if (length < 0 || length > SD_MESSAGE_MAX_LENGTH || (data == nullptr && length > 0)) {
        MSG_LOG(kLevelError, "PostPackMessage refused, invalid message len:%d data:%p!", length,
                static_cast<const void*>(data));
        return 0;
    }
    // The copy is made before the lock is taken: other posters and the
    // worker wait for the ring only, never for an allocation and a copy.
    Item* item = nullptr;
    {
        CSDMutex guard(&m_lock);
        item = TakeSpareLocked(length);
    }
    if (item == nullptr) {
        item = NewItem(length);
    }
    if (item == nullptr) {
        MSG_LOG(kLevelError, "malloc is failed with len:%d!!!", length);
        return 0;
    }
    item->length = length;
    item->extra = 0;
    if (length > 0) {
        memcpy(item->Data(), data, static_cast<size_t>(length));
    }
    QueueOutcome outcome;
    {
        CSDMutex guard(&m_lock);
        if (m_bClosed || m_pRing == nullptr || !m_thread.IsAlive()) {
            outcome.refused = true;
        } else {
            outcome.queued = QueueItemLocked(item, &outcome);
            outcome.queueLength = nMsgQueueLen;
            outcome.wake = NeedsWakeLocked();
        }
    }
    if (outcome.refused) {
        free(item);
        return 0;
    }
    FinishPost(item, outcome);
    return outcome.queued;
}

// What a full ring cost, reported and freed once the lock is left, and the
// wake-up of a waiting worker, one post of its event after unlocking.
void CSDMessage2::FinishPost(Item* item, const QueueOutcome& outcome) {
    if (outcome.full) {
        // Posts come per packet: a consumer that falls behind must not flood the log.
        if (m_fullLog.Tick()) {
            MSG_LOG(kLevelError, "Queue(size:%d) is full, just drop the front packs",
                    outcome.queueLength);
        }
        free(outcome.dropped);
        if (outcome.queued == 0) {
            MSG_LOG(kLevelError, "Drop the front, but the newer still fail to addin!");
            free(item);
        }
    }
    if (outcome.wake) {
        WakeWorker();
    }
}

// A full ring sheds its oldest message rather than blocking the poster:
// late media are worth less than fresh ones.
int CSDMessage2::QueueItemLocked(Item* item, QueueOutcome* outcome) {
    if (m_pRing->Push(item) == 1) {
        return 1;
    }
    outcome->full = true;
    void* oldest = nullptr;
    while (m_pRing->Pop(&oldest) == 1 && oldest == nullptr) {
    }
    outcome->dropped = static_cast<Item*>(oldest);
    return m_pRing->Push(item);
}

void CSDMessage2::Close() {
    {
        CSDMutex guard(&m_lock);
        m_bClosed = true;
    }
    StopWorker();
    {
        CSDMutex guard(&m_lock);
        FreeRing();
    }
    FreeSpares();
}

CSDMessage2::Item* CSDMessage2::NewItem(int length) {
    const int capacity = length <= kSpareCapacity ? kSpareCapacity : length;
    Item* item = static_cast<Item*>(malloc(sizeof(Item) + static_cast<size_t>(capacity)));
    if (item != nullptr) {
        item->capacity = capacity;
    }
    return item;
}

// Caller holds m_lock.
CSDMessage2::Item* CSDMessage2::TakeSpareLocked(int length) {
    if (m_spares.empty() || length > kSpareCapacity) {
        return nullptr;
    }
    Item* item = m_spares.back();
    m_spares.pop_back();
    return item;
}

// Caller holds m_lock; worker thread only.
void CSDMessage2::KeepHandledLocked() {
    Item* item = m_pHandled;
    if (item == nullptr) {
        return;
    }
    m_pHandled = nullptr;
    if (item->capacity == kSpareCapacity && !m_bClosed &&
        m_spares.size() < static_cast<size_t>(SD_MESSAGE2_QUEUE_LEN)) {
        try {
            m_spares.push_back(item);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    free(item);
}

void CSDMessage2::FreeSpares() {
    std::vector<Item*> spares;
    {
        CSDMutex guard(&m_lock);
        spares.swap(m_spares);
    }
    for (Item* item : spares) {
        free(item);
    }
}

void CSDMessage2::OnIdle() {
    FreeSpares();
}

// Caller holds m_lock. The ring frees the copies it still holds.
void CSDMessage2::FreeRing() {
    delete m_pRing;
    m_pRing = nullptr;
}

int CSDMessage2::ThreadStop(void* object) {
    if (object != nullptr) {
        static_cast<CSDMessage2*>(static_cast<CSDMessageWorker*>(object))->RequestStop();
    }
    return 1;
}

int32_t CSDMessage2::QueuedCount() {
    CSDMutex guard(&m_lock);
    return m_pRing != nullptr ? m_pRing->Count() : 0;
}

void* CSDMessage2::TakeNextLocked() {
    KeepHandledLocked();
    void* item = nullptr;
    if (m_bClosed || m_pRing == nullptr || m_pRing->Pop(&item) != 1) {
        return nullptr;
    }
    return item;
}

void CSDMessage2::Dispatch(void* raw) {
    Item* item = static_cast<Item*>(raw);
    if (m_nExtendedMode != 0) {
        OnMessageEx(item->length, item->Data(), item->extra);
    } else {
        OnMessage(item->length, item->Data());
    }
    m_pHandled = item;  // kept or freed at the worker's next take
}

// ---------------------------------------------------------------------------
// CSDThreadProcessData2

CSDThreadProcessData2::CSDThreadProcessData2(SDProcessDataFunc callback, void* user)
    : m_pfnCallback(callback), m_pUser(user) {
    if (Create() != 1) {
        MSG_LOG(kLevelError, "CSDThreadProcessData2 create CSDMessage fail..");
        m_pfnCallback = nullptr;
        m_pUser = nullptr;
    }
}

CSDThreadProcessData2::~CSDThreadProcessData2() {
    // Stop the thread while this object's handler is still whole.
    Close();
    WaitForLoopExit();
}

int CSDThreadProcessData2::OnMessage(int length, unsigned char* data) {
    if (m_pfnCallback != nullptr) {
        return m_pfnCallback(length, data, m_pUser);
    }
    if (m_pfnCallback4 != nullptr) {
        return m_pfnCallback4(length, data, m_pUser, m_nExtraValue);
    }
    return 0;
}

int CSDThreadProcessData2::OnMessageEx(int length, unsigned char* data, int extra) {
    if (m_nExtendedSwitch == 1 && m_pfnCallbackEx != nullptr) {
        return m_pfnCallbackEx(length, data, m_pUser, extra);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CSDMessage

CSDMessage::CSDMessage(uint32_t logTag) : CSDMessageWorker(logTag) {}

CSDMessage::~CSDMessage() {
    Close();
    WaitForLoopExit();
}

int CSDMessage::Create() {
    // A thread that ended but was not closed yet (a handler that closed its
    // own worker) may still be finishing its loop: a new run must wait for
    // the owner's close, or that loop would pick up the new queues.
    if (!IsClosed() || m_thread.IsAlive()) {
        MSG_LOG(kLevelError, "CSDMessage::Create failed! is already running!");
        return 0;
    }
    CSDRanks* rings[SD_MESSAGE_PRIORITIES] = {};
    bool allocated = true;
    for (CSDRanks*& ring : rings) {
        ring = new (std::nothrow) CSDRanks(SD_MESSAGE_PRIORITY_QUEUE_LEN);
        allocated =
            allocated && ring != nullptr && ring->Capacity() == SD_MESSAGE_PRIORITY_QUEUE_LEN;
    }
    {
        CSDMutex guard(&m_lock);
        FreeRings();
        std::copy(std::begin(rings), std::end(rings), std::begin(m_pRings));
        m_bClosed = !allocated;
        m_bWaiting = false;
    }
    if (!allocated) {
        MSG_LOG(kLevelError, "CSDMessage::Create failed, no memory for the queues!");
    } else if (StartWorker(kMessageThreadName, &CSDMessage::ThreadStop) != 1) {
        MSG_LOG(kLevelError, "CSDMessage::CreateThread failed!");
        allocated = false;
    }
    if (!allocated) {
        CSDMutex guard(&m_lock);
        m_bClosed = true;
        FreeRings();
        return 0;
    }
    return 1;
}

int CSDMessage::PostPackMessage(T_MsgPackHead* pack) {
    if (pack == nullptr) {
        return 0;
    }
    // The length describes memory behind the caller's header; one far beyond
    // any pack the system builds is a corrupt header, not a copy to attempt.
    const uint32_t payload = pack->length;
    if (payload > SD_MSGPACK_MAX_PAYLOAD) {
        MSG_LOG(kLevelError, "PostPackMessage failed, invalid pack len:%u!", payload);
        return 0;
    }
    bool wake = false;
    const int queued = PostLocked(pack, payload, &wake);
    if (wake) {
        WakeWorker();  // after unlocking: the worker need not wait for this poster
    }
    return queued;
}

int CSDMessage::PostLocked(T_MsgPackHead* pack, uint32_t payload, bool* wake) {
    CSDMutex guard(&m_lock);
    if (m_bClosed) {
        MSG_LOG(kLevelError, "PostPackMessage failed, is already closed!");
        return 0;
    }
    const size_t total = sizeof(T_MsgPackHead) + payload;
    T_MsgPackHead* copy = static_cast<T_MsgPackHead*>(malloc(total));
    if (copy == nullptr) {
        MSG_LOG(kLevelError, "malloc is failed with len:%d!!!", static_cast<int>(total));
        return 0;
    }
    memcpy(copy, pack, total);
    if (!m_thread.IsAlive()) {
        MSG_LOG(kLevelError, "PostPackMessage failed, thread is already run over!");
        free(copy);
        return 0;
    }
    uint32_t priority = static_cast<uint32_t>(pack->priority);
    if (priority >= SD_MESSAGE_PRIORITIES) {
        priority = SD_MESSAGE_PRIORITIES - 1;
        pack->priority = static_cast<int32_t>(priority);
    }
    const int queued = QueueCopy(copy, static_cast<int>(priority));
    *wake = NeedsWakeLocked();
    return queued;
}

// Caller holds m_lock. A full ring refuses: requests must not silently
// overtake or replace each other.
int CSDMessage::QueueCopy(T_MsgPackHead* copy, int priority) {
    CSDRanks* ring = m_pRings[priority];
    if (ring == nullptr) {
        MSG_LOG(kLevelError, "PostPackMessage failed, Queue is already closed!");
        free(copy);
        return 0;
    }
    if (ring->Push(copy) != 1) {
        MSG_LOG(kLevelError, "PostPackMessage failed, Queue is already full!");
        free(copy);
        return 0;
    }
    return 1;
}

void CSDMessage::Close() {
    {
        CSDMutex guard(&m_lock);
        m_bClosed = true;
    }
    StopWorker();
    CSDMutex guard(&m_lock);
    FreeRings();
}

// Caller holds m_lock. Each ring frees the packs it still holds.
void CSDMessage::FreeRings() {
    for (CSDRanks*& ring : m_pRings) {
        delete ring;
        ring = nullptr;
    }
}

// Close has already set the closed flag; the stop only has to wake the loop.
int CSDMessage::ThreadStop(void* object) {
    if (object != nullptr) {
        static_cast<CSDMessage*>(static_cast<CSDMessageWorker*>(object))->WakeWorker();
    }
    return 1;
}

void* CSDMessage::TakeNextLocked() {
    if (m_bClosed) {
        return nullptr;
    }
    for (CSDRanks* ring : m_pRings) {
        void* pack = nullptr;
        if (ring != nullptr && ring->Pop(&pack) == 1) {
            return pack;
        }
    }
    return nullptr;
}

void CSDMessage::Dispatch(void* pack) {
    OnMessage(static_cast<T_MsgPackHead*>(pack));
    free(pack);
}

// ---------------------------------------------------------------------------
// CSDThreadProcessData

CSDThreadProcessData::CSDThreadProcessData(SDMsgPackFunc dispatcher, void* owner, uint32_t logTag)
    : CSDMessage(logTag), m_pfnDispatcher(dispatcher), m_pOwner(owner) {
    if (Create() != 1) {
        MSG_LOG(kLevelError, "CSDThreadProcessData create CSDMessage fail..");
        m_pfnDispatcher = nullptr;
        m_pOwner = nullptr;
    }
}

CSDThreadProcessData::~CSDThreadProcessData() {
    Close();
    WaitForLoopExit();
}

int CSDThreadProcessData::OnMessage(T_MsgPackHead* pack) {
    return m_pfnDispatcher != nullptr ? m_pfnDispatcher(pack, m_pOwner) : 0;
}
