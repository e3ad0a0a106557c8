// The reorder buffer's lines: datagrams kept aside until the stream confirms
// them, a new stream or line followed once the old one fell silent, the line
// left taking the window back when it goes on, and first sendings that
// contest a number another datagram took first.
#include <algorithm>
#include <cstring>

#include "SDQos.h"
#include "SDLog.h"
#include "SDQosPacket.h"
#include "SDSeqNum.h"

using namespace qos;

namespace {

// FNV-1a over a payload: tells another datagram of the same number from a
// copy of it.
uint32_t PayloadHash(const T_PacketBuffer* packet) {
    uint32_t hash = 2166136261u;
    for (int32_t i = 0; i < packet->payloadLen; ++i) {
        hash = (hash ^ packet->payload[i]) * 16777619u;
    }
    return hash;
}

}  // namespace

// A first sending of a number whose slot holds another first sending with
// other contents: one of the two is forged with the sender's address, and
// only the layer that reads them can tell which (by its time line). The
// second goes out right behind the first, so that a forged datagram that
// came first does not push the real one out; one such contender a number.
bool CSDQos::TakesContender(T_QosSlot& slot, T_PacketBuffer* packet) {
    if (slot.contender != nullptr || RawPayloadType(packet) >= kRetransThreshold ||
        RawPayloadType(slot.packet) >= kRetransThreshold) {
        return false;
    }
    const bool same = slot.payloadLen == packet->payloadLen &&
                      std::memcmp(slot.packet->payload, packet->payload,
                                  static_cast<size_t>(packet->payloadLen)) == 0;
    if (same) {
        return false;  // the link's duplicate
    }
    slot.contender = packet;
    return true;
}

// Keeps the datagram aside (in place of any kept before) until the next one
// confirms it. A flood of forged numbers lands here and touches nothing else.
// One that would take the window away from what it holds (back, to a new
// stream, or off its time line) starts a new line, followed only once the
// window's line has fallen silent.
int CSDQos::HoldStray(T_PacketBuffer* packet, uint32_t nowMs, bool needsQuiet) {
    const T_QosWindow& w = *m_pQosT;
    SDLOG_EVERY(m_logStray, DEBUG,
                "Qos:%s stray seq:%d kept aside until the stream confirms it: lastSeq = %d, "
                "startSeq = %d, endSeq = %d",
                m_szName, packet->seq, w.lastSeq, w.startSeq, w.endSeq);
    DropStrays();
    m_strays.push_back(Stray{packet, nowMs});
    m_bStrayNeedsQuiet = needsQuiet;
    return QOS_PUT_STORED;
}

void CSDQos::SetStrayPoolSize(int32_t poolSize) {
    const auto share = static_cast<size_t>(std::max(poolSize / QOS_STRAY_POOL_SHARE, 2));
    m_nStrayRunMax = std::min(share, QOS_STRAY_RUN_MAX);
}

bool CSDQos::FollowsStrays(const T_PacketBuffer* packet, uint32_t nowMs) const {
    if (m_strays.empty()) {
        return false;
    }
    const Stray& newest = m_strays.back();
    const uint16_t after = ForwardDistance(newest.packet->seq, packet->seq);
    if (after < 1 || after > QOS_CONFIRM_SPAN) {
        return false;
    }
    const uint32_t expected = newest.packet->timestamp + (nowMs - newest.arrivalMs);
    const auto off = static_cast<int32_t>(packet->timestamp - expected);
    return off >= -static_cast<int32_t>(QOS_TIME_LINE_SLACK_MS) &&
           off <= static_cast<int32_t>(QOS_TIME_LINE_SLACK_MS);
}

// A first sending whose SSRC is not the one of the window's line: a sender
// that started again, or the next one. Copies and rebuilt packets say
// nothing of it.
bool CSDQos::IsOtherSender(T_PacketBuffer* packet) const {
    uint32_t ssrc = 0;
    return m_bHasLineSsrc && m_pQosT->started != 0 && RawPayloadType(packet) < kRetransThreshold &&
           RawSsrc(packet, &ssrc) && ssrc != m_nLineSsrc;
}

