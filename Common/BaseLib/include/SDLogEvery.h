// Rate limit for the log lines of per-packet paths, so that a hostile or
// broken stream cannot flood the log: the first occurrence is logged, then
// every n-th. Safe to tick from several threads at once.
//
//   CSDLogEvery m_badHeaderLog{100};
//   SDLOG_EVERY(m_badHeaderLog, ERROR, "Recv invalid header len:%u!", len);
//
// One limiter per message (or per closely related group of messages) and per
// object, so that one kind of fault does not hide another.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

// Rate limit for per-packet faults: the first occurrence and then every
// 100th of one kind are logged.
constexpr uint32_t SD_LOG_EVERY_PACKETS = 100;

class CSDLogEvery {
public:
    explicit CSDLogEvery(uint32_t every = SD_LOG_EVERY_PACKETS) : m_every(every) {
        assert(every > 0);
    }
    CSDLogEvery(const CSDLogEvery&) = delete;
    CSDLogEvery& operator=(const CSDLogEvery&) = delete;

    // True for occurrence 1, n + 1, 2n + 1, ...
    bool Tick() { return m_count.fetch_add(1, std::memory_order_relaxed) % m_every == 0; }
    // Occurrences so far (wraps at 2^32, like the counters it replaces).
    uint32_t Count() const { return m_count.load(std::memory_order_relaxed); }
    void Reset() { m_count.store(0, std::memory_order_relaxed); }

private:
    const uint32_t m_every;
    std::atomic<uint32_t> m_count{0};
};

// Logs through `limiter` at the given level (ERROR, WARN, INFO, ...); the
// file that uses it includes SDLog.h.
#define SDLOG_EVERY(limiter, level, ...) \
    do {                                 \
        if ((limiter).Tick()) {          \
            SDLOG_##level(__VA_ARGS__);  \
        }                                \
    } while (0)
