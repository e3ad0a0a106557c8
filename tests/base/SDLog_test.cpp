// The log line, level filtering, the record pool, back-pressure, start and
// stop of the process-wide asynchronous logger.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SDLog.h"
#include "SDLogTestSupport.h"

using namespace Orlimar::alog;
using sdlogtest::FakeWallClock;
using sdlogtest::Log;
using sdlogtest::Utc;

namespace {

// Zero-pads the calling thread's id to four digits, as the prefix does: 42 prints as "0042", while
// 123456 prints whole. It runs on the test's own thread, which is also the thread that makes the
// record, so the ids match.
std::string ThreadIdText() {
    char text[32];
    snprintf(text, sizeof(text), "%04u", sdplat::ThreadId());
    return text;
}

// A manager of the test's own, quiet (no console, no files), at level trace.
class LogLineTest : public ::testing::Test {
protected:
    // The manager reads its time only from the fake clock, and console and file output are off, so
    // the only lines the tests check are those `logs` collects.
    LogLineTest() : manager(clock.Function()) {
        manager.SetLoggerDisplay(0, false);
        manager.SetLoggerOutFile(0, false);
        manager.SetLoggerLevel(0, kLevelTrace);
    }

    // This returns an empty string when the count is wrong, so no empty vector is indexed. It uses
    // EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
    std::string OnlyLine() {
        const std::vector<std::string> lines = logs.Lines();
        EXPECT_EQ(lines.size(), 1u) << logs.Dump();
        return lines.empty() ? std::string() : lines[0];
    }