// Where the window's line is: its last first sending's clock, moved on by
// the time since it arrived.
bool CSDQos::IsOnTimeLine(const T_PacketBuffer* packet, uint32_t nowMs) const {
    if (!m_bHasTimeLine || m_pQosT->started == 0) {
        return true;
    }
    const uint32_t expected = m_nLineClockMs + (nowMs - m_nLineArrivalMs);
    const auto off = static_cast<int32_t>(packet->timestamp - expected);
    return off >= -static_cast<int32_t>(QOS_TIME_LINE_SLACK_MS) &&
           off <= static_cast<int32_t>(QOS_TIME_LINE_SLACK_MS);
}

// The datagram being put follows the ones kept aside closely, and their line
// may be followed: the stream has really moved there, and they go in first,
// in their order; the first decides where the window goes. They count as
// arriving now, so that a gap among them still gets its wait.
void CSDQos::PlaceConfirmedStrays(uint32_t nowMs) {
    if (m_bStrayNeedsQuiet) {
        LeaveLine();
    }
    std::deque<Stray> run;
    run.swap(m_strays);
    bool first = true;
    for (const Stray& stray : run) {
        if (PlacePacket(stray.packet, nowMs, first) != QOS_PUT_STORED) {
            ReleasePacket(stray.packet);
        }
        first = false;
    }
}

void CSDQos::DropStrays() {
    for (const Stray& stray : m_strays) {
        ReleasePacket(stray.packet);
    }
    m_strays.clear();
    m_bStrayClaims = false;
}

// ---- the line left -------------------------------------------------------------

void CSDQos::LeaveLine() {
    m_leftLine =
        LineMark{m_bHasLineSsrc, m_nLineSsrc, m_nLineSeq, m_nLineClockMs, m_nLineArrivalMs};
    if (m_bHasTimeLine) {
        m_line.Follow();
    } else {
        m_line.Forget();  // nothing was taken in of it: no claim
    }
}

// Its SSRC, a number ahead of its last (the numbers an outage cost, however
// many), and its sender clock on the line, moved on by the time since its
// last datagram came.
bool CSDQos::ContinuesLeftLine(T_PacketBuffer* packet, uint32_t nowMs) {
    if (!m_line.HasClaimAt(nowMs) || m_pQosT->started == 0 || OnWindowLine(packet, nowMs)) {
        return false;
    }
    const LineMark& left = m_leftLine;
    uint32_t ssrc = 0;
    if (left.hasSsrc && (!RawSsrc(packet, &ssrc) || ssrc != left.ssrc)) {
        return false;
    }
    const uint16_t ahead = ForwardDistance(left.seq, packet->seq);
    if (ahead == 0 || !AheadOf(packet->seq, left.seq)) {
        return false;
    }
    const uint32_t expected = left.clockMs + (nowMs - left.arrivalMs);
    const auto off = static_cast<int32_t>(packet->timestamp - expected);
    return off >= -static_cast<int32_t>(QOS_TIME_LINE_SLACK_MS) &&
           off <= static_cast<int32_t>(QOS_TIME_LINE_SLACK_MS);
}

// The window's own line: its SSRC, its clock, and a number close to what it
// holds.
bool CSDQos::OnWindowLine(T_PacketBuffer* packet, uint32_t nowMs) const {
    const T_QosWindow& w = *m_pQosT;
    const uint16_t fromLast =
        ForwardDistance(static_cast<uint16_t>(w.lastSeq - QOS_STRAY_DISTANCE), packet->seq);
    const uint16_t span = ForwardDistance(w.lastSeq, w.endSeq) + 2 * QOS_STRAY_DISTANCE;
    return fromLast <= span && IsOnTimeLine(packet, nowMs) && !IsOtherSender(packet);
}

