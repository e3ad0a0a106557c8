// One run of the sending tool: reads the input, decodes and converts (or,
// with --copy, re-frames) its video and audio, and hands everything to the
// sink at the file's own pace, with --loop, --duration, --fps and a stop
// flag (SIGINT) applied, and the progress line drawn meanwhile.
//
//   std::atomic<bool> stop{false};
//   CSendSession session(options, &sink, SD_RealClock(), SD_RealWaiter(), &stop, stderr);
//   session.SetNotices(stderr);
//   if (!session.Run(&error)) ...
//
// Run opens the sink only when the input is usable, and always closes a sink
// it opened; a stop ends the run as a success.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "SDClock.h"
#include "SendOptions.h"
#include "SendPacer.h"
#include "SendProgress.h"
#include "SendSink.h"

class CSendLineup;

class CSendSession {
public:
    CSendSession(const SendOptions& options, ISendSink* sink, ISDClock* clock, ISDWaiter* waiter,
                 const std::atomic<bool>* stop, FILE* progress);

    // Where the run says, once before sending, what it does with a file it
    // sends in part differently than asked (with --copy: audio encoded
    // again, key frames far apart); null (the default): nowhere.
    void SetNotices(FILE* out) { m_notices = out; }

    // False with *error set when the input or the sink cannot be used, or
    // when --copy cannot send the file (one line that says why and what to do).
    bool Run(std::string* error);
    const SendTotals& Totals() const { return m_progress.Totals(); }
    // What the last run said before sending, one line each.
    const std::vector<std::string>& Notes() const { return m_notes; }

private:
    class Rounds;

    // Hands on the items that are due, each at its time; false when a stop
    // came first.
    bool Deliver(CSendLineup* lineup);
    bool KeepPicture(int64_t timeMs);
    void Hand(const SendItem& item, int64_t timeMs);

    SendOptions m_options;
    ISendSink* m_sink;
    CSendPacer m_pacer;
    CSendProgress m_progress;
    FILE* m_notices = nullptr;
    std::vector<std::string> m_notes;
    int64_t m_durationMs = 0;      // 0: no limit
    double m_nextPictureMs = 0.0;  // --fps: the next picture's slot
};
