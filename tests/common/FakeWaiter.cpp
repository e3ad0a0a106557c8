/*
 * Parks each thread that sleeps or waits on an event in a shared list, with the fake clock's
 * reading at its start, so that WaitIdle can tell from outside when the loops are all blocked and
 * none is due. Sleep and WaitEvent both Park, look at the clock in 1 ms slices of real time, and
 * Unpark when they are done. RunInRealTime breaks those loops, and MoveClockOnSleep turns Sleep
 * into a plain clock step with no parking.
 */
#include "FakeWaiter.h"

#include "SDEvent.h"

namespace {

constexpr std::chrono::milliseconds kPollSlice{1};

}  // namespace

FakeWaiter::Slot FakeWaiter::Park(uint32_t ms) {
    Slot slot;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        slot = m_parked.insert(m_parked.end(), Parked{m_clock.NowMs(), ms});
    }
    m_changed.notify_all();
    return slot;
}

void FakeWaiter::Unpark(Slot slot) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_parked.erase(slot);
    }
    m_changed.notify_all();
}

void FakeWaiter::Sleep(uint32_t ms) {
    bool realTime;
    bool moveClock;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        realTime = m_bRealTime;
        moveClock = m_bMoveClock;
    }
    if (moveClock) {
        m_clock.Advance(ms);
        return;
    }
    if (realTime) {
        SD_RealWaiter()->Sleep(ms);
        return;
    }
    const Slot slot = Park(ms);
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // IsDue subtracts in uint32_t, so a 10 ms pause that began at 0xFFFFFFFA ends once the
        // clock reads 4.
        while (!m_bRealTime && !IsDue(*slot)) {
            m_changed.wait_for(lock, kPollSlice);
        }
    }
    Unpark(slot);
}

int FakeWaiter::WaitEvent(CSDEvent& event, uint32_t ms) {
    const Slot slot = Park(ms);
    int posted = 0;
    for (;;) {
        // Waits only one slice on the event, so that the fake clock can be checked between slices;
        // a result of 1 means the event was posted.
        posted = event.WaitTime(static_cast<uint32_t>(kPollSlice.count()));
        std::unique_lock<std::mutex> lock(m_lock);
        if (posted == 1 || IsDue(*slot)) {
            break;
        }
        if (m_bRealTime) {
            lock.unlock();
            // From here the wait takes real time for the full ms, not for what is left of it.
            posted = event.WaitTime(ms);
            break;
        }
    }
    Unpark(slot);
    return posted;
}

int FakeWaiter::CountWaitingLocked() const {
    int waiting = 0;
    for (const Parked& parked : m_parked) {
        // A due thread is about to wake, so -1 keeps WaitIdle waiting for any count of 0 or more.
        if (IsDue(parked)) {
            return -1;
        }
        ++waiting;
    }
    return waiting;
}

bool FakeWaiter::WaitIdle(int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_lock);
    while (CountWaitingLocked() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // The clock moves without telling this object: look again each slice.
        m_changed.wait_for(lock, kPollSlice);
    }
    return true;
}

void FakeWaiter::MoveClockOnSleep() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bMoveClock = true;
}

void FakeWaiter::RunInRealTime() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bRealTime = true;
    }
    m_changed.notify_all();
}
