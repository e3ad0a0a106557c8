// The rule after a hold-up: a file's backlog is paced on (rebased, nothing
// skipped); a live input is caught up with, skipping to the next key frame
// (or picture, or sound frame) that is live again, either because it is on
// time or because the input no longer gives its media faster than real time.
// Every hold-up is said once, with what was skipped.
#include "SendCatchUp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rule = CSendCatchUp::Rule;

SendItem Item(SendItem::Kind kind, int64_t timeMs, bool key = false) {
    SendItem item;
    item.kind = kind;
    item.timeMs = timeMs;
    item.keyFrame = key;
    return item;
}

// A copy-mode stream of 25 pictures a second (a key frame each second) and
// a sound frame after each picture, read after a hold-up of `heldUpMs` at
// media time 1000: read at `rate` times real time (0: all at once, a
// backlog), as the pacer would see it.
struct Replayed {
    std::vector<int64_t> handedMs;  // media times handed on after the hold-up began
    int rebases = 0;
    int skipped = 0;
    std::vector<std::string> notes;
};

Replayed Replay(CSendCatchUp& rule, int64_t heldUpMs, double rate, int64_t untilMs,
                SendItem::Kind picture = SendItem::kAccessUnit, bool withPictures = true) {
    Replayed run;
    int64_t originMs = 0;  // the pacer's: media time 0 is due at this elapsed time
    for (int64_t t = 1000; t <= untilMs; t += 40) {
        const int64_t elapsedMs = 1000 + heldUpMs + static_cast<int64_t>((t - 1000) * rate);
        const SendItem items[] = {Item(picture, t, t % 1000 == 0), Item(SendItem::kAdts, t + 1)};
        for (const SendItem& item : items) {
            if (!withPictures && item.kind == picture) {
                continue;
            }
            const CSendCatchUp::Step step =
                rule.Next(item, elapsedMs - originMs - item.timeMs, elapsedMs);
            if (step.rebase) {
                originMs = elapsedMs - item.timeMs;
                ++run.rebases;
            }
            if (!step.note.empty()) {
                run.notes.push_back(step.note);
            }
            if (step.skip) {
                ++run.skipped;
            } else {
                run.handedMs.push_back(item.timeMs);
            }
        }
    }
    const std::string end = rule.End();
    if (!end.empty()) {
        run.notes.push_back(end);
    }
    return run;
}

TEST(SendCatchUp, AFilesBacklogIsPacedOnAndNothingSkipped) {
    CSendCatchUp rule(Rule::kPaceBacklog, true, true);
    const Replayed run = Replay(rule, 5000, 0.0, 3000);
    EXPECT_EQ(run.skipped, 0);
    EXPECT_EQ(run.rebases, 1) << "once late, on time again from there";
    EXPECT_EQ(run.handedMs.size(), 2u * 51);
    ASSERT_EQ(run.notes.size(), 1u);
    EXPECT_EQ(run.notes[0],
              "held up for 5.0 s: nothing skipped, the rest follows at its own pace from here, "
              "5.0 s later");
    // Late by the threshold or less is no hold-up.
    CSendCatchUp onTime(Rule::kPaceBacklog, true, true);
    EXPECT_TRUE(Replay(onTime, CSendCatchUp::kHeldUpMs, 1.0, 2000).notes.empty());
}

TEST(SendCatchUp, ALiveInputIsCaughtUpWithAtAKeyFrame) {
    struct Case {
        const char* name;
        double rate;             // how fast the input gives media after the hold-up
        SendItem::Kind picture;  // access units (copy) or decoded pictures
        bool withPictures;
        int64_t resumeMs;  // the first item handed after the hold-up
        int rebases;
        const char* note;
    };
    const Case cases[] = {
        // A backlog read at once: skipped up to the key frame that is on time.
        {"backlog, copy", 0.0, SendItem::kAccessUnit, true, 6000, 0,
         "5.0 s behind the live input (held up, or the input paused): to catch up, skipped "
         "5.0 s of it (125 pictures, 125 sound frames) up to its next key frame"},
        // Decoded pictures need no key frame: the first one on time.
        {"backlog, encode", 0.0, SendItem::kPicture, true, 5800, 0,
         "5.0 s behind the live input (held up, or the input paused): to catch up, skipped "
         "4.8 s of it (120 pictures, 120 sound frames)"},
        // Sound alone resumes at sound.
        {"backlog, sound only", 0.0, SendItem::kAccessUnit, false, 5801, 0,
         "5.0 s behind the live input (held up, or the input paused): to catch up, skipped "
         "4.8 s of it (0 pictures, 120 sound frames)"},
        // An input that paused gives its media at real time: nothing to catch
        // up with once that shows; resumed at the next key frame, rebased.
        {"paused input", 1.0, SendItem::kAccessUnit, true, 2000, 1,
         "5.0 s behind the live input (held up, or the input paused): to catch up, skipped "
         "1.0 s of it (25 pictures, 25 sound frames) up to its next key frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSendCatchUp rule(Rule::kSkipToLive, c.picture == SendItem::kAccessUnit, c.withPictures);
        const Replayed run = Replay(rule, 5000, c.rate, 8000, c.picture, c.withPictures);
        ASSERT_FALSE(run.handedMs.empty());
        EXPECT_EQ(run.handedMs.front(), c.resumeMs);
        EXPECT_EQ(run.rebases, c.rebases);
        ASSERT_EQ(run.notes.size(), 1u);
        EXPECT_EQ(run.notes[0], c.note);
        // Every item either handed on or skipped, the skipped all said.
        const size_t items = (c.withPictures ? 2u : 1u) * 176;
        EXPECT_EQ(run.handedMs.size() + static_cast<size_t>(run.skipped), items);
    }
}

TEST(SendCatchUp, AnInputThatEndsWhileSkippingSaysSo) {
    CSendCatchUp rule(Rule::kSkipToLive, true, true);
    const Replayed run = Replay(rule, 5000, 0.0, 3000);
    EXPECT_TRUE(run.handedMs.empty());
    ASSERT_EQ(run.notes.size(), 1u);
    EXPECT_EQ(run.notes[0],
              "5.0 s behind the live input (held up, or the input paused): to catch up, skipped "
              "2.0 s of it (51 pictures, 51 sound frames), and then it ended");
    EXPECT_EQ(rule.End(), "") << "said once";
}

}  // namespace
