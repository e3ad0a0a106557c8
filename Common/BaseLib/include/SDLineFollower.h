// When to follow a stream to a new line: packets that leave the line it
// runs on (its sequence numbers, its time stamps) and follow one another on
// a line of their own. An honest stream does that when it starts over (a
// sender restarted on its own ports, the next clip, a clip that loops) - and
// then its old line ends. Datagrams forged with the sender's own address
// can follow one another just as well, but the real stream runs on beside
// them. So the one rule for every layer that decides it (the reorder
// buffer's new stream, the jitter buffer's time line): a new line is
// followed only once the current line has been silent for LINE_SILENCE_MS
// (a few frame intervals, as the source rule waits for a restarted sender)
// while the new one goes on. The layer holds the new line's packets aside
// meanwhile (bounded), and drops them as strays when a packet on the current
// line comes: nothing of a real new line is lost, it starts that much later.
//
// Times are the unsigned 32-bit milliseconds of the layer's injected clock
// (or arrival times read from it), compared only as differences, so the rule
// holds across the clock's wrap.
#pragma once

#include <cstdint>

constexpr uint32_t LINE_SILENCE_MS = 150;

class CSDLineFollower {
public:
    explicit CSDLineFollower(uint32_t silenceMs = LINE_SILENCE_MS) : m_nSilenceMs(silenceMs) {}

    // A packet on the current line arrived (or was taken in) at ms.
    void NoteCurrentLine(uint32_t ms) {
        m_nLastMs = ms;
        m_bHasLine = true;
    }
    // No current line any more (a new stream from another source): the
    // next line is followed at once.
    void Forget() { m_bHasLine = false; }

    // True when, at ms (the arrival of a new line's packet, or the clock
    // when none came), the current line has been silent long enough for a
    // new one to take its place; always true without a current line.
    bool MayFollowAt(uint32_t ms) const {
        if (!m_bHasLine) {
            return true;
        }
        const auto silentMs = static_cast<int32_t>(ms - m_nLastMs);
        return silentMs >= static_cast<int32_t>(m_nSilenceMs);
    }

private:
    const uint32_t m_nSilenceMs;
    uint32_t m_nLastMs = 0;
    bool m_bHasLine = false;
};
