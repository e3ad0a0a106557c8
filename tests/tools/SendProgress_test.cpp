// The progress line: its parts per medium (the video's loss before repair
// and what was repaired, never a sound figure that reads as loss), what the
// input lost, what was skipped or not sent, unknown values, the receiver's
// silence with its likely causes, "nothing arriving" only of a medium sent
// without a pause, the redraw once a second, a line ended for a note, and the
// bit rate over the last second.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SendProgress.h"

namespace {

SendItem Unit(size_t bytes) {
    SendItem item;
    item.kind = SendItem::kAccessUnit;
    item.bytes.resize(bytes);
    return item;
}

SendTotals Totals(int64_t mediaMs, uint64_t video, uint64_t audio) {
    SendTotals totals;
    totals.lastMediaMs = mediaMs;
    totals.accessUnits = video;
    totals.adtsFrames = audio;
    return totals;
}

// A network sink's figures.
SendSinkStats Heard(double video, double audio, int32_t rttMs, int64_t silentMs = 300) {
    SendSinkStats stats;
    stats.bytesSent = 0;
    stats.network = true;
    stats.reports = 4;
    stats.silentMs = silentMs;
    stats.videoLossPercent = video;
    stats.audioLossPercent = audio;
    stats.rttMs = rttMs;
    return stats;
}

TEST(SendProgress, FormatsEveryField) {
    struct Case {
        const char* what;
        SendTotals totals;
        double bits;
        SendSinkStats stats;
        const char* line;
    };
    SendTotals encoded;  // pictures and PCM blocks count as the frames they become
    encoded.lastMediaMs = 2000;
    encoded.pictures = 50;
    encoded.pcmBlocks = 86;
    // The sound's figure (36 %: reordered datagrams) never shows.
    SendSinkStats repaired = Heard(5.1, 36.0, 45);
    repaired.videoResent = 40;
    repaired.keyFramesAsked = 2;
    SendTotals caughtUp = Totals(12000, 175, 303);
    caughtUp.videoSkipped = 125;
    caughtUp.audioSkipped = 215;
    SendSinkStats full = Heard(0.0, 0.0, 3);
    full.videoNotSent = 17;
    full.audioNotSent = 1;
    SendSinkStats dark = Heard(2.0, 0.0, 8);
    dark.audioNothingArriving = true;
    SendTotals steady = Totals(4000, 100, 172);
    steady.videoSteadyMs = 4000;
    steady.audioSteadyMs = 4000;
    // The run itself sent nothing for a while (stopped, or its input
    // paused): the receiver's latest report speaks of that pause.
    SendTotals paused = steady;
    paused.videoSteadyMs = 1500;
    paused.audioSteadyMs = 0;
    SendSinkStats darkBoth = dark;
    darkBoth.videoNothingArriving = true;
    SendTotals lossyFeed = Totals(20000, 538, 779);
    lossyFeed.videoInputLost = 62;
    lossyFeed.audioInputLost = 84;
    SendSinkStats neverHeard = Heard(-1.0, -1.0, -1, 5600);
    neverHeard.reports = 0;
    // A feed that stopped: nothing is sent, and the receiver finds none.
    SendTotals waiting = Totals(20000, 598, 861);
    waiting.inputQuietMs = 2500;
    SendSinkStats nothingSent = Heard(0.0, 0.0, 9);
    nothingSent.videoNothingArriving = true;
    nothingSent.audioNothingArriving = true;
    const Case cases[] = {
        {"both media heard", Totals(62500, 1563, 2689), 2.95e6, Heard(1.2, 0.0, 23),
         "sent 0:01:02.5  2.95 Mbit/s  video 1563, late or lost before repair 1.2 %  audio 2689  "
         "rtt 23 "
         "ms"},
        {"what was repaired", Totals(24000, 600, 1033), 3.1e6, repaired,
         "sent 0:00:24.0  3.10 Mbit/s  video 600, late or lost before repair 5.1 %, resent 40, key "
         "frames "
         "asked 2  audio 1033  rtt 45 ms"},
        {"nothing known yet",
         Totals(0, 0, 0),
         -1.0,
         {},
         "sent 0:00:00.0  - Mbit/s  video -  audio -"},
        {"no report yet", Totals(3725049, 7, 0), 0.0, Heard(-1.0, -1.0, -1, 1999),
         "sent 1:02:05.0  0.00 Mbit/s  video 7, late or lost before repair -  audio -  rtt -"},
        // An audio-only file: no video, so no figure of loss at all.
        {"audio only", Totals(-40, 0, 12), 1e5, Heard(-1.0, 3.0, 12),
         "sent 0:00:00.0  0.10 Mbit/s  video -  audio 12  rtt 12 ms"},
        {"encode mode", encoded, 3e5, Heard(0.0, 100.0, 0),
         "sent 0:00:02.0  0.30 Mbit/s  video 50, late or lost before repair 0.0 %  audio 86  rtt 0 "
         "ms"},
        {"the sound arrives no more", steady, 3e5, dark,
         "sent 0:00:04.0  0.30 Mbit/s  video 100, late or lost before repair 2.0 %  audio 172, "
         "nothing "
         "arriving  rtt 8 ms"},
        {"nothing arrived while the run sent nothing", paused, 3e5, darkBoth,
         "sent 0:00:04.0  0.30 Mbit/s  video 100, late or lost before repair 2.0 %  audio 172  "
         "rtt 8 ms"},
        {"a network input lost frames", lossyFeed, 3e6, Heard(0.0, 0.0, 1),
         "sent 0:00:20.0  3.00 Mbit/s  video 538, input lost 62, late or lost before repair 0.0 %  "
         "audio 779, input lost 84  rtt 1 ms"},
        {"skipped to catch up", caughtUp, 2.75e6, Heard(0.0, 0.0, 0),
         "sent 0:00:12.0  2.75 Mbit/s  video 175, skipped 125, late or lost before repair 0.0 %  "
         "audio "
         "303, skipped 215  rtt 0 ms"},
        {"no room to send", Totals(9000, 225, 388), 3e5, full,
         "sent 0:00:09.0  0.30 Mbit/s  video 225, not sent 17, late or lost before repair 0.0 %  "
         "audio "
         "388, not sent 1  rtt 3 ms"},
        {"the receiver went silent", Totals(9000, 225, 388), 3e5, Heard(0.0, 0.0, 4, 2000),
         "sent 0:00:09.0  0.30 Mbit/s  video 225  audio 388  no reports from the receiver for 2 s: "
         "stopped, or it took another sender?"},
        {"waiting for a live input", waiting, 0.0, nothingSent,
         "sent 0:00:20.0  0.00 Mbit/s  video 598  audio 861  waiting for the input, nothing from "
         "it "
         "for 2.5 s"},
        {"nobody ever answered", Totals(5000, 125, 0), 3e5, neverHeard,
         "sent 0:00:05.0  0.30 Mbit/s  video 125  audio -  no reports from the receiver for 5 s: "
         "not running, or receiving another sender?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSendProgress::Format(c.totals, c.bits, c.stats), c.line) << c.what;
    }
}

TEST(SendProgress, RedrawsOnceASecondInPlace) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        CSendProgress progress(out);
        EXPECT_TRUE(progress.Due(0));
        progress.Count(Unit(125000));
        progress.MutableTotals().lastMediaMs = 0;
        progress.Redraw(0, {});
        EXPECT_FALSE(progress.Due(999));
        EXPECT_TRUE(progress.Due(1000));
        progress.Count(Unit(250000));  // 3 Mbit in the first second, all told
        progress.MutableTotals().lastMediaMs = 1000;
        progress.Redraw(1000, {});
        // A sink that knows what it sent counts instead of the handed bytes.
        SendSinkStats stats = Heard(2.5, -1.0, 40);
        stats.bytesSent = 375000 + 500000;
        progress.Redraw(2000, stats);
        progress.EndLine();  // a note goes below; ended once only
        progress.EndLine();
        progress.Finish(2500, stats);
    }
    fclose(out);
    const std::string written(text, size);
    free(text);
    EXPECT_EQ(written,
              "\rsent 0:00:00.0  - Mbit/s  video 1  audio -"
              "\rsent 0:00:01.0  3.00 Mbit/s  video 2  audio -"
              "\rsent 0:00:01.0  4.00 Mbit/s  video 2, late or lost before repair 2.5 %  audio -  "
              "rtt 40 ms\n"
              "\rsent 0:00:01.0  4.00 Mbit/s  video 2, late or lost before repair 2.5 %  audio -  "
              "rtt 40 ms\n");
}

