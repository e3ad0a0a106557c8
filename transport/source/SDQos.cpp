#include "SDQos.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "SDCommon.h"
#include "SDLog.h"
#include "SDPacketBufman.h"
#include "SDQosPacket.h"
#include "SDSeqNum.h"

using namespace qos;

namespace {

constexpr uint32_t kIntervalGapLimitMs = 200;  // longer gaps say nothing about the rate
constexpr uint32_t kIntervalMaxSamples = 6000;
constexpr uint32_t kStartIntervalMs = 30;

uint16_t NextPos(uint16_t pos) {
    return static_cast<uint16_t>((pos + 1) % QOS_WINDOW_SLOTS);
}

}  // namespace

// ---- life ---------------------------------------------------------------------

CSDQos::CSDQos(ISDClock* clock)
    : m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_pQosT(new (std::nothrow) T_QosWindow()),
      m_nLostWaitCount{QOS_DEFAULT_LOST_WAIT} {
    m_szName[0] = '\0';
    if (m_pQosT == nullptr) {
        SDLOG_ERROR("Alloc T_QosWindow failed when construct CSDQos!");
    }
}

CSDQos::~CSDQos() {
    if (m_pQosT != nullptr) {
        MDCloseQos();
        delete m_pQosT;
        m_pQosT = nullptr;
    }
}

int CSDQos::NeedWaitLostPacket(T_PacketBuffer*) {
    return 1;
}

int CSDQos::FecCannotRecover(T_PacketBuffer*) {
    return 0;
}

void CSDQos::RequestRetrans(uint16_t, uint16_t) {}

uint32_t CSDQos::GetNackRtt() {
    return 0;
}

int CSDQos::IsNackAvailable() {
    return 0;
}

int CSDQos::StartQos(const char* name) {
    if (m_pQosT == nullptr) {
        SDLOG_ERROR("FATAL ERROR:m_pQosT is NULL at StartQos!");
        return -1;
    }
    // A start without a close before it must not strand held packets.
    MDCloseQos();
    ResetState();
    const char* useName = (name != nullptr && name[0] != '\0') ? name : "DefaultName";
    std::snprintf(m_szName, sizeof(m_szName), "%s", useName);
    return 0;
}

void CSDQos::ResetState() {
    std::memset(m_pQosT, 0, sizeof(*m_pQosT));
    m_pQosT->lostTime = SD_Timeval{0, QOS_MAX_LOST_TIME_MS * kUsPerMs};
    m_pQosT->packetInterval = kStartIntervalMs;
    m_stats = OutputStats{};
    m_nack = NackState{};
    m_missing.Reset();
    m_bHasLastOutSpan = false;
    m_bReorderSeen = false;
    m_nLastReorderMs = 0;
    m_bStrayNeedsQuiet = false;
    m_bStrayClaims = false;
    m_bHasTimeLine = false;
    m_leftLine = LineMark{};
    m_line.Forget();
    m_released.fill(Released{});
    m_fRecvBitrate = 0.0f;
    m_fLossRatio = 0.0f;
    m_nOutputPackets = 0;
    m_nLostPackets = 0;
    // Nothing has left yet: the accessors count their 600 ms from the start.
    const uint32_t nowMs = m_pClock->NowMs();
    m_nRateSnapshot = 0;
    m_nRateChangeMs = nowMs;
    m_nLossSnapshot = 0;
    m_nLossChangeMs = nowMs;
}

int CSDQos::MDCloseQos() {
    if (m_pQosT == nullptr) {
        SDLOG_ERROR("FATAL ERROR:Invalid m_pQosT=NULL at MDCloseQos!");
        return -1;
    }
    for (T_QosSlot& slot : m_pQosT->slots) {
        ReleaseSlot(&slot);
    }
    DropStrays();
    return 0;
}

void CSDQos::ReleaseSlot(T_QosSlot* slot) {
    if (slot == nullptr) {
        return;
    }
    ReleasePacket(slot->packet);
    EmptySlot(slot);
}

