// The reorder buffer's requests: which missing numbers are asked for and
// when, how long a gap is held for their copies, and the round trip learned
// from the copies.
#include <algorithm>

#include "SDLog.h"
#include "SDQos.h"
#include "SDQosPacket.h"
#include "SDSeqNum.h"

using namespace qos;

// Requests stop for good when they rarely bring anything back. Every number
// a request names counts, also when it is asked for again, so that a sender
// that never answers is found out while its gaps keep coming.
void CSDQos::ApplyNackCutoff() {
    if (GetLocalNack() != 1 || m_nack.requested <= QOS_NACK_CUTOFF_REQUESTED) {
        return;
    }
    const float ratio = static_cast<float>(m_nack.successes) / static_cast<float>(m_nack.requested);
    if (ratio < QOS_NACK_CUTOFF_RATIO) {
        SDLOG_INFO("Nack success ratio:%f is too lower, Stop Local Nack Request!", ratio);
        SetLocalNack(0);
    }
}

bool CSDQos::RequestsOn() {
    return GetLostWaitCount() != 0 && GetLocalNack() == 1 && IsNackAvailable() == 1;
}

// The owner's limit (the jitter buffer's hold: a packet held longer comes
// too late to be shown on time), but never less than the lost time and one
// retransmission wait, so that a gap can always be asked for once.
uint32_t CSDQos::HoldLimitMs() {
    const uint32_t oneRoundMs = GetLostTimeMs() + RetransWaitMs(GetClampedNackRtt());
    return std::max(GetHoldLimitMs(), oneRoundMs);
}

// The round trip and 0.6 of it again, or, once copies have shown how much
// their round trips spread, four times that spread when it is more: the
// sender sends a copy with its next datagram, so a copy may take up to a
// frame interval longer than the last one did, and a busy machine adds its
// own delays. A wait too short asks again for a copy on its way; one a
// little long asks a little later.
uint32_t CSDQos::RetransWaitMs(uint32_t rttMs) const {
    const auto share = static_cast<uint32_t>(rttMs * kRttFactor);
    const uint32_t spread =
        m_nack.rttSamples > 0 ? std::min(4 * m_nack.rttDev, QOS_NACK_RTT_MAX_MS) : 0;
    return rttMs + std::max(share, spread);
}

// ---- the gap in front of the head --------------------------------------------------------

// With requests on, the head is held while a copy of its gap may still come:
// its numbers were asked for and their copies are not overdue, or may be
// asked for again; before anything is asked, for the lost time (what is only
// late comes within it, and the FEC decides whether asking is needed). Never
// longer than the hold limit after the gap was missed.
CSDQos::HeadStep CSDQos::HandleGapWithRequests(T_QosSlot& head, uint32_t nowMs, bool lastSlot) {
    const uint16_t hs = head.seq;
    const auto first = static_cast<uint16_t>(m_pQosT->lastSeq + 1);
    const auto last = static_cast<uint16_t>(hs - 1);
    const uint32_t ageMs = nowMs - head.arrivalMs;
    const bool timedOut = ageMs >= HoldLimitMs();
    if (!timedOut && NeedWaitLostPacket(head.packet) != 0) {
        AskForGap(first, last, head.packet, nowMs);
        if (GapAwaited(first, last, head.packet, nowMs) ||
            (ageMs < GetLostTimeMs() && !GapWasAsked(first, last))) {
            return HeadStep::kStop;
        }
    }
    if (GapWasAsked(first, last) && m_logNackEnd.Tick()) {
        SDLOG_WARN("End nack process, output seq:%d, [%d-%d], timeout:%d! Rtt max:%d  avg:%d", hs,
                   first, last, timedOut ? 1 : 0, m_nack.rttMax, m_nack.rttAvg);
    }
    ReleaseHead(lastSlot);
    return lastSlot ? HeadStep::kStop : HeadStep::kNext;
}

