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
// aside (kHold), and the heads behind it decide what it was:
//
//   refuted          a head in line with the time line (the stream goes
//                    on), or in line neither with it nor with the packets
//                    taken aside: they are dropped (stray or forged packets
//                    cost the frames they belong to, never the stream's
//                    timing);
//   joined           a head out of line too but in line with the last one
//                    taken aside, until they may be followed: it is taken
//                    aside behind them (JITTER_*_HELD_MAX at most);
//   confirmed        such a head once the time line has been silent for
//                    a few of its own intervals (SDLineFollower.h) and the
//                    first taken aside has been queued for the 0.8 B hold
//                    (or, with none behind, at least two taken aside then):
//                    the stream did jump (a sender that started over, a
//                    clip that loops, a stamp discontinuity), and the
//                    packets taken aside are the first of its new time
//                    line. The rule resynchronises to the first, which may
//                    leave at once, and they leave first, in order. Until
//                    then the time line may come back and refute them: a
//                    forged line in a short pause of the sender never
//                    leaves.
//
// The time line left keeps a claim: a head out of line with the time line
// but in line with the one it left (its stamp going on where that stopped)
// takes the stream back at once, without a hold, and the line it takes it
// from keeps no claim. So a forged line that a long pause of the sender let
// in goes as soon as the sender's packets reach the head.
//
// A forged pair beside a live stream is so never taken as a jump: the real
// stream's next packet, in line, refutes it. An honest jump loses nothing;
// its first packets leave once the old line has been silent for the
// window and the first has had the hold it would have had anyway.
//
// Back to resynchronising also: more than 2000 ms since the last release; a
// head younger than 0.2 B at more than 20 releases in a row spanning 4000 ms.
// With B = 0 every packet leaves the moment it is queued.
//
// The audio queue in front of the rule is kept in timestamp order within a
// few places (SDAVProcessOutput.cpp): an audio frame that the link delivered
// a place late is in line again when it reaches the head.
//
// So no head is held longer than the step limit or the 0.8 B hold, packets
// taken aside wait at most the silence window (up to LINE_SILENCE_MAX_MS)
// or the hold, and once their line stopped going on, the step limit (then
// they are dropped), and a burst of stray timestamps drains at once instead
// of filling the pool.
// The log lines of resynchronisations and drops are rate-limited.
//
// Times are the unsigned 32-bit milliseconds of the injected clock; every
// comparison is a difference, so the rule holds across the clock's wrap.
// Media timestamps wrap too (after 49.7 days) and are compared only through
// SDMediaTime.h.
#pragma once

#include <cstdint>

#include "SDClock.h"
#include "SDLineFollower.h"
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
// Packets taken aside on a new time line while the old one may still go on:
// more than the worth of the silence window or the hold (up to 480 ms) of
// either medium at any rate the receive pools hold, and at most half the
// pool (2000 video, 500 audio packs), which leaves the stream the rest.
constexpr uint32_t JITTER_VIDEO_HELD_MAX = 1000;
constexpr uint32_t JITTER_AUDIO_HELD_MAX = 64;

class CSDJitterBuffer {
public:
    enum Medium { kVideo, kAudio };
    enum Step {
        kRelease,  // take the head and hand it on
        kWait,     // pause, then ask again
        kAgain,    // timing broke: ask again at once (the head stays)
        kHold,     // out of line: take the head aside, then Judge the next head
    };
    // What the packets taken aside were.
    enum Verdict {
        kConfirmed,  // the first of a new time line: Decide on them, in order, before the next head
        kRefuted,    // drop them; the time line stays
        kJoined,     // undecided; the head judged goes aside behind them
        kUndecided,  // no head to judge them yet: ask again later
    };

    // index: the stream index, for the log lines. clock: null for the real one.
    CSDJitterBuffer(Medium medium, int32_t index, const T_JitterThresholds& limits,
                    ISDClock* clock);

    // arrivalMs: the clock reading when the head was queued; pts: its
    // timestamp copy.
    Step Decide(uint32_t arrivalMs, uint32_t pts);
    // With packets taken aside (after kHold), the next head's arrival and
    // timestamp judge them; the head stays queued for Decide, unless it
    // joined them.
    Verdict Judge(uint32_t arrivalMs, uint32_t pts);
    // With packets taken aside and no head behind them: kConfirmed once at
    // least two wait and the time line has been silent for the window,
    // kRefuted (logged; drop them) once they have waited the step limit,
    // else kUndecided. A stray at the stream's end has no packet behind it.
    Verdict JudgeWithoutHead();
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
    // Resynchronises to the first packet taken aside: the new time line.
    bool MayFollowHeld(uint32_t ms, uint32_t count) const;
    Verdict ConfirmHeld();
    Verdict RefuteHeld();
    Step TakeLineBack(uint32_t pts, uint32_t arrivalMs, uint32_t ageMs, uint32_t nowMs);
    uint32_t HeldMax() const;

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
    // The heads taken aside out of line: the start of a jump, if the old
    // line ends while they go on. The first and the last of them.
    uint32_t m_nHeldFirstPts = 0;
    uint32_t m_nHeldFirstArrivalMs = 0;
    uint32_t m_nHeldPts = 0;
    uint32_t m_nHeldArrivalMs = 0;
    uint32_t m_nHeldCount = 0;
    uint32_t m_nHeldSinceMs = 0;  // clock when the first was taken aside
    bool m_bHolding = false;
    // The time line's last arrival, against which a new line is followed,
    // and the claim of the time line left (its last packet below).
    CSDLineFollower m_line;
    uint32_t m_nLeftPts = 0;
    uint32_t m_nLeftArrivalMs = 0;
    uint32_t m_nBaseMs = 0;  // clock at the last release or resynchronisation
    int64_t m_nLateMs = 0;   // accumulated lateness of the releases
    bool m_bResync = true;
    uint32_t m_nEmptyCount = 0;
    uint32_t m_nEmptyStartMs = 0;
    CSDLogEvery m_backLog;
    CSDLogEvery m_jumpLog;
    CSDLogEvery m_emptyLog;
    CSDLogEvery m_dropLog;
    CSDLogEvery m_backLineLog;
};
