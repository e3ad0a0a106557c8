// Receive reorder buffer of one media channel, with NACK decisions and
// round-trip learning.
//
// Every received media and parity packet goes into a ring of 1600 slots
// indexed by sequence number; packets leave strictly in sequence order
// through QosOutput. In front of a gap the buffer decides, packet by packet,
// whether to pass the gap at once (FEC will rebuild it, or nothing helps), to
// wait a short lost-packet time, or to ask the sender for the missing range
// (RequestRetrans) and wait about 1.6 round trips for the copies.
//
// The buffer has no timer and no lock: it runs on its medium's receive thread
// (under its channel's state lock), and held packets move on when later
// packets arrive, when the owner's housekeeping drives MDQosProcess (so that a
// wait ends on time also when nothing more arrives), and at a flush or close.
//
// Taking a stream up: the first datagram seen starts the window with a gap in
// front of it that is waited for the lost time unless the FEC says nothing
// can be missing there, and never requested: datagrams numbered a little
// before it that come within the wait are put in front of it, in order.
//
// Gaps without NACK: a gap is passed when its wait is over; while the link
// has not reordered anything for a while, also as soon as the newest held
// packet lies more than N + 1 past the last one released (on such a link a
// missing number is a lost one, and waiting cannot help).
//
// Requests: every number that the stream passed over and whose FEC group
// cannot be rebuilt without it is asked for as soon as it is missed (on a
// link that reorders, once its lost time has brought what was only late),
// wherever it lies in the window, not only in front of the head: at heavy
// loss the gaps are many, and asking for them one after the other would
// leave the window further behind with every gap. What is still missing a
// retransmission wait after its request (1.6 round trips, or the round trip
// and 4 times the round trips' spread when that is more) is asked for
// again, as long as a copy can still come within the hold limit. A gap is
// held while a copy of it may still come, and never longer than the hold
// limit after it was missed (the jitter buffer's hold: later, a packet would
// come too late to be shown on time), so the window never falls further
// behind the newest datagram than that, whatever is lost and whether the
// sender answers or not. The requests are bounded: at most
// QOS_NACK_MAX_REQUESTS_PER_RTT a round trip, the oldest gaps first, and a
// gap of QOS_NACK_MAX_PACKETS or more is never asked for. The round trip is
// learned from the copies of numbers asked for once, when they arrive (a
// late first sending says nothing about it); before any is known
// QOS_NACK_RTT_UNKNOWN_MS is assumed.
//
// Stray numbers: a datagram far ahead of the newest one, far behind the last
// one released, or outside the window altogether (a new stream, or a forged
// or damaged number), is kept aside until the next datagram confirms it by
// following it closely; until then the window and what it holds stay as they
// are.
//
// The time line: every datagram carries its sender's millisecond clock. One
// whose clock lies more than QOS_TIME_LINE_SLACK_MS off the window's line
// (the last first sending taken in, moved on by the time that passed since
// it arrived) is no datagram of the window's stream, whatever its number: it
// never takes a number's place in the window, and waits aside like a stray.
//
// Contested numbers: a first sending whose number's slot holds another
// first sending with other contents is no duplicate of it; one of the two
// was forged with the sender's address, and only the layer that reads them
// can tell which. It goes out right behind the one held (one a number), or
// at once when its number went out already (the contents of the last
// QOS_RELEASED_MEMORY numbers are remembered), so that a forged datagram
// that came first never pushes the real one out.
//
// New lines: a stray that would take the window back or to a new stream, or
// one off the time line, starts a new line. The datagrams that follow it
// closely (numbers and clock) wait aside with it (at most the run's bound,
// a share of the channel's pool), and the line is followed only once the
// window's own line has been silent for a few of its own intervals
// (SDLineFollower.h): a first sending taken into the window meanwhile drops
// them as strays. So datagrams forged with the sender's own address, in
// pairs or runs, never take the window from a stream that still comes, nor
// the places of its numbers, while a sender started again (or the next one)
// is taken up once its predecessor fell silent, with nothing of it lost.
//
// The line left: when the window follows a new line, the line it left keeps
// a claim. Its datagrams that go on where it stopped (its SSRC, numbers
// ahead of its last, its sender clock moved on by the time that passed)
// take the window back as soon as two of them follow one another, whatever
// the line followed meanwhile still sends; that line keeps no claim. So a
// forged line that a pause of the sender let in holds the window only until
// the sender is back.
//
// Other threads only read the statistics
// (GetLossRatio, GetRecvBitrate, GetPacketCounts) and set or read the local
// NACK switch and the lost-wait count (the hub's settings); those fields are
// atomics. Everything else belongs to the receive thread.
//
// Times are unsigned 32-bit milliseconds from an injectable clock; every age
// is an unsigned difference, so the rules hold across the clock's wrap.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "SDClock.h"
#include "SDFecGroupSpan.h"
#include "SDLineFollower.h"
#include "SDLogEvery.h"
#include "SDQosMissing.h"

