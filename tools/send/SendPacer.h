// Hands media on at the file's own pace: media time t leaves t milliseconds
// after the start, on the injectable clock. Waiting goes through the waiter
// seam (ISDWaiter) in short slices, so that a stop is seen within one slice
// and a test can move a fake clock instead of sleeping.
//
// After a hold-up (the process stopped, the machine busy) the media due
// meanwhile is late; Rebase makes a media time due now, so that what follows
// keeps its pace from there instead of leaving all at once.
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
    // How long ago media time `mediaMs` was due (negative: still to come).
    int64_t LatenessMs(int64_t mediaMs);
    // Media time `mediaMs` is due now, and what follows it at its pace from
    // here.
    void Rebase(int64_t mediaMs);
    // Milliseconds since Start.
    int64_t ElapsedMs();
    bool Stopped() const { return m_stop->load(std::memory_order_relaxed); }

private:
    ISDClock* m_clock;
    ISDWaiter* m_waiter;
    const std::atomic<bool>* m_stop;
    uint32_t m_lastClockMs = 0;
    int64_t m_elapsedMs = 0;  // the clock's 32-bit steps summed, so no wrap
    int64_t m_originMs = 0;   // elapsed time at which media time 0 is due
};
