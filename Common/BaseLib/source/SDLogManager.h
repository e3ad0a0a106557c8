// The logger's machinery behind ILogManager: the record pool, the shared
// queue, the writer thread, the per-logger state, the configuration text and
// the rolling files. Tests include this header to build a LogManager of their
// own with a wall clock they control.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SDLog.h"
#include "SDPlatform.h"

namespace Orlimar {
namespace alog {

// A queued-record count above which callers are slowed down (never refused).
constexpr size_t kBackPressureStart = 20000;
// Records kept for reuse; further returned records are freed.
constexpr size_t kRecordPoolMax = 200;

// Attribute change codes carried in LogRecord::type while the writer runs.
enum AttributeCode : int32_t {
    kAttrEnable = 1,
    kAttrName = 2,
    kAttrPath = 3,
    kAttrLevel = 4,
    kAttrFileLine = 5,
    kAttrDisplay = 6,
    kAttrOutFile = 7,
    kAttrLimitSize = 8,
    kAttrMonthDir = 9,
    kAttrReserveTime = 10,
};

// The back-pressure delay for `queued` waiting records: 0 up to 20,000, then
// growing linearly to 100 ms at 40,000 and more.
uint32_t BackPressureDelayMs(size_t queued);

// The size at which a logger's file rolls over, for a limit in megabytes. A
// limit of 0 or less keeps the historic threshold of 4,293,918,720 bytes.
uint64_t LimitSizeBytes(int32_t megabytes);

// The executable's file name without directory and without an extension;
// "process" when the path is empty. Only a dot inside the file name cuts.
std::string ProcessNameFromPath(const std::string& path);

// The level's tag as printed inside the brackets ("LOG_INFO", no padding).
const char* LevelTag(int level, size_t* length);

// Writes the line prefix (local date and time, thread id, level tag) for the
// record's time, milliseconds, thread id and level; sets its length. The text
// of the date and time is cached per thread for the current second, so a
// change of TZ shows from the next second on.
void WriteRecordPrefix(LogRecord* record);

// ---------------------------------------------------------------------------
// Configuration text.

// One logger as a configuration section describes it.
struct LoggerConfig {
    std::string key;
    std::string name;
    std::string path = "./log/";
    int32_t level = kLevelDebug;
    bool display = true;
    bool outfile = true;
    bool monthdir = false;
    int32_t limitsize = 100;
    bool enable = true;
    bool fileline = true;
    int64_t reserveTime = 0;  // read but never applied
};
using LoggerConfigMap = std::map<std::string, LoggerConfig>;

// Drops a leading UTF-8 byte-order mark, then blanks, tabs, line ends and the
// `extra` characters at both ends.
std::string TrimConfigText(const std::string& text, const char* extra = "");
// Splits at the first "="; without one the whole line is the key.
std::pair<std::string, std::string> SplitKeyValue(const std::string& line);
// Parses the whole text: every section a logger. Warnings go to the console.
LoggerConfigMap ParseConfigText(const std::string& text);

// Creates `path` and every missing parent; "\" counts as "/". An empty path
// succeeds.
bool CreateDirPath(const std::string& path);

// ---------------------------------------------------------------------------
// Support classes.

class ThreadHelper {
public:
    virtual ~ThreadHelper();
    virtual void Run() = 0;
    bool Start();  // false (after a console message) when no thread can be made
    bool Join();
    bool Joinable() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
};

class SemHelper {
public:
    void Post() { m_sem.release(); }
    bool Wait();  // at most 3000 ms; true only when posted

private:
    std::counting_semaphore<64> m_sem{0};
};

class LockHelper {
public:
    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }

private:
    std::mutex m_lock;
};

class LockGuard {
public:
    explicit LockGuard(LockHelper& lock) : m_lock(lock) { m_lock.Lock(); }
    ~LockGuard() { m_lock.Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    LockHelper& m_lock;
};

// ---------------------------------------------------------------------------
// One logger. The switches that callers test on their own threads are atomic;
// the texts are touched only by the writer while it runs, and only under the
// queue lock while it does not. The file fields belong to the writer.
struct LoggerState {
    std::string key;
    std::string name;
    std::string path = "./log/";
    std::atomic<int32_t> level{kLevelDebug};
    std::atomic<bool> display{true};
    std::atomic<bool> outfile{true};
    std::atomic<bool> monthdir{false};
    std::atomic<int32_t> limitsize{100};
    std::atomic<bool> enable{false};
    std::atomic<bool> fileline{true};
    std::atomic<int64_t> reserveTime{0};
    // Changes of enable or level still waiting in the queue. While any wait, a
    // change that would otherwise apply at once queues behind them, so that
    // the last call wins (a queued raise must not undo a later lowering).
    std::atomic<int32_t> queuedEnableOrLevel{0};

