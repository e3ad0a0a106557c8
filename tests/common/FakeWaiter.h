// A waiter whose pauses and event time-outs run on a FakeClock, so that a
// test drives threaded worker loops by moving the clock, never by sleeping.
//
//   FakeClock clock;
//   FakeWaiter waiter(clock);
//   CAVProcess process(&clock, &waiter);
//   ... feed the process ...
//   ASSERT_TRUE(waiter.WaitIdle(5));   // its five loops are parked
//   clock.Advance(240);
//   ASSERT_TRUE(waiter.WaitIdle(5));   // ... and have done what 240 ms brings
//   waiter.RunInRealTime();            // before the process closes
//
// A pause ends once the clock has moved its length past the moment it began;
// an event wait ends when the event is posted, or like a pause. Both look at
// the clock in slices of 1 ms of real time. RunInRealTime ends every pause at
// once and lets later waits take real time, so that a close that joins the
// loops is not held up by a clock nobody moves any more.
//
// Code that paces itself on the test's own thread has nobody else to move the
// clock: after MoveClockOnSleep a pause moves the clock its length at once.
//
//   FakeWaiter waiter(clock);
//   waiter.MoveClockOnSleep();
//   CSendPacer pacer(&clock, &waiter, &stop);   // WaitUntil(t) lands on t
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "FakeClock.h"
#include "SDWaiter.h"

class FakeWaiter : public ISDWaiter {
public:
    explicit FakeWaiter(FakeClock& clock) : m_clock(clock) {}

    void Sleep(uint32_t ms) override;
    int WaitEvent(CSDEvent& event, uint32_t ms) override;

    // Waits until at least `count` threads are parked here and none of them
    // is due on the clock as it stands (a due one is about to wake): the
    // loops have done all that the current time allows. False after the
    // time-out (generous: a slow machine must not fail a test).
    bool WaitIdle(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void RunInRealTime();
    void MoveClockOnSleep();

private:
    struct Parked {
        uint32_t startMs;
        uint32_t ms;
    };
    using Slot = std::list<Parked>::iterator;

    Slot Park(uint32_t ms);  // takes m_lock
    void Unpark(Slot slot);  // takes m_lock
    bool IsDue(const Parked& parked) const { return m_clock.NowMs() - parked.startMs >= parked.ms; }
    int CountWaitingLocked() const;  // caller holds m_lock

    FakeClock& m_clock;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::list<Parked> m_parked;  // m_lock
    bool m_bRealTime = false;    // m_lock
    bool m_bMoveClock = false;   // m_lock
};