    // Declared before `manager`, the zone is set before the manager is built and restored only
    // after the manager is destroyed.
    sdlogtest::ScopedTimeZone utc{"UTC"};
    FakeWallClock clock;
    LogManager manager;
    LogCapture logs;
};

// Here 45 ms prints as ".045". The path mixes '/' and '\\', and only "SDQos.cpp" is kept. The tag
// is above INT32_MAX and still prints unsigned.
TEST_F(LogLineTest, LineCarriesTimeThreadTagMessageFileLineAndTag) {
    clock.Set(Utc(2024, 3, 5, 7, 8, 9), 45);
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(Log(manager, 0, kLevelError, "hello 5", "/a/b\\c/SDQos.cpp", 123, 4000000000u));
    EXPECT_EQ(OnlyLine(), "[2024-03-05 07:08:09.045] [" + ThreadIdText() +
                              "] [LOG_ERROR] hello 5 [SDQos.cpp:123] [4000000000]\r\n");
}

// With 999 ms, the time prints as ".999" and does not carry into the next second.
TEST_F(LogLineTest, WithoutFileLineTheMessageEndsTheLine) {
    clock.Set(Utc(1999, 12, 31, 23, 59, 59), 999);
    manager.SetLoggerFileLine(0, false);
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(Log(manager, 0, kLevelWarn, "plain"));
    EXPECT_EQ(OnlyLine(),
              "[1999-12-31 23:59:59.999] [" + ThreadIdText() + "] [LOG_WARN] plain\r\n");
}

// Indexing both `lines` and `tags` by level assumes the seven levels run 0 through 6 in this
// order, one line per level.
TEST_F(LogLineTest, EveryLevelHasItsTagWithoutPadding) {
    const char* const tags[] = {"[LOG_TRACE] ", "[LOG_DEBUG] ", "[LOG_INFO] ", "[LOG_WARN] ",
                                "[LOG_ERROR] ", "[LOG_ALARM] ", "[LOG_FATAL] "};
    ASSERT_TRUE(manager.Start());
    for (int level = kLevelTrace; level <= kLevelFatal; ++level) {
        ASSERT_TRUE(Log(manager, 0, level, "m"));
    }
    const std::vector<std::string> lines = logs.Lines();
    ASSERT_EQ(lines.size(), 7u);
    for (int level = kLevelTrace; level <= kLevelFatal; ++level) {
        EXPECT_NE(lines[level].find(tags[level]), std::string::npos) << lines[level];
    }
}

// WriteRecordPrefix is called on a bare zeroed record, with no manager, so only the fields set
// here shape the prefix; case 0 at time 0 prints the 1970 epoch.
TEST(LogPrefixTest, ThreadIdHasAtLeastFourDigitsAndNumbersArePadded) {
    sdlogtest::ScopedTimeZone utc("UTC");
    struct Case {
        uint32_t threadId;
        int64_t time;
        uint32_t millis;
        const char* prefix;
    };
    const Case cases[] = {
        {42, Utc(2024, 1, 2, 3, 4, 5), 6, "[2024-01-02 03:04:05.006] [0042] [LOG_INFO] "},
        {123456, Utc(2030, 11, 30, 0, 0, 0), 0, "[2030-11-30 00:00:00.000] [123456] [LOG_INFO] "},
        {0, Utc(1970, 1, 1, 0, 0, 0), 100, "[1970-01-01 00:00:00.100] [0000] [LOG_INFO] "},
    };
    for (const Case& c : cases) {
        LogRecord record{};
        record.level = kLevelInfo;
        record.threadId = c.threadId;
        record.time = c.time;
        record.millis = c.millis;
        WriteRecordPrefix(&record);
        EXPECT_EQ(std::string(record.text, static_cast<size_t>(record.len)), c.prefix);
    }
}

// A fresh record's `len` is the prefix length, and the probe goes back to the pool. The suffix "
// [SDThing.cpp:7] [0]" is 20 bytes. With a 40-byte prefix, a length of 8129 just fits the suffix
// and gives body 8189. A length of 8130 drops the suffix and gives body 8170.
TEST_F(LogLineTest, OverlongMessageIsCutAt8189BytesBeforeTheLineEnd) {
    ASSERT_TRUE(manager.Start());
    const std::string suffix = " [SDThing.cpp:7] [0]";
    LogRecord* probe = manager.MakeLogRecord(0, kLevelInfo);
    const size_t prefix = static_cast<size_t>(probe->len);
    manager.FreeLogRecord(probe);
    const size_t cut = static_cast<size_t>(LOG_LINE_CUT);
    // Message lengths around the limits; the suffix is written whole or not at all.
    const size_t lengths[] = {cut - prefix - suffix.size(),
                              cut - prefix - suffix.size() + 1,
                              cut - prefix,
                              cut - prefix + 1,
                              LOG_TEXT_SIZE - prefix - 1,
                              LOG_TEXT_SIZE - prefix,
                              20000};
    // Clearing per length lets OnlyLine see this length's line alone.
    for (const size_t length : lengths) {
        logs.Clear();
        ASSERT_TRUE(Log(manager, 0, kLevelInfo, std::string(length, 'x')));
        const std::string line = OnlyLine();
        const bool suffixFits = prefix + length + suffix.size() <= cut;
        const size_t body =
            suffixFits ? prefix + length + suffix.size() : std::min(prefix + length, cut);
        ASSERT_EQ(line.size(), body + 2) << length;
        EXPECT_EQ(line.substr(body), "\r\n");
        EXPECT_EQ(line.find("SDThing") != std::string::npos, suffixFits) << length;
        // The first non-'x' byte after the prefix is where the message stops: at prefix+length
        // when whole, or at the cut body, where "\r\n" follows.
        EXPECT_EQ(line.find_first_not_of('x', prefix), std::min(prefix + length, body)) << length;
    }
}

TEST_F(LogLineTest, LevelsBelowTheLoggersLevelAreRefusedAndLoweringLetsThemThrough) {
    manager.SetLoggerLevel(0, kLevelInfo);
    ASSERT_TRUE(manager.Start());
    EXPECT_FALSE(manager.CanLog(0, kLevelDebug));
    EXPECT_TRUE(manager.CanLog(0, kLevelInfo));
    // Logger ids outside the configured set are refused at every level, including fatal.
    EXPECT_FALSE(manager.CanLog(1, kLevelFatal));  // no such logger
    EXPECT_FALSE(manager.CanLog(-1, kLevelFatal));

    manager.SetLoggerLevel(0, kLevelDebug);  // lowering: at once
    EXPECT_TRUE(Log(manager, 0, kLevelDebug, "now written"));

    manager.SetLoggerLevel(0, kLevelWarn);  // raising: applied by the writer in order
    // The raise reaches CanLog only once the writer thread applies it, so the check polls instead
    // of testing once.
    EXPECT_TRUE(sdlogtest::WaitUntil([&] { return !manager.CanLog(0, kLevelInfo); }));
    ASSERT_TRUE(manager.Stop());
    // One write, because only "now written" was pushed.
    EXPECT_EQ(manager.GetWriteCount(), 1u);
    EXPECT_TRUE(logs.Contains("now written"));
}

// Before Start and after Stop, PushLog refuses a record, so none of the refused ones adds to the
// counts or prints a line.
TEST_F(LogLineTest, RecordsAreRefusedBeforeStartAndAfterStop) {
    EXPECT_FALSE(manager.CanLog(0, kLevelFatal));
    LogRecord* early = manager.MakeLogRecord(0, kLevelFatal);
    EXPECT_FALSE(manager.PushLog(early, __FILE__, __LINE__, 0));

    ASSERT_TRUE(manager.Start());
    EXPECT_TRUE(Log(manager, 0, kLevelInfo, "while running"));
    ASSERT_TRUE(manager.Stop());
    EXPECT_FALSE(manager.CanLog(0, kLevelFatal));
    LogRecord* late = manager.MakeLogRecord(0, kLevelFatal);
    EXPECT_FALSE(manager.PushLog(late, __FILE__, __LINE__, 0));

    EXPECT_EQ(manager.GetPushCount(), 1u);
    EXPECT_EQ(manager.GetWriteCount(), 1u);
    EXPECT_EQ(logs.Count("[LOG_"), 1) << logs.Dump();
}

// Ten thousand pushes outrun the writer. Stop must drain them all before it returns.
TEST_F(LogLineTest, StopWritesEveryQueuedRecordFirst) {
    ASSERT_TRUE(manager.Start());
    constexpr uint64_t kRecords = 10000;
    for (uint64_t i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(Log(manager, 0, kLevelDebug, "queued"));
    }
    ASSERT_TRUE(manager.Stop());
    EXPECT_EQ(manager.GetPushCount(), kRecords);
    EXPECT_EQ(manager.GetPopCount(), kRecords);
    EXPECT_EQ(manager.GetWriteCount(), kRecords);
    // The clock is fixed and the message does not change, so every line has the same length and
    // the bytes are count times one line.
    EXPECT_EQ(manager.GetWriteBytes(), kRecords * logs.Lines()[0].size());
    EXPECT_EQ(manager.PoolSize(), 0u);  // the pool is released at stop
}

// A second Start and a second Stop are each refused with a console message. After that, a fresh
// Start logs normally again.
TEST_F(LogLineTest, SecondStartIsRefusedAndARestartLogsAgain) {
    ASSERT_TRUE(manager.Start());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.Start());
    EXPECT_TRUE(manager.Stop());
    EXPECT_FALSE(manager.Stop());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("logger already start \r\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("logger stopping \r\n"), std::string::npos) << printed;

    ASSERT_TRUE(manager.Start());
    EXPECT_TRUE(manager.IsLoggerEnabled(0));
    EXPECT_TRUE(Log(manager, 0, kLevelInfo, "after restart"));
    ASSERT_TRUE(manager.Stop());
    EXPECT_EQ(manager.GetWriteCount(), 1u);
}

// The switch is not on the manager, so it is turned back on before the checks to leave the
// messages on for later tests.
TEST_F(LogLineTest, SelfMessagesCanBeTurnedOff) {
    ASSERT_TRUE(manager.Start());
    ShowSelfMessages(false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.Start());
    EXPECT_TRUE(Log(manager, 0, kLevelInfo, "still logged"));
    EXPECT_TRUE(manager.Stop());
    ShowSelfMessages(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logs.Contains("still logged"));
}

// Of 201 freed records the pool keeps 200. Taking one leaves 199. Freeing a new record fills it
// back to 200, and the next take returns that same record, so the last one returned is reused
// first.
TEST_F(LogLineTest, PoolKeepsAtMost200RecordsAndReusesTheLastReturned) {
    std::vector<LogRecord*> records;
    for (int i = 0; i < 201; ++i) {
        records.push_back(manager.MakeLogRecord(0, kLevelInfo));
    }
    for (LogRecord* record : records) {
        manager.FreeLogRecord(record);  // the 201st goes past the pool
    }
    EXPECT_EQ(manager.PoolSize(), 200u);

    LogRecord* taken = manager.MakeLogRecord(0, kLevelInfo);
    EXPECT_EQ(manager.PoolSize(), 199u);
    LogRecord* other = new LogRecord;
    manager.FreeLogRecord(other);  // kept: the pool held 199
    EXPECT_EQ(manager.PoolSize(), 200u);
    EXPECT_EQ(manager.MakeLogRecord(0, kLevelInfo), other);
    manager.FreeLogRecord(other);
    manager.FreeLogRecord(taken);
}

// A burst that outgrows the pool reuses its own records rather than
// allocating fresh ones for the next burst; Stop gives them all back.
TEST_F(LogLineTest, ABurstBeyondThePoolReusesItsRecords) {
    // Comparing the two bursts as sorted address sets ignores the order of reuse. All 500 come
    // back, even though PoolSize counts only 200.
    std::vector<LogRecord*> first;
    for (int i = 0; i < 500; ++i) {
        first.push_back(manager.MakeLogRecord(0, kLevelInfo));
    }
    for (LogRecord* record : first) {
        manager.FreeLogRecord(record);
    }
    EXPECT_EQ(manager.PoolSize(), 200u);
    std::vector<LogRecord*> second;
    for (int i = 0; i < 500; ++i) {
        second.push_back(manager.MakeLogRecord(0, kLevelInfo));
    }
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, first);
    for (LogRecord* record : second) {
        manager.FreeLogRecord(record);
    }
    ASSERT_TRUE(manager.Start());
    // The pool is emptied at Stop, even though it was never started before.
    ASSERT_TRUE(manager.Stop());
    EXPECT_EQ(manager.PoolSize(), 0u);
}

