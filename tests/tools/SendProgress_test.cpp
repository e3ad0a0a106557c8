// The progress line: its fields per medium, unknown values, the receiver's
// silence, the redraw once a second and the bit rate over the last second.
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
    const Case cases[] = {
        {"both media heard", Totals(62500, 1563, 2689), 2.95e6, Heard(1.2, 0.0, 23),
         "sent 0:01:02.5  2.95 Mbit/s  video 1563 loss 1.2 %  audio 2689 loss 0.0 %  rtt 23 ms"},
        {"nothing known yet",
         Totals(0, 0, 0),
         -1.0,
         {},
         "sent 0:00:00.0  - Mbit/s  video -  audio -"},
        {"no report yet", Totals(3725049, 7, 0), 0.0, Heard(-1.0, -1.0, -1, 1999),
         "sent 1:02:05.0  0.00 Mbit/s  video 7 loss -  audio -  rtt -"},
        // An audio-only file: no video, so no video loss either.
        {"audio only", Totals(-40, 0, 12), 1e5, Heard(-1.0, 3.0, 12),
         "sent 0:00:00.0  0.10 Mbit/s  video -  audio 12 loss 3.0 %  rtt 12 ms"},
        {"encode mode", encoded, 3e5, Heard(0.0, 100.0, 0),
         "sent 0:00:02.0  0.30 Mbit/s  video 50 loss 0.0 %  audio 86 loss 100.0 %  rtt 0 ms"},
        {"the receiver went silent", Totals(9000, 225, 388), 3e5, Heard(0.0, 0.0, 4, 2000),
         "sent 0:00:09.0  0.30 Mbit/s  video 225  audio 388  no reports from the receiver for 2 s"},
        {"nobody ever answered", Totals(5000, 125, 0), 3e5, Heard(-1.0, -1.0, -1, 5600),
         "sent 0:00:05.0  0.30 Mbit/s  video 125  audio -  no reports from the receiver for 5 s"},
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
        progress.Finish(2500, stats);
    }
    fclose(out);
    const std::string written(text, size);
    free(text);
    EXPECT_EQ(written,
              "\rsent 0:00:00.0  - Mbit/s  video 1  audio -"
              "\rsent 0:00:01.0  3.00 Mbit/s  video 2  audio -"
              "\rsent 0:00:01.0  4.00 Mbit/s  video 2 loss 2.5 %  audio -  rtt 40 ms"
              "\rsent 0:00:01.0  4.00 Mbit/s  video 2 loss 2.5 %  audio -  rtt 40 ms\n");
}

TEST(SendProgress, SilentWithoutAnOutput) {
    CSendProgress progress(nullptr);
    EXPECT_FALSE(progress.Due(5000));
    progress.Redraw(5000, {});  // nothing to write to, nothing breaks
    progress.Count(Unit(10));
    EXPECT_EQ(progress.Totals().accessUnits, 1u);
    EXPECT_EQ(progress.Totals().bytes, 10u);
}

}  // namespace
