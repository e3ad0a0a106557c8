#include "SDPlatform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sdplat {

uint32_t TickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

WallTime NowWall() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000000)};
}

std::string ExecutablePath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

uint32_t ProcessId() {
    return static_cast<uint32_t>(getpid());
}

uint32_t ThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

bool IsDirectory(const char* path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int MakeDirectory(const char* path) {
    if (path == nullptr) {
        return EINVAL;
    }
    return mkdir(path, 0755) == 0 ? 0 : errno;
}

bool ConsoleAvailable() {
    return fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

namespace {

const char* AnsiFor(int attr) {
    switch (attr) {
        case kConsoleBlue:
            return "\x1b[34m";
        case kConsoleGreen:
            return "\x1b[32m";
        case kConsoleCyan:
            return "\x1b[36m";
        case kConsoleRed:
            return "\x1b[31m";
        case kConsoleMagenta:
            return "\x1b[35m";
        case kConsoleYellow:
            return "\x1b[33m";
        default:
            return nullptr;
    }
}

// A console or debugger stream may be a pipe whose reader has gone (the
// program piped into `head`, a closed terminal). A write there must fail
// quietly rather than end the whole process with SIGPIPE: the signal is held
// back for the writing thread and one raised by this write is dropped.
class PipeSignalHold {
public:
    PipeSignalHold() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~PipeSignalHold() {
        if (!m_alreadyPending) {
            const timespec noWait{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &noWait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_alreadyPending = false;
};

}  // namespace

bool ConsoleWrite(int attr, const char* text, size_t len) {
    if (!ConsoleAvailable()) {
        return false;
    }
    const char* ansi = isatty(STDOUT_FILENO) ? AnsiFor(attr) : nullptr;
    PipeSignalHold hold;
    // One locked stdio sequence so that colour and text of a line stay together.
    flockfile(stdout);
    if (ansi != nullptr) {
        fputs_unlocked(ansi, stdout);
    }
    fwrite_unlocked(text, 1, len, stdout);
    if (ansi != nullptr) {
        fputs_unlocked("\x1b[0m", stdout);
    }
    const bool written = fflush_unlocked(stdout) == 0;
    funlockfile(stdout);
    return written;
}

bool DebuggerAttached() {
    FILE* f = fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool attached = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            attached = strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    fclose(f);
    return attached;
}

void DebuggerOutput(const char* text, size_t len) {
    // Reading /proc costs a system call or three: look again at most once a
    // second. The coarse clock (a few milliseconds fine) is read per line at
    // a fraction of the fine clock's cost.
    static std::atomic<uint32_t> checkedAt{0};
    static std::atomic<int> attached{-1};
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const auto now = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                           static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    if (attached.load(std::memory_order_relaxed) < 0 ||
        now - checkedAt.load(std::memory_order_relaxed) >= 1000u) {
        attached.store(DebuggerAttached() ? 1 : 0, std::memory_order_relaxed);
        checkedAt.store(now, std::memory_order_relaxed);
    }
    if (attached.load(std::memory_order_relaxed) == 0) {
        return;
    }
    PipeSignalHold hold;
    fwrite(text, 1, len, stderr);
}

}  // namespace sdplat