// ---- putting a packet ---------------------------------------------------------------

void CSDQos::StartWindow(T_PacketBuffer* packet, uint32_t nowMs) {
    T_QosWindow& w = *m_pQosT;
    w.started = 1;
    w.startPos = 0;
    w.endPos = 0;
    w.startSeq = packet->seq;
    w.endSeq = packet->seq;
    w.lastSeq = static_cast<uint16_t>(packet->seq - 1);
    w.takingUp = 1;
    w.takeUpMs = nowMs;
    m_missing.Start(packet->seq);
    m_bHasLastOutSpan = false;
    m_nLineSeq = packet->seq;
    StoreInSlot(0, packet, nowMs);
}

void CSDQos::LearnInterval(uint32_t nowMs) {
    T_QosWindow& w = *m_pQosT;
    const uint32_t gapMs = nowMs - w.lastArrivalMs;
    if (w.hasLastArrival != 0 && gapMs < kIntervalGapLimitMs) {
        if (w.gapCount < kIntervalMaxSamples) {
            w.gapSum += gapMs;
            w.gapCount += 1;
            const uint32_t average = w.gapSum / w.gapCount;
            const auto smoothed = static_cast<uint32_t>(average * 0.8 + gapMs * 0.2);
            w.packetInterval = std::max<uint32_t>(smoothed, 1);
        } else {
            // Start a fresh average so that the rate can still change.
            w.gapSum = 0;
            w.gapCount = 0;
        }
    }
    w.hasLastArrival = 1;
    w.lastArrivalMs = nowMs;
}

uint16_t CSDQos::FreeSlots() const {
    const T_QosWindow& w = *m_pQosT;
    return static_cast<uint16_t>((w.startPos - w.endPos + QOS_WINDOW_SLOTS - 1) % QOS_WINDOW_SLOTS);
}

int CSDQos::StoreInSlot(uint16_t pos, T_PacketBuffer* packet, uint32_t nowMs) {
    T_QosSlot& slot = m_pQosT->slots[pos];
    slot.packet = packet;
    slot.payloadLen = packet->payloadLen;
    slot.seq = packet->seq;
    slot.arrivalMs = nowMs;
    NoteArrival(packet, nowMs);
    if (RawPayloadType(packet) < kRetransThreshold) {
        // The window's line goes on: a new line waiting aside was strays.
        // A retransmitted copy says nothing of it (a copy of the old stream
        // may come after its sender started again).
        m_bHasTimeLine = true;
        m_nLineClockMs = packet->timestamp;
        m_nLineArrivalMs = nowMs;
        uint32_t ssrc = 0;
        if (RawSsrc(packet, &ssrc)) {
            m_bHasLineSsrc = true;
            m_nLineSsrc = ssrc;
        }
        if (AheadOf(packet->seq, m_nLineSeq)) {
            m_nLineSeq = packet->seq;
        }
        m_line.NoteCurrentLine(nowMs);
        if (m_bStrayNeedsQuiet) {
            DropStrays();
        }
    }
    return QOS_PUT_STORED;
}

int CSDQos::RefuseOccupied(CSDLogEvery& log, const char* which, T_PacketBuffer* packet,
                           uint16_t pos) {
    const T_QosWindow& w = *m_pQosT;
    T_QosSlot& slot = m_pQosT->slots[pos];
    if (TakesContender(slot, packet)) {
        return QOS_PUT_STORED;
    }
    const uint16_t seq = packet->seq;
    SDLOG_EVERY(log, DEBUG,
                "Qos: Error%s: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, "
                "startPos = %d, endPos = %d, Already packet seq:%d, len:%d",
                which, w.lastSeq, w.startSeq, w.endSeq, seq, w.startPos, w.endPos, slot.seq,
                slot.payloadLen);
    return QOS_PUT_DUPLICATE;
}

