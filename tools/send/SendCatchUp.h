// What a run does once it finds itself behind its own pace: after a
// hold-up (the process stopped, the machine busy, a sink or an input that
// blocked) everything due meanwhile is late, and handing it all on at once
// would overflow the sink's send pools and lose pictures without a word.
// The rule depends on the input:
//
//   a file (it can be read again)   paces the backlog: the late media goes on
//                                   at its own pace from where it stopped
//                                   (the pacer is rebased), nothing skipped
//   a live input (a pipe, a feed)   catches up: skips what is late up to the
//                                   next picture it can resume at (in copy
//                                   mode a key frame; sound alone, any sound
//                                   frame), once that is live again
//
// Held up means an item is more than kHeldUpMs late. Live again means that
// the item to resume at is at most kLiveMs late, or that the input no longer
// gives its media faster than real time (measured over at least kGainSpanMs
// of media): its backlog is read, and what comes now is as live as it gets
// (the pacer is rebased there). Each hold-up is said in one line: how long,
// and what was skipped. Skipped items are the caller's to count.
//
// The media time skipped is the caller's to take out of the stamps of what
// follows (Step::skippedMs at the resumption), both media alike: the
// receiver then sees its stream go on without a jump in its time stamps (a
// jump far ahead of the datagrams' own arrival it takes for a forged one),
// and sound and pictures stay together.
//
//   CSendCatchUp catchUp(CSendCatchUp::Rule::kSkipToLive, copy, hasVideo);
//   const CSendCatchUp::Step step = catchUp.Next(item, pacer.LatenessMs(t), pacer.ElapsedMs());
//   if (step.rebase) pacer.Rebase(t);
//   if (!step.note.empty()) ... say it ...
//   if (step.skip) ... count it, do not hand it ...
//   ... at the end: say catchUp.End() when not empty
#pragma once

#include <cstdint>
#include <string>

#include "SendStage.h"

class CSendCatchUp {
public:
    static constexpr int64_t kHeldUpMs = 1000;
    static constexpr int64_t kLiveMs = 200;
    static constexpr int64_t kGainSpanMs = 250;

    enum class Rule { kPaceBacklog, kSkipToLive };

    // keyFramesOnly: video resumes at key frames only (copy mode); hasVideo:
    // the run sends pictures (else it resumes at sound).
    CSendCatchUp(Rule rule, bool keyFramesOnly, bool hasVideo);

    struct Step {
        bool skip = false;      // the item is not handed on
        bool rebase = false;    // the item is due now (CSendPacer::Rebase)
        int64_t skippedMs = 0;  // resumed here after skipping this much media
        std::string note;       // a line to say
    };
    // One item about to be paced: how late it is and the time since the
    // start (both from the pacer).
    Step Next(const SendItem& item, int64_t latenessMs, int64_t elapsedMs);
    // The input ended; the line to say when it ended while skipping.
    std::string End();
    bool Skipping() const { return m_skipping; }

private:
    bool Resumable(const SendItem& item) const;
    void Count(const SendItem& item);
    std::string Said(int64_t skippedMs, const char* how) const;

    Rule m_rule;
    bool m_keyFramesOnly;
    bool m_hasVideo;
    bool m_skipping = false;
    int64_t m_heldUpMs = 0;        // how late the first late item was
    int64_t m_firstSkippedMs = 0;  // media time of the first item skipped
    int64_t m_lastSkippedMs = 0;
    uint64_t m_pictures = 0;  // skipped in this hold-up
    uint64_t m_sound = 0;
    int64_t m_refMediaMs = 0;  // where the input's pace is measured from
    int64_t m_refElapsedMs = 0;
};
