// The progress line: its fields, unknown values, the redraw once a second
// and the bit rate over the last second.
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

TEST(SendProgress, FormatsEveryField) {
    struct Case {
        int64_t mediaMs;
        uint64_t frames;
        double bits;
        SendSinkStats stats;
        const char* line;
    };
    const Case cases[] = {
        {62500,
         1563,
         2.95e6,
         {0, 1.2, 23},
         "sent 0:01:02.5  frames 1563  2.95 Mbit/s  loss 1.2 %  rtt 23 ms"},
        {0, 0, -1.0, {}, "sent 0:00:00.0  frames 0  - Mbit/s  loss -  rtt -"},
        {3725049,
         7,
         0.0,
         {-1, 0.0, 0},
         "sent 1:02:05.0  frames 7  0.00 Mbit/s  loss 0.0 %  rtt 0 ms"},
        {-40, 1, 1e5, {-1, -1.0, 12}, "sent 0:00:00.0  frames 1  0.10 Mbit/s  loss -  rtt 12 ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSendProgress::Format(c.mediaMs, c.frames, c.bits, c.stats), c.line);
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
        progress.Redraw(2000, {375000 + 500000, 2.5, 40});
        progress.Finish(2500, {375000 + 500000, 2.5, 40});
    }
    fclose(out);
    const std::string written(text, size);
    free(text);
    EXPECT_EQ(written,
              "\rsent 0:00:00.0  frames 1  - Mbit/s  loss -  rtt -"
              "\rsent 0:00:01.0  frames 2  3.00 Mbit/s  loss -  rtt -"
              "\rsent 0:00:01.0  frames 2  4.00 Mbit/s  loss 2.5 %  rtt 40 ms"
              "\rsent 0:00:01.0  frames 2  4.00 Mbit/s  loss 2.5 %  rtt 40 ms\n");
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
