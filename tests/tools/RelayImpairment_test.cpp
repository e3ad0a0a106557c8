// The relay's impairment model on a fake clock: delay and order, the seeded
// decisions, random and two-state loss, datagrams dropped by number, jitter,
// reordering, duplicates and the queue bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "FakeClock.h"
#include "RelayImpairment.h"

namespace {

// Datagrams carry their number, so the tests see what left and in what order.
void SubmitNumbered(CImpairmentPipe& pipe, uint32_t number) {
    // Every datagram is 16 bytes, all zero except its number in the first four bytes in host byte
    // order, so two datagrams make the 32 outBytes checked below.
    uint8_t bytes[16] = {};
    std::memcpy(bytes, &number, sizeof(number));
    pipe.Submit(bytes, sizeof(bytes));
}

// Reads back the first four bytes of each datagram, so every datagram must be at least four bytes
// long; those from SubmitNumbered always are.
std::vector<uint32_t> Numbers(const std::vector<RelayDatagram>& datagrams) {
    std::vector<uint32_t> numbers;
    for (const RelayDatagram& d : datagrams) {
        uint32_t number = 0;
        std::memcpy(&number, d.bytes.data(), sizeof(number));
        numbers.push_back(number);
    }
    return numbers;
}

// Submits `count` datagrams `spacingMs` apart and takes out everything.
std::vector<uint32_t> RunThrough(const ImpairmentConfig& config, uint64_t seed, uint32_t count,
                                 uint32_t spacingMs = 1, ImpairmentStats* stats = nullptr) {
    // The start is 4096 ms before the 32-bit counter wraps. Only runs longer than that pass the
    // wrap while submitting, such as the 200000 datagrams of the loss measurements.
    FakeClock clock(0xFFFFF000u);  // crosses the clock's wrap on the way
    CImpairmentPipe pipe(config, seed, &clock);
    std::vector<RelayDatagram> out;
    for (uint32_t i = 0; i < count; ++i) {
        SubmitNumbered(pipe, i);
        // Taking after each submission lets a datagram with no delay leave in the millisecond it
        // came in, before the clock moves on.
        pipe.TakeDue(&out);
        clock.Advance(spacingMs);
    }
    // MsUntilNextDue is -1 once nothing is held, so the loop advances exactly to each next due
    // time and ends with the queue empty.
    for (int32_t wait = pipe.MsUntilNextDue(); wait >= 0; wait = pipe.MsUntilNextDue()) {
        clock.Advance(static_cast<uint32_t>(wait));
        pipe.TakeDue(&out);
    }
    if (stats != nullptr) {
        *stats = pipe.Stats();
    }
    return Numbers(out);
}

// Each datagram that came in, plus each duplicate copy, is counted exactly once: sent, lost for
// one of three reasons, dropped by the queue bound, or still held.
void ExpectConserved(const ImpairmentStats& s) {
    EXPECT_EQ(s.in + s.duplicated,
              s.out + s.lostRandom + s.lostBurst + s.lostChosen + s.overflow + s.pending);
}

TEST(RelayImpairment, DelayHoldsEachDatagramExactlyAcrossTheClockWrap) {
    // The clock starts 8 ms before the wrap. Datagram 0 is due at start + 10 and datagram 1,
    // submitted 3 ms later, at start + 13, so the first wait is 10 - 3 = 7.
    FakeClock clock(0xFFFFFFF8u);
    ImpairmentConfig config;
    config.delayMs = 10;
    CImpairmentPipe pipe(config, 1, &clock);
    std::vector<RelayDatagram> out;

    EXPECT_EQ(pipe.MsUntilNextDue(), -1);
    SubmitNumbered(pipe, 0);
    clock.Advance(3);
    SubmitNumbered(pipe, 1);
    EXPECT_EQ(pipe.MsUntilNextDue(), 7);
    clock.Advance(6);  // past the wrap, one millisecond early
    EXPECT_EQ(pipe.TakeDue(&out), 0u);
    EXPECT_EQ(pipe.MsUntilNextDue(), 1);
    clock.Advance(1);
    EXPECT_EQ(pipe.TakeDue(&out), 1u);
    EXPECT_EQ(pipe.MsUntilNextDue(), 3);
    clock.Advance(3);
    EXPECT_EQ(pipe.TakeDue(&out), 1u);
    EXPECT_EQ(Numbers(out), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(pipe.MsUntilNextDue(), -1);
    EXPECT_EQ(pipe.Stats().outBytes, 32u);
}

TEST(RelayImpairment, SameSeedSameDropsWhateverTheDelay) {
    ImpairmentConfig lossy;
    lossy.lossPercent = 10;
    lossy.bursty = true;
    lossy.burst = GilbertElliott::ForAverage(5, 4);
    ImpairmentConfig delayed = lossy;
    delayed.delayMs = 25;
    delayed.jitterMs = 40;

    // The first two runs are identical. The third adds a 25 ms delay and up to 40 ms of jitter,
    // and the fourth changes only the seed.
    const std::vector<uint32_t> first = RunThrough(lossy, 77, 2000);
    const std::vector<uint32_t> again = RunThrough(lossy, 77, 2000);
    std::vector<uint32_t> jittered = RunThrough(delayed, 77, 2000);
    const std::vector<uint32_t> otherSeed = RunThrough(lossy, 78, 2000);

    EXPECT_EQ(first, again);
    EXPECT_NE(first, jittered) << "jitter of 40 ms over 1 ms spacing must reorder";
    std::sort(jittered.begin(), jittered.end());
    // The undelayed run leaves in ascending order. Equality after sorting therefore means the
    // draws that decide loss do not depend on timing.
    EXPECT_EQ(first, jittered) << "delay and jitter must not change which datagrams pass";
    EXPECT_NE(first, otherSeed);
}

// Datagrams chosen by number go, and every other datagram meets the same
// fate as without the choice: the same loss, the same jitter, the same order.
TEST(RelayImpairment, ChosenDatagramsDropWithoutShiftingOtherDecisions) {
    ImpairmentConfig config;
    config.lossPercent = 10;
    config.delayMs = 5;
    config.jitterMs = 10;
    config.duplicatePercent = 2;
    ImpairmentConfig chosen = config;
    // Arrivals 0 and 1 are the first two of the 1000 and 999 is the last, so both ends of the run
    // are covered.
    chosen.dropArrivals = {0, 1, 40, 999};

    ImpairmentStats plainStats;
    ImpairmentStats chosenStats;
    const std::vector<uint32_t> plain = RunThrough(config, 31, 1000, 1, &plainStats);
    const std::vector<uint32_t> dropped = RunThrough(chosen, 31, 1000, 1, &chosenStats);

    // The chosen run must equal the plain run with the four numbers taken out, in the same order;
    // any shift in the draws for the other datagrams would break this.
    std::vector<uint32_t> expected;
    for (uint32_t n : plain) {
        if (n != 0 && n != 1 && n != 40 && n != 999) {
            expected.push_back(n);
        }
    }
    EXPECT_EQ(dropped, expected);
    EXPECT_NE(plain, expected) << "the seed must pass at least one chosen datagram";
    // A chosen datagram counts as chosen, also when the draw would have lost it.
    EXPECT_EQ(chosenStats.lostChosen, 4u);
    // Random losses in the chosen run therefore lie between the plain run's count and four below
    // it.
    EXPECT_LE(chosenStats.lostRandom, plainStats.lostRandom);
    EXPECT_GE(chosenStats.lostRandom + 4, plainStats.lostRandom);
    ExpectConserved(chosenStats);

    // Nothing chosen past the end: nothing dropped by number.
    ImpairmentConfig beyond;
    // Only 100 datagrams arrive, so arrival 5000 never comes.
    beyond.dropArrivals = {5000};
    ImpairmentStats beyondStats;
    EXPECT_EQ(RunThrough(beyond, 31, 100, 1, &beyondStats).size(), 100u);
    EXPECT_EQ(beyondStats.lostChosen, 0u);
}

// Runs of consecutive losses among `count` datagrams.
struct LossShape {
    // Percent of all numbers that never arrived.
    double lossPercent;
    // Lost numbers per run of consecutive losses; 0 when nothing was lost.
    double meanBurst;
};

// A run starts at number 0 if it is lost, and at each lost number whose predecessor arrived.
// Missing 3, 4 and 7 give 3 lost in 2 runs, a mean of 1.5.
LossShape MeasureLoss(const ImpairmentConfig& config, uint32_t count) {
    const std::vector<uint32_t> passed = RunThrough(config, 2024, count);
    const std::set<uint32_t> arrived(passed.begin(), passed.end());
    uint32_t lost = 0;
    uint32_t bursts = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (arrived.count(i) == 0) {
            ++lost;
            bursts += (i == 0 || arrived.count(i - 1) != 0) ? 1 : 0;
        }
    }
    // With no loss at all the mean run is 0, not a division by zero.
    return {100.0 * lost / count, bursts == 0 ? 0.0 : static_cast<double>(lost) / bursts};
}

TEST(RelayImpairment, LossModelsReachTheirAverageAndBurstLength) {
    struct Case {
        const char* name;
        double random;
        bool bursty;
        GilbertElliott model;
        double expectPercent;
        double expectBurst;  // mean run of losses
    };
    // For independent loss p the mean run is 1 / (1 - p): 1 / 0.95 is about 1.05 and 1 / 0.9 about
    // 1.11. In the two-state cases the share of time in the bad state, 1 / (1 + 20) for the last
    // case, times the loss there gives the average.
    const Case cases[] = {
        {"random 5 %", 5, false, {}, 5.0, 1.05},
        {"random 10 %", 10, false, {}, 10.0, 1.11},
        {"bursts of 3, 2 % average", 0, true, GilbertElliott::ForAverage(2, 3), 2.0, 3.0},
        {"bursts of 8, 5 % average", 0, true, GilbertElliott::ForAverage(5, 8), 5.0, 8.0},
        // good->bad 1 %, bad->good 20 %, half lost in the bad state: 2.4 % on average,
        // and a loss follows a loss with 0.8 x 0.5 chance
        {"explicit two-state", 0, true, {1, 20, 0, 50}, 100.0 / 21 * 0.5, 1.0 / 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImpairmentConfig config;
        config.lossPercent = c.random;
        config.bursty = c.bursty;
        config.burst = c.model;
        if (c.bursty) {
            // The model's own average must match exactly before the measurement is compared within
            // its tolerance.
            EXPECT_NEAR(c.model.AverageLossPercent(), c.expectPercent, 1e-9);
        }
        // 200000 datagrams at 1 ms under a fixed seed, with tolerances of 10 % on the loss and 15
        // % on the run length.
        const LossShape shape = MeasureLoss(config, 200000);
        EXPECT_NEAR(shape.lossPercent, c.expectPercent, c.expectPercent * 0.1);
        EXPECT_NEAR(shape.meanBurst, c.expectBurst, c.expectBurst * 0.15);
    }
}

TEST(RelayImpairment, ReorderHoldsDatagramsBackBehindLaterOnes) {
    ImpairmentConfig config;
    // About one in ten datagrams is held back 5 ms. Nothing is lost, so all 1000 must arrive.
    config.reorderPercent = 10;
    config.reorderMs = 5;
    ImpairmentStats stats;
    const std::vector<uint32_t> out = RunThrough(config, 5, 1000, 1, &stats);

    ASSERT_EQ(out.size(), 1000u);
    EXPECT_NEAR(static_cast<double>(stats.reordered), 100.0, 30.0);
    // A held datagram leaves 5 ms late, after the next 5 datagrams.
    size_t late = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        // Each descent marks a held datagram that later ones overtook. It falls at most 5 places:
        // a 5 ms hold over 1 ms spacing.
        if (out[i] > out[i + 1]) {
            ++late;
            EXPECT_LE(out[i] - out[i + 1], 5u);
        }
    }
    EXPECT_GT(late, 50u);
    ExpectConserved(stats);
}

TEST(RelayImpairment, DuplicatesFollowTheirOriginal) {
    ImpairmentConfig config;
    // Every datagram is copied once and each copy leaves right after its original, so 4 in plus 4
    // copies give 8 out.
    config.duplicatePercent = 100;
    config.delayMs = 2;
    ImpairmentStats stats;
    const std::vector<uint32_t> out = RunThrough(config, 9, 4, 1, &stats);

    EXPECT_EQ(out, (std::vector<uint32_t>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(stats.duplicated, 4u);
    ExpectConserved(stats);
}

TEST(RelayImpairment, FullQueueDropsAsOverflowAndCountsStayBalanced) {
    FakeClock clock;
    ImpairmentConfig config;
    // The 10 ms delay keeps all 20 submissions, made at one instant, in the queue. With at most 3
    // held, most of those the 20 % draw spares overflow.
    config.delayMs = 10;
    config.maxQueued = 3;
    config.lossPercent = 20;
    CImpairmentPipe pipe(config, 3, &clock);
    for (uint32_t i = 0; i < 20; ++i) {
        SubmitNumbered(pipe, i);
    }
    // This is a reference, so the checks after TakeDue see the updated counts.
    const ImpairmentStats& stats = pipe.Stats();
    EXPECT_EQ(stats.pending, 3u);
    EXPECT_GT(stats.overflow, 10u);
    ExpectConserved(stats);

    std::vector<RelayDatagram> out;
    clock.Advance(10);
    EXPECT_EQ(pipe.TakeDue(&out), 3u);
    EXPECT_EQ(stats.pending, 0u);
    ExpectConserved(stats);
}

TEST(RelayImpairment, BurstAverageConvenienceEdges) {
    // An average of 0 never enters the bad state, and 100 loses everything. A length below 1 is
    // raised to 1, giving badToGood = 100 / 1 = 100, as a length of 4 gives 25 in the options
    // test.
    const GilbertElliott none = GilbertElliott::ForAverage(0, 3);
    EXPECT_EQ(none.goodToBad, 0.0);
    const GilbertElliott all = GilbertElliott::ForAverage(100, 3);
    EXPECT_EQ(all.AverageLossPercent(), 100.0);
    const GilbertElliott shortest = GilbertElliott::ForAverage(10, 0.5);  // a burst is >= 1
    EXPECT_EQ(shortest.badToGood, 100.0);
}

}  // namespace
