// A source's media measured against its own pace: whether it streams, for
// how long it has, and when its silence is more than a pause between two of
// its frames. A stream of 30 pictures a second and one of 2 (slides, a
// screen share, a still camera) both stream; only a silence well beyond the
// stream's own frame interval counts.
//
// The run: media datagrams (with their media header) that follow one
// another. A run goes on across a gap between two of them
//   - up to twice the pace (and always up to STREAM_PACE_FLOOR_MS), or
//   - up to STREAM_PACE_LINE_GAP_MS when the datagram after the gap
//     continues the one before it (SDStreamDatagram.h): the same sender's
//     line, slow or paused a moment;
// after a longer gap, or one after which no continuing datagram comes, a
// new run begins. So a flood port that sends a fresh pair now and then
// never streams, and a sender that paused 200 ms in its first half second
// still has streamed since its first datagram.
//
// The pace: the longest gap a run went on across lately. Each such gap is
// learnt (up to STREAM_PACE_MAX_MS) and every gap wears the pace down by
// half its length, so that a steady stream keeps its frame interval and a
// pause is forgotten after twice its length of streaming.
//
// A silence counts once it is longer than twice the pace, and never before
// the follower's own floor (SilenceMs): so a source of a picture a second
// or more is silent only once two of its frame intervals have passed. Its
// run has ended once it has been silent for its run gap.
//
// Plain data, copied freely; each copy belongs to one thread.
#pragma once

#include <cstdint>

#include "SDStreamDatagram.h"

// A gap that never breaks a run, whatever the pace: frames at 4 a second.
constexpr uint32_t STREAM_PACE_FLOOR_MS = 250;
// The slowest pace learnt: a picture a second.
constexpr uint32_t STREAM_PACE_MAX_MS = 1000;
// The longest gap that a continuing datagram bridges.
constexpr uint32_t STREAM_PACE_LINE_GAP_MS = 2 * STREAM_PACE_MAX_MS;

// The silence after which a source of pace paceMs counts as silent, for a
// follower that waits floorMs after a stream of a fast pace.
inline uint32_t SD_StreamSilenceMs(uint32_t paceMs, uint32_t floorMs) {
    return floorMs > 2 * paceMs ? floorMs : 2 * paceMs;
}

class CSDStreamPace {
public:
    // A media datagram (read.media) that arrived at nowMs.
    void OnMedia(const T_StreamDatagram& read, uint32_t nowMs, bool video);

    bool Started() const { return m_bStarted; }
    uint32_t LastMs() const { return m_nLastMs; }
    uint32_t PaceMs() const { return m_nPaceMs; }
    // The last media datagram.
    const T_StreamDatagram& Last() const { return m_last; }
    // How long its run has streamed, up to its last media datagram.
    uint32_t RunMs() const { return m_bStarted ? m_nLastMs - m_nRunFromMs : 0; }
    // Whether its run began at least forMs before nowMs. A run ends only
    // where a later media datagram shows the gap: what it sends meanwhile
    // (its reports) is judged as part of it.
    bool StreamsFor(uint32_t nowMs, uint32_t forMs) const;
    // The longest gap its run goes on across at once: a silence this long
    // ends its run.
    uint32_t RunGapMs() const;
    // The silence after which it counts as silent, for a follower that waits
    // floorMs after a stream of a fast pace.
    uint32_t SilenceMs(uint32_t floorMs) const;

private:
    bool m_bStarted = false;
    uint32_t m_nLastMs = 0;
    uint32_t m_nRunFromMs = 0;
    uint32_t m_nPaceMs = 0;
    T_StreamDatagram m_last;
};