// The delay grows linearly, capped at 100 ms: 30000 queued gives (30000−20000)/200 = 50 ms, and
// 20199 rounds down to 0.
TEST(LogBackPressureTest, DelayGrowsFrom20000To40000QueuedRecords) {
    const std::pair<size_t, uint32_t> cases[] = {
        {0, 0},      {20000, 0},   {20199, 0},   {20200, 1},        {30000, 50},
        {39999, 99}, {40000, 100}, {45000, 100}, {1000000000, 100},
    };
    for (const auto& [queued, ms] : cases) {
        EXPECT_EQ(BackPressureDelayMs(queued), ms) << queued;
    }
}

TEST(LogMacroTest, MacroLineShowsTheSourceBaseNameAndLine) {
    LogCapture logs;
    // Taking the macro's own line number checks that `__LINE__` is taken where the macro is used.
    // The file shows as its base name, and the default tag is 0.
    const int line = __LINE__ + 1;
    SDLOG_WARN("macro says %d", 5);
    SDLOG_AT(kLevelError, 77u, "tagged");
    EXPECT_TRUE(logs.Contains("[LOG_WARN] macro says 5 [SDLog_test.cpp:" + std::to_string(line) +
                              "] [0]\r\n"))
        << logs.Dump();
    EXPECT_TRUE(logs.Contains("] [77]\r\n")) << logs.Dump();
}

