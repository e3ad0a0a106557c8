// When this side sent its loss reports, so that a round trip is never taken
// from a report that waited while this process was not running.
//
// A peer's report echoes our last report it received. Reports go out every
// housekeeping pass (about half a second); while this process is stopped
// (a debugger, SIGSTOP, a machine starved for seconds) none goes out, and the
// peer's reports queue up in our socket, all echoing the last report sent
// before the stop. Read after the stop, each gives (arrival here - our send)
// less the peer's hold: the time they waited in our socket reads as a round
// trip of seconds. Such an echo is recognised on our own clock: it names a
// report sent before a gap in our sending, or it arrives while our sending
// has stopped.
#pragma once

#include <cstdint>

class CSDReportPace {
public:
    // Two reports of ours this far apart (or more) mean that this process was
    // not running in between.
    static constexpr uint32_t kStallMs = 1000;

    // A report of ours goes out now.
    void NoteSent(uint32_t nowMs);
    // Whether a report that arrives now, echoing our report sent at
    // echoedSendMs, may give a round trip.
    bool EchoTrusted(uint32_t echoedSendMs, uint32_t nowMs) const;
    void Reset() { *this = CSDReportPace{}; }

private:
    bool m_bSent = false;
    uint32_t m_nLastSentMs = 0;
    bool m_bStalled = false;
    uint32_t m_nResumedMs = 0;  // our first report after the last stall
};
