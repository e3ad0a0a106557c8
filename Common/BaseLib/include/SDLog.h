// The process-wide asynchronous logger: one LogManager behind the interface
// ILogManager, started from the application's ini file by CSDLog::Init.
//
// A log call is one of the SDLOG_* macros below. It asks CanLog first, so a
// call below the logger's level formats nothing and takes no lock; otherwise
// the line is formatted on the calling thread into a pooled record and queued
// for the writer thread, which prints, sends to the debugger output and files.
#pragma once

#include <cstdint>

namespace Orlimar {
namespace alog {

enum LogLevel : int32_t {
    kLevelTrace = 0,
    kLevelDebug = 1,
    kLevelInfo = 2,
    kLevelWarn = 3,
    kLevelError = 4,
    kLevelAlarm = 5,
    kLevelFatal = 6,
};

constexpr int LOGGER_MAX = 20;       // logger ids 0..19; 0 is the main logger "Debug"
constexpr int LOG_TEXT_SIZE = 8192;  // a record's text area
constexpr int LOG_LINE_CUT = 8189;   // an over-long line is cut here, before "\r\n"

// One queued log line (type 0) or one attribute change (types 1..10).
struct LogRecord {
    int32_t id;
    int32_t type;
    int32_t typeValue;
    int32_t level;
    int64_t time;       // seconds since 1970-01-01 00:00 UTC
    uint32_t millis;    // 0..999
    uint32_t threadId;  // system id of the thread that made the record
    int32_t len;        // bytes used in text
    char text[LOG_TEXT_SIZE];
};

class ILogManager {
public:
    virtual ~ILogManager() = default;
    virtual bool Config(const char* path) = 0;
    virtual bool ConfigFromString(const char* text) = 0;
    virtual int CreateLogger(const char* key) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual int FindLogger(const char* key) = 0;
    virtual bool CanLog(int id, int level) = 0;
    virtual bool PushLog(LogRecord* record, const char* file, int line, uint32_t tag) = 0;
    virtual bool EnableLogger(int id, bool enable) = 0;
    virtual bool SetLoggerName(int id, const char* name) = 0;
    virtual bool SetLoggerPath(int id, const char* path) = 0;
    virtual bool SetLoggerLevel(int id, int level) = 0;
    virtual bool SetLoggerFileLine(int id, bool enable) = 0;
    virtual bool SetLoggerDisplay(int id, bool enable) = 0;
    virtual bool SetLoggerOutFile(int id, bool enable) = 0;
    virtual bool SetLoggerLimitSize(int id, int32_t megabytes) = 0;
    virtual bool SetLoggerMonthDir(int id, bool enable) = 0;
    virtual bool SetLoggerReserveTime(int id, int32_t seconds) = 0;
    virtual bool SetAutoUpdate(int32_t seconds) = 0;
    virtual bool UpdateConfig() = 0;
    virtual bool IsLoggerEnabled(int id) = 0;
    virtual uint64_t GetWriteCount() = 0;
    virtual uint64_t GetWriteBytes() = 0;
    virtual uint64_t GetPushCount() = 0;
    virtual uint64_t GetPopCount() = 0;
    virtual int32_t GetActiveLoggerCount() = 0;
    virtual LogRecord* MakeLogRecord(int id, int level) = 0;
    virtual void FreeLogRecord(LogRecord* record) = 0;

    // The one process-wide manager, created on first use (thread-safe).
    static ILogManager* Instance();
};

// Formats printf-style behind the record's prefix, truncating at the text area;
// when the message does not fit the text length becomes LOG_TEXT_SIZE.
void AppendFormat(LogRecord* record, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A tap sees every finished line (with its "\r\n") on the thread that pushed
// it, before it is queued: tests capture the lines with it, and a program
// that draws its own console shows them through it. At most one tap is
// installed at a time; SetLogTap(nullptr) returns only when no call into the
// old tap is running.
class LogTap {
public:
    virtual ~LogTap() = default;
    virtual void OnLogLine(int level, const char* line, int len) = 0;
};
void SetLogTap(LogTap* tap);

// The logger's messages about itself ("logger stopping", configuration
// warnings and errors, log files it cannot open) go straight to the console.
// A program that keeps its console to its own lines may turn them off; they
// are on unless turned off.
void ShowSelfMessages(bool show);

}  // namespace alog
}  // namespace Orlimar

// Starts the logger from the application's ini file (see the logger's docs).
class CSDLog {
public:
    virtual ~CSDLog() = default;
    static bool Init(const char* iniPath);
    static void Uninit();
    static bool IsInit();
};

#define SDLOG_AT(level, tag, ...)                                                           \
    do {                                                                                    \
        ::Orlimar::alog::ILogManager* sdlogMgr_ = ::Orlimar::alog::ILogManager::Instance(); \
        if (sdlogMgr_->CanLog(0, (level))) {                                                \
            ::Orlimar::alog::LogRecord* sdlogRec_ = sdlogMgr_->MakeLogRecord(0, (level));   \
            if (sdlogRec_ != nullptr) {                                                     \
                ::Orlimar::alog::AppendFormat(sdlogRec_, __VA_ARGS__);                      \
                sdlogMgr_->PushLog(sdlogRec_, __FILE__, __LINE__, (tag));                   \
            }                                                                               \
        }                                                                                   \
    } while (0)

#define SDLOG_TRACE(...) SDLOG_AT(::Orlimar::alog::kLevelTrace, 0u, __VA_ARGS__)
#define SDLOG_DEBUG(...) SDLOG_AT(::Orlimar::alog::kLevelDebug, 0u, __VA_ARGS__)
#define SDLOG_INFO(...) SDLOG_AT(::Orlimar::alog::kLevelInfo, 0u, __VA_ARGS__)
#define SDLOG_WARN(...) SDLOG_AT(::Orlimar::alog::kLevelWarn, 0u, __VA_ARGS__)
#define SDLOG_ERROR(...) SDLOG_AT(::Orlimar::alog::kLevelError, 0u, __VA_ARGS__)
#define SDLOG_ALARM(...) SDLOG_AT(::Orlimar::alog::kLevelAlarm, 0u, __VA_ARGS__)
#define SDLOG_FATAL(...) SDLOG_AT(::Orlimar::alog::kLevelFatal, 0u, __VA_ARGS__)
