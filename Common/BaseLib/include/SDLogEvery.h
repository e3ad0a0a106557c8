// Rate limit for the log lines of per-packet paths, so that a hostile or
// broken stream cannot flood the log: the first occurrence is logged, then
// every n-th. Given a clock, a limiter also logs at most
// SD_LOG_LINES_PER_SECOND lines in any second of that clock, however fast
// the occurrences come: a flood of any rate then adds a few lines a second.
// Safe to tick from several threads at once.
//
//   CSDLogEvery m_badHeaderLog{SD_LOG_EVERY_PACKETS, clock};
//   SDLOG_EVERY(m_badHeaderLog, ERROR, "Recv invalid header len:%u!", len);
//
// One limiter per message (or per closely related group of messages) and per
// object, so that one kind of fault does not hide another.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>

#include "SDClock.h"

// Rate limit for per-packet faults: the first occurrence and then every
// 100th of one kind are logged.
constexpr uint32_t SD_LOG_EVERY_PACKETS = 100;
// At most this many lines of one limiter with a clock in a second.
constexpr uint32_t SD_LOG_LINES_PER_SECOND = 5;

class CSDLogEvery {
public:
    // clock: the clock of the per-second cap; null: no cap, only every n-th.
    explicit CSDLogEvery(uint32_t every = SD_LOG_EVERY_PACKETS, ISDClock* clock = nullptr)
        : m_every(every), m_pClock(clock) {
        assert(every > 0);
    }
    CSDLogEvery(const CSDLogEvery&) = delete;
    CSDLogEvery& operator=(const CSDLogEvery&) = delete;

    // True for occurrence 1, n + 1, 2n + 1, ... while the second's cap
    // allows one more line.
    bool Tick() {
        if (m_count.fetch_add(1, std::memory_order_relaxed) % m_every != 0) {
            return false;
        }
        return m_pClock == nullptr || TakeLineOfSecond();
    }
    // Occurrences so far (wraps at 2^32, like the counters it replaces).
    uint32_t Count() const { return m_count.load(std::memory_order_relaxed); }
    void Reset() {
        m_count.store(0, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(m_secondLock);
        m_nLinesInSecond = 0;
    }

private:
    // A second begins with the first line logged after the last one ended.
    bool TakeLineOfSecond() {
        constexpr uint32_t kSecondMs = 1000;
        const uint32_t now = m_pClock->NowMs();
        std::lock_guard<std::mutex> lock(m_secondLock);
        if (m_nLinesInSecond == 0 || now - m_nSecondStartMs >= kSecondMs) {
            m_nSecondStartMs = now;
            m_nLinesInSecond = 0;
        }
        if (m_nLinesInSecond >= SD_LOG_LINES_PER_SECOND) {
            return false;
        }
        ++m_nLinesInSecond;
        return true;
    }

    const uint32_t m_every;
    ISDClock* const m_pClock;
    std::atomic<uint32_t> m_count{0};
    std::mutex m_secondLock;
    uint32_t m_nSecondStartMs = 0;  // m_secondLock
    uint32_t m_nLinesInSecond = 0;  // m_secondLock
};

// Logs through `limiter` at the given level (ERROR, WARN, INFO, ...); the
// file that uses it includes SDLog.h.
#define SDLOG_EVERY(limiter, level, ...) \
    do {                                 \
        if ((limiter).Tick()) {          \
            SDLOG_##level(__VA_ARGS__);  \
        }                                \
    } while (0)