    // Writer thread only.
    int64_t fileCreationTime = 0;
    int32_t fileDate = 0;  // local date of the open file as yyyymmdd; 0 before the first
    uint32_t fileIndex = 0;
    uint64_t bytesWritten = 0;
    FILE* file = nullptr;
    std::deque<std::pair<int64_t, std::string>> history;  // oldest first
    // The local time of the second of the last line filed: a burst of lines
    // shares its second, so the conversion runs once per second, not per line.
    int64_t localSecond = INT64_MIN;
    struct tm localTime {};
};

class LogManager : public ThreadHelper, public ILogManager {
public:
    using WallClock = std::function<sdplat::WallTime()>;

    explicit LogManager(WallClock clock = &sdplat::NowWall);
    ~LogManager() override;
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    bool Config(const char* path) override;
    bool ConfigFromString(const char* text) override;
    int CreateLogger(const char* key) override;
    bool Start() override;
    bool Stop() override;
    int FindLogger(const char* key) override;
    bool CanLog(int id, int level) override;
    bool PushLog(LogRecord* record, const char* file, int line, uint32_t tag) override;
    bool EnableLogger(int id, bool enable) override;
    bool SetLoggerName(int id, const char* name) override;
    bool SetLoggerPath(int id, const char* path) override;
    bool SetLoggerLevel(int id, int level) override;
    bool SetLoggerFileLine(int id, bool enable) override;
    bool SetLoggerDisplay(int id, bool enable) override;
    bool SetLoggerOutFile(int id, bool enable) override;
    bool SetLoggerLimitSize(int id, int32_t megabytes) override;
    bool SetLoggerMonthDir(int id, bool enable) override;
    bool SetLoggerReserveTime(int id, int32_t seconds) override;
    bool SetAutoUpdate(int32_t seconds) override;
    bool UpdateConfig() override;
    bool IsLoggerEnabled(int id) override;
    uint64_t GetWriteCount() override { return m_writeCount.load(std::memory_order_relaxed); }
    uint64_t GetWriteBytes() override { return m_writeBytes.load(std::memory_order_relaxed); }
    uint64_t GetPushCount() override { return m_pushCount.load(std::memory_order_relaxed); }
    uint64_t GetPopCount() override { return m_popCount.load(std::memory_order_relaxed); }
    int32_t GetActiveLoggerCount() override;
    LogRecord* MakeLogRecord(int id, int level) override;
    void FreeLogRecord(LogRecord* record) override;

    bool PushAttribute(int id, int32_t code, int32_t value, const char* text, size_t len);
    bool ApplyAttribute(int id, int32_t code, int32_t value, const std::string& text);
    bool openLogger(const LogRecord* record);  // writer thread only
    bool closeLogger(int id);                  // writer thread only

    const std::string& ProcessName() const { return m_processName; }
    const std::string& ProcessIdText() const { return m_processIdText; }
    size_t PoolSize();
    // A logger's state, for tests and diagnostics; its texts and file fields
    // may be read only while the writer is stopped.
    const LoggerState& Logger(int id) const { return m_loggers.at(static_cast<size_t>(id)); }
    // True while the writer thread accepts records.
    bool IsRunning() const { return m_running.load(std::memory_order_relaxed); }

protected:
    void Run() override;  // the writer loop

private:
    bool ValidId(int id) const;
    bool Accepts(int id, int level) const;
    bool ApplyConfigText(const std::string& text, bool firstConfig);
    bool ReadConfigFile(const std::string& path, std::string* text);
    void ApplyLoggerConfig(int id, const LoggerConfig& config);