struct T_PacketBuffer;

// ---- reorder buffer --------------------------------------------------------
constexpr int QOS_WINDOW_SLOTS = 1600;
constexpr int32_t QOS_DEFAULT_LOST_WAIT = 6;   // N: the gap wait is 2N packet intervals
constexpr uint32_t QOS_MAX_LOST_TIME_MS = 80;  // upper bound of the gap wait
constexpr uint16_t QOS_STAT_PERIOD_MS = 400;   // loss and bit-rate window
constexpr uint32_t QOS_STAT_STALE_MS = 600;    // no output for longer: loss 1.0, rate 0
constexpr uint16_t QOS_NACK_MAX_PACKETS = 64;  // a gap this long is never requested
constexpr uint32_t QOS_NACK_CUTOFF_REQUESTED = 3840;
constexpr float QOS_NACK_CUTOFF_RATIO = 0.15f;
constexpr uint32_t QOS_NACK_RTT_MIN_MS = 10;  // clamp of the retransmission wait's rtt
constexpr uint32_t QOS_NACK_RTT_MAX_MS = 200;
constexpr uint32_t QOS_NACK_RTT_UNKNOWN_MS = 100;  // assumed until a round trip is known
// How long a gap may hold the window with requests on, by default: the
// jitter buffer's hold at its default time (0.8 of 300 ms). The owner sets
// its own (SetHoldLimitMs).
constexpr uint32_t QOS_DEFAULT_HOLD_LIMIT_MS = 240;
// Request messages at most per round trip, and requests at most for one
// number.
constexpr uint32_t QOS_NACK_MAX_REQUESTS_PER_RTT = 16;
constexpr uint8_t QOS_NACK_MAX_ASKS = 8;
constexpr int32_t QOS_HEADER_ROOM_BYTES = 48;  // counted per packet in the bit rate
// Taking a stream up: numbers at most this far before the first one seen are
// put in front of it while its wait runs.
constexpr uint16_t QOS_TAKE_UP_SLACK = 64;
// A datagram further than this ahead of the newest held one or behind the
// last one released (a first sending), or outside the window, waits aside
// for a datagram at most QOS_CONFIRM_SPAN numbers after it (and at most
// QOS_STRAY_MAX_AGE_MS later) before the window follows it.
constexpr uint16_t QOS_STRAY_DISTANCE = 32;
constexpr uint16_t QOS_CONFIRM_SPAN = 32;
constexpr uint32_t QOS_STRAY_MAX_AGE_MS = 1000;
// How far a datagram's sender clock may lie off the window's time line: a
// sender's pacing, the link's jitter and a retransmitted copy's age stay
// well within it.
constexpr uint32_t QOS_TIME_LINE_SLACK_MS = 2000;
// Datagrams of a new line that wait aside for the old one to fall silent:
// more than the silence window's worth at the highest rates, and no more
// than a share of the channel's pool (SetStrayPoolSize), so that a forged run
// leaves the real stream its buffers.
constexpr size_t QOS_STRAY_RUN_MAX = 256;
constexpr int32_t QOS_STRAY_POOL_SHARE = 4;  // the run takes at most a quarter of the pool
// Numbers released last whose contents are remembered (a contender for one
// may come once it went out).
constexpr size_t QOS_RELEASED_MEMORY = 256;
// A first sending that arrives behind the newest held packet, at most this far,
// shows that the link reorders; the no-NACK gap rule then waits out every gap
// until the link has not reordered for QOS_REORDER_MEMORY_MS.
constexpr uint16_t QOS_MAX_REORDER_DEPTH = 256;
constexpr uint32_t QOS_REORDER_MEMORY_MS = 5000;