int CSDQos::MDPutPacketToQos(T_PacketBuffer* packet) {
    if (m_pQosT == nullptr) {
        SDLOG_ERROR("FATAL ERROR:m_pQosT is NULL at MDPutPacketToQos!");
        return QOS_PUT_REFUSED;
    }
    // An empty slot means "no packet", so a packet without payload cannot be
    // held: it would never leave and its buffer would be lost.
    if (packet == nullptr || packet->payloadLen <= 0) {
        SDLOG_EVERY(m_logNoPayload, ERROR, "Qos:%s refuse packet without payload!", m_szName);
        return QOS_PUT_REFUSED;
    }
    T_QosWindow& w = *m_pQosT;
    const uint32_t nowMs = m_pClock->NowMs();
    if (w.started == 0) {
        StartWindow(packet, nowMs);
        return QOS_PUT_STORED;
    }
    LearnInterval(nowMs);
    const bool copy = RawPayloadType(packet) > kRetransThreshold;
    if (!copy && ContinuesLeftLine(packet, nowMs)) {
        return PutClaim(packet, nowMs);
    }
    if (!m_bStrayClaims && FollowsStrays(packet, nowMs)) {
        if (!m_bStrayNeedsQuiet || m_line.MayFollowAt(nowMs)) {
            PlaceConfirmedStrays(nowMs);
        } else if (m_strays.size() < m_nStrayRunMax) {
            m_strays.push_back(Stray{packet, nowMs});
            return QOS_PUT_STORED;
        } else {
            DropStrays();
        }
    }
    const int result = PlacePacket(packet, nowMs, false);
    if (copy && result != QOS_PUT_STORED) {
        ++m_nack.copiesUnused;
    }
    return result;
}

// Places a packet of a started window by the first case that fits: after the
// newest, into a hole of the window, in front of the window, in front of a
// stream being taken up, too old, a copy that came too late, or a jump of the
// stream. Unless it is `confirmed` (by the datagram after it), one far ahead
// of the newest or a jump waits aside first.
int CSDQos::PlacePacket(T_PacketBuffer* packet, uint32_t nowMs, bool confirmed) {
    if (!confirmed && !IsOnTimeLine(packet, nowMs)) {
        return HoldStray(packet, nowMs, true);
    }
    if (IsOtherSender(packet)) {
        // Another sender's first numbers may fall anywhere, also just ahead
        // of the window: a new stream, never a gap of this one.
        return confirmed ? HandleStreamJump(packet, nowMs, true) : HoldStray(packet, nowMs, true);
    }
    const T_QosWindow& w = *m_pQosT;
    const uint16_t s = packet->seq;
    const uint16_t freeSlots = FreeSlots();
    const uint16_t pastEnd = ForwardDistance(w.endSeq, s);
    if (pastEnd <= freeSlots) {
        if (!confirmed && pastEnd > QOS_STRAY_DISTANCE) {
            return HoldStray(packet, nowMs, false);
        }
        return PlaceAfterEnd(packet, pastEnd, nowMs);
    }
    const uint16_t pastStart = ForwardDistance(w.startSeq, s);
    if (pastStart <= ForwardDistance(w.startSeq, w.endSeq)) {
        return PlaceInWindow(packet, pastStart, nowMs);
    }
    const uint16_t pastLast = ForwardDistance(w.lastSeq, s);
    if (pastLast <= ForwardDistance(w.lastSeq, w.startSeq) && s != w.lastSeq) {
        return PlaceBeforeWindow(packet, nowMs);
    }
    const uint16_t beforeStart = ForwardDistance(s, w.startSeq);
    if (w.takingUp != 0 && beforeStart <= QOS_TAKE_UP_SLACK &&
        RawPayloadType(packet) < kRetransThreshold) {
        return PlaceBeforeTakeUp(packet, nowMs);
    }
    if (static_cast<uint16_t>(pastLast + freeSlots) <= freeSlots) {
        // Far behind the last one released, a first sending is no late
        // packet but a stream of its own (or a stray): once confirmed, the
        // window goes back to it.
        const bool farBehind = ForwardDistance(s, w.lastSeq) > QOS_STRAY_DISTANCE &&
                               RawPayloadType(packet) < kRetransThreshold;
        if (!farBehind) {
            return RefuseOld(packet);
        }
        return confirmed ? HandleStreamJump(packet, nowMs) : HoldStray(packet, nowMs, true);
    }
    if (RawPayloadType(packet) > kRetransThreshold) {
        SDLOG_EVERY(m_logOldRetrans, WARN,
                    "Qos:%s recv old nack retrans packet!! lastSeq = %d, startSeq = %d, endSeq = "
                    "%d, newSeq = %d",
                    m_szName, w.lastSeq, w.startSeq, w.endSeq, s);
        OnLatePacket(packet);
        return QOS_PUT_OLD;
    }
    if (!confirmed) {
        return HoldStray(packet, nowMs, true);
    }
    return HandleStreamJump(packet, nowMs);
}

