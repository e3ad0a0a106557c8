// When to follow a stream to a new line: packets that leave the line it
// runs on (its sequence numbers, its time stamps) and follow one another on
// a line of their own. An honest stream does that when it starts over (a
// sender restarted on its own ports, the next clip, a clip that loops) - and
// then its old line ends. Datagrams forged with the sender's own address
// can follow one another just as well, but the real stream runs on beside
// them. So the one rule for every layer that decides it (the reorder
// buffer's new stream, the jitter buffer's time line):
//
//   silence   a new line is followed only once the current line has been
//             silent for SilenceMs() while the new one goes on: a few of
//             the current line's own intervals (LINE_SILENCE_PACES times
//             the longest gap between its packets lately, pictures at any
//             rate or sound frames), at least LINE_SILENCE_MS and at most
//             LINE_SILENCE_MAX_MS. A sender of 5 pictures a second, 200 ms
//             apart, is so never taken for silent between two of them.
//   claim     the line that was current when a new one was followed keeps
//             a claim: when it goes on (its numbers and clock continuing
//             where they stopped), it takes the stream back at once, with
//             the pace it had; the line it takes it from gets no such
//             claim. So a forged line that a pause of the sender let in
//             holds the stream only until the sender is back. A claim lasts
//             LINE_CLAIM_MS after the line fell silent.
//
// The layer holds the new line's packets aside meanwhile (bounded), and
// drops them as strays when a packet on the current line comes: nothing of
// a real new line is lost, it starts that much later. What "continuing
// where it stopped" means is the layer's (numbers, SSRC and sender clock in
// the reorder buffer, media time in the jitter buffer); the follower keeps
// the times.
//
// Times are the unsigned 32-bit milliseconds of the layer's injected clock
// (or arrival times read from it), compared only as differences, so the rule
// holds across the clock's wrap.
#pragma once

#include <algorithm>
#include <cstdint>

// The least silence: a few frame intervals at common rates.
constexpr uint32_t LINE_SILENCE_MS = 150;
// The silence spans this many of the line's longest gaps lately...
constexpr uint32_t LINE_SILENCE_PACES = 3;
// ...and no more than this: a sender sends a datagram at least every
// 500 ms, so three of its longest gaps.
constexpr uint32_t LINE_SILENCE_MAX_MS = 1500;
// Gaps longer than this are pauses, not the line's pace (a sender sends
// at least every 500 ms, give or take the network's jitter).
constexpr uint32_t LINE_PACE_GAP_MAX_MS = 750;
// The pace is the longest gap of the current and the previous span of this
// length: a line that slows down is followed at once, one that speeds up
// after a span or two.
constexpr uint32_t LINE_PACE_SPAN_MS = 3000;
// How long after it fell silent a line left may take the stream back.
constexpr uint32_t LINE_CLAIM_MS = 10000;

class CSDLineFollower {
public:
    CSDLineFollower() = default;

    // A packet on the current line arrived (or was taken in) at ms.
    void NoteCurrentLine(uint32_t ms) {
        if (m_current.live) {
            LearnPace(m_current, ms);
        } else {
            m_current = Line{};
            m_current.live = true;
            m_current.spanStartMs = ms;
        }
        m_current.lastMs = ms;
    }
    // No current line any more (a new stream from another source): the
    // next line is followed at once, and no line keeps a claim.
    void Forget() {
        m_current = Line{};
        m_left = Line{};
    }

    // How long the current line must be silent before a new one is followed.
    uint32_t SilenceMs() const {
        const uint32_t paced = m_current.Pace() * LINE_SILENCE_PACES;
        return std::min(std::max(paced, LINE_SILENCE_MS), LINE_SILENCE_MAX_MS);
    }

    // True when, at ms (the arrival of a new line's packet, or the clock
    // when none came), the current line has been silent long enough for a
    // new one to take its place; always true without a current line.
    bool MayFollowAt(uint32_t ms) const {
        if (!m_current.live) {
            return true;
        }
        const auto silentMs = static_cast<int32_t>(ms - m_current.lastMs);
        return silentMs >= static_cast<int32_t>(SilenceMs());
    }

    // A new line is followed in place of the current one; the current one
    // keeps a claim. The new line's first packet is noted by the caller.
    void Follow() {
        m_left = m_current;
        m_current = Line{};
    }

    // The line left may take the stream back at ms: it has a claim, and
    // fell silent no longer than LINE_CLAIM_MS before.
    bool HasClaimAt(uint32_t ms) const {
        return m_left.live && ms - m_left.lastMs <= LINE_CLAIM_MS;
    }
    // When the line left had its last packet.
    uint32_t LeftLastMs() const { return m_left.lastMs; }

    // The line left takes the stream back, with the pace it had; the line
    // it takes it from keeps no claim.
    void TakeBack() {
        m_current = m_left;
        m_left = Line{};
    }

private:
    struct Line {
        bool live = false;
        uint32_t lastMs = 0;
        uint32_t spanStartMs = 0;
        uint32_t spanLongestMs = 0;  // the longest gap of the current span
        uint32_t lastSpanLongestMs = 0;
        uint32_t Pace() const { return std::max(spanLongestMs, lastSpanLongestMs); }
    };

    static void LearnPace(Line& line, uint32_t ms) {
        const uint32_t gap = ms - line.lastMs;
        if (static_cast<int32_t>(gap) < 0 || gap > LINE_PACE_GAP_MAX_MS) {
            return;  // a pause, or a packet stamped before the last
        }
        if (ms - line.spanStartMs >= LINE_PACE_SPAN_MS) {
            line.lastSpanLongestMs = line.spanLongestMs;
            line.spanLongestMs = 0;
            line.spanStartMs = ms;
        }
        line.spanLongestMs = std::max(line.spanLongestMs, gap);
    }

    Line m_current;
    Line m_left;  // the line left when a new one was followed: its claim
};