// Results of MDPutPacketToQos; on any result but QOS_PUT_STORED the caller
// keeps the packet and releases it.
constexpr int QOS_PUT_STORED = 0;
constexpr int QOS_PUT_REFUSED = -1;    // no window record, or a packet without payload
constexpr int QOS_PUT_DUPLICATE = -2;  // the slot already holds this number
constexpr int QOS_PUT_OLD = -3;        // already passed, or no room in front of the window

// Modes of FlushQos.
constexpr int QOS_FLUSH_OUTPUT = 0;   // everything held goes out in order
constexpr int QOS_FLUSH_RELEASE = 1;  // everything held is dropped

// One slot of the ring; empty exactly when payloadLen is 0.
struct T_QosSlot {
    T_PacketBuffer* packet;
    int32_t payloadLen;
    uint16_t seq;
    uint32_t arrivalMs;  // the buffer's clock when the packet was put
    // A first sending of the same number with other contents (one of the
    // two forged): it goes out right behind the packet.
    T_PacketBuffer* contender;
};

// The window: slots form a ring; the start position holds the packet
// numbered startSeq (or a hole), the end position the newest packet (endSeq).
// A packet numbered s lies at startPos + (s - startSeq) modulo 1600.
struct T_QosWindow {
    int32_t started;
    SD_Timeval lostTime;  // the current gap wait (seconds always 0)
    int32_t hasLastArrival;
    uint32_t lastArrivalMs;
    uint32_t gapSum;  // inter-arrival gaps below 200 ms
    uint32_t gapCount;
    uint32_t packetInterval;  // smoothed, ms, at least 1
    T_QosSlot slots[QOS_WINDOW_SLOTS];
    uint16_t startPos;
    uint16_t endPos;
    uint16_t startSeq;
    uint16_t endSeq;
    uint16_t lastSeq;   // the number released last
    int32_t takingUp;   // the gap in front of the window's first packet is still open
    uint32_t takeUpMs;  // when the first packet arrived
};

class CSDQos {
public:
    // clock: the millisecond clock for arrival times, waits and statistics;
    // null selects the real clock.
    explicit CSDQos(ISDClock* clock = nullptr);
    virtual ~CSDQos();
    CSDQos(const CSDQos&) = delete;
    CSDQos& operator=(const CSDQos&) = delete;

    // ---- operations the owner overrides -----------------------------------
    // Receives each released packet; the buffer releases it afterwards.
    virtual void QosOutput(T_PacketBuffer* packet) = 0;
    // 1 when the gap in front of packet must be waited for, 0 when FEC will
    // restore it.
    virtual int NeedWaitLostPacket(T_PacketBuffer* packet);
    // 1 when FEC cannot rebuild the packets missing in front of packet.
    virtual int FecCannotRecover(T_PacketBuffer* packet);
    // Asks the sender for the numbers first..last.
    virtual void RequestRetrans(uint16_t first, uint16_t last);
    // A round-trip time in ms known elsewhere (used until one is learned).
    virtual uint32_t GetNackRtt();
    // 1 when requests can be sent.
    virtual int IsNackAvailable();
    // A packet refused because its gap was passed already (a late one or a
    // late copy); the owner may still use it while its FEC group is open.
    // The buffer releases it afterwards.
    virtual void OnLatePacket(T_PacketBuffer* /*packet*/) {}
    // A new stream starts (another sender, or this one started again): what
    // the owner keeps of the old one is no longer awaited, and the numbers
    // between the two were never sent.
    virtual void OnNewStream() {}

    // ---- life --------------------------------------------------------------
    // Resets window, statistics, NACK state and round-trip learning for a new
    // start; keeps N, the statistics period and the local NACK flag. 0, or -1.
    int StartQos(const char* name);
    // Releases every held packet; 0, or -1 without a window record.
    int MDCloseQos();
    // Offered; nothing in this system calls it.
    int StopQos() { return MDCloseQos(); }