// This uses the process-wide instance that the test main started, so the level is put back to
// trace for the tests that follow.
TEST(LogMacroTest, ArgumentsBelowTheLevelAreNotEvaluated) {
    ILogManager* logger = ILogManager::Instance();
    logger->SetLoggerLevel(0, kLevelInfo);  // raising is applied by the writer
    ASSERT_TRUE(sdlogtest::WaitUntil([&] { return !logger->CanLog(0, kLevelDebug); }));
    int evaluated = 0;
    SDLOG_DEBUG("%d", ++evaluated);
    logger->SetLoggerLevel(0, kLevelTrace);
    // Zero shows the level check comes before the arguments are evaluated, so `++evaluated` never
    // ran.
    EXPECT_EQ(evaluated, 0);
}

TEST(CSDLogTest, InitSetsTheFlagWhateverTheStartAnswers) {
    // The test main has started the logger already: the start is refused.
    ILogManager* logger = ILogManager::Instance();
    // Stdout is captured only to swallow the "already start" message of the refused start.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CSDLog::Init(nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(CSDLog::IsInit());
    // The main logger was set to info (a raise, applied by the writer).
    EXPECT_TRUE(sdlogtest::WaitUntil([&] { return !logger->CanLog(0, kLevelDebug); }));
    logger->SetLoggerLevel(0, kLevelTrace);
    // Uninit clears the flag but leaves the logger running, as the trace check after it shows.
    CSDLog::Uninit();
    EXPECT_FALSE(CSDLog::IsInit());
    EXPECT_TRUE(logger->CanLog(0, kLevelTrace));  // still running
}

