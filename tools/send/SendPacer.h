// Hands media on at the file's own pace: media time t leaves t milliseconds
// after the start, on the injectable clock. Waiting goes through the waiter
// seam (ISDWaiter) in short slices, so that a stop is seen within one slice
// and a test can move a fake clock instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>

#include "SDClock.h"
#include "SDWaiter.h"

class CSendPacer {
public:
    static constexpr uint32_t kSliceMs = 50;

    CSendPacer(ISDClock* clock, ISDWaiter* waiter, const std::atomic<bool>* stop);

    // Media time 0 is now.
    void Start();
    // Returns once media time `mediaMs` has come (at once when it has
    // passed); false when a stop came first.
    bool WaitUntil(int64_t mediaMs);
    // Milliseconds since Start.
    int64_t ElapsedMs();
    bool Stopped() const { return m_stop->load(std::memory_order_relaxed); }

private:
    ISDClock* m_clock;
    ISDWaiter* m_waiter;
    const std::atomic<bool>* m_stop;
    uint32_t m_lastClockMs = 0;
    int64_t m_elapsedMs = 0;  // the clock's 32-bit steps summed, so no wrap
};
