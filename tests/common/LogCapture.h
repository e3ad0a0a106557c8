// Captures the log lines made while it lives, on whatever thread made them,
// so that tests can assert on the system's own message texts.
//
//   LogCapture logs;
//   ... exercise ...
//   EXPECT_TRUE(logs.Contains("PushQueue failed with null point!"));
//
// The test main starts the logger at level trace with console and files off
// (set QUORVEL_TEST_LOG=1 to see the lines on the console).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "SDLog.h"

class LogCapture : public Orlimar::alog::LogTap {
public:
    LogCapture();
    ~LogCapture() override;

    void OnLogLine(int level, const char* line, int len) override;

    bool Contains(const std::string& text) const;  // any line contains text
    int Count(const std::string& text) const;      // lines that contain text
    int CountAtLevel(int level, const std::string& text) const;
    std::vector<std::string> Lines() const;        // whole lines, "\r\n" included
    std::string Dump() const;                      // for failure messages
    void Clear();

private:
    struct Entry {
        int level;
        std::string line;
    };
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};