// Lines logged while the inner capture exists reach both captures, and the outer one still sees
// later lines after the inner is gone.
TEST(LogCaptureTest, NestedCapturesBothSeeTheLinesAndTheOuterOneKeepsSeeingThem) {
    LogCapture outer;
    {
        LogCapture inner;
        SDLOG_INFO("while nested");
        EXPECT_TRUE(inner.Contains("while nested"));
    }
    SDLOG_INFO("after the inner one");
    EXPECT_TRUE(outer.Contains("while nested")) << outer.Dump();
    EXPECT_TRUE(outer.Contains("after the inner one")) << outer.Dump();
}

class EchoingTap : public LogTap {
public:
    // Logging from inside the tap must not call the tap again; otherwise `calls` would pass 1, or
    // the call would recurse.
    void OnLogLine(int, const char*, int) override {
        ++calls;
        SDLOG_INFO("the tap answers");
    }
    int calls = 0;
};

TEST(LogTapTest, ATapThatLogsIsNotCalledBackForItsOwnLines) {
    EchoingTap tap;
    SetLogTap(&tap);
    SDLOG_INFO("to the tap");
    SetLogTap(nullptr);
    EXPECT_EQ(tap.calls, 1);
}

// Process exit, run in a fresh copy of this program: the exit handler drains
// the queue into the files, and objects destroyed after it may still log.

// Made before main, so destroyed after the exit handler stopped the logger.
class LateLogger {
public:
    // `m_dir` is set only in the death-test child that calls Arm, so in every other run this
    // destructor returns at once. In the child it runs after the exit handler has stopped the
    // logger. Both late calls must do no harm, and the raw PushLog must answer false, which prints
    // "dropped".
    ~LateLogger() {
        if (m_dir.empty()) {
            return;
        }
        SDLOG_ERROR("from a static destructor after the logger stopped");
        ILogManager* logger = ILogManager::Instance();
        const bool accepted = logger->PushLog(logger->MakeLogRecord(0, kLevelFatal), "", 0, 0);
        std::string filed;
        for (const std::string& name : sdlogtest::FilesIn(m_dir)) {
            filed += sdlogtest::ReadWhole(m_dir + name);
        }
        std::filesystem::remove_all(m_dir);
        // The result goes to stderr, which EXPECT_EXIT matches against its pattern.
        fprintf(stderr, "late call %s; filed: %s\n", accepted ? "accepted" : "dropped",
                filed.find("last words") != std::string::npos ? "last words" : "nothing");
    }
    void Arm(const std::string& dir) { m_dir = dir; }

private:
    std::string m_dir;
};
// As a namespace-scope object it is constructed before main, so it is destroyed after the handlers
// that std::exit runs.
LateLogger g_lateLogger;

