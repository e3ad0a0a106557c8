// The reorder buffer's output statistics: loss and bit rate per window, and
// the counts over the stream.
#include <algorithm>

#include "SDQos.h"
#include "SDLog.h"
#include "SDQosPacket.h"
#include "SDSeqNum.h"

using namespace qos;

void CSDQos::CountOutput(uint16_t seq, int32_t payloadLen) {
    if (m_stats.prevSet && AheadOf(seq, m_stats.prevSeq)) {
        const uint16_t step = ForwardDistance(m_stats.prevSeq, seq);
        if (step > 1) {
            m_stats.windowLost += step - 1u;
            m_nLostPackets.fetch_add(step - 1u, std::memory_order_relaxed);
        }
    }
    // A packet behind the previous one (a new stream) starts a fresh window.
    if (!m_stats.windowStartSet || (m_stats.prevSet && AheadOf(m_stats.prevSeq, seq))) {
        m_stats.windowStartSeq = seq;
        m_stats.windowStartSet = true;
        m_stats.windowTimed = false;
    }
    m_nOutputPackets.fetch_add(1, std::memory_order_relaxed);
    m_stats.prevSeq = seq;
    m_stats.prevSet = true;
    m_stats.windowBytes += static_cast<uint64_t>(payloadLen) + QOS_HEADER_ROOM_BYTES;

    const uint32_t nowMs = m_pClock->NowMs();
    if (!m_stats.windowTimed) {
        m_stats.windowTimeMs = nowMs;
        m_stats.windowTimed = true;
    }
    const uint32_t elapsedMs = nowMs - m_stats.windowTimeMs;
    if (elapsedMs > m_usStatPeriod) {
        CloseStatWindow(seq, nowMs, elapsedMs);
    }
}

void CSDQos::CloseStatWindow(uint16_t seq, uint32_t nowMs, uint32_t elapsedMs) {
    m_stats.expected = ForwardDistance(m_stats.windowStartSeq, seq);
    m_stats.windowStartSeq = seq;
    const float ratio =
        m_stats.expected == 0
            ? 1.0f
            : std::min(1.0f, static_cast<float>(m_stats.windowLost) / m_stats.expected);
    m_fLossRatio.store(ratio, std::memory_order_relaxed);
    // 64-bit: bytes * 8000 leaves 32 bits above about 10 Mbit/s.
    const double bits = static_cast<double>(m_stats.windowBytes * 8000u);
    m_fRecvBitrate.store(static_cast<float>(bits / (static_cast<double>(elapsedMs) * 1024.0)),
                         std::memory_order_relaxed);
    m_stats.windowTimeMs = nowMs;
    m_stats.windowBytes = 0;
    m_stats.lateLast = m_stats.lateCurrent;
    m_stats.lateCurrent = 0;
    m_stats.windowLost = 0;
}

float CSDQos::GetLossRatio() {
    return ReadFresh(m_nLossSnapshot, m_nLossChangeMs, m_fLossRatio, 1.0f);
}

float CSDQos::GetRecvBitrate() {
    return ReadFresh(m_nRateSnapshot, m_nRateChangeMs, m_fRecvBitrate, 0.0f);
}

// Each accessor keeps its own snapshot of the output count: a stream that
// stopped reads as lost (or silent) once no packet has left for 600 ms
// since this accessor last saw the count move.
float CSDQos::ReadFresh(std::atomic<uint64_t>& snapshot, std::atomic<uint32_t>& changeMs,
                        const std::atomic<float>& value, float staleValue) {
    const uint32_t nowMs = m_pClock->NowMs();
    const uint64_t count = m_nOutputPackets.load(std::memory_order_relaxed);
    if (snapshot.exchange(count, std::memory_order_relaxed) != count) {
        changeMs.store(nowMs, std::memory_order_relaxed);
    } else if (nowMs - changeMs.load(std::memory_order_relaxed) > QOS_STAT_STALE_MS) {
        return staleValue;
    }
    return value.load(std::memory_order_relaxed);
}

int CSDQos::GetWindowStats(uint32_t* lost, uint16_t* expected, uint16_t* late) const {
    if (lost != nullptr) {
        *lost = m_stats.windowLost;
    }
    if (expected != nullptr) {
        *expected = m_stats.expected;
    }
    if (late != nullptr) {
        *late = m_stats.lateLast;
    }
    return 1;
}

int CSDQos::GetPacketCounts(uint64_t* expected, uint64_t* output) const {
    const uint64_t out = m_nOutputPackets.load(std::memory_order_relaxed);
    const uint64_t lost = m_nLostPackets.load(std::memory_order_relaxed);
    if (expected != nullptr) {
        *expected = (out + lost) == 0 ? 1 : out + lost;
    }
    if (output != nullptr) {
        *output = out;
    }
    return 1;
}
