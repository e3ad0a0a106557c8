// The reorder buffer's requests: when a gap is asked for, how long its
// copies are waited for, and the round trip learned from them.
#include <algorithm>

#include "SDQos.h"
#include "SDLog.h"
#include "SDQosPacket.h"
#include "SDSeqNum.h"

using namespace qos;

void CSDQos::ApplyNackCutoff() {
    if (m_nack.inProgress != 0 || GetLocalNack() != 1 ||
        m_nack.requested <= QOS_NACK_CUTOFF_REQUESTED) {
        return;
    }
    const float ratio = static_cast<float>(m_nack.successes) / static_cast<float>(m_nack.requested);
    if (ratio < QOS_NACK_CUTOFF_RATIO) {
        SDLOG_INFO("Nack success ratio:%f is too lower, Stop Local Nack Request!", ratio);
        SetLocalNack(0);
    }
}

// A packet past the requested range is held a little longer than a round
// trip after the request, so that late copies still come in first.
bool CSDQos::WaitingForCopies(uint16_t hs, uint32_t nowMs) {
    if (m_nack.inProgress == 0 || !BeyondNackRange(hs)) {
        return false;
    }
    const uint32_t rtt = GetClampedNackRtt();
    const auto hold = rtt + static_cast<uint32_t>(rtt * kRttFactor * kRttFactor);
    return nowMs - m_nack.sendMs < hold;
}

// Requests the gap in front of hs unless it is too long to be worth it.
bool CSDQos::TryStartNack(uint16_t hs, uint32_t plusTimeMs, uint32_t nowMs) {
    const auto lost = static_cast<uint16_t>(hs - m_pQosT->lastSeq - 1);
    if (lost >= QOS_NACK_MAX_PACKETS) {
        SDLOG_DEBUG("Too much packets:%d need retrans, nack not support!", lost);
        return false;
    }
    StartNack(hs, plusTimeMs, nowMs);
    return true;
}

// A head whose gap lies in the range asked for: the packet just behind the
// range, or one of the range itself whose first sending came late while the
// numbers in front of it are still missing.
bool CSDQos::AwaitsCopies(uint16_t hs) const {
    if (m_nack.inProgress == 0 || hs == m_nack.first) {
        return false;
    }
    return ForwardDistance(m_nack.first, hs) <= ForwardDistance(m_nack.first, m_nack.last) + 1;
}

// How long the gap in front of the head has waited: from the head's arrival,
// but for a head inside the range asked for, from the request on (with what
// the gap had waited before it), so that a late first sending that moves to
// the head does not cut short the wait for the copies of the numbers in
// front of it.
uint32_t CSDQos::GapAgeMs(const T_QosSlot& head, uint32_t nowMs) const {
    if (AwaitsCopies(head.seq) &&
        (head.seq != static_cast<uint16_t>(m_nack.last + 1) || m_nack.round > 1)) {
        return nowMs - m_nack.sendMs + m_nack.plusTimeMs;
    }
    return nowMs - head.arrivalMs;
}

// The lost time, or for a head whose gap was asked for the retransmission
// wait: 1.6 round trips plus what the gap had waited before.
uint32_t CSDQos::WaitForHead(uint16_t hs, bool lastSlot) {
    const uint32_t lostTimeMs = GetLostTimeMs();
    if (!AwaitsCopies(hs)) {
        return lostTimeMs;
    }
    const uint32_t rtt = GetClampedNackRtt();
    const uint32_t waitMs = RetransWaitMs(rtt) + m_nack.plusTimeMs;
    if (m_nack.waitLog != 0) {
        m_nack.waitLog = 0;
        const char* format =
            lastSlot
                ? "RTT:%d  Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!"
                : "RTT:%d Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!";
        SDLOG_DEBUG(format, rtt, static_cast<long>(waitMs) * 1000L, m_pQosT->packetInterval,
                    static_cast<long>(lostTimeMs) * 1000L, m_nack.plusTimeMs);
    }
    return waitMs;
}

