#include "SDQos.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "SDCommon.h"
#include "SDLog.h"
#include "SDPacketBufman.h"
#include "SDSeqNum.h"

namespace {

constexpr uint32_t kIntervalGapLimitMs = 200;  // longer gaps say nothing about the rate
constexpr uint32_t kIntervalMaxSamples = 6000;
constexpr uint32_t kStartIntervalMs = 30;
constexpr uint16_t kNackRangeSlack = 1000;  // "inside the range" tolerance behind its last
constexpr uint32_t kRttSampleMinMs = 11;
constexpr uint32_t kRttSampleMaxMs = 199;
constexpr uint16_t kFlushOutputJumpMin = 1501;  // a jump just past a full ring keeps its packets
constexpr uint16_t kFlushOutputJumpMax = 1699;
constexpr uint8_t kRetransThreshold = 100;
constexpr uint32_t kUsPerMs = 1000;
// Share of a round trip added to it for the retransmission wait.
constexpr float kRttFactor = 0.6f;

uint16_t NextPos(uint16_t pos) {
    return static_cast<uint16_t>((pos + 1) % QOS_WINDOW_SLOTS);
}

// The raw RTP header stays in the header room in front of the payload; byte 1
// carries the marker bit and the payload type as it came off the wire. The
// parser accepts headers of up to 48 bytes (CSRCs, longer extensions), but
// only one that fits the room's reserve survives the parsed fields written
// over the front of the room. A longer one has lost its raw byte: such a
// packet is taken as a first sending, and nothing is written into the room.
uint8_t* RawPayloadTypeByte(T_PacketBuffer* packet) {
    constexpr int32_t kReserveBytes = static_cast<int32_t>(sizeof(packet->reserve));
    if (packet->headerLen < 2 || packet->headerLen > kReserveBytes) {
        return nullptr;
    }
    // The offset is formed first, so the pointer never leaves the room.
    const int32_t offset = MAX_HEADER_LEN - packet->headerLen + 1;
    return PacketBuffer_HeaderRoom(packet) + offset;
}

uint8_t RawPayloadType(T_PacketBuffer* packet) {
    const uint8_t* byte = RawPayloadTypeByte(packet);
    return byte != nullptr ? static_cast<uint8_t>(*byte & 0x7F) : packet->payloadType;
}

// The sender's SSRC from the raw header (bytes 8 to 11), when the header is
// whole in the room: packets the FEC rebuilt carry none.
bool RawSsrc(T_PacketBuffer* packet, uint32_t* ssrc) {
    constexpr int32_t kSsrcEnd = 12;
    const uint8_t* first = RawPayloadTypeByte(packet);
    if (first == nullptr || packet->headerLen < kSsrcEnd) {
        return false;
    }
    const uint8_t* bytes = first + 7;  // byte 1 of the header is the payload type
    *ssrc = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
            uint32_t{bytes[3]};
    return true;
}

void ReleasePacket(T_PacketBuffer* packet) {
    if (packet != nullptr && packet->Release != nullptr) {
        packet->Release(packet);
    }
}

void EmptySlot(T_QosSlot* slot) {
    ReleasePacket(slot->contender);
    slot->contender = nullptr;
    slot->packet = nullptr;
    slot->payloadLen = 0;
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
    m_bReorderSeen = false;
    m_nLastReorderMs = 0;
    m_bStrayNeedsQuiet = false;
    m_bHasTimeLine = false;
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
        m_line.NoteCurrentLine(nowMs);
        if (m_bStrayNeedsQuiet) {
            DropStrays();
        }
    }
    return QOS_PUT_STORED;
}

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
    if (copy) {
        NoteCopyArrival(packet);
    }
    if (FollowsStrays(packet, nowMs)) {
        if (!m_bStrayNeedsQuiet || m_line.MayFollowAt(nowMs)) {
            PlaceConfirmedStrays(nowMs);
        } else if (m_strays.size() < QOS_STRAY_RUN_MAX) {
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
    } else {
        SDLOG_EVERY(m_logStreamJump, INFO,
                    "Qos:%s found new stream start: lastSeq = %d, startSeq = %d, endSeq = %d, "
                    "newSeq = %d, startPos = %d, endPos = %d",
                    m_szName, w.lastSeq, w.startSeq, w.endSeq, s, w.startPos, w.endPos);
        FlushQos(QOS_FLUSH_RELEASE);
        // The numbers between the two streams were never sent: the loss
        // count starts afresh with the new one, else a sender that started
        // again (or the next one) would read as having lost most of a window.
        m_stats.prevSet = false;
        m_stats.windowStartSet = false;
        m_stats.windowLost = 0;
        OnNewStream();
    }
    StartWindow(packet, nowMs);
    return QOS_PUT_STORED;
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
    ApplyNackCutoff();
    if (!m_strays.empty()) {
        if (m_bStrayNeedsQuiet && m_strays.size() >= 2 && m_line.MayFollowAt(nowMs)) {
            PlaceConfirmedStrays(nowMs);  // a new line, and the window's fell silent
        } else if (nowMs - m_strays.front().arrivalMs >= QOS_STRAY_MAX_AGE_MS) {
            DropStrays();  // nothing confirmed them
        }
    }

    while (w.startPos != w.endPos) {
        if (HandleHead(nowMs, false) == HeadStep::kStop) {
            return;
        }
    }
    HandleHead(nowMs, true);
}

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
        AfterInOrderRelease(hs);
        return lastSlot ? HeadStep::kStop : HeadStep::kNext;
    }

    return HandleGap(head, nowMs, lastSlot);
}

