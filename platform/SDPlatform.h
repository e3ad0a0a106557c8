// Small stand-ins for the operating-system services the engine was first
// written against: the millisecond tick, wall time, process identity, directory
// tests, console colour and the debugger output channel. Everything else uses
// the C++ standard library or POSIX directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sdplat {

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), truncated to 32 bits:
// wraps after about 49.7 days. Compare ages only as unsigned 32-bit differences.
uint32_t TickCountMs();

// Sleeps at least `ms` milliseconds (restarted after signals).
void SleepMs(uint32_t ms);

// Wall time: seconds since 1970-01-01 00:00 UTC and the milliseconds 0..999.
struct WallTime {
    int64_t seconds;
    uint32_t millis;
};
WallTime NowWall();

// Full path of the running executable; empty when it cannot be read.
std::string ExecutablePath();

uint32_t ProcessId();
uint32_t ThreadId();  // the kernel's id of the calling thread

bool IsDirectory(const char* path);
// Creates one directory (mode 0755). Returns 0 or the errno of the failure.
int MakeDirectory(const char* path);

// Console text attributes as the engine names them: 1 blue, 2 green, 4 red,
// combined (3 cyan, 5 magenta, 6 yellow). 0 means plain.
enum ConsoleAttr : int {
    kConsolePlain = 0,
    kConsoleBlue = 1,
    kConsoleGreen = 2,
    kConsoleCyan = 3,
    kConsoleRed = 4,
    kConsoleMagenta = 5,
    kConsoleYellow = 6,
};

// True while standard output is an open descriptor.
bool ConsoleAvailable();
// Writes to standard output; coloured with ANSI sequences when it is a
// terminal, plain otherwise. Returns false when there is no console or the
// write failed (a pipe whose reader has gone never raises SIGPIPE here).
bool ConsoleWrite(int attr, const char* text, size_t len);

// True while a tracer (debugger) is attached to the process.
bool DebuggerAttached();
// Sends a line to the debugger output: standard error while a debugger is
// attached, nothing otherwise.
void DebuggerOutput(const char* text, size_t len);

}  // namespace sdplat