// The round trip and 0.6 of it again, or, once copies have shown how much
// their round trips spread, four times that spread when it is more: the
// sender sends a copy with its next datagram, so a copy may take up to a
// frame interval longer than the last one did, and a busy machine adds its
// own delays. A wait too short gives up a copy on its way; one a little
// long only holds the stream while the jitter buffer has room.
uint32_t CSDQos::RetransWaitMs(uint32_t rttMs) const {
    const auto share = static_cast<uint32_t>(rttMs * kRttFactor);
    const uint32_t spread =
        m_nack.rttSamples > 0 ? std::min(4 * m_nack.rttDev, QOS_NACK_RTT_MAX_MS) : 0;
    return rttMs + std::max(share, spread);
}

// A request covers lastSeq + 1 .. hs - 1, in sequence-number order: a gap
// across the wrap from 65535 to 0 is asked for like any other, since the
// sender's store serves wrapped ranges.
bool CSDQos::CanStartNack(uint16_t hs, T_PacketBuffer* head) {
    const auto first = static_cast<uint16_t>(m_pQosT->lastSeq + 1);
    return m_nack.inProgress == 0 && GetLostWaitCount() != 0 && GetLocalNack() == 1 &&
           IsNackAvailable() == 1 && AheadOf(hs, first) && FecCannotRecover(head) == 1;
}

// The send time is the processing step's own clock reading, so that the
// retransmission wait of the same step never sees a send time in its future.
void CSDQos::StartNack(uint16_t hs, uint32_t plusTimeMs, uint32_t nowMs) {
    const auto first = static_cast<uint16_t>(m_pQosT->lastSeq + 1);
    const auto last = static_cast<uint16_t>(hs - 1);
    SDLOG_DEBUG("Lost seq [%d-%d], need retrans, start NACK!", first, last);
    RequestRetrans(first, last);
    ++m_nack.rounds;
    m_nack.inProgress = 1;
    m_nack.round = 1;
    m_nack.firstSendMs = nowMs;
    m_nack.rttMeasured = 0;
    m_nack.sendMs = nowMs;
    m_nack.plusTimeMs = plusTimeMs;
    m_nack.waitLog = 1;
    m_nack.first = first;
    m_nack.last = last;
    m_nack.requested += SeqRangeCount(first, last);
}

// The wait for the copies is over and numbers of the range asked for are
// still missing in front of the head: their copies were lost on the way (a
// link that loses in bursts loses copies sent together, too). The rest of
// the range is asked for again, while the first request is young enough
// for another round trip to fit before the stream would stall, and at most
// QOS_NACK_MAX_ROUNDS times in all. A retry's copies measure no round trip:
// a late copy of the first round would pass for a short one.
bool CSDQos::RetryNack(uint16_t hs, uint32_t nowMs) {
    if (!AwaitsCopies(hs) || m_nack.round >= QOS_NACK_MAX_ROUNDS ||
        nowMs - m_nack.firstSendMs >= QOS_NACK_RETRY_SPAN_MS || GetLocalNack() != 1 ||
        IsNackAvailable() != 1) {
        return false;
    }
    const auto first = static_cast<uint16_t>(m_pQosT->lastSeq + 1);
    SDLOG_DEBUG("Lost seq [%d-%d] again, retrans once more (round %d)!", first, m_nack.last,
                m_nack.round + 1);
    RequestRetrans(first, m_nack.last);
    ++m_nack.rounds;
    ++m_nack.round;
    m_nack.requested += SeqRangeCount(first, m_nack.last);
    m_nack.sendMs = nowMs;
    m_nack.plusTimeMs = 0;
    m_nack.rttMeasured = 1;
    return true;
}

// Past the requested range: after its last number, or so far behind it that
// the stream must have moved on since.
bool CSDQos::BeyondNackRange(uint16_t hs) const {
    return AheadOf(hs, m_nack.last) || ForwardDistance(hs, m_nack.last) > kNackRangeSlack;
}

void CSDQos::AfterInOrderRelease(uint16_t hs) {
    if (m_nack.inProgress == 0) {
        return;
    }
    if (!BeyondNackRange(hs)) {
        CountNackSuccess(hs);
    } else {
        SDLOG_DEBUG("End nack process, output seq:%d, [%d-%d]!", hs, m_nack.first, m_nack.last);
        m_nack.inProgress = 0;
    }
}