bool CSDQos::GapWasAsked(uint16_t first, uint16_t last) {
    for (uint16_t s = first;; ++s) {
        const T_QosNumber* number = m_missing.Find(s);
        if (number != nullptr && number->asks > 0) {
            return true;
        }
        if (s == last) {
            return false;
        }
    }
}

// A number of the gap whose copy is not yet overdue, or that is due for a
// request (again, or for the first time when the budget held it back).
bool CSDQos::GapAwaited(uint16_t first, uint16_t last, T_PacketBuffer* after, uint32_t nowMs) {
    const uint32_t waitMs = RetransWaitMs(GetClampedNackRtt());
    for (uint16_t s = first;; ++s) {
        const T_QosNumber* number = m_missing.Find(s);
        if (number != nullptr && !number->arrived) {
            if ((number->asks > 0 && nowMs - number->askedMs < waitMs) ||
                DueForRequest(*number, after, nowMs)) {
                return true;
            }
        }
        if (s == last) {
            return false;
        }
    }
}

// ---- asking ---------------------------------------------------------------------------

// A missing number is due for a request when its group needs it and it was
// not asked for yet (on a link that reorders, and while the stream is being
// taken up and nothing is known of the link yet, once its lost time is
// over), or when its copy is overdue and another can still come in time.
bool CSDQos::DueForRequest(const T_QosNumber& number, T_PacketBuffer* after, uint32_t nowMs) {
    if (number.arrived || number.hopeless) {
        return false;
    }
    const uint32_t missedForMs = nowMs - number.missedMs;
    const uint32_t rtt = GetClampedNackRtt();
    if (missedForMs + rtt >= HoldLimitMs()) {
        return false;  // a copy asked for now would come too late
    }
    if (number.asks == 0) {
        const bool mayBeLate = ReorderSeen(nowMs) || IsTakingUp();
        return (!mayBeLate || missedForMs >= GetLostTimeMs()) &&
               GroupNeedsNumber(number.seq, after);
    }
    return number.asks < QOS_NACK_MAX_ASKS && nowMs - number.askedMs >= RetransWaitMs(rtt);
}

void CSDQos::AskForGap(uint16_t first, uint16_t last, T_PacketBuffer* after, uint32_t nowMs) {
    if (!RequestsOn()) {
        return;
    }
    const T_QosNumber* firstNumber = m_missing.Find(first);
    if (firstNumber != nullptr && firstNumber->hopeless) {
        return;  // judged too long already
    }
    const uint32_t count = SeqRangeCount(first, last);
    if (count >= QOS_NACK_MAX_PACKETS) {
        // Too long to be worth asking for: it is passed once its wait is over.
        SDLOG_EVERY(m_logNackTooLong, DEBUG, "Too much packets:%d need retrans, nack not support!",
                    static_cast<int>(count));
        for (uint16_t s = first;; ++s) {
            if (T_QosNumber* number = m_missing.Find(s)) {
                number->hopeless = true;
            }
            if (s == last) {
                break;
            }
        }
        return;
    }
    // The due numbers, in runs that follow one another, each run one request.
    bool inRun = false;
    uint16_t runFirst = first;
    for (uint16_t s = first;; ++s) {
        const T_QosNumber* number = m_missing.Find(s);
        const bool due = number != nullptr && DueForRequest(*number, after, nowMs);
        if (due && !inRun) {
            inRun = true;
            runFirst = s;
        }
        if (inRun && (!due || s == last)) {
            const auto runLast = due ? s : static_cast<uint16_t>(s - 1);
            if (!TakeRequestToken(nowMs)) {
                return;  // the rest waits for the next round trip's budget
            }
            Request(runFirst, runLast, nowMs);
            inRun = false;
        }
        if (s == last) {
            return;
        }
    }
}

