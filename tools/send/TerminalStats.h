// What a network sink reports for the progress line, read off the terminal
// that sends for it: the bytes its sockets sent, the frames its send pools
// had no room for and, from the receiver's reports and requests, each
// medium's loss before repair (the mean over the run), whether the latest
// report says nothing arrives, the video datagrams sent again and the key
// frames asked for, the round trip and how long the receiver has been silent.
//
// A medium's figures are known once a report for it has come, and only for
// a medium that the sink sends: a receiver may report on a medium that it
// hears nothing of (its reports then say 100 %, "nothing arrived lately"),
// for instance once this side's own reports on it reached the receiver.
// The round trip is the video channel's, or the audio channel's when no
// video goes out (a file without pictures).
//
// It keeps the figures it read last: what a sink shows once its terminal
// has gone (read them once more just before it goes offline).
//
//   CTerminalStats stats(clock);
//   stats.Start();                        // a run begins: nothing known yet
//   SendSinkStats now = stats.Read(terminal, sentVideo, sentAudio);
//   ... terminal offline ...
//   SendSinkStats atTheClose = stats.Last();
#pragma once

#include <cstdint>

#include "SDClock.h"
#include "SendSink.h"

class CSDTerminal;

class CTerminalStats {
public:
    // clock: measures the silence, from now on until a Start (null: the real
    // one).
    explicit CTerminalStats(ISDClock* clock = nullptr);

    // Not thread-safe: one user (the sink's thread).
    // A new run: the last figures are forgotten, the silence counts from now.
    void Start();
    // The figures now, kept as the last ones.
    SendSinkStats Read(CSDTerminal& terminal, bool sentVideo, bool sentAudio);
    // The figures of the last Read since Start; nothing known (as
    // SendSinkStats{} says) before one.
    const SendSinkStats& Last() const { return m_last; }

private:
    ISDClock* m_clock;
    uint32_t m_lastReports = 0;
    uint32_t m_heardMs;  // when Read saw the report count move (the start before any)
    SendSinkStats m_last;
};
