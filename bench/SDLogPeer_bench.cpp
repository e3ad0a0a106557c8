// The logger side by side with spdlog's asynchronous logger (Debian's), both
// writing a comparable line: local date and time with milliseconds, thread
// id, level, the message, the source file and line.
//   call/<n>threads   an accepted log call with the queue not full, the writer
//                     showing and filing nothing (each side's cheapest sink):
//                     wall time per call, all threads together
//   sustained         bursts of 40,000 lines from four threads into a file of
//                     a long-lived logger, each until the writer has taken
//                     them (but for a last few): time per burst
// Each case waits for its writer to drain before it ends, so that one side's
// backlog never runs in the other side's time.
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Common/BaseLib/source/SDLogManager.h"
#include "SDLog.h"
#include "TempDir.h"
#include "SideBySide.h"

using Orlimar::alog::ILogManager;
using Orlimar::alog::LogManager;

namespace {

constexpr const char* kPeerPattern = "[%Y-%m-%d %H:%M:%S.%e] [%t] [%l] %v [%s:%#] [0]";
// Room for every line a call case queues while its writer cannot run.
constexpr size_t kPeerQueue = 1 << 17;
constexpr size_t kPeerDefaultQueue = 8192;
constexpr int kSustainedLines = 40000;
constexpr int kSustainedThreads = 4;

void WaitUntil(bool (*done)()) {
    while (!done()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// ---- the project: the process-wide logger, through the log macro ----------

bool ProjectDrained() {
    ILogManager* logger = ILogManager::Instance();
    return logger->GetPopCount() == logger->GetPushCount();
}

void ProjectCall(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        SDLOG_INFO("benchmark line %d with a little text after it", ++i);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        WaitUntil(ProjectDrained);
    }
}

// ---- the peer ----------------------------------------------------------------

std::shared_ptr<spdlog::logger> g_peer;

bool PeerDrained() {
    return spdlog::thread_pool()->queue_size() == 0;
}

void PeerCall(benchmark::State& state) {
    int i = 0;
    spdlog::logger* logger = g_peer.get();
    for (auto _ : state) {
        SPDLOG_LOGGER_INFO(logger, "benchmark line {} with a little text after it", ++i);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        WaitUntil(PeerDrained);
    }
}

// ---- sustained load into a file ---------------------------------------------

template <class Line>
void FromThreads(Line line) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kSustainedThreads; ++t) {
        threads.emplace_back([&line] {
            for (int i = 0; i < kSustainedLines / kSustainedThreads; ++i) {
                line(i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// One long-lived logger per side, writing into a file of a scratch folder,
// as in a running process; each iteration is one burst, drained before the
// next.
TempDir* g_scratch = nullptr;
LogManager* g_fileProject = nullptr;
std::shared_ptr<spdlog::details::thread_pool> g_filePeerPool;
std::shared_ptr<spdlog::logger> g_filePeer;

// A burst counts as taken once fewer lines wait than make the project's idle
// writer wake (its last few wait for its next round, as in a running
// process); the case drains fully after its last burst, outside the timing.
constexpr size_t kBurstTail = 100;

bool FileProjectTaken() {
    return g_fileProject->GetPushCount() - g_fileProject->GetPopCount() < kBurstTail;
}

bool FileProjectDrained() {
    return g_fileProject->GetPopCount() == g_fileProject->GetPushCount();
}

bool FilePeerTaken() {
    return g_filePeerPool->queue_size() < kBurstTail;
}

bool FilePeerDrained() {
    return g_filePeerPool->queue_size() == 0;
}

void ProjectSustained(benchmark::State& state) {
    for (auto _ : state) {
        FromThreads([](int i) {
            LogManager& manager = *g_fileProject;
            if (manager.CanLog(0, Orlimar::alog::kLevelInfo)) {
                Orlimar::alog::LogRecord* record =
                    manager.MakeLogRecord(0, Orlimar::alog::kLevelInfo);
                Orlimar::alog::AppendFormat(record, "benchmark line %d with a little text after it",
                                            i);
                manager.PushLog(record, __FILE__, __LINE__, 0);
            }
        });
        WaitUntil(FileProjectTaken);
    }
    state.SetItemsProcessed(state.iterations() * kSustainedLines);
    WaitUntil(FileProjectDrained);
}

void PeerSustained(benchmark::State& state) {
    for (auto _ : state) {
        FromThreads([](int i) {
            SPDLOG_LOGGER_INFO(g_filePeer, "benchmark line {} with a little text after it", i);
        });
        WaitUntil(FilePeerTaken);
    }
    state.SetItemsProcessed(state.iterations() * kSustainedLines);
    WaitUntil(FilePeerDrained);
}

void Register() {
    for (int threads : {1, 4}) {
        const std::string n = std::to_string(threads);
        benchmark::RegisterBenchmark(("call/" + n + "threads/project").c_str(), ProjectCall)
            ->Threads(threads)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
        benchmark::RegisterBenchmark(("call/" + n + "threads/spdlog").c_str(), PeerCall)
            ->Threads(threads)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("sustained/project", ProjectSustained)->UseRealTime();
    benchmark::RegisterBenchmark("sustained/spdlog", PeerSustained)->UseRealTime();
}

void StartLoggers() {
    ILogManager* logger = ILogManager::Instance();
    logger->SetLoggerLevel(0, Orlimar::alog::kLevelInfo);
    logger->SetLoggerDisplay(0, false);
    logger->SetLoggerOutFile(0, false);
    logger->Start();
    spdlog::init_thread_pool(kPeerQueue, 1);
    g_peer = spdlog::create_async<spdlog::sinks::null_sink_mt>("peer");
    g_peer->set_pattern(kPeerPattern);
    // Under sustained load the peer runs with its own worker and its default
    // queue, which blocks callers once full, as the project's back-pressure
    // slows its callers.
    g_scratch = new TempDir("sdlog-peer");
    g_filePeerPool = std::make_shared<spdlog::details::thread_pool>(kPeerDefaultQueue, 1);
    g_filePeer = std::make_shared<spdlog::async_logger>(
        "peer-file",
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_scratch->Path() + "peer.log"),
        g_filePeerPool, spdlog::async_overflow_policy::block);
    g_filePeer->set_pattern(kPeerPattern);
    g_fileProject = new LogManager;
    g_fileProject->SetLoggerDisplay(0, false);
    g_fileProject->SetLoggerPath(0, g_scratch->Path().c_str());
    g_fileProject->Start();
}

void StopLoggers() {
    g_fileProject->Stop();
    delete g_fileProject;
    g_peer.reset();
    g_filePeer.reset();
    g_filePeerPool.reset();
    spdlog::shutdown();
    delete g_scratch;
}

}  // namespace

int main(int argc, char** argv) {
    StartLoggers();
    Register();
    // A time per call of n threads is the wall time of all of them over all
    // their calls.
    const std::vector<sidebyside::Pair> pairs = {
        {"log call, 1 thread", "call/1threads/project", "call/1threads/spdlog", 200.0 / 218.0, 0,
         "200 ns where the peer takes 218"},
        {"log call, 4 threads", "call/4threads/project/threads:4", "call/4threads/spdlog/threads:4",
         1000.0 / 1669.0, 0, "1000 ns where the peer takes 1669"},
        {"sustained load, 4 threads, to a file", "sustained/project", "sustained/spdlog",
         1.0 / 22.0, 0, "22 times the peer's lines per second"},
    };
    const int result = sidebyside::Main(argc, argv, pairs);
    StopLoggers();
    return result;
}
