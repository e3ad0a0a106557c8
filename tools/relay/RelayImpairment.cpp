/*
 * Implements the impairment pipe. Submit draws six random values per datagram, decides its loss
 * and queues survivors in a map ordered by due time and then arrival number. TakeDue and
 * MsUntilNextDue read that map against a 64-bit clock extended from the 32-bit one.
 */
#include "RelayImpairment.h"

#include <algorithm>
#include <limits>

// With averagePercent 10 and meanBurst 3: badToGood = 33.3 and goodToBad = 33.3 * 0.1 / 0.9 = 3.7,
// so the bad share is 3.7 / 37 = 10 %. goodToBad is capped at 100, so 90 % with bursts of 1 yields
// a 50 % share.
GilbertElliott GilbertElliott::ForAverage(double averagePercent, double meanBurst) {
    GilbertElliott model;
    const double share = std::clamp(averagePercent, 0.0, 100.0) / 100.0;
    model.badToGood = 100.0 / std::max(meanBurst, 1.0);
    if (share >= 1.0) {
        model.goodToBad = 100.0;
        model.badToGood = 0.0;
    } else {
        // The bad state's long-run share is goodToBad / (goodToBad + badToGood).
        model.goodToBad = std::min(100.0, model.badToGood * share / (1.0 - share));
    }
    return model;
}

double GilbertElliott::AverageLossPercent() const {
    const double sum = goodToBad + badToGood;
    const double badShare = sum > 0.0 ? goodToBad / sum : 0.0;
    return badShare * lossBad + (1.0 - badShare) * lossGood;
}

CImpairmentPipe::CImpairmentPipe(const ImpairmentConfig& config, uint64_t seed, ISDClock* clock)
    : m_config(config), m_random(seed), m_clock(clock), m_lastClockMs(clock->NowMs()) {}

// Unsigned 32-bit subtraction carries across the wrap: last 4294967290, now 4 gives 10 ms added.
uint64_t CImpairmentPipe::Now64() {
    const uint32_t now = m_clock->NowMs();
    m_nowMs += static_cast<uint32_t>(now - m_lastClockMs);
    m_lastClockMs = now;
    return m_nowMs;
}

void CImpairmentPipe::Submit(const uint8_t* data, size_t len) {
    const uint64_t now = Now64();
    const uint64_t arrival = m_stats.in++;
    m_stats.inBytes += len;

    // Draw every value, needed or not, so that settings never shift the sequence.
    const GilbertElliott& ge = m_config.burst;
    if (m_random.Chance(m_bad ? ge.badToGood : ge.goodToBad)) {
        m_bad = !m_bad;
    }
    const bool burstLost = m_random.Chance(m_bad ? ge.lossBad : ge.lossGood) && m_config.bursty;
    const bool randomLost = m_random.Chance(m_config.lossPercent);
    const uint32_t jitter = m_random.UpTo(m_config.jitterMs);
    const bool reorder = m_random.Chance(m_config.reorderPercent);
    const bool duplicate = m_random.Chance(m_config.duplicatePercent);

    // binary_search needs dropArrivals ascending, as ParseNumberList leaves it.
    if (std::binary_search(m_config.dropArrivals.begin(), m_config.dropArrivals.end(), arrival)) {
        ++m_stats.lostChosen;
        return;
    }
    if (burstLost) {
        ++m_stats.lostBurst;
        return;
    }
    if (randomLost) {
        ++m_stats.lostRandom;
        return;
    }
    // At now 1000 with delay 50, a jitter draw of 7 and a reorder hold of 20, the datagram is due
    // at 1077.
    uint64_t due = now + m_config.delayMs + jitter;
    if (reorder) {
        due += m_config.reorderMs;
        ++m_stats.reordered;
    }
    Enqueue(due, data, len);
    if (duplicate) {
        ++m_stats.duplicated;
        // Same due time but a later arrival number, so the copy leaves right after the original.
        Enqueue(due, data, len);
    }
}

void CImpairmentPipe::Enqueue(uint64_t dueMs, const uint8_t* data, size_t len) {
    // Each copy is checked, so a duplicate can overflow alone.
    if (m_waiting.size() >= m_config.maxQueued) {
        ++m_stats.overflow;
        return;
    }
    m_waiting.emplace(std::make_pair(dueMs, m_arrivals++),
                      RelayDatagram{std::vector<uint8_t>(data, data + len)});
    m_stats.pending = m_waiting.size();
}

size_t CImpairmentPipe::TakeDue(std::vector<RelayDatagram>* out) {
    const uint64_t now = Now64();
    size_t taken = 0;
    auto it = m_waiting.begin();
    for (; it != m_waiting.end() && it->first.first <= now; ++it) {
        ++m_stats.out;
        m_stats.outBytes += it->second.bytes.size();
        out->push_back(std::move(it->second));
        ++taken;
    }
    m_waiting.erase(m_waiting.begin(), it);
    m_stats.pending = m_waiting.size();
    return taken;
}

int32_t CImpairmentPipe::MsUntilNextDue() {
    if (m_waiting.empty()) {
        return -1;
    }
    const uint64_t now = Now64();
    const uint64_t due = m_waiting.begin()->first.first;
    if (due <= now) {
        return 0;
    }
    return static_cast<int32_t>(std::min<uint64_t>(due - now, std::numeric_limits<int32_t>::max()));
}