    // ---- the receive path (receive thread) ------------------------------------
    // Takes the packet's single reference on QOS_PUT_STORED.
    int MDPutPacketToQos(T_PacketBuffer* packet);
    // Releases what can be released now.
    void MDQosProcess();
    // QOS_FLUSH_OUTPUT or QOS_FLUSH_RELEASE; then the window restarts with
    // the next packet and any NACK ends.
    void FlushQos(int mode);
    // Statistics, payload-type restore, QosOutput, release of one slot's packet.
    void MDQosPacketOut(T_QosSlot* slot);
    // Releases the slot's packet and empties the slot.
    void ReleaseSlot(T_QosSlot* slot);

    // True while packets wait in the window (the stray one aside not counted).
    bool HoldsPackets() const;
    // How long a missing datagram may still come: the lost time, plus the
    // retransmission wait when requests can be sent.
    uint32_t GapWaitMs();

    // ---- statistics (any thread) ---------------------------------------------
    // Loss ratio of the last finished 400 ms window, or 1.0 when no packet has
    // left for more than 600 ms.
    float GetLossRatio();
    // Receive bit rate of the last finished window in kbit/s (1 kbit = 1024
    // bits), or 0 when no packet has left for more than 600 ms.
    float GetRecvBitrate();
    // Lost + output packets (1 when both are 0) and output packets since start.
    // Offered; nothing in this system calls it.
    int GetPacketCounts(uint64_t* expected, uint64_t* output) const;

    // ---- settings (any thread) ------------------------------------------------
    // The receive thread reads these once per decision, so a change takes
    // effect with the next packet.
    void SetLocalNack(int on) { m_nLocalNack.store(on, std::memory_order_relaxed); }
    int GetLocalNack() const { return m_nLocalNack.load(std::memory_order_relaxed); }
    // How long a gap may hold the window while its copies are awaited; at
    // least one retransmission wait after the lost time is always given.
    void SetHoldLimitMs(uint32_t ms) { m_nHoldLimitMs.store(ms, std::memory_order_relaxed); }
    uint32_t GetHoldLimitMs() const { return m_nHoldLimitMs.load(std::memory_order_relaxed); }
    void DisableLostWait() { SetLostWaitCount(0); }
    void SetLostWaitCount(int32_t count) {
        m_nLostWaitCount.store(count, std::memory_order_relaxed);
    }
    int32_t GetLostWaitCount() const { return m_nLostWaitCount.load(std::memory_order_relaxed); }
    // The channel's pool holds poolSize buffers: a new line's run aside takes
    // at most a share of them. Set before the first packet is put.
    void SetStrayPoolSize(int32_t poolSize);

    // ---- inspection (receive thread, or while it is stopped) -------------------
    uint16_t GetStatPeriod() const { return m_usStatPeriod; }
    // The learned average when there is a sample, else GetNackRtt(); 10..200.
    uint32_t GetClampedNackRtt();
    uint32_t GetLostTimeMs() const;
    // Offered for the statistics and for tests; nothing in this system calls
    // these: lost so far in the current window with expected and late of the
    // last one; NACK successes per packet asked for; and the NACK and
    // round-trip state.
    int GetWindowStats(uint32_t* lost, uint16_t* expected, uint16_t* late) const;
    float GetNackSuccessRatio() const;
    uint32_t GetLearnedRttAvg() const { return m_nack.rttAvg; }
    uint32_t GetLearnedRttDev() const { return m_nack.rttDev; }
    uint32_t GetLearnedRttSamples() const { return m_nack.rttSamples; }
    uint32_t GetLearnedRttMax() const { return m_nack.rttMax; }
    // Some number asked for is still missing and awaited.
    bool IsNackInProgress();
    uint32_t GetNackRequested() const { return m_nack.requested; }
    uint32_t GetNackSuccesses() const { return m_nack.successes; }
    // What became of the requests (for the channel's summary at its end):
    // request messages made (GetNackRequested counts the numbers they
    // named), copies released in their place, copies refused (their place
    // filled or passed), and numbers asked for whose first sending came
    // after all (only late, not lost).
    uint32_t GetNackRounds() const { return m_nack.rounds; }
    uint32_t GetCopiesUsed() const { return m_nack.copiesUsed; }
    uint32_t GetCopiesUnused() const { return m_nack.copiesUnused; }
    uint32_t GetRequestedButCameFirst() const { return m_nack.cameFirst; }
    // Packets released, and numbers missing in their turn (before the FEC and
    // copies that came late repaired any).
    uint64_t GetOutputCount() const { return m_nOutputPackets.load(std::memory_order_relaxed); }
    uint64_t GetMissedCount() const { return m_nLostPackets.load(std::memory_order_relaxed); }
    uint32_t GetPacketInterval() const;
    const char* GetName() const { return m_szName; }
    // The window's first packet still has its take-up gap in front of it.
    bool IsTakingUp() const { return m_pQosT != nullptr && m_pQosT->takingUp != 0; }
    // The link reordered first sendings within the last QOS_REORDER_MEMORY_MS.
    bool ReorderSeen(uint32_t nowMs) const;
    // The first sequence number kept aside until the stream confirms it; -1
    // for none.
    int32_t GetStraySeq() const;

private:
    enum class HeadStep { kNext, kStop };