// While a stream is being taken up, a datagram numbered a little before the
// first one seen goes in front of it: the take-up moves back to it.
int CSDQos::PlaceBeforeTakeUp(T_PacketBuffer* packet, uint32_t nowMs) {
    T_QosWindow& w = *m_pQosT;
    const uint16_t s = packet->seq;
    const uint16_t ahead = ForwardDistance(s, w.startSeq);
    if (ahead > FreeSlots()) {
        return RefuseOld(packet);
    }
    const auto pos =
        static_cast<uint16_t>((w.startPos - ahead + QOS_WINDOW_SLOTS) % QOS_WINDOW_SLOTS);
    if (w.slots[pos].payloadLen != 0) {
        return RefuseOccupied(m_logOccupiedA, "A", packet, pos);
    }
    NoteLateArrival(packet, nowMs);
    w.startPos = pos;
    w.startSeq = s;
    w.lastSeq = static_cast<uint16_t>(s - 1);
    return StoreInSlot(pos, packet, nowMs);
}

// A first sending that arrives behind the newest held packet: the link
// reorders. Retransmitted copies come late by design and say nothing.
void CSDQos::NoteLateArrival(T_PacketBuffer* packet, uint32_t nowMs) {
    if (RawPayloadType(packet) >= kRetransThreshold ||
        ForwardDistance(packet->seq, m_pQosT->endSeq) > QOS_MAX_REORDER_DEPTH) {
        return;
    }
    m_bReorderSeen = true;
    m_nLastReorderMs = nowMs;
}

bool CSDQos::ReorderSeen(uint32_t nowMs) const {
    return m_bReorderSeen && nowMs - m_nLastReorderMs < QOS_REORDER_MEMORY_MS;
}

int CSDQos::PlaceAfterEnd(T_PacketBuffer* packet, uint16_t pastEnd, uint32_t nowMs) {
    T_QosWindow& w = *m_pQosT;
    const auto pos = static_cast<uint16_t>((w.endPos + pastEnd) % QOS_WINDOW_SLOTS);
    if (w.slots[pos].payloadLen != 0) {
        return RefuseOccupied(m_logOccupiedC, "C", packet, pos);
    }
    // The newest number held; after the last slot went out the end is the
    // number after it, which has not come yet.
    const uint16_t newest =
        w.slots[w.endPos].payloadLen != 0 ? w.endSeq : static_cast<uint16_t>(w.endSeq - 1);
    m_missing.Advance(newest, packet->seq, nowMs);
    w.endPos = pos;
    w.endSeq = packet->seq;
    return StoreInSlot(pos, packet, nowMs);
}

int CSDQos::PlaceInWindow(T_PacketBuffer* packet, uint16_t pastStart, uint32_t nowMs) {
    const T_QosWindow& w = *m_pQosT;
    const auto pos = static_cast<uint16_t>((w.startPos + pastStart) % QOS_WINDOW_SLOTS);
    if (w.slots[pos].payloadLen != 0) {
        return RefuseOccupied(m_logOccupiedB, "B", packet, pos);
    }
    ++m_stats.lateCurrent;
    NoteLateArrival(packet, nowMs);
    return StoreInSlot(pos, packet, nowMs);
}