// The gaps behind the head, oldest first: each is asked for while the head
// still waits, so that at heavy loss the gaps do not wait one after the
// other.
void CSDQos::AskForWindowGaps(uint32_t nowMs) {
    if (!RequestsOn() || m_pQosT->started == 0) {
        return;
    }
    const T_QosWindow& w = *m_pQosT;
    uint16_t pos = w.startPos;
    bool inGap = false;
    uint16_t gapFirst = 0;
    for (uint16_t s = w.startSeq; AheadOrAt(w.endSeq, s); ++s) {
        T_QosSlot& slot = m_pQosT->slots[pos];
        const bool held = slot.payloadLen != 0 && slot.seq == s;
        if (!held && !inGap) {
            inGap = true;
            gapFirst = s;
        } else if (held && inGap) {
            inGap = false;
            AskForGap(gapFirst, static_cast<uint16_t>(s - 1), slot.packet, nowMs);
        }
        pos = static_cast<uint16_t>((pos + 1) % QOS_WINDOW_SLOTS);
        if (s == w.endSeq) {
            break;
        }
    }
}

// A group with more numbers lost than it has parity packets cannot be
// rebuilt, whatever else of it comes. On a link that reorders, a number
// counts as lost only once its lost time is over: one missed a moment ago
// is more likely only late. The group is read from the FEC bytes of the
// packets around the gap; where they say nothing, the channel's FEC decoder
// answers for the packet after the gap.
bool CSDQos::GroupNeedsNumber(uint16_t seq, T_PacketBuffer* after) {
    // The numbers of one group share the answer: it is kept for the step.
    if (m_groupVerdict.valid && FecGroupSpan_Holds(m_groupVerdict.span, seq)) {
        return m_groupVerdict.needs;
    }
    T_FecGroupSpan span{};
    if (!SpanAround(seq, after, &span)) {
        return after != nullptr && FecCannotRecover(after) == 1;
    }
    const uint16_t groupLast = FecGroupSpan_Last(span);
    const uint32_t nowMs = m_pClock->NowMs();
    const bool mayBeLate = ReorderSeen(nowMs) || IsTakingUp();
    uint32_t missing = 0;
    for (uint16_t s = span.first;; ++s) {
        const T_QosNumber* number = m_missing.Find(s);
        if (number != nullptr && !number->arrived &&
            (!mayBeLate || nowMs - number->missedMs >= GetLostTimeMs())) {
            ++missing;
        }
        if (s == groupLast) {
            break;
        }
    }
    m_groupVerdict = GroupVerdict{true, span, missing > span.parity};
    return m_groupVerdict.needs;
}

// The group of seq, from the packet after its gap or, when seq lies in an
// earlier group than that, from the packet in front of the gap (held, or
// released last).
bool CSDQos::SpanAround(uint16_t seq, T_PacketBuffer* after, T_FecGroupSpan* span) {
    if (after != nullptr && FecGroupSpan_Of(after, span) && FecGroupSpan_Holds(*span, seq)) {
        return true;
    }
    for (uint16_t s = static_cast<uint16_t>(seq - 1); s != m_pQosT->lastSeq; --s) {
        if (!m_missing.IsMissing(s)) {
            const uint16_t back = ForwardDistance(m_pQosT->startSeq, s);
            if (back > ForwardDistance(m_pQosT->startSeq, m_pQosT->endSeq)) {
                break;
            }
            const T_QosSlot& slot = m_pQosT->slots[(m_pQosT->startPos + back) % QOS_WINDOW_SLOTS];
            return slot.payloadLen != 0 && slot.seq == s && FecGroupSpan_Of(slot.packet, span) &&
                   FecGroupSpan_Holds(*span, seq);
        }
    }
    if (m_bHasLastOutSpan && FecGroupSpan_Holds(m_lastOutSpan, seq)) {
        *span = m_lastOutSpan;
        return true;
    }
    return false;
}

void CSDQos::Request(uint16_t first, uint16_t last, uint32_t nowMs) {
    bool again = false;
    for (uint16_t s = first;; ++s) {
        if (T_QosNumber* number = m_missing.Find(s)) {
            again = again || number->asks > 0;
            ++number->asks;
            number->askedMs = nowMs;
        }
        if (s == last) {
            break;
        }
    }
    // Every request is logged (at debug level): tests count them.
    if (again) {
        SDLOG_DEBUG("Lost seq [%d-%d] again, retrans once more!", first, last);
    } else {
        SDLOG_DEBUG("Lost seq [%d-%d], need retrans, start NACK!", first, last);
    }
    RequestRetrans(first, last);
    ++m_nack.rounds;
    m_nack.requested += SeqRangeCount(first, last);
}

