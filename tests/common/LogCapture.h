// Captures the log lines made while it lives, on whatever thread made them,
// so that tests can assert on the system's own message texts.
//
//   LogCapture logs;
//   ... exercise ...
//   EXPECT_TRUE(logs.Contains("PushQueue failed with null point!"));
//
// Captures nest: an inner one (a test's own inside a fixture's) passes every
// line on to the outer one too and, when it ends, hands the tap back to it.
//
// The test main starts the logger at level trace with console and files off
// (set QUORVEL_TEST_LOG=1 to see the lines on the console).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "SDLog.h"

class LogCapture : public Orlimar::alog::LogTap {
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void OnLogLine(int level, const char* line, int len) override;

    bool Contains(const std::string& text) const;  // any line contains text
    int Count(const std::string& text) const;      // lines that contain text
    int CountAtLevel(int level, const std::string& text) const;
    std::vector<std::string> Lines() const;  // whole lines, "\r\n" included
    std::string Dump() const;                // for failure messages
    void Clear();
    // Waits until at least `count` lines contain text, or the time-out ends
    // (generous by default: a slow machine must not fail the test).
    bool WaitFor(const std::string& text, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Entry {
        int level;
        std::string line;
    };
    void Record(int level, const char* line, int len);
    int CountLocked(const std::string& text) const;  // caller holds m_lock

    LogCapture* const m_outer;  // the capture this one nests in, or null
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};
