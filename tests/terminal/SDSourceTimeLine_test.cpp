// The output thread's time line across source changes, on the fake clock: a
// small driver queues packs (source epoch, media time) at their arrival
// times and, every millisecond, asks the rule about the head until it says
// wait. A new sender's packets all leave, its first included, also when the
// old sender's last packets reach the queue after the source changed; a
// lone stray packet within one sender's stream is still dropped.
#include "SDSourceTimeLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"

namespace {

struct Pack {
    uint32_t arrivalMs;  // after the driver's start
    uint8_t epoch;
    uint32_t pts;
    int id;
};

// A stream of `count` packs, one every 40 ms from `firstArrival`, stamped
// from `firstPts`, each of the epoch, numbered from `firstId`.
std::vector<Pack> Stream(uint32_t count, uint32_t firstArrival, uint8_t epoch, uint32_t firstPts,
                         int firstId) {
    std::vector<Pack> packs;
    for (uint32_t k = 0; k < count; ++k) {
        packs.push_back(
            Pack{firstArrival + 40 * k, epoch, firstPts + 40 * k, firstId + static_cast<int>(k)});
    }
    return packs;
}

struct Outcome {
    std::vector<int> released;
    std::vector<int> dropped;
};

Outcome Play(std::vector<Pack> packs, uint32_t untilMs) {
    FakeClock clock(0xFFFFF000);
    const uint32_t start = clock.NowMs();
    CSDSourceTimeLine line(CSDJitterBuffer::kVideo, 0, SD_JitterThresholds(300), &clock);
    std::deque<Pack> future(packs.begin(), packs.end());
    std::deque<Pack> queue;
    Outcome out;
    for (uint32_t t = 0; t <= untilMs; ++t) {
        while (!future.empty() && future.front().arrivalMs <= t) {
            queue.push_back(future.front());
            queue.back().arrivalMs = clock.NowMs();
            future.pop_front();
        }
        while (!queue.empty()) {
            const Pack& head = queue.front();
            const CSDJitterBuffer::Step step = line.Decide(head.epoch, head.arrivalMs, head.pts);
            if (step == CSDJitterBuffer::kWait) {
                break;
            }
            if (step == CSDJitterBuffer::kRelease || step == CSDJitterBuffer::kDrop) {
                (step == CSDJitterBuffer::kRelease ? out.released : out.dropped).push_back(head.id);
                queue.pop_front();
            }
        }
        clock.Advance(1);
    }
    EXPECT_EQ(clock.NowMs() - start, untilMs + 1);
    return out;
}

std::vector<int> Ids(int first, int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(first + i);
    }
    return ids;
}

// An old sender (ids 0..49, stamped up to 1960) and a new one right after
// it (ids 100..149, stamped from 0): every pack of both leaves, in order.
TEST(SourceTimeLine, ANewSendersFirstPackLeavesWhateverCameBeforeIt) {
    struct Case {
        const char* name;
        uint8_t lateEpoch;  // of the old sender's last two packs
        uint32_t lateMs;    // when they arrive
    };
    const Case cases[] = {
        {"the old sender's packs all queued before the change", 1, 1900},
        {"its last two queued after the change, with the new epoch", 2, 2150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        std::vector<Pack> packs = Stream(48, 0, 1, 0, 0);
        packs.push_back(Pack{c.lateMs, c.lateEpoch, 1920, 48});
        packs.push_back(Pack{c.lateMs, c.lateEpoch, 1960, 49});
        const std::vector<Pack> next = Stream(50, 2150, 2, 0, 100);
        packs.insert(packs.end(), next.begin(), next.end());
        const Outcome out = Play(packs, 5000);
        std::vector<int> all = Ids(0, 50);
        const std::vector<int> second = Ids(100, 50);
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_EQ(out.released, all);
        EXPECT_TRUE(out.dropped.empty()) << logs.Dump();
    }
}

// The guard's twin: a lone pack far off the time line is dropped and
// nothing else is: in one sender's stream, right after its start, and right
// after a change to a new sender.
TEST(SourceTimeLine, ALoneStrayPackIsStillDropped) {
    for (const uint32_t strayAtMs : {10u, 1000u, 3500u, 2210u}) {
        SCOPED_TRACE(strayAtMs);
        std::vector<Pack> packs = Stream(50, 0, 1, 0, 0);
        const std::vector<Pack> next = Stream(50, 2150, 2, 0, 50);
        packs.insert(packs.end(), next.begin(), next.end());
        packs.push_back(Pack{strayAtMs, strayAtMs < 2150 ? uint8_t{1} : uint8_t{2}, 500000, 999});
        const std::vector<Pack> sorted = [&] {
            std::vector<Pack> s = packs;
            std::stable_sort(s.begin(), s.end(), [](const Pack& a, const Pack& b) {
                return a.arrivalMs < b.arrivalMs;
            });
            return s;
        }();
        const Outcome out = Play(sorted, 5000);
        EXPECT_EQ(out.released, Ids(0, 100));
        EXPECT_EQ(out.dropped, std::vector<int>{999});
    }
}

}  // namespace