    void ResetState();
    void StartWindow(T_PacketBuffer* packet, uint32_t nowMs);
    void LearnInterval(uint32_t nowMs);
    uint16_t FreeSlots() const;
    int StoreInSlot(uint16_t pos, T_PacketBuffer* packet, uint32_t nowMs);
    bool TakesContender(T_QosSlot& slot, T_PacketBuffer* packet);
    // What went out last for each number, to tell a contender that comes
    // after its number went out from a late copy.
    void NoteReleased(const T_PacketBuffer* packet, bool contender);
    bool TakesLateContender(const T_PacketBuffer* packet);
    int RefuseOccupied(CSDLogEvery& log, const char* which, T_PacketBuffer* packet, uint16_t pos);
    int PlacePacket(T_PacketBuffer* packet, uint32_t nowMs, bool confirmed);
    int HoldStray(T_PacketBuffer* packet, uint32_t nowMs, bool needsQuiet);
    // The packet follows the newest one kept aside closely, in number and
    // clock.
    bool FollowsStrays(const T_PacketBuffer* packet, uint32_t nowMs) const;
    // The packet's sender clock lies on the window's time line.
    bool IsOnTimeLine(const T_PacketBuffer* packet, uint32_t nowMs) const;
    void PlaceConfirmedStrays(uint32_t nowMs);
    void DropStrays();
    // The window follows a new line: the one it leaves keeps its claim.
    void LeaveLine();
    bool OnWindowLine(T_PacketBuffer* packet, uint32_t nowMs) const;
    // The first sending goes on where the line left stopped.
    bool ContinuesLeftLine(T_PacketBuffer* packet, uint32_t nowMs);
    // A datagram of the line left: aside until the next one confirms it,
    // then the line takes the window back.
    int PutClaim(T_PacketBuffer* packet, uint32_t nowMs);
    void TakeLineBack(uint32_t nowMs);
    // The window starts over at packet: what it holds is dropped, and the
    // numbers between were never sent.
    void StartNewStream(T_PacketBuffer* packet, uint32_t nowMs);
    int PlaceBeforeTakeUp(T_PacketBuffer* packet, uint32_t nowMs);
    void NoteLateArrival(T_PacketBuffer* packet, uint32_t nowMs);
    int PlaceAfterEnd(T_PacketBuffer* packet, uint16_t pastEnd, uint32_t nowMs);
    int PlaceInWindow(T_PacketBuffer* packet, uint16_t pastStart, uint32_t nowMs);
    int PlaceBeforeWindow(T_PacketBuffer* packet, uint32_t nowMs);
    int RefuseOld(T_PacketBuffer* packet);
    // A jump of the stream; `otherSender` (another SSRC) always starts a new
    // stream, wherever its numbers fall.
    int HandleStreamJump(T_PacketBuffer* packet, uint32_t nowMs, bool otherSender = false);
    bool IsOtherSender(T_PacketBuffer* packet) const;

