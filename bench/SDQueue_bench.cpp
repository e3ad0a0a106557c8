// Throughput of the packet queues, the pack pools and the message workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "SDDualQueue.h"
#include "SDMessage.h"
#include "SDQueue.h"

namespace {

void BM_QueuePushPop(benchmark::State& state) {
    QueId queue = CreateQueue(64);
    unsigned char pack = 0;
    for (auto _ : state) {
        PushQueue(queue, &pack);
        benchmark::DoNotOptimize(PopQueue(queue));
    }
    DeleteQueue(&queue);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushPop);

// One pack's whole road: take, fill in place, queue, pop, release.
void BM_PoolCycle(benchmark::State& state) {
    DualQueue* pool = CreateDualQueue(2000, 2104);
    for (auto _ : state) {
        unsigned char* pack = GetEmptyPack(pool);
        pack[0] = 1;
        PushFullPack(pool, pack);
        ReleaseEmptyPack(pool, PopFullPack(pool));
    }
    DestroyDualQueue(&pool);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolCycle);

struct Counter {
    std::mutex lock;
    std::condition_variable done;
    int64_t received = 0;
};

int Count(int, unsigned char*, void* user) {
    Counter* counter = static_cast<Counter*>(user);
    std::lock_guard<std::mutex> guard(counter->lock);
    ++counter->received;
    counter->done.notify_all();
    return 0;
}

// Posts a batch of payload-sized messages and waits until the worker has
// handed them all on: copy, wake-up and hand-over per message.
void BM_Message2PostAndDeliver(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    constexpr int kBatch = 1000;
    std::vector<unsigned char> payload(static_cast<size_t>(length), 0x5A);
    Counter counter;
    CSDThreadProcessData2 worker(&Count, &counter);
    int64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            worker.PostPackMessage(length, payload.data());
        }
        expected += kBatch;
        std::unique_lock<std::mutex> guard(counter.lock);
        counter.done.wait(guard, [&] { return counter.received >= expected; });
    }
    state.SetItemsProcessed(expected);
    state.SetBytesProcessed(expected * length);
}
BENCHMARK(BM_Message2PostAndDeliver)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
