// The pack pool and the message worker side by side with the plain designs
// they compete with, written here:
//   pool-cycle      one pack's whole road (take, fill, queue, pop, release)
//                   through a DualQueue, against two deques each under a mutex
//   message/<n>     1,000 messages of n bytes posted to a CSDThreadProcessData2
//                   and handed to its callback, against a worker thread with a
//                   mutex, a condition variable and a deque (the message copied
//                   outside the lock, one waiter woken after unlocking): wall
//                   time per batch, until the last message has been handled
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDDualQueue.h"
#include "SDMessage.h"
#include "SideBySide.h"

namespace {

// kPackCount packs of kPackSize bytes in each pool; kBatch messages posted per iteration of a
// message case.
constexpr int kPackCount = 2000;
constexpr int kPackSize = 2104;
constexpr int kBatch = 1000;

// ---- pools --------------------------------------------------------------

class PlainPool {
public:
    // One zeroed block holds every pack, each slot kPackSize + 8 bytes (slot i starts at i ×
    // 2112); every slot begins on the free queue.
    PlainPool() : m_block(static_cast<unsigned char*>(std::calloc(kPackCount, kPackSize + 8))) {
        for (int i = 0; i < kPackCount; ++i) {
            m_free.push_back(m_block + static_cast<size_t>(i) * (kPackSize + 8));
        }
    }
    ~PlainPool() { std::free(m_block); }
    PlainPool(const PlainPool&) = delete;
    PlainPool& operator=(const PlainPool&) = delete;

    // Empty packs and full packs each sit in their own deque under their own mutex, so taking or
    // releasing an empty pack never contends with queuing or popping a full one; a pop from an
    // empty deque returns nullptr.
    unsigned char* GetEmpty() { return PopFrom(m_freeLock, m_free); }
    void PushFull(unsigned char* pack) { PushTo(m_fullLock, m_full, pack); }
    unsigned char* PopFull() { return PopFrom(m_fullLock, m_full); }
    void Release(unsigned char* pack) { PushTo(m_freeLock, m_free, pack); }

private:
    static unsigned char* PopFrom(std::mutex& lock, std::deque<unsigned char*>& queue) {
        std::lock_guard<std::mutex> guard(lock);
        if (queue.empty()) {
            return nullptr;
        }
        unsigned char* pack = queue.front();
        queue.pop_front();
        return pack;
    }
    static void PushTo(std::mutex& lock, std::deque<unsigned char*>& queue, unsigned char* pack) {
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(pack);
    }

    unsigned char* m_block;
    std::mutex m_freeLock;
    std::deque<unsigned char*> m_free;
    std::mutex m_fullLock;
    std::deque<unsigned char*> m_full;
};

void ProjectPoolCycle(benchmark::State& state) {
    DualQueue* pool = CreateDualQueue(kPackCount, kPackSize);
    for (auto _ : state) {
        // One pack per iteration, released before the next, so the pool never runs empty and
        // GetEmptyPack has a pack to return.
        unsigned char* pack = GetEmptyPack(pool);
        pack[0] = 1;
        PushFullPack(pool, pack);
        // On one thread PopFullPack returns the pack just pushed, which goes straight back to the
        // empty side.
        ReleaseEmptyPack(pool, PopFullPack(pool));
    }
    DestroyDualQueue(&pool);
    state.SetItemsProcessed(state.iterations());
}

void PlainPoolCycle(benchmark::State& state) {
    PlainPool pool;
    for (auto _ : state) {
        unsigned char* pack = pool.GetEmpty();
        pack[0] = 1;
        pool.PushFull(pack);
        pool.Release(pool.PopFull());
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- message workers -----------------------------------------------------

// Counts handled messages; the poster waits for the last of a batch.
class Delivered {
public:
    // Runs on the worker thread for each message; it reads the last byte so the payload is
    // touched.
    int Handle(int length, const unsigned char* data) {
        benchmark::DoNotOptimize(data[length - 1]);
        // The counter is compared with == so only the message that reaches the target notifies;
        // the mutex is taken first so the notify cannot slip between Wait's predicate check and
        // its sleep.
        if (m_count.fetch_add(1, std::memory_order_acq_rel) + 1 == m_target.load()) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done.notify_one();
        }
        return 0;
    }
    // The target is cumulative because m_count is never reset: the third batch waits for 3,000.
    void Expect(int64_t target) { m_target.store(target); }
    void Wait() {
        std::unique_lock<std::mutex> guard(m_lock);
        // The >= predicate returns at once if the worker finished the batch before Wait was
        // called.
        m_done.wait(guard, [this] { return m_count.load() >= m_target.load(); });
    }

private:
    std::atomic<int64_t> m_count{0};
    std::atomic<int64_t> m_target{0};
    std::mutex m_lock;
    std::condition_variable m_done;
};

// Adapter from the worker's C-style callback to Delivered, passed through the user pointer.
int DeliveredCallback(int length, unsigned char* data, void* user) {
    return static_cast<Delivered*>(user)->Handle(length, data);
}

class PlainWorker {
public:
    // m_thread is declared last, so it starts only after the mutex, condition variable and queue
    // are constructed.
    explicit PlainWorker(Delivered* delivered)
        : m_delivered(delivered), m_thread([this] { Run(); }) {}
    // m_closed is set under the lock so Run's predicate sees it; the join lets Run drain the queue
    // before the loop frees whatever is left.
    ~PlainWorker() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_closed = true;
        }
        m_wake.notify_one();
        m_thread.join();
        for (Item* item : m_queue) {
            std::free(item);
        }
    }
    PlainWorker(const PlainWorker&) = delete;
    PlainWorker& operator=(const PlainWorker&) = delete;

