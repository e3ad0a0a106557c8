/*
 * Keeps the time elapsed since Start in 64 bits, summed from a 32-bit clock. Media time t is due
 * at m_originMs + t, and WaitUntil sleeps in slices of at most kSliceMs until then, checking stop
 * before each slice.
 */
#include "SendPacer.h"

#include <algorithm>

CSendPacer::CSendPacer(ISDClock* clock, ISDWaiter* waiter, const std::atomic<bool>* stop)
    : m_clock(clock), m_waiter(waiter), m_stop(stop) {}

void CSendPacer::Start() {
    m_lastClockMs = m_clock->NowMs();
    m_elapsedMs = 0;
    m_originMs = 0;
}

int64_t CSendPacer::ElapsedMs() {
    const uint32_t now = m_clock->NowMs();
    // Unsigned subtraction survives the clock's wrap: a step from 4294967290 to 6 counts as 12 ms.
    m_elapsedMs += static_cast<uint32_t>(now - m_lastClockMs);
    m_lastClockMs = now;
    return m_elapsedMs;
}

int64_t CSendPacer::LatenessMs(int64_t mediaMs) {
    return ElapsedMs() - (m_originMs + mediaMs);
}

void CSendPacer::Rebase(int64_t mediaMs) {
    m_originMs = ElapsedMs() - mediaMs;
}

bool CSendPacer::WaitUntil(int64_t mediaMs) {
    for (;;) {
        if (m_stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const int64_t early = -LatenessMs(mediaMs);
        if (early <= 0) {
            return true;
        }
        m_waiter->Sleep(static_cast<uint32_t>(std::min<int64_t>(early, kSliceMs)));
    }
}
