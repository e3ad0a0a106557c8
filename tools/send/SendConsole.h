// The sending tool's console: its log lines and its progress line share the
// terminal without sharing a line.
//
// The logger's own console output is turned off and its lines come here
// through a tap, at whatever level the tool set the logger to; the tool's
// own lines (the progress line, its notices) are written to Lines(), a
// stream whose writes come here too. A log line that comes while the
// progress line stands unfinished starts on a fresh line, and the next
// redraw of the progress line comes below it. Log lines go to one stream
// (standard output), the tool's lines to another (standard error).
//
// The tap runs on whatever thread logged, transport threads included, under
// the logger's tap lock: it only copies the line into a small queue and
// never writes. The console's own writer thread (Start) writes the queued
// lines out, and every write of the tool's own lines writes those queued
// before it first, so that the order on screen is the order of the calls.
// When the queue is full a line is dropped and counted; the first time
// lines were dropped the console says so once, where they are missing.
//
//   CSendConsole console(stdout, stderr);
//   console.Start();
//   Orlimar::alog::SetLogTap(&console);
//   ... draw the progress line into console.Lines() ...
//   Orlimar::alog::SetLogTap(nullptr);
//   console.Stop();   // the last queued lines are written
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDLog.h"

class CSendConsole : public Orlimar::alog::LogTap {
public:
    static constexpr size_t kQueuedLines = 256;

    // queuedLines: how many log lines may wait for the writer.
    CSendConsole(FILE* logs, FILE* lines, size_t queuedLines = kQueuedLines);
    // Remove the tap first; stops the writer.
    ~CSendConsole() override;
    CSendConsole(const CSendConsole&) = delete;
    CSendConsole& operator=(const CSendConsole&) = delete;

    // Starts the writer thread (once); without it the queued lines are
    // written by the next write of the tool's own lines, Flush or Stop.
    void Start();
    // Ends and joins the writer, then writes what is still queued. Remove
    // the tap first: a line that comes later waits for Flush.
    void Stop();
    // Writes the queued lines now (the caller's thread).
    void Flush();

    // The stream of the tool's own lines; null when it could not be made.
    // Valid while the console lives.
    FILE* Lines() const { return m_toolLines; }
    // Log lines dropped so far because the queue was full.
    uint64_t Dropped() const;

    // Any thread: one finished log line (with its "\r\n"). Queues it only.
    void OnLogLine(int level, const char* line, int len) override;

private:
    static ssize_t WriteLines(void* console, const char* data, size_t size);
    void WriterLoop();
    void FlushLocked();  // caller holds m_writeLock
    void FreshLine();    // the same

    // Lock order: m_writeLock, then m_queueLock.
    mutable std::mutex m_queueLock;
    std::condition_variable m_queued;  // a line came, or the writer is to stop
    // The slots keep their strings (and their capacity) from one batch to the
    // next, so that queueing a line seldom allocates.
    std::vector<std::string> m_pending;  // m_queueLock: m_pendingCount lines in front
    size_t m_pendingCount = 0;           // m_queueLock
    uint64_t m_dropped = 0;              // m_queueLock
    bool m_stopWriter = false;           // m_queueLock

    std::mutex m_writeLock;
    std::vector<std::string> m_writing;  // m_writeLock: the batch being written
    bool m_midLine = false;              // m_writeLock: the progress line stands unfinished
    bool m_droppedSaid = false;          // m_writeLock

    FILE* m_logs;
    FILE* m_lines;
    FILE* m_toolLines = nullptr;
    std::thread m_writer;  // the owner's thread starts and joins it
};
