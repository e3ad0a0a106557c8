// The release rule of one output thread: when the oldest queued packet of a
// medium may leave, paced by the media timestamps against the millisecond
// clock and anchored to the jitter-buffer time B.
//
// A plain rule: the output thread shows it the head packet (its arrival
// time and the timestamp copy of its media header) and does what it says.
//
//   resynchronising  the head is held until it has been queued for 0.8 B;
//                    there the clock base restarts. The rule starts here.
//   paced            a packet leaves once the clock has moved, since the
//                    last release, by its timestamp step less the lateness
//                    gathered so far; while the head is older than B each
//                    release counts 5 ms earlier, so a full buffer drains.
//
// The time line: a head is in line when its timestamp is not below the last
// one and at most the step limit (600 ms) ahead of it, or ahead by no more
// than its arrival came after the last one's plus that limit (a sender that
// paused). A head out of line does not move the time base; it is taken
// aside (kHold), and the next head decides what it was:
//
//   refuted          the next head is in line with the time line, or not in
//                    line with the one held: the held one is dropped (a
//                    stray or forged packet costs the frame it belongs to,
//                    never the stream's timing);
//   confirmed        the next head is out of line too but in line with the
//                    one held: the stream did jump (a sender that started
//                    over, a clip that loops, a stamp discontinuity), and
//                    the held one is the first packet of its new time line.
//                    The rule resynchronises to it, and it leaves first.
//
// Back to resynchronising also: more than 2000 ms since the last release; a
// head younger than 0.2 B at more than 20 releases in a row spanning 4000 ms.
// With B = 0 every packet leaves the moment it is queued.
//
// The audio queue in front of the rule is kept in timestamp order within a
// few places (SDAVProcessOutput.cpp): an audio frame that the link delivered
// a place late is in line again when it reaches the head.
//
// So no head is held longer than the step limit or the 0.8 B hold, a packet
// taken aside waits for the next one at most the step limit (then it is
// dropped), and a burst of stray timestamps drains at once instead of
// filling the pool.
// The log lines of resynchronisations and drops are rate-limited.
//
// Times are the unsigned 32-bit milliseconds of the injected clock; every
// comparison is a difference, so the rule holds across the clock's wrap.
// Media timestamps wrap too (after 49.7 days) and are compared only through
// SDMediaTime.h.
#pragma once

#include <cstdint>

#include "SDClock.h"
#include "SDLogEvery.h"

// The three limits of one medium, in ms.
struct T_JitterThresholds {
    uint32_t lowMs;     // 0.2 B: below it the buffer counts as running empty
    uint32_t holdMs;    // 0.8 B: the hold after a resynchronisation
    uint32_t bufferMs;  // B
};

// 0.2 B and 0.8 B truncated to whole milliseconds.
T_JitterThresholds SD_JitterThresholds(uint32_t bufferMs);

constexpr uint32_t JITTER_PAUSE_RESYNC_MS = 2000;
constexpr int32_t JITTER_AUDIO_STEP_RESYNC_MS = 600;
constexpr int32_t JITTER_VIDEO_STEP_RESYNC_MS = 600;
constexpr int64_t JITTER_DRAIN_STEP_MS = 5;
constexpr uint32_t JITTER_EMPTY_RELEASES = 20;
constexpr uint32_t JITTER_EMPTY_RESYNC_MS = 4000;

class CSDJitterBuffer {
public:
    enum Medium { kVideo, kAudio };
    enum Step {
        kRelease,  // take the head and hand it on
        kWait,     // pause, then ask again
        kAgain,    // timing broke: ask again at once (the head stays)
        kHold,     // out of line: take the head aside, then Judge the next head
    };
    // What the packet taken aside was.
    enum Verdict {
        kConfirmed,  // the first of a new time line: Decide on it before the next head
        kRefuted,    // drop it; the time line stays
    };

    // index: the stream index, for the log lines. clock: null for the real one.
    CSDJitterBuffer(Medium medium, int32_t index, const T_JitterThresholds& limits,
                    ISDClock* clock);

    // arrivalMs: the clock reading when the head was queued; pts: its
    // timestamp copy.
    Step Decide(uint32_t arrivalMs, uint32_t pts);
    // With a packet taken aside (after kHold), the next head's arrival and
    // timestamp judge it; the next head itself stays queued for Decide.
    Verdict Judge(uint32_t arrivalMs, uint32_t pts);
    // With a packet taken aside and no head behind it: true (logged; drop
    // it) once it has waited the step limit since it was taken aside. A
    // jump's next packet comes sooner; a stray at the stream's end has none.
    bool GivesUpHeld();
    bool IsHolding() const { return m_bHolding; }
    // A new stream (another source): forgets the time line and starts
    // resynchronising, as at construction.
    void Restart();

    bool IsResyncing() const { return m_bResync; }
    int64_t LateSum() const { return m_nLateMs; }

private:
    Step Release(uint32_t pts, uint32_t arrivalMs, uint32_t ageMs, uint32_t nowMs, int64_t lateMs);
    // Logs the resynchronisation, then StartResync.
    Step Resync(uint32_t pts, uint32_t arrivalMs, int64_t step);
    // Back to resynchronising from the head, which stays queued; no log line.
    Step StartResync(uint32_t pts, uint32_t arrivalMs);
    // The medium's step limit of the time line.
    int32_t StepLimitMs() const;
    void LogResync(uint32_t pts, int64_t step);
    void LogDropHeld();
    void SetLastPts(uint32_t pts, uint32_t arrivalMs);
    // A packet stamped pts that arrived at arrivalMs follows one stamped
    // fromPts that arrived at fromArrivalMs.
    bool IsInLine(uint32_t pts, uint32_t arrivalMs, uint32_t fromPts, uint32_t fromArrivalMs) const;
    bool RanEmpty(uint32_t ageMs, uint32_t nowMs);

    const Medium m_medium;
    const int32_t m_nIndex;
    const T_JitterThresholds m_limits;
    ISDClock* m_pClock;
    // A stream's first timestamp is 0, so "none yet" needs its own flag:
    // taking a last timestamp of 0 for none would let the second packet of
    // every stream leave one step early.
    uint32_t m_nLastPts = 0;
    uint32_t m_nLastArrivalMs = 0;  // of the packet that set m_nLastPts
    bool m_bHasLastPts = false;
    // The head taken aside out of line: the start of a jump, if the next
    // head follows it.
    uint32_t m_nHeldPts = 0;
    uint32_t m_nHeldArrivalMs = 0;
    uint32_t m_nHeldSinceMs = 0;  // clock when it was taken aside
    bool m_bHolding = false;
    uint32_t m_nBaseMs = 0;  // clock at the last release or resynchronisation
    int64_t m_nLateMs = 0;   // accumulated lateness of the releases
    bool m_bResync = true;
    uint32_t m_nEmptyCount = 0;
    uint32_t m_nEmptyStartMs = 0;
    CSDLogEvery m_backLog;
    CSDLogEvery m_jumpLog;
    CSDLogEvery m_emptyLog;
    CSDLogEvery m_dropLog;
};
