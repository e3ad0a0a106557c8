// Throughput of the packet queues. The pack pools and the message workers
// are measured beside their plain counterparts in SDQueuePeer_bench.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
