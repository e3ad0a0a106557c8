// The sending tool's console: its log lines and its progress line share the
// terminal without sharing a line.
//
// The logger's own console output is turned off and its lines come here
// through a tap, at whatever level the tool set the logger to; the tool's
// own lines (the progress line, its notices) are written to Lines(), a
// stream whose writes come here too. A log line that comes while the
// progress line stands unfinished starts on a fresh line, and the next
// redraw of the progress line comes below it. Log lines go to one stream
// (standard output), the tool's lines to another (standard error), each
// written at once.
//
//   CSendConsole console(stdout, stderr);
//   Orlimar::alog::SetLogTap(&console);
//   ... draw the progress line into console.Lines() ...
//   Orlimar::alog::SetLogTap(nullptr);
#pragma once

#include <cstdio>
#include <mutex>

#include "SDLog.h"

class CSendConsole : public Orlimar::alog::LogTap {
public:
    CSendConsole(FILE* logs, FILE* lines);
    // Remove the tap first.
    ~CSendConsole() override;
    CSendConsole(const CSendConsole&) = delete;
    CSendConsole& operator=(const CSendConsole&) = delete;

    // The stream of the tool's own lines; null when it could not be made.
    // Valid while the console lives.
    FILE* Lines() const { return m_toolLines; }

    // Any thread: one finished log line (with its "\r\n").
    void OnLogLine(int level, const char* line, int len) override;

private:
    static ssize_t WriteLines(void* console, const char* data, size_t size);
    void FreshLine();  // caller holds m_lock

    std::mutex m_lock;
    FILE* m_logs;
    FILE* m_lines;
    FILE* m_toolLines = nullptr;
    bool m_midLine = false;  // m_lock: the progress line stands unfinished
};
