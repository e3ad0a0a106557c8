#include "SendPacer.h"

#include <algorithm>

CSendPacer::CSendPacer(ISDClock* clock, ISDWaiter* waiter, const std::atomic<bool>* stop)
    : m_clock(clock), m_waiter(waiter), m_stop(stop) {}

void CSendPacer::Start() {
    m_lastClockMs = m_clock->NowMs();
    m_elapsedMs = 0;
}

int64_t CSendPacer::ElapsedMs() {
    const uint32_t now = m_clock->NowMs();
    m_elapsedMs += static_cast<uint32_t>(now - m_lastClockMs);
    m_lastClockMs = now;
    return m_elapsedMs;
}

bool CSendPacer::WaitUntil(int64_t mediaMs) {
    for (;;) {
        if (m_stop->load(std::memory_order_relaxed)) {
            return false;
        }
        const int64_t early = mediaMs - ElapsedMs();
        if (early <= 0) {
            return true;
        }
        m_waiter->Sleep(static_cast<uint32_t>(std::min<int64_t>(early, kSliceMs)));
    }
}