// The last one released, or one before it: its gap was passed already. A
// late retransmitted copy is expected and goes without a message.
int CSDQos::RefuseOld(T_PacketBuffer* packet) {
    const T_QosWindow& w = *m_pQosT;
    if (RawPayloadType(packet) < kRetransThreshold && TakesLateContender(packet)) {
        // The number went out with other contents: a forged datagram took
        // its place first. This one goes on behind it, and the reader tells
        // the forged one.
        QosOutput(packet);
        return QOS_PUT_OLD;
    }
    if (RawPayloadType(packet) < kRetransThreshold) {
        SDLOG_EVERY(m_logOld, DEBUG,
                    "Qos: ErrorD: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, "
                    "startPos = %d, endPos = %d",
                    w.lastSeq, w.startSeq, w.endSeq, packet->seq, w.startPos, w.endPos);
    }
    ++m_stats.lateCurrent;
    OnLatePacket(packet);
    return QOS_PUT_OLD;
}

// A packet between the last one released and the window start: a gap that
// processing skipped over but did not give up. It widens the window at its
// front, which needs as many free slots as it lies in front of the start;
// with the ring nearly full it would otherwise land on the window's own end.
int CSDQos::PlaceBeforeWindow(T_PacketBuffer* packet, uint32_t nowMs) {
    T_QosWindow& w = *m_pQosT;
    const uint16_t s = packet->seq;
    const uint16_t ahead = ForwardDistance(s, w.startSeq);
    if (ahead > FreeSlots()) {
        SDLOG_EVERY(m_logNoRoom, DEBUG,
                    "Qos:%s no room in front of window: lastSeq = %d, startSeq = %d, endSeq = "
                    "%d, newSeq = %d",
                    m_szName, w.lastSeq, w.startSeq, w.endSeq, s);
        ++m_stats.lateCurrent;
        return QOS_PUT_OLD;
    }
    const auto pos =
        static_cast<uint16_t>((w.startPos - ahead + QOS_WINDOW_SLOTS) % QOS_WINDOW_SLOTS);
    if (w.slots[pos].payloadLen != 0) {
        return RefuseOccupied(m_logOccupiedA, "A", packet, pos);
    }
    w.startPos = pos;
    w.startSeq = s;
    ++m_stats.lateCurrent;
    NoteLateArrival(packet, nowMs);
    return StoreInSlot(pos, packet, nowMs);
}

// ---- processing -----------------------------------------------------------------------

void CSDQos::MDQosProcess() {
    if (m_pQosT == nullptr) {
        SDLOG_ERROR("FATAL ERROR:m_pQosT is NULL at MDQosProcess!");
        return;
    }
    T_QosWindow& w = *m_pQosT;
    const uint32_t nowMs = m_pClock->NowMs();
    const int32_t lostWaitCount = GetLostWaitCount();
    const uint64_t lostTimeMs =
        lostWaitCount > 0 ? std::min<uint64_t>(uint64_t{w.packetInterval} *
                                                   static_cast<uint32_t>(lostWaitCount) * 2,
                                               QOS_MAX_LOST_TIME_MS)
                          : 0;
    w.lostTime = SD_Timeval{0, static_cast<uint32_t>(lostTimeMs) * kUsPerMs};
    m_groupVerdict.valid = false;
    ApplyNackCutoff();
    if (!m_strays.empty()) {
        if (m_bStrayNeedsQuiet && m_strays.size() >= 2 && m_line.MayFollowAt(nowMs)) {
            PlaceConfirmedStrays(nowMs);  // a new line, and the window's fell silent
        } else if (nowMs - m_strays.back().arrivalMs >= QOS_STRAY_MAX_AGE_MS) {
            DropStrays();  // nothing confirmed them, or their line ended
        }
    }

    bool stopped = false;
    while (w.startPos != w.endPos && !stopped) {
        stopped = HandleHead(nowMs, false) == HeadStep::kStop;
    }
    if (!stopped) {
        HandleHead(nowMs, true);
    }
    AskForWindowGaps(nowMs);
}