// One datagram of the line left could be a late one of its own; the next
// one that follows it closely shows that the line goes on.
int CSDQos::PutClaim(T_PacketBuffer* packet, uint32_t nowMs) {
    if (m_bStrayClaims && FollowsStrays(packet, nowMs)) {
        m_strays.push_back(Stray{packet, nowMs});
        TakeLineBack(nowMs);
        return QOS_PUT_STORED;
    }
    HoldStray(packet, nowMs, false);
    m_bStrayClaims = true;
    return QOS_PUT_STORED;
}

// The line left takes the window back, whatever the line followed meanwhile
// holds in it: that line's packets are dropped, and it keeps no claim.
void CSDQos::TakeLineBack(uint32_t nowMs) {
    std::deque<Stray> run;
    run.swap(m_strays);
    m_bStrayClaims = false;
    m_line.TakeBack();
    const T_QosWindow& w = *m_pQosT;
    SDLOG_EVERY(m_logLineBack, INFO,
                "Qos:%s line back: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d", m_szName,
                w.lastSeq, w.startSeq, w.endSeq, run.front().packet->seq);
    StartNewStream(run.front().packet, nowMs);
    run.pop_front();
    for (const Stray& stray : run) {
        if (PlacePacket(stray.packet, nowMs, false) != QOS_PUT_STORED) {
            ReleasePacket(stray.packet);
        }
    }
}

void CSDQos::StartNewStream(T_PacketBuffer* packet, uint32_t nowMs) {
    FlushQos(QOS_FLUSH_RELEASE);
    // The numbers between the two streams were never sent: the loss
    // count starts afresh with the new one, else a sender that started
    // again (or the next one) would read as having lost most of a window.
    m_stats.prevSet = false;
    m_stats.windowStartSet = false;
    m_stats.windowLost = 0;
    OnNewStream();
    StartWindow(packet, nowMs);
}

int CSDQos::HandleStreamJump(T_PacketBuffer* packet, uint32_t nowMs, bool otherSender) {
    const T_QosWindow& w = *m_pQosT;
    const uint16_t s = packet->seq;
    const uint16_t pastStart = ForwardDistance(w.startSeq, s);
    if (!otherSender && pastStart >= kFlushOutputJumpMin && pastStart <= kFlushOutputJumpMax) {
        SDLOG_EVERY(m_logStreamJump, WARN,
                    "Qos:%s queue is full: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d  "
                    "NACK RTT:%d",
                    m_szName, w.lastSeq, w.startSeq, w.endSeq, s, m_nack.rttMax);
        m_nack.rttSamples = 0;
        m_nack.rttMax = 0;
        FlushQos(QOS_FLUSH_OUTPUT);
        StartWindow(packet, nowMs);
        return QOS_PUT_STORED;
    }
    SDLOG_EVERY(m_logStreamJump, INFO,
                "Qos:%s found new stream start: lastSeq = %d, startSeq = %d, endSeq = %d, "
                "newSeq = %d, startPos = %d, endPos = %d",
                m_szName, w.lastSeq, w.startSeq, w.endSeq, s, w.startPos, w.endPos);
    StartNewStream(packet, nowMs);
    return QOS_PUT_STORED;
}

void CSDQos::NoteReleased(const T_PacketBuffer* packet, bool contender) {
    Released& entry = m_released[packet->seq % QOS_RELEASED_MEMORY];
    if (contender) {
        entry.contended = true;
        return;
    }
    entry = Released{packet->seq, PayloadHash(packet), true, false};
}

// One contender a number, as in the window.
bool CSDQos::TakesLateContender(const T_PacketBuffer* packet) {
    Released& entry = m_released[packet->seq % QOS_RELEASED_MEMORY];
    if (!entry.set || entry.contended || entry.seq != packet->seq ||
        entry.hash == PayloadHash(packet)) {
        return false;
    }
    entry.contended = true;
    return true;
}

int32_t CSDQos::GetStraySeq() const {
    return m_strays.empty() ? -1 : m_strays.front().packet->seq;
}
