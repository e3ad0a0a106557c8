// One run of the sending tool: reads the input, decodes and converts (or,
// with --copy, re-frames) its video and audio, and hands everything to the
// sink at the file's own pace, with --loop, --duration, --fps and a stop
// flag (SIGINT) applied, and the progress line drawn meanwhile. After a
// hold-up it paces a file's backlog or catches up with a live input
// (SendCatchUp.h), saying so and counting what it skipped on the line.
//
//   std::atomic<bool> stop{false};
//   CSendSession session(options, &sink, SD_RealClock(), SD_RealWaiter(), &stop, stderr);
//   session.SetNotices(stderr);
//   if (!session.Run(&error)) ...
//
// A live input that ends is sent to its last picture and said to have
// ended (a network feed that stops giving is ended by its own time-out,
// e.g. udp://...?timeout=5000000; without one the run waits for it, and the
// progress line says so). A live input that pauses goes on from where it
// gives more: what it gives after a wait is as live as it gets.
//
// Run opens the sink only when the input is usable, and always closes a sink
// it opened; a stop ends the run as a success, also one that comes while the
// input has not begun.
#pragma once

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "SDClock.h"
#include "SendCatchUp.h"
#include "SendCopyPlan.h"
#include "SendOptions.h"
#include "SendPacer.h"
#include "SendProgress.h"
#include "SendSink.h"

class CSendLineup;

class CSendSession {
public:
    // A live input that gives nothing this long has stopped or ended: what
    // the run holds back to put both media in order goes out meanwhile, and
    // the progress line says that it waits for the input.
    static constexpr int64_t kInputQuietMs = 500;

    CSendSession(const SendOptions& options, ISendSink* sink, ISDClock* clock, ISDWaiter* waiter,
                 const std::atomic<bool>* stop, FILE* progress);

    // Where the run says what it does differently than asked or than the
    // input would have it: before sending, with --copy, audio encoded again
    // or key frames far apart; while it waits for an input to begin; after
    // a hold-up, what it skipped. Null (the default): nowhere.
    void SetNotices(FILE* out) { m_notices = out; }

    // False with *error set when the input or the sink cannot be used, or
    // when --copy cannot send the file (one line that says why and what to do).
    bool Run(std::string* error);
    const SendTotals& Totals() const { return m_progress.Totals(); }
    // What the last run said on the notices, one line each.
    const std::vector<std::string>& Notes() const { return m_notes; }

private:
    class Rounds;

    // Hands on the items that are due, each at its time; false when a stop
    // came first.
    bool Deliver(CSendLineup* lineup);
    bool KeepPicture(int64_t timeMs);
    void Hand(const SendItem& item, int64_t timeMs);
    // A live input's key frames far apart: warned of once.
    void WatchKeyFrames(const SendItem& item);
    void Say(const std::string& note);

    SendOptions m_options;
    ISendSink* m_sink;
    CSendPacer m_pacer;
    CSendProgress m_progress;
    const std::atomic<bool>* m_stop;
    FILE* m_notices = nullptr;
    std::vector<std::string> m_notes;
    SendCopyPlan m_plan;
    CSendCatchUp m_catchUp{CSendCatchUp::Rule::kPaceBacklog, false, false};
    int64_t m_skippedMs = 0;  // media time skipped so far: out of the stamps that follow
    std::optional<int64_t> m_keySinceMs;  // live --copy: the last key frame, or the first unit
    int64_t m_videoLostBeforeMs = -1;     // the input lost pictures before this media time
    bool m_keyGapSaid = false;
    // A live input has ended or gone quiet: what is left is its last, due
    // as it is, with nothing newer to catch up with.
    bool m_noCatchUp = false;
    // A read of a live network input waited for it (the run itself not held
    // up meanwhile): the next item is late for the input's pause, not the
    // run's, and is sent from there. A pipe's read waits unseen: a pipe
    // that pauses is caught up with as after a hold-up.
    bool m_inputResumed = false;
    int64_t m_durationMs = 0;      // 0: no limit
    double m_nextPictureMs = 0.0;  // --fps: the next picture's slot
};