// A medium is steady once handed on for kSteadyMs with no gap longer than
// kPauseMs, and no longer after such a gap (a hold-up of the run) or once it
// has not been handed on for kPauseMs (its input waits, or the run ended).
TEST(SendProgress, AMediumIsSteadyOnlyWhileItIsHandedOnWithoutAPause) {
    CSendProgress progress(nullptr);
    const auto steadyAt = [&](int64_t elapsedMs) {
        progress.Redraw(elapsedMs, {});
        return progress.Totals().videoSteadyMs;
    };
    EXPECT_EQ(steadyAt(0), 0);
    for (int64_t at = 0; at <= 3000; at += 40) {
        progress.Handed(true, at);
    }
    EXPECT_EQ(steadyAt(3000), 3000);
    EXPECT_EQ(progress.Totals().audioSteadyMs, 0);
    EXPECT_EQ(steadyAt(3000 + CSendProgress::kPauseMs), 3000 + CSendProgress::kPauseMs);
    EXPECT_EQ(steadyAt(3001 + CSendProgress::kPauseMs), 0);
    progress.Handed(true, 6000);  // after a hold-up: steady from here
    progress.Handed(true, 6040);
    EXPECT_EQ(steadyAt(6040), 40);
}

TEST(SendProgress, SilentWithoutAnOutput) {
    CSendProgress progress(nullptr);
    EXPECT_FALSE(progress.Due(5000));
    progress.Redraw(5000, {});  // nothing to write to, nothing breaks
    progress.Count(Unit(10));
    progress.CountSkipped(Unit(10));
    progress.EndLine();
    EXPECT_EQ(progress.Totals().accessUnits, 1u);
    EXPECT_EQ(progress.Totals().videoSkipped, 1u);
    EXPECT_EQ(progress.Totals().bytes, 10u);
}

}  // namespace
