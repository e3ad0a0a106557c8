// Rate limit for the log lines of per-packet paths, so that a hostile or
// broken stream cannot flood the log: the first occurrence is logged, then
// every n-th. Safe to tick from several threads at once.
//
//   CSDLogEvery m_badHeaderLog{100};
//   SDLOG_EVERY(m_badHeaderLog, ERROR, "Recv invalid header len:%u!", len);
//
// Given a clock, a limiter also keeps to a rate in time: of the occurrences
// that the count lets through, at most SD_LOG_LINES_PER_WINDOW in any window
// of SD_LOG_WINDOW_MS are logged, however fast they come. Paths that hostile
// datagrams can reach at any rate use this form:
//
//   CSDLogEvery m_strangerLog{100, m_pClock};
//
// One limiter per message (or per closely related group of messages) and per
// object, so that one kind of fault does not hide another.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "SDClock.h"

// Rate limit for per-packet faults: the first occurrence and then every
// 100th of one kind are logged.
constexpr uint32_t SD_LOG_EVERY_PACKETS = 100;
// The limit in time of a limiter with a clock: this many lines a window.
constexpr uint32_t SD_LOG_LINES_PER_WINDOW = 2;
constexpr uint32_t SD_LOG_WINDOW_MS = 1000;

class CSDLogEvery {
public:
    explicit CSDLogEvery(uint32_t every = SD_LOG_EVERY_PACKETS) : m_every(every) {
        assert(every > 0);
    }
    // The count and, on this clock, the limit in time.
    CSDLogEvery(uint32_t every, ISDClock* clock) : m_every(every), m_pClock(clock) {
        assert(every > 0 && clock != nullptr);
    }
    CSDLogEvery(const CSDLogEvery&) = delete;
    CSDLogEvery& operator=(const CSDLogEvery&) = delete;

    // True for occurrence 1, n + 1, 2n + 1, ... as far as the limit in time
    // allows.
    bool Tick() {
        if (m_count.fetch_add(1, std::memory_order_relaxed) % m_every != 0) {
            return false;
        }
        return m_pClock == nullptr || WindowAllows(m_pClock->NowMs());
    }
    // Occurrences so far (wraps at 2^32, like the counters it replaces).
    uint32_t Count() const { return m_count.load(std::memory_order_relaxed); }
    void Reset() {
        m_count.store(0, std::memory_order_relaxed);
        m_window.store(0, std::memory_order_relaxed);
    }

private:
    // The window's start (high word) and its lines so far (low word), in one
    // word so that two threads never both take the last line of a window.
    bool WindowAllows(uint32_t nowMs) {
        uint64_t seen = m_window.load(std::memory_order_relaxed);
        for (;;) {
            const auto start = static_cast<uint32_t>(seen >> 32);
            const auto lines = static_cast<uint32_t>(seen);
            uint64_t next;
            if (lines == 0 || nowMs - start >= SD_LOG_WINDOW_MS) {
                next = uint64_t{nowMs} << 32 | 1u;
            } else if (lines < SD_LOG_LINES_PER_WINDOW) {
                next = seen + 1;
            } else {
                return false;
            }
            if (m_window.compare_exchange_weak(seen, next, std::memory_order_relaxed)) {
                return true;
            }
        }
    }

    const uint32_t m_every;
    ISDClock* const m_pClock = nullptr;
    std::atomic<uint32_t> m_count{0};
    std::atomic<uint64_t> m_window{0};
};

// Logs through `limiter` at the given level (ERROR, WARN, INFO, ...); the
// file that uses it includes SDLog.h.
#define SDLOG_EVERY(limiter, level, ...) \
    do {                                 \
        if ((limiter).Tick()) {          \
            SDLOG_##level(__VA_ARGS__);  \
        }                                \
    } while (0)