    void ApplyNackCutoff();
    HeadStep HandleHead(uint32_t nowMs, bool lastSlot);
    HeadStep HandleGap(T_QosSlot& head, uint32_t nowMs, bool lastSlot);
    HeadStep HandleGapWithRequests(T_QosSlot& head, uint32_t nowMs, bool lastSlot);
    HeadStep HandleTakeUp(T_QosSlot& head, uint32_t nowMs, bool lastSlot);
    bool ForcedPastGap(uint32_t nowMs) const;
    // Requests can be made now: the switch is on, the owner can send them
    // and gaps are waited for at all.
    bool RequestsOn();
    // How long after it was missed a number may hold the window.
    uint32_t HoldLimitMs();
    // How long a requested packet may take after its request: the round
    // trip and the larger of 0.6 of it and 4 times the round trips' spread.
    uint32_t RetransWaitMs(uint32_t rttMs) const;
    // Asks for what is due of the missing numbers first..last (one gap,
    // in front of `after`), oldest first, within the request budget.
    void AskForGap(uint16_t first, uint16_t last, T_PacketBuffer* after, uint32_t nowMs);
    // Asks for what is due in every gap of the window behind the head.
    void AskForWindowGaps(uint32_t nowMs);
    bool DueForRequest(const T_QosNumber& number, T_PacketBuffer* after, uint32_t nowMs);
    // Whether the FEC group of the missing number seq (in the gap in front of
    // `after`) cannot be rebuilt without asking.
    bool GroupNeedsNumber(uint16_t seq, T_PacketBuffer* after);
    bool SpanAround(uint16_t seq, T_PacketBuffer* after, T_FecGroupSpan* span);
    void Request(uint16_t first, uint16_t last, uint32_t nowMs);
    bool TakeRequestToken(uint32_t nowMs);
    // A copy of some number of the gap may still come.
    bool GapAwaited(uint16_t first, uint16_t last, T_PacketBuffer* after, uint32_t nowMs);
    bool GapWasAsked(uint16_t first, uint16_t last);
    void ReleaseHead(bool lastSlot);
    // A datagram of seq was placed: counts a request it answers and
    // measures the round trip with a copy of a number asked for once.
    void NoteArrival(const T_PacketBuffer* packet, uint32_t nowMs);
    void TakeRttSample(uint32_t sampleMs);

    void CountOutput(uint16_t seq, int32_t payloadLen);
    void CloseStatWindow(uint16_t seq, uint32_t nowMs, uint32_t elapsedMs);
    // Gives a retransmitted copy its first payload type back; true for a copy.
    bool RestoreRetransPayloadType(T_PacketBuffer* packet);
    float ReadFresh(std::atomic<uint64_t>& snapshot, std::atomic<uint32_t>& changeMs,
                    const std::atomic<float>& value, float staleValue);

    ISDClock* m_pClock;
    T_QosWindow* m_pQosT;                   // owned
    std::atomic<int32_t> m_nLostWaitCount;  // N; 0 (audio) never waits for a gap

    // Output statistics, written on the receive thread.
    struct OutputStats {
        uint16_t prevSeq = 0;  // the number released last
        bool prevSet = false;
        uint16_t windowStartSeq = 0;
        bool windowStartSet = false;
        uint16_t expected = 0;    // of the last finished window
        uint32_t windowLost = 0;  // of the current window
        uint64_t windowBytes = 0;
        uint32_t windowTimeMs = 0;
        bool windowTimed = false;
        uint16_t lateLast = 0;
        uint16_t lateCurrent = 0;
    };
    // The requests and the round trip learned from their copies.
    struct NackState {
        uint32_t successes = 0;  // numbers asked for that came
        uint32_t requested = 0;  // numbers named by requests
        uint32_t rttAvg = 0;
        uint32_t rttDev = 0;  // the samples' mean deviation from their average
        uint32_t rttSamples = 0;
        uint32_t rttMax = 0;
        uint32_t rounds = 0;        // request messages made
        uint32_t copiesUsed = 0;    // retransmitted copies released in their place
        uint32_t copiesUnused = 0;  // copies whose place was filled or passed already
        uint32_t cameFirst = 0;     // numbers asked for whose first sending came after all
        // The request budget: tokens of QOS_NACK_MAX_REQUESTS_PER_RTT a round
        // trip, refilled as time passes.
        uint32_t tokens = QOS_NACK_MAX_REQUESTS_PER_RTT;
        uint32_t tokensMs = 0;
        bool tokensTimed = false;
    };