// Handles the slot at the start position. The last slot (start = end) is
// handled by the same rules, except that releasing it leaves the start
// position in place so that the ring keeps one anchor slot.
CSDQos::HeadStep CSDQos::HandleHead(uint32_t nowMs, bool lastSlot) {
    T_QosWindow& w = *m_pQosT;
    T_QosSlot& head = w.slots[w.startPos];
    if (head.payloadLen == 0) {
        if (lastSlot) {
            return HeadStep::kStop;
        }
        // A hole: the run of holes becomes one gap in front of the next packet.
        w.startPos = NextPos(w.startPos);
        ++w.startSeq;
        return HeadStep::kNext;
    }
    if (w.takingUp != 0) {
        return HandleTakeUp(head, nowMs, lastSlot);
    }
    const uint16_t hs = head.seq;
    const bool gap = hs != static_cast<uint16_t>(w.lastSeq + 1);
    if (!gap) {
        ReleaseHead(lastSlot);
        return lastSlot ? HeadStep::kStop : HeadStep::kNext;
    }

    return HandleGap(head, nowMs, lastSlot);
}

// A held packet with a gap in front of it. Without requests the gap is
// passed once its lost time is over, at once when the FEC will rebuild it,
// and, on a link that does not reorder, as soon as packets pile up past it;
// with requests, see HandleGapWithRequests.
CSDQos::HeadStep CSDQos::HandleGap(T_QosSlot& head, uint32_t nowMs, bool lastSlot) {
    if (RequestsOn()) {
        return HandleGapWithRequests(head, nowMs, lastSlot);
    }
    const uint32_t ageMs = nowMs - head.arrivalMs;
    if (ageMs < GetLostTimeMs() && NeedWaitLostPacket(head.packet) != 0 && !ForcedPastGap(nowMs)) {
        return HeadStep::kStop;
    }
    ReleaseHead(lastSlot);
    return lastSlot ? HeadStep::kStop : HeadStep::kNext;
}

// The head is the first packet of a stream being taken up, or one put in
// front of it: the gap in front of it (what the sender sent before) is
// waited for, from the first arrival, for the lost time, but never
// requested, and passed at once when the FEC says nothing of its group can
// be missing. Packets piling up behind it do not cut the wait short: the
// link's reordering is not known yet.
CSDQos::HeadStep CSDQos::HandleTakeUp(T_QosSlot& head, uint32_t nowMs, bool lastSlot) {
    T_QosWindow& w = *m_pQosT;
    const uint32_t ageMs = nowMs - w.takeUpMs;
    if (ageMs < GetLostTimeMs() && NeedWaitLostPacket(head.packet) != 0) {
        return HeadStep::kStop;
    }
    w.takingUp = 0;
    ReleaseHead(lastSlot);
    return lastSlot ? HeadStep::kStop : HeadStep::kNext;
}

// Without NACK a gap is passed once the newest held packet lies more than
// N + 1 past the last one released: on a link that does not reorder, a
// missing number is then a lost one. On a link that has reordered lately,
// the gap is waited out instead: its packet may be on its way.
bool CSDQos::ForcedPastGap(uint32_t nowMs) const {
    const T_QosWindow& w = *m_pQosT;
    const T_QosSlot& end = w.slots[w.endPos];
    const auto mark = static_cast<uint16_t>(w.lastSeq + GetLostWaitCount() + 1);
    return GetLocalNack() == 0 && end.payloadLen != 0 && AheadOf(end.seq, mark) &&
           !ReorderSeen(nowMs);
}

void CSDQos::ReleaseHead(bool lastSlot) {
    T_QosWindow& w = *m_pQosT;
    T_QosSlot& head = w.slots[w.startPos];
    const uint16_t hs = head.seq;
    MDQosPacketOut(&head);
    EmptySlot(&head);
    w.lastSeq = hs;
    w.startSeq = static_cast<uint16_t>(hs + 1);
    if (lastSlot) {
        w.endSeq = static_cast<uint16_t>(hs + 1);
    } else {
        w.startPos = NextPos(w.startPos);
    }
}