// A held packet with a gap in front of it: pass the gap, wait for it, or ask
// for it and wait for the copies.
CSDQos::HeadStep CSDQos::HandleGap(T_QosSlot& head, uint32_t nowMs, bool lastSlot) {
    const uint16_t hs = head.seq;
    const uint32_t ageMs = GapAgeMs(head, nowMs);
    const uint32_t waitMs = WaitForHead(hs, lastSlot);
    const bool skipWait = NeedWaitLostPacket(head.packet) == 0;
    const bool mayRequest = !skipWait && !ForcedPastGap(nowMs);
    if (ageMs < waitMs && mayRequest) {
        // On a link that reorders, a gap is first given its lost time: what
        // is only late comes within it, and only what is still missing then
        // is asked for (below, once the wait is over).
        if (!ReorderSeen(nowMs) && CanStartNack(hs, head.packet)) {
            TryStartNack(hs, 0, nowMs);
        }
        return HeadStep::kStop;
    }
    if (WaitingForCopies(hs, nowMs)) {
        return HeadStep::kStop;
    }
    if (mayRequest && RetryNack(hs, nowMs)) {
        return HeadStep::kStop;  // the head waits for the new copies
    }
    if (mayRequest && CanStartNack(hs, head.packet) && TryStartNack(hs, waitMs, nowMs)) {
        // The head has waited its lost time already; now it waits for the copies.
        return lastSlot ? HeadStep::kStop : HeadStep::kNext;
    }
    ReleaseHead(lastSlot);
    AfterGapRelease(hs, ageMs >= waitMs, lastSlot);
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
    m_nack.inProgress = 0;
    m_nack.rttMeasured = 1;  // no request waits for its copies any more
    m_nack.waitLog = 0;
    m_nack.plusTimeMs = 0;
    m_nack.first = 0;
    m_nack.last = 0;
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

// ---- inspection -------------------------------------------------------------------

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

float CSDQos::GetNackSuccessRatio() const {
    return m_nack.requested == 0
               ? 0.0f
               : static_cast<float>(m_nack.successes) / static_cast<float>(m_nack.requested);
}

uint32_t CSDQos::GetPacketInterval() const {
    return m_pQosT != nullptr ? m_pQosT->packetInterval : 0;
}

int32_t CSDQos::GetStraySeq() const {
    return m_strays.empty() ? -1 : m_strays.front().packet->seq;
}

bool CSDQos::HoldsPackets() const {
    if (m_pQosT == nullptr || m_pQosT->started == 0) {
        return false;
    }
    const T_QosWindow& w = *m_pQosT;
    return w.startPos != w.endPos || w.slots[w.startPos].payloadLen != 0;
}

uint32_t CSDQos::GapWaitMs() {
    uint32_t waitMs = GetLostTimeMs();
    if (GetLocalNack() == 1 && IsNackAvailable() == 1) {
        waitMs += RetransWaitMs(GetClampedNackRtt());
    }
    return waitMs;
}

uint32_t CSDQos::GetLostTimeMs() const {
    return m_pQosT != nullptr ? m_pQosT->lostTime.tv_usec / kUsPerMs : 0;
}
