// The log call's cost on the calling thread (refused below the level, and
// accepted with the writer running), and the records per second the writer
// files.

#include <string>

#include <benchmark/benchmark.h>

#include "../Common/BaseLib/source/SDLogManager.h"
#include "TempDir.h"

using namespace Orlimar::alog;

namespace {

bool LogOne(ILogManager& manager, int level, int value) {
    if (!manager.CanLog(0, level)) {
        return false;
    }
    LogRecord* record = manager.MakeLogRecord(0, level);
    if (record == nullptr) {
        return false;
    }
    AppendFormat(record, "benchmark line %d with a little text after it", value);
    return manager.PushLog(record, __FILE__, __LINE__, 0);
}

// One manager shared by the threads of a run, quiet: no console, no files.
LogManager* g_shared = nullptr;

void BM_LogCallBelowLevel(benchmark::State& state) {
    LogManager manager;
    manager.SetLoggerLevel(0, kLevelInfo);
    manager.SetLoggerDisplay(0, false);
    manager.SetLoggerOutFile(0, false);
    manager.Start();
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogOne(manager, kLevelDebug, ++i));
    }
    manager.Stop();
}
BENCHMARK(BM_LogCallBelowLevel);

void BM_LogCallAccepted(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_shared = new LogManager();
        g_shared->SetLoggerDisplay(0, false);
        g_shared->SetLoggerOutFile(0, false);
        g_shared->Start();
    }
    // Google Benchmark starts the timed loop of all threads together.
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogOne(*g_shared, kLevelInfo, ++i));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_shared->Stop();
        delete g_shared;
        g_shared = nullptr;
    }
}
BENCHMARK(BM_LogCallAccepted)->Threads(1)->Threads(4)->UseRealTime();

// Records pushed by one thread and filed by the writer, measured until Stop
// has drained the queue: the writer's rate of filed records.
void BM_WriterRecordsToFile(benchmark::State& state) {
    TempDir dir("sdlog-bench");
    const int records = static_cast<int>(state.range(0));
    uint64_t written = 0;
    for (auto _ : state) {
        LogManager manager;
        manager.SetLoggerDisplay(0, false);
        manager.SetLoggerPath(0, dir.Path().c_str());
        manager.Start();
        for (int i = 0; i < records; ++i) {
            LogOne(manager, kLevelInfo, i);
        }
        manager.Stop();
        written += manager.GetWriteCount();
    }
    state.SetItemsProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_WriterRecordsToFile)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
