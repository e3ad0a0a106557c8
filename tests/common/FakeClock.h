// A clock that moves only when the test says so. Start it near 0xFFFFFFFF to
// test a timing rule across the 32-bit wrap as well.
//
// Timed waits of the code under test (ISDClock::WaitTime) end when their
// event is posted or when the test has moved the clock past their end, never
// by real time, so a test can check a schedule exactly:
//
//   FakeClock clock;
//   ... start the object; WaitForWaits(1) until its thread waits ...
//   EXPECT_EQ(clock.NextWaitEnd(), start + 500);
//   clock.Advance(500);             // ends that wait
//   clock.WaitForWaits(2);          // the thread did its work and waits again
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "SDClock.h"
#include "SDEvent.h"

class FakeClock : public ISDClock {
public:
    explicit FakeClock(uint32_t startMs = 1000) : m_now(startMs) {}

    uint32_t NowMs() override { return m_now.load(std::memory_order_relaxed); }
    void Advance(uint32_t ms) { Set(NowMs() + ms); }
    // Moves the clock and ends every wait whose time has come.
    void Set(uint32_t ms) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_now.store(ms, std::memory_order_relaxed);
        for (Wait& wait : m_waits) {
            if (!wait.ended && ms - wait.startMs >= wait.lengthMs) {
                wait.ended = true;
                wait.event->Post();
            }
        }
    }

    int WaitTime(CSDEvent& event, uint32_t ms) override {
        std::list<Wait>::iterator wait;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (ms == 0) {
                return event.WaitTime(0);
            }
            wait = m_waits.insert(m_waits.end(), Wait{NowMs(), ms, &event, false});
            ++m_waitsStarted;
        }
        m_changed.notify_all();
        event.Wait();
        std::lock_guard<std::mutex> lock(m_lock);
        const bool timedOut = wait->ended;
        m_waits.erase(wait);
        return timedOut ? 0 : 1;
    }

    // Waits (bounded: a generous time for a slow machine, not a timing check)
    // until `count` timed waits have begun since the clock was made.
    bool WaitForWaits(uint64_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_waitsStarted >= count; });
    }
    uint64_t WaitsStarted() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_waitsStarted;
    }
    // The clock reading at which the earliest wait that still runs ends.
    std::optional<uint32_t> NextWaitEnd() const {
        std::lock_guard<std::mutex> lock(m_lock);
        const uint32_t now = m_now.load(std::memory_order_relaxed);
        std::optional<uint32_t> next;
        for (const Wait& wait : m_waits) {
            const uint32_t end = wait.startMs + wait.lengthMs;
            if (!wait.ended && (!next || end - now < *next - now)) {
                next = end;
            }
        }
        return next;
    }

private:
    struct Wait {
        uint32_t startMs;
        uint32_t lengthMs;
        CSDEvent* event;
        bool ended;  // the clock reached its end and posted the event
    };

    std::atomic<uint32_t> m_now;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::list<Wait> m_waits;  // guarded by m_lock
    uint64_t m_waitsStarted = 0;
};
