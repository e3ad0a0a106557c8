// The log call's public side: the process-wide manager, CSDLog, the message
// formatter, the self-messages (and their switch) and the line tap.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "SDLog.h"
#include "SDLogFormat.h"
#include "SDLogManager.h"

namespace Orlimar {
namespace alog {

namespace {

void StopAtExit() {
    ILogManager::Instance()->Stop();
}

// The tap pointer is read on every push; the mutex is taken only while a tap is
// installed, so SetLogTap can wait for a call into the old tap to finish.
std::atomic<LogTap*> g_logTap{nullptr};
std::mutex g_logTapLock;

std::atomic<bool> g_showSelfMessages{true};

}  // namespace

ILogManager* ILogManager::Instance() {
    // The manager stays alive until the process ends: objects destroyed after
    // the exit handler may still make (dropped) log calls. The handler stops
    // the writer, which drains the queue and closes the files.
    static LogManager* const manager = [] {
        LogManager* created = new LogManager();
        std::atexit(StopAtExit);
        return created;
    }();
    return manager;
}

void AppendFormat(LogRecord* record, const char* format, ...) {
    if (record == nullptr || format == nullptr) {
        return;
    }
    if (record->len < 0 || record->len > LOG_TEXT_SIZE) {
        record->len = record->len < 0 ? 0 : LOG_TEXT_SIZE;
    }
    const size_t room = static_cast<size_t>(LOG_TEXT_SIZE - record->len);
    if (room == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    int written = FormatLogText(record->text + record->len, room, format, args);
    if (written < 0) {
        written = vsnprintf(record->text + record->len, room, format, args);
    }
    va_end(args);
    if (written < 0) {
        record->text[record->len] = '\0';
        return;
    }
    if (static_cast<size_t>(written) >= room) {
        record->len = LOG_TEXT_SIZE;
    } else {
        record->len += written;
    }
}

void SetLogTap(LogTap* tap) {
    std::lock_guard<std::mutex> guard(g_logTapLock);
    g_logTap.store(tap, std::memory_order_release);
}

void NotifyLogTap(int level, const char* line, int len) {
    if (g_logTap.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    // A tap that logs would come back here holding the lock: its own lines
    // are not shown to it, rather than deadlocking the thread.
    thread_local bool insideTap = false;
    if (insideTap) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_logTapLock);
    LogTap* tap = g_logTap.load(std::memory_order_relaxed);
    if (tap != nullptr) {
        insideTap = true;
        tap->OnLogLine(level, line, len);
        insideTap = false;
    }
}

void ShowSelfMessages(bool show) {
    g_showSelfMessages.store(show, std::memory_order_relaxed);
}

void LogSelfMessageV(int attr, const char* format, va_list args) {
    if (!g_showSelfMessages.load(std::memory_order_relaxed)) {
        return;
    }
    va_list again;
    va_copy(again, args);
    char buffer[1024];
    const int written = vsnprintf(buffer, sizeof(buffer), format, args);
    if (written < 0) {
        va_end(again);
        return;
    }
    std::string text;
    if (static_cast<size_t>(written) < sizeof(buffer)) {
        text.assign(buffer, static_cast<size_t>(written));
    } else {
        // Long paths in a message: format again into a buffer that fits.
        text.resize(static_cast<size_t>(written) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(written));
    }
    va_end(again);
    sdplat::ConsoleWrite(attr, text.data(), text.size());
}

void LogSelfMessage(int attr, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogSelfMessageV(attr, format, args);
    va_end(args);
}

}  // namespace alog
}  // namespace Orlimar

namespace {
std::atomic<bool> g_logInitialised{false};
}  // namespace

bool CSDLog::Init(const char* iniPath) {
    Orlimar::alog::ILogManager* logger = Orlimar::alog::ILogManager::Instance();
    logger->SetLoggerLevel(0, Orlimar::alog::kLevelInfo);
    if (iniPath != nullptr) {
        logger->Config(iniPath);
        logger->SetAutoUpdate(10);
    }
    const bool started = logger->Start();
    g_logInitialised.store(true);
    return started;
}

void CSDLog::Uninit() {
    g_logInitialised.store(false);
}

bool CSDLog::IsInit() {
    return g_logInitialised.load();
}