// ---- flush ------------------------------------------------------------------------

void CSDQos::FlushQos(int mode) {
    if (m_pQosT == nullptr) {
        SDLOG_ERROR("FATAL ERROR:m_pQosT is NULL at FlushQos!");
        return;
    }
    T_QosWindow& w = *m_pQosT;
    for (int visited = 0; visited < QOS_WINDOW_SLOTS; ++visited) {
        T_QosSlot& slot = w.slots[w.startPos];
        if (slot.payloadLen != 0) {
            if (mode == QOS_FLUSH_OUTPUT) {
                const uint16_t seq = slot.seq;
                MDQosPacketOut(&slot);
                w.lastSeq = seq;
                w.startSeq = static_cast<uint16_t>(seq + 1);
            } else {
                ReleasePacket(slot.packet);
            }
        }
        EmptySlot(&slot);
        w.startPos = NextPos(w.startPos);
    }
    w.started = 0;
    w.takingUp = 0;
    m_missing.Reset();
    m_bHasLastOutSpan = false;
}

// ---- release and statistics ------------------------------------------------------------

void CSDQos::MDQosPacketOut(T_QosSlot* slot) {
    if (m_pQosT == nullptr || slot == nullptr) {
        SDLOG_ERROR("FATAL ERROR:Invalid m_pQosT=%p  pData:%p at MDQosPacketOut!",
                    static_cast<void*>(m_pQosT), static_cast<void*>(slot));
        return;
    }
    T_PacketBuffer* packet = slot->packet;
    if (packet == nullptr) {
        SDLOG_ERROR("NULL Point, seq = %d\n", slot->seq);
        return;
    }
    if (slot->payloadLen == 0) {
        SDLOG_ERROR("packet len invalid, seq = %d\n", slot->seq);
        ReleasePacket(packet);
        return;
    }
    CountOutput(slot->seq, slot->payloadLen);
    NoteReleased(packet, false);
    m_bHasLastOutSpan = FecGroupSpan_Of(packet, &m_lastOutSpan);
    m_bLastOutWasCopy = RestoreRetransPayloadType(packet);
    if (m_bLastOutWasCopy) {
        ++m_nack.copiesUsed;
    }
    QosOutput(packet);
    ReleasePacket(packet);
    if (slot->contender != nullptr) {
        T_PacketBuffer* contender = slot->contender;
        slot->contender = nullptr;
        NoteReleased(contender, true);
        QosOutput(contender);
        ReleasePacket(contender);
    }
}

// A retransmitted copy leaves with the payload type of its first sending, so
// that later stages see the stream as the sender first sent it.
bool CSDQos::RestoreRetransPayloadType(T_PacketBuffer* packet) {
    uint8_t* byte = RawPayloadTypeByte(packet);
    if (byte == nullptr) {
        return false;
    }
    const uint8_t type = *byte & 0x7F;
    if (type <= kRetransThreshold) {
        return false;
    }
    *byte = static_cast<uint8_t>((*byte & 0x80) | ((type - kRetransThreshold) & 0x7F));
    return true;
}

// ---- inspection -------------------------------------------------------------------

uint32_t CSDQos::GetPacketInterval() const {
    return m_pQosT != nullptr ? m_pQosT->packetInterval : 0;
}

bool CSDQos::HoldsPackets() const {
    if (m_pQosT == nullptr || m_pQosT->started == 0) {
        return false;
    }
    const T_QosWindow& w = *m_pQosT;
    return w.startPos != w.endPos || w.slots[w.startPos].payloadLen != 0;
}

uint32_t CSDQos::GetLostTimeMs() const {
    return m_pQosT != nullptr ? m_pQosT->lostTime.tv_usec / kUsPerMs : 0;
}