void LogLastWordsAndExit() {
    char pattern[] = "/tmp/sdlog-exit-XXXXXX";
    // mkdtemp replaces the Xs in place. Arm gets a trailing '/' because FilesIn's relative names
    // are joined to it by concatenation.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_lateLogger.Arm(std::string(pattern) + "/");
    ILogManager* logger = ILogManager::Instance();
    logger->SetLoggerPath(0, pattern);
    logger->SetLoggerOutFile(0, true);
    SDLOG_INFO("last words");
    // std::exit runs the exit handlers and static destructors, which both the queue drain and
    // LateLogger rely on.
    std::exit(0);
}

TEST(LogExitDeathTest, ExitFilesQueuedLinesAndLaterLogCallsAreHarmless) {
    // The threadsafe style re-runs this binary for the child, so the child starts from a fresh
    // process-wide logger.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LogLastWordsAndExit(), testing::ExitedWithCode(0),
                "late call dropped; filed: last words");
}

// Logs with the console gone: a pipe whose reader has closed, or no
// standard output at all. Neither may end the process or lose a count.
void LogWithoutConsole(bool brokenPipe) {
    // Stdout becomes a pipe with no reader, so console writes fail or raise SIGPIPE, while the
    // other case has no descriptor 1 at all. Exit code 0 shows neither ends the process.
    if (brokenPipe) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
    } else {
        close(STDOUT_FILENO);
    }
    LogManager manager;
    manager.SetLoggerOutFile(0, false);
    ASSERT_TRUE(manager.Start());
    for (const int level : {kLevelDebug, kLevelInfo, kLevelFatal}) {
        ASSERT_TRUE(Log(manager, 0, level, "into the void"));
    }
    ASSERT_TRUE(manager.Stop());
    // The count is reported on stderr because stdout is broken or closed; the parent expects all
    // three lines counted as written.
    fprintf(stderr, "written: %llu\n", static_cast<unsigned long long>(manager.GetWriteCount()));
    std::exit(0);
}

TEST(LogConsoleDeathTest, ABrokenPipeOrClosedConsoleDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LogWithoutConsole(true), testing::ExitedWithCode(0), "written: 3");
    EXPECT_EXIT(LogWithoutConsole(false), testing::ExitedWithCode(0), "written: 3");
}

// Starting 4 bytes short, "ab" leaves 2 bytes of room. Only 2 of "abcdef" then fit, which fills
// the text area. A negative length is treated as 0, so "ok" ends at length 2.
TEST(AppendFormatTest, TruncatesAtTheTextAreaAndMarksItFull) {
    LogRecord record{};
    record.len = LOG_TEXT_SIZE - 4;
    AppendFormat(&record, "%s", "ab");
    EXPECT_EQ(record.len, LOG_TEXT_SIZE - 2);
    AppendFormat(&record, "%s", "abcdef");
    EXPECT_EQ(record.len, LOG_TEXT_SIZE);
    AppendFormat(&record, "%s", "more");  // full: nothing is written
    EXPECT_EQ(record.len, LOG_TEXT_SIZE);
    record.len = -5;  // a damaged length is not trusted
    AppendFormat(&record, "%s", "ok");
    EXPECT_EQ(record.len, 2);
    EXPECT_STREQ(record.text, "ok");
}

}  // namespace