void CSDQos::AfterGapRelease(uint16_t hs, bool timedOut, bool lastSlot) {
    if (m_nack.inProgress == 0) {
        return;
    }
    if (!BeyondNackRange(hs)) {
        CountNackSuccess(hs);
        return;
    }
    if (!m_logNackEnd.Tick()) {
        // A stream with a gap in every few packets would log one per gap.
    } else if (lastSlot) {
        SDLOG_WARN("End nack process, output seq:%d, [%d-%d], timeout:%d!", hs, m_nack.first,
                   m_nack.last, timedOut ? 1 : 0);
    } else {
        SDLOG_WARN("End nack process, output seq:%d, [%d-%d], timeout:%d! Rtt max:%d  avg:%d", hs,
                   m_nack.first, m_nack.last, timedOut ? 1 : 0, m_nack.rttMax, m_nack.rttAvg);
    }
    m_nack.inProgress = 0;
}

void CSDQos::CountNackSuccess(uint16_t hs) {
    SDLOG_DEBUG("Recv nack request seq:%d! [%d-%d]", hs, m_nack.first, m_nack.last);
    ++m_nack.successes;
    if (!m_bLastOutWasCopy) {
        ++m_nack.cameFirst;
    }
}

// Only a retransmitted copy of a number in the range asked for measures the
// round trip, when it arrives. On a link that reorders, the gap's own first
// sending often comes a few milliseconds after the request: taken for the
// copy, it taught a round trip far below the real one, and the wait for the
// copies then ended before they could come. A copy that comes after its
// request ended (the wait for it was too short) still measures it, unless
// the range was asked for again: a copy may then be of either request.
void CSDQos::NoteCopyArrival(const T_PacketBuffer* packet) {
    if (m_nack.rttMeasured != 0 ||
        ForwardDistance(m_nack.first, packet->seq) > ForwardDistance(m_nack.first, m_nack.last)) {
        return;
    }
    TakeRttSample();
}

void CSDQos::TakeRttSample() {
    m_nack.rttMeasured = 1;
    const uint32_t sample = m_pClock->NowMs() - m_nack.sendMs;
    if (sample < kRttSampleMinMs || sample > kRttSampleMaxMs) {
        return;
    }
    // The spread: half the first sample, then the mean deviation of the
    // samples from the average they found, weighted 3:1 toward the past.
    if (m_nack.rttSamples == 0) {
        m_nack.rttDev = sample / 2;
    } else {
        const uint32_t off =
            sample > m_nack.rttAvg ? sample - m_nack.rttAvg : m_nack.rttAvg - sample;
        m_nack.rttDev = (m_nack.rttDev * 3 + off) / 4;
    }
    m_nack.rttAvg =
        m_nack.rttAvg == 0 ? sample : static_cast<uint32_t>(m_nack.rttAvg * 0.7 + sample * 0.3);
    ++m_nack.rttSamples;
    if (sample > m_nack.rttMax) {
        SDLOG_DEBUG("Nack Rtt Value update from:%d to:%d ms", m_nack.rttMax, sample);
        m_nack.rttMax = sample;
    }
}

// Before any round trip is known (no copy has come yet, and the reports have
// not measured one either) the wait assumes QOS_NACK_RTT_UNKNOWN_MS rather
// than the shortest one: a wait too short loses what was asked for, one too
// long only holds the stream a little while the jitter buffer has room.
uint32_t CSDQos::GetClampedNackRtt() {
    uint32_t rtt = m_nack.rttSamples > 0 ? m_nack.rttAvg : GetNackRtt();
    if (rtt == 0) {
        rtt = QOS_NACK_RTT_UNKNOWN_MS;
    }
    return std::clamp(rtt, QOS_NACK_RTT_MIN_MS, QOS_NACK_RTT_MAX_MS);
}

uint32_t CSDQos::GapWaitMs() {
    uint32_t waitMs = GetLostTimeMs();
    if (GetLocalNack() == 1 && IsNackAvailable() == 1) {
        waitMs += RetransWaitMs(GetClampedNackRtt());
    }
    return waitMs;
}

float CSDQos::GetNackSuccessRatio() const {
    return m_nack.requested == 0
               ? 0.0f
               : static_cast<float>(m_nack.successes) / static_cast<float>(m_nack.requested);
}