    void Post(int length, const unsigned char* data) {
        // The Item header and the message bytes share one allocation; the copy happens before the
        // lock is taken.
        Item* item = static_cast<Item*>(std::malloc(sizeof(Item) + static_cast<size_t>(length)));
        item->length = length;
        std::memcpy(item + 1, data, static_cast<size_t>(length));
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_queue.push_back(item);
        }
        // Notifying after unlocking lets the woken worker take the mutex without waiting on the
        // poster.
        m_wake.notify_one();
    }

private:
    struct Item {
        int length;
    };

    // Holds the lock except while handling a message; after close it keeps handling until the
    // queue is empty, then returns.
    void Run() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_wake.wait(guard, [this] { return m_closed || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            Item* item = m_queue.front();
            m_queue.pop_front();
            guard.unlock();
            m_delivered->Handle(item->length, reinterpret_cast<unsigned char*>(item + 1));
            std::free(item);
            guard.lock();
        }
    }

    Delivered* m_delivered;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item*> m_queue;
    bool m_closed = false;
    std::thread m_thread;
};

template <class Worker, class Post>
void Batches(benchmark::State& state, Delivered& delivered, Post post) {
    const int length = static_cast<int>(state.range(0));
    std::vector<unsigned char> payload(static_cast<size_t>(length), 0x5A);
    int64_t expected = 0;
    for (auto _ : state) {
        // The target grows by kBatch each iteration, so items processed equal iterations × 1,000.
        expected += kBatch;
        delivered.Expect(expected);
        for (int i = 0; i < kBatch; ++i) {
            post(length, payload.data());
        }
        delivered.Wait();
    }
    state.SetItemsProcessed(expected);
    state.SetBytesProcessed(expected * length);
}

void ProjectMessages(benchmark::State& state) {
    Delivered delivered;
    CSDThreadProcessData2 worker(&DeliveredCallback, &delivered);
    Batches<CSDThreadProcessData2>(state, delivered, [&worker](int length, unsigned char* data) {
        worker.PostPackMessage(length, data);
    });
}

void PlainMessages(benchmark::State& state) {
    Delivered delivered;
    PlainWorker worker(&delivered);
    Batches<PlainWorker>(state, delivered,
                         [&worker](int length, unsigned char* data) { worker.Post(length, data); });
}

// Registers the project and plain cases and returns pairs that join each project case to its plain
// counterpart by the registered names.
std::vector<sidebyside::Pair> Register() {
    benchmark::RegisterBenchmark("pool-cycle/project", ProjectPoolCycle);
    benchmark::RegisterBenchmark("pool-cycle/plain", PlainPoolCycle);
    std::vector<sidebyside::Pair> pairs = {
        {"pack pool cycle", "pool-cycle/project", "pool-cycle/plain", 1.2, 0,
         "at most 1.2 times the plain pool"},
    };
    for (int length : {100, 1000}) {
        const std::string n = std::to_string(length);
        benchmark::RegisterBenchmark(("message/" + n + "/project").c_str(), ProjectMessages)
            ->Arg(length)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("message/" + n + "/plain").c_str(), PlainMessages)
            ->Arg(length)
            ->UseRealTime();
        // One pair per message length, comparing the two workers at that size.
        pairs.push_back({"1,000 messages of " + n + " bytes", "message/" + n + "/project",
                         "message/" + n + "/plain", 1.0, 0, "no slower than the plain worker"});
    }
    return pairs;
}

}  // namespace

int main(int argc, char** argv) {
    return sidebyside::Main(argc, argv, Register());
}
