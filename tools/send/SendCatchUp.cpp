/*
 * Decides, item by item, whether a run that has fallen behind passes, skips or rebases its pacer.
 * Next passes items at most kHeldUpMs late; beyond that the pace-backlog rule only asks for a
 * rebase, while the skip-to-live rule starts skipping, resets the counts and the reference point,
 * and then skips until a resumable item is live again or the input stops gaining on real time.
 * Said builds the one-line report and End gives it when the input ends mid-skip.
 */
#include "SendCatchUp.h"

#include <cstdio>

namespace {

std::string Seconds(int64_t ms) {
    char text[32];
    // One decimal: 1234 ms gives "1.2 s".
    snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string Counted(uint64_t n, const char* what) {
    // 1 gives "1 picture", 3 "3 pictures".
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

CSendCatchUp::CSendCatchUp(Rule rule, bool keyFramesOnly, bool hasVideo)
    : m_rule(rule), m_keyFramesOnly(keyFramesOnly), m_hasVideo(hasVideo) {}

bool CSendCatchUp::Resumable(const SendItem& item) const {
    switch (item.kind) {
        case SendItem::kPicture:
            return true;
        case SendItem::kAccessUnit:
            // With key frames only, a video access unit is a resumption point only when it is a
            // key frame.
            return !m_keyFramesOnly || item.keyFrame;
        case SendItem::kPcm:
        case SendItem::kAdts:
            // Sound is a resumption point only in a run without pictures.
            return !m_hasVideo;
    }
    return false;
}

void CSendCatchUp::Count(const SendItem& item) {
    const bool picture = item.kind == SendItem::kPicture || item.kind == SendItem::kAccessUnit;
    ++(picture ? m_pictures : m_sound);
    m_lastSkippedMs = item.timeMs;
}

CSendCatchUp::Step CSendCatchUp::Next(const SendItem& item, int64_t latenessMs, int64_t elapsedMs) {
    Step step;
    if (!m_skipping) {
        // Exactly 1,000 ms late still passes.
        if (latenessMs <= kHeldUpMs) {
            return step;
        }
        // This rule never starts skipping: each item over the limit only rebases.
        if (m_rule == Rule::kPaceBacklog) {
            step.rebase = true;
            step.note = "held up for " + Seconds(latenessMs) +
                        ": nothing skipped, the rest follows at its own pace from here, " +
                        Seconds(latenessMs) + " later";
            return step;
        }
        m_skipping = true;
        m_heldUpMs = latenessMs;
        m_firstSkippedMs = item.timeMs;
        m_pictures = 0;
        m_sound = 0;
        m_refMediaMs = item.timeMs;
        m_refElapsedMs = elapsedMs;
        // Nothing tells yet whether the input is behind: not resumed here.
        Count(item);
        step.skip = true;
        return step;
    }
    if (Resumable(item)) {
        const int64_t media = item.timeMs - m_refMediaMs;
        const int64_t wall = elapsedMs - m_refElapsedMs;
        // Media 300 ms read in 200 ms of wall time: 800 < 900, still gaining; in 240 ms: 960 >
        // 900, not gaining, so it resumes.
        const bool measured = media >= kGainSpanMs;
        // Faster than 4/3 of real time: a backlog is being read.
        const bool gaining = measured && wall * 4 < media * 3;
        if (latenessMs <= kLiveMs || (measured && !gaining)) {
            m_skipping = false;
            // A rebase is asked for only when the item resumes because the input stopped gaining
            // while it is still over 200 ms late.
            step.rebase = latenessMs > kLiveMs;
            step.skippedMs = item.timeMs - m_firstSkippedMs;
            step.note = Said(item.timeMs - m_firstSkippedMs,
                             m_keyFramesOnly && m_hasVideo ? " up to its next key frame" : "");
            return step;
        }
        // The reference moves to each measured item, so the pace is judged over the latest stretch
        // only.
        if (measured) {
            m_refMediaMs = item.timeMs;
            m_refElapsedMs = elapsedMs;
        }
    }
    // Items that cannot be resumed at, and resumable ones not yet live, are skipped and counted.
    Count(item);
    step.skip = true;
    return step;
}

std::string CSendCatchUp::Said(int64_t skippedMs, const char* how) const {
    const std::string counts =
        Counted(m_pictures, "picture") + ", " + Counted(m_sound, "sound frame");
    return Seconds(m_heldUpMs) +
           " behind the live input (held up, or the input paused): to catch up, skipped " +
           Seconds(skippedMs) + " of it (" + counts + ")" + how;
}

std::string CSendCatchUp::End() {
    if (!m_skipping) {
        return "";
    }
    m_skipping = false;
    // The span reported runs from the first skipped item to the last.
    return Said(m_lastSkippedMs - m_firstSkippedMs, ", and then it ended");
}