// QOS_NACK_MAX_REQUESTS_PER_RTT tokens a round trip: a burst of gaps, or a
// sender that answers nothing, never floods it with requests.
bool CSDQos::TakeRequestToken(uint32_t nowMs) {
    const uint32_t rtt = GetClampedNackRtt();
    if (!m_nack.tokensTimed) {
        m_nack.tokensTimed = true;
        m_nack.tokensMs = nowMs;
    }
    const uint32_t elapsedMs = nowMs - m_nack.tokensMs;
    const uint64_t earned = uint64_t{elapsedMs} * QOS_NACK_MAX_REQUESTS_PER_RTT / rtt;
    if (earned > 0) {
        m_nack.tokens = static_cast<uint32_t>(
            std::min<uint64_t>(m_nack.tokens + earned, QOS_NACK_MAX_REQUESTS_PER_RTT));
        m_nack.tokensMs = nowMs;
    }
    if (m_nack.tokens == 0) {
        return false;
    }
    --m_nack.tokens;
    return true;
}

bool CSDQos::IsNackInProgress() {
    if (m_pQosT == nullptr || m_pQosT->started == 0) {
        return false;
    }
    m_groupVerdict.valid = false;
    const uint32_t nowMs = m_pClock->NowMs();
    const auto first = static_cast<uint16_t>(m_pQosT->lastSeq + 1);
    return AheadOrAt(m_pQosT->endSeq, first) && GapAwaited(first, m_pQosT->endSeq, nullptr, nowMs);
}

// ---- what came of the requests --------------------------------------------------------------

// Only a copy of a number asked for once measures the round trip: the gap's
// own first sending, only late, says nothing about it (on a link that
// reorders it often comes a few milliseconds after the request, and would
// teach a round trip far below the real one), and a copy of a number asked
// for twice may answer either request.
void CSDQos::NoteArrival(const T_PacketBuffer* packet, uint32_t nowMs) {
    const T_QosNumber before = m_missing.Arrive(packet->seq);
    if (!before.known || before.arrived || before.asks == 0) {
        return;
    }
    const bool copy = RawPayloadType(packet) > kRetransThreshold;
    SDLOG_EVERY(m_logNackSuccess, DEBUG, "Recv nack request seq:%d! [%d-%d]", packet->seq,
                packet->seq, packet->seq);
    ++m_nack.successes;
    if (!copy) {
        ++m_nack.cameFirst;
    } else if (before.asks == 1) {
        TakeRttSample(nowMs - before.askedMs);
    }
}

void CSDQos::TakeRttSample(uint32_t sample) {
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
// than the shortest one: a wait too short asks again for copies on their
// way.
uint32_t CSDQos::GetClampedNackRtt() {
    uint32_t rtt = m_nack.rttSamples > 0 ? m_nack.rttAvg : GetNackRtt();
    if (rtt == 0) {
        rtt = QOS_NACK_RTT_UNKNOWN_MS;
    }
    return std::clamp(rtt, QOS_NACK_RTT_MIN_MS, QOS_NACK_RTT_MAX_MS);
}

// How long a missing datagram may still come: the lost time, or with
// requests on the hold limit.
uint32_t CSDQos::GapWaitMs() {
    const uint32_t lostMs = GetLostTimeMs();
    return GetLocalNack() == 1 && IsNackAvailable() == 1 ? std::max(lostMs, HoldLimitMs()) : lostMs;
}

float CSDQos::GetNackSuccessRatio() const {
    return m_nack.requested == 0
               ? 0.0f
               : static_cast<float>(m_nack.successes) / static_cast<float>(m_nack.requested);
}
