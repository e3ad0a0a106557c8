// Helpers for the logger's suites: a wall clock the test sets, a temporary
// directory, a scoped time zone and the log call written out for a manager
// that the test owns.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../Common/BaseLib/source/SDLogManager.h"
#include "TempDir.h"

namespace sdlogtest {

class FakeWallClock {
public:
    explicit FakeWallClock(int64_t seconds = 1700000000) : m_seconds(seconds) {}
    void Set(int64_t seconds, uint32_t millis = 0) {
        m_millis.store(millis);
        m_seconds.store(seconds);
    }
    void Advance(int64_t seconds) { m_seconds.fetch_add(seconds); }
    sdplat::WallTime Now() const { return sdplat::WallTime{m_seconds.load(), m_millis.load()}; }
    Orlimar::alog::LogManager::WallClock Function() {
        return [this] { return Now(); };
    }

private:
    std::atomic<int64_t> m_seconds;
    std::atomic<uint32_t> m_millis{0};
};

// Seconds since 1970 of a UTC calendar time.
inline int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        m_hadOld = old != nullptr;
        m_old = m_hadOld ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_hadOld) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_hadOld = false;
    std::string m_old;
};

class TempDir : public ::TempDir {
public:
    TempDir() : ::TempDir("sdlog-test") {}
};

// Regular files below `dir`, as paths relative to it, sorted.
inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            names.push_back(std::filesystem::relative(entry.path(), dir).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int CountLines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The log call of the SDLOG_* macros, on a manager of the test's own.
inline bool Log(Orlimar::alog::ILogManager& manager, int id, int level, const std::string& message,
                const char* file = "/src/base/SDThing.cpp", int line = 7, uint32_t tag = 0) {
    if (!manager.CanLog(id, level)) {
        return false;
    }
    Orlimar::alog::LogRecord* record = manager.MakeLogRecord(id, level);
    if (record == nullptr) {
        return false;
    }
    Orlimar::alog::AppendFormat(record, "%s", message.c_str());
    return manager.PushLog(record, file, line, tag);
}

// Polls `done` until it holds or a generous bound passes (for effects that
// only the writer thread brings about, such as the hot update).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The file name the logger gives a file, for a manager, logger name, local
// start time and index.
inline std::string LogFileName(const Orlimar::alog::LogManager& manager, const std::string& name,
                               int64_t seconds, unsigned index) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[512];
    snprintf(text, sizeof(text), "%s_%s_%04d%02d%02d%02d%02d_%s_%03u.log",
             manager.ProcessName().c_str(), name.c_str(), local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, manager.ProcessIdText().c_str(), index);
    return text;
}

}  // namespace sdlogtest
