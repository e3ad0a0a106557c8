// What a network sink reports for the progress line, read off the terminal
// that sends for it: the bytes its sockets sent and, from the receiver's
// reports, each medium's loss, the round trip and how long the receiver has
// been silent.
//
// A medium's loss is known once a report for it has come, and only for a
// medium that the sink sends: a receiver may report on a medium that it
// hears nothing of (its reports then say 100 %, "nothing arrived lately"),
// for instance once this side's own reports on it reached the receiver.
// The round trip is the video channel's, or the audio channel's when no
// video goes out (a file without pictures).
//
//   CTerminalStats stats(clock);          // when the terminal is online
//   SendSinkStats now = stats.Read(terminal, sentVideo, sentAudio);
#pragma once

#include <cstdint>

#include "SDClock.h"
#include "SendSink.h"

class CSDTerminal;

class CTerminalStats {
public:
    // clock: measures the silence, from now on (null: the real one).
    explicit CTerminalStats(ISDClock* clock = nullptr);

    // Not thread-safe: one reader (the sink's thread).
    SendSinkStats Read(CSDTerminal& terminal, bool sentVideo, bool sentAudio);

private:
    ISDClock* m_clock;
    uint32_t m_lastReports = 0;
    uint32_t m_heardMs;  // when Read saw the report count move (the start before any)
};