    LogRecord* TakeNextRecord();
    void WriteRecord(LogRecord* record);
    void WriteLine(int id, LoggerState& logger, LogRecord* record);
    void ShowOnConsole(int level, const char* text, size_t len);
    void IdlePass();
    bool SleepWhileIdle();  // true when nothing arrived during the whole pause
    void WakeWriter();
    bool FinishIfDrained();
    void FreePool();
    LogRecord* TakePooledRecord();
    void ReturnRecords(LogRecord* const* records, size_t count);
    void Handled(LogRecord* record);  // writer thread only
    void ReturnHandled();             // writer thread only
    void ReleaseReserve();
    void FreeQueued(std::vector<LogRecord*>& queue, size_t from);
    bool OpenLogFile(LoggerState& logger, int64_t time, const struct tm& local);
    std::string LogDirectory(const LoggerState& logger, const struct tm& local) const;
    std::string LogFileName(const LoggerState& logger, const struct tm& local) const;
    void RememberFile(LoggerState& logger, int64_t now, const std::string& fullPath);

    const WallClock m_clock;
    std::atomic<bool> m_running{false};        // log calls accepted
    std::atomic<bool> m_stopRequested{false};  // the writer ends once drained
    bool m_writerAlive = false;                // under the queue lock: attributes go to the queue
    SemHelper m_startSem;
    std::mutex m_lifeLock;  // serialises Start and Stop

    std::atomic<int32_t> m_autoUpdateSeconds{0};
    std::string m_processIdText;
    std::string m_processName;

    std::mutex m_configLock;       // guards the three fields below
    std::string m_configPath;      // stored once by the first Config
    std::string m_lastConfigText;  // the text applied last; equal text is not applied again
    std::map<std::string, int> m_keyMap;
    std::atomic<int32_t> m_lastId{0};
    std::array<LoggerState, LOGGER_MAX> m_loggers;

    // Groups touched by different threads live on their own cache lines.
    alignas(256) LockHelper m_queueLock;
    // Guarded by m_queueLock; newest at the back. Vectors rather than lists of
    // blocks: the two swap whole, and each keeps its room from batch to batch.
    std::vector<LogRecord*> m_sharedQueue;
    std::atomic<size_t> m_queueLength{0};  // mirror of m_sharedQueue.size() for lock-free reads
    std::atomic<uint64_t> m_pushCount{0};

    alignas(256) LockHelper m_poolLock;
    std::vector<LogRecord*> m_pool;  // guarded by m_poolLock; used as a stack
    // Records returned while the pool was full, kept until the writer has
    // slept through a whole idle pause: a burst of lines reuses them instead
    // of allocating and faulting in fresh 8 KiB records, and the memory goes
    // back once the burst is over. Guarded by m_poolLock.
    std::vector<LogRecord*> m_reserve;

    alignas(256) LockHelper m_colourLock;

    alignas(256) std::vector<LogRecord*> m_writerQueue;  // writer thread only
    size_t m_writerNext = 0;               // writer thread only: the next record of m_writerQueue
    std::vector<LogRecord*> m_writerDone;  // writer thread only: handled, returned in batches
    std::array<uint32_t, LOGGER_MAX> m_pendingFlush{};  // writer thread only
    std::atomic<uint64_t> m_popCount{0};
    std::atomic<uint64_t> m_writeCount{0};
    std::atomic<uint64_t> m_writeBytes{0};

    std::mutex m_idleLock;  // with m_idleWake: lets Stop cut the idle sleep short
    std::condition_variable m_idleWake;
};

// Prints a logger message about itself straight to the console (never a
// record): plain for attr 0, else in that console colour.
void LogSelfMessage(int attr, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogSelfMessageV(int attr, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Hands a finished line to the installed tap, if any (one atomic load when none).
void NotifyLogTap(int level, const char* line, int len);

}  // namespace alog
}  // namespace Orlimar
