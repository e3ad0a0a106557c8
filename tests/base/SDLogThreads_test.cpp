// ctest-labels: threaded
// The logger under many logging threads: every accepted line is written once,
// settings change while lines flow, Stop races with log calls, and the test
// tap is installed and removed safely.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SDLog.h"
#include "SDLogTestSupport.h"

using namespace Orlimar::alog;
using sdlogtest::Log;

namespace {

class LogThreadsTest : public ::testing::Test {
protected:
    LogThreadsTest() {
        manager.SetLoggerDisplay(0, false);
        manager.SetLoggerLevel(0, kLevelTrace);
        manager.SetLoggerPath(0, dir.Path().c_str());
    }
    ~LogThreadsTest() override { manager.Stop(); }

    sdlogtest::TempDir dir;
    LogManager manager;
};

TEST_F(LogThreadsTest, EveryLineOfEveryThreadIsFiledOnceWhileSettingsChange) {
    ASSERT_TRUE(manager.Start());
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;  // records are 8 KiB each: keep the queue modest
    std::atomic<bool> done{false};
    std::thread changer([&] {
        // Levels that all let info through, and switches that change no count;
        // a round per hundred lines or so, so that the settings interleave
        // with the lines without flooding the queue (each is a whole record).
        for (int i = 0; !done.load(); ++i) {
            const uint64_t pushed = manager.GetPushCount();
            manager.SetLoggerLevel(0, i % 2 == 0 ? kLevelDebug : kLevelTrace);
            manager.SetLoggerFileLine(0, i % 3 != 0);
            manager.SetLoggerDisplay(0, false);
            manager.SetLoggerLimitSize(0, 100 + i % 2);
            sdlogtest::WaitUntil(
                [&] { return done.load() || manager.GetPushCount() >= pushed + 100; });
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                Log(manager, 0, kLevelInfo, "thread " + std::to_string(t));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    done.store(true);
    changer.join();
    ASSERT_TRUE(manager.Stop());

    const uint64_t total = static_cast<uint64_t>(kThreads) * kLines;
    EXPECT_EQ(manager.GetPushCount(), total);
    EXPECT_EQ(manager.GetWriteCount(), total);
    int filed = 0;
    for (const std::string& name : sdlogtest::FilesIn(dir.Path())) {
        filed += sdlogtest::CountLines(sdlogtest::ReadWhole(dir.Path() + name));
    }
    EXPECT_EQ(filed, static_cast<int>(total));
}

TEST_F(LogThreadsTest, StopRacingWithLogCallsLosesNoAcceptedLine) {
    ASSERT_TRUE(manager.Start());
    std::atomic<int> accepted{0};
    std::atomic<bool> started{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (Log(manager, 0, kLevelInfo, "racing")) {
                    accepted.fetch_add(1);
                    started.store(true);
                }
            }
        });
    }
    ASSERT_TRUE(sdlogtest::WaitUntil([&] { return started.load(); }));
    ASSERT_TRUE(manager.Stop());
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(manager.GetPushCount(), static_cast<uint64_t>(accepted.load()));
    EXPECT_EQ(manager.GetWriteCount(), manager.GetPushCount());
}

class CountingTap : public LogTap {
public:
    void OnLogLine(int, const char*, int) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

TEST_F(LogThreadsTest, RemovedTapIsNeverCalledAgain) {
    manager.SetLoggerOutFile(0, false);
    ASSERT_TRUE(manager.Start());
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!done.load()) {
                Log(manager, 0, kLevelInfo, "tapped");
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        CountingTap tap;
        SetLogTap(&tap);
        ASSERT_TRUE(sdlogtest::WaitUntil([&] { return tap.calls.load() > 0; }));
        SetLogTap(nullptr);
        const int seen = tap.calls.load();
        const uint64_t pushed = manager.GetPushCount();
        ASSERT_TRUE(sdlogtest::WaitUntil([&] { return manager.GetPushCount() > pushed + 100; }));
        EXPECT_EQ(tap.calls.load(), seen);
    }  // each tap is destroyed right after removal: a late call would be a use after free
    done.store(true);
    for (std::thread& writer : writers) {
        writer.join();
    }
}

// A tap that holds its call until told to go.
class BlockingTap : public LogTap {
public:
    void OnLogLine(int, const char*, int) override {
        entered.store(true);
        while (!release.load()) {
            std::this_thread::yield();
        }
        removedDuringCall = removed.load();
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> removed{false};
    bool removedDuringCall = false;
};

TEST_F(LogThreadsTest, RemovingATapWaitsForTheCallInProgress) {
    manager.SetLoggerOutFile(0, false);
    ASSERT_TRUE(manager.Start());
    BlockingTap tap;
    SetLogTap(&tap);
    std::thread logger([&] { Log(manager, 0, kLevelInfo, "held"); });
    ASSERT_TRUE(sdlogtest::WaitUntil([&] { return tap.entered.load(); }));
    std::thread remover([&] {
        SetLogTap(nullptr);
        tap.removed.store(true);
    });
    // Give a wrong remover every chance to return early; a right one cannot.
    sdlogtest::WaitUntil([&] { return tap.removed.load(); }, std::chrono::milliseconds(100));
    tap.release.store(true);
    logger.join();
    remover.join();
    EXPECT_FALSE(tap.removedDuringCall);
    EXPECT_TRUE(tap.removed.load());
}

TEST(LogMacroThreadsTest, MacrosFromManyThreadsReachTheCapture) {
    LogCapture logs;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                SDLOG_INFO("worker %d line %d", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(logs.Count("] [LOG_INFO] worker "), 2000);
    EXPECT_EQ(logs.Count("worker 3 line 499 [SDLogThreads_test.cpp:"), 1);
}

}  // namespace