    OutputStats m_stats;
    std::atomic<float> m_fRecvBitrate{0.0f};
    std::atomic<float> m_fLossRatio{0.0f};
    std::atomic<uint64_t> m_nOutputPackets{0};
    std::atomic<uint64_t> m_nLostPackets{0};
    uint16_t m_usStatPeriod = QOS_STAT_PERIOD_MS;

    // Snapshots of the two statistics accessors, which may run on two threads.
    std::atomic<uint64_t> m_nRateSnapshot{0};
    std::atomic<uint32_t> m_nRateChangeMs{0};
    std::atomic<uint64_t> m_nLossSnapshot{0};
    std::atomic<uint32_t> m_nLossChangeMs{0};

    char m_szName[64];
    // Set by the hub's NACK switch, read by its round-trip query, cleared for
    // good by the success-ratio cut-off on the receive thread.
    std::atomic<int32_t> m_nLocalNack{0};
    std::atomic<uint32_t> m_nHoldLimitMs{QOS_DEFAULT_HOLD_LIMIT_MS};
    NackState m_nack;
    // The numbers passed over, and what was asked for them.
    CSDQosMissing m_missing;
    // The FEC group of the packet released last, which the gap in front of
    // the head may still belong to.
    bool m_bHasLastOutSpan = false;
    T_FecGroupSpan m_lastOutSpan{};
    // Whether a FEC group needs requests, judged once a processing step
    // (nothing arrives within one).
    struct GroupVerdict {
        bool valid = false;
        T_FecGroupSpan span{};
        bool needs = false;
    };
    GroupVerdict m_groupVerdict;
    // The datagrams kept aside until the stream confirms them (owned), with
    // when each came, in their order.
    struct Stray {
        T_PacketBuffer* packet;
        uint32_t arrivalMs;
    };
    std::deque<Stray> m_strays;
    size_t m_nStrayRunMax = QOS_STRAY_RUN_MAX;
    // The strays start a new line (they would take the window back, to a new
    // stream, or off its time line): followed only once the window's line
    // has been silent for the line follower's window; dropped when a first
    // sending goes into the window first.
    bool m_bStrayNeedsQuiet = false;
    // The strays are the line left going on (its claim).
    bool m_bStrayClaims = false;
    CSDLineFollower m_line;
    // The window's time line: the sender clock and arrival of the last
    // first sending taken in.
    bool m_bHasTimeLine = false;
    uint32_t m_nLineClockMs = 0;
    uint32_t m_nLineArrivalMs = 0;
    // The SSRC of the window's line, once a first sending carried one.
    bool m_bHasLineSsrc = false;
    uint32_t m_nLineSsrc = 0;
    // The newest number of the window's line.
    uint16_t m_nLineSeq = 0;
    // Where the line left stopped, for its claim (SDLineFollower.h).
    struct LineMark {
        bool hasSsrc = false;
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        uint32_t clockMs = 0;
        uint32_t arrivalMs = 0;
    };
    LineMark m_leftLine;
    // The packet released last was a retransmitted copy.
    bool m_bLastOutWasCopy = false;
    struct Released {
        uint16_t seq = 0;
        uint32_t hash = 0;  // of the first that went out
        bool set = false;
        bool contended = false;  // a contender went out too
    };
    std::array<Released, QOS_RELEASED_MEMORY> m_released{};
    // When a first sending last arrived behind the newest held packet.
    bool m_bReorderSeen = false;
    uint32_t m_nLastReorderMs = 0;

    // Per-packet messages, which a flood of bad datagrams could otherwise
    // multiply: the first of a kind, then every 100th, and at most a few a
    // second.
    CSDLogEvery m_logNoPayload{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logOldRetrans{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logStreamJump{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logNackEnd{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logNackTooLong{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logNackSuccess{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logOccupiedA{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logOccupiedB{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logOccupiedC{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logOld{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logNoRoom{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logStray{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logLineBack{SD_LOG_EVERY_PACKETS, m_pClock};
};
