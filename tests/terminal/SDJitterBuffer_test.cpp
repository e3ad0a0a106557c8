// The jitter buffer's release rule on the fake clock. A small driver plays
// the output thread: it queues packets at their arrival times and, every
// millisecond, asks the rule about the head until it says wait.
#include "SDJitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "FakeClock.h"
#include "SDLineFollower.h"
#include "LogCapture.h"
#include "SeededRandom.h"

namespace {

struct Packet {
    uint32_t arrivalOffset;  // ms after the driver's start
    uint32_t pts;
};

class JitterDriver {
public:
    JitterDriver(CSDJitterBuffer::Medium medium, uint32_t bufferMs, uint32_t startMs = 0xFFFFF000)
        : clock(startMs),
          m_start(startMs),
          m_jitter(medium, 0, SD_JitterThresholds(bufferMs), &clock) {}

    // Packets still to come, kept in arrival order (equal arrivals in the
    // order given).
    void Add(std::vector<Packet> packets) {
        m_future.insert(m_future.end(), packets.begin(), packets.end());
        std::stable_sort(m_future.begin(), m_future.end(), [](const Packet& a, const Packet& b) {
            return a.arrivalOffset < b.arrivalOffset;
        });
    }
    // Packets of a steady stream: count packets, one every intervalMs of
    // arrival, pts advancing by ptsStep from firstPts.
    void AddSteady(uint32_t count, uint32_t firstArrival, uint32_t intervalMs, uint32_t firstPts,
                   uint32_t ptsStep) {
        std::vector<Packet> packets;
        for (uint32_t k = 0; k < count; ++k) {
            packets.push_back(Packet{firstArrival + k * intervalMs, firstPts + k * ptsStep});
        }
        Add(packets);
    }

    // Runs the thread until `ms` after the start. Returns the release offsets.
    const std::vector<uint32_t>& RunUntil(uint32_t ms) {
        while (Now() <= ms) {
            while (!m_future.empty() && m_future.front().arrivalOffset <= Now()) {
                m_queue.push_back(QueuedPacket{clock.NowMs(), m_future.front().pts});
                m_future.pop_front();
            }
            while (Step()) {
            }
            clock.Advance(1);
        }
        return m_released;
    }
    uint32_t Now() { return clock.NowMs() - m_start; }
    size_t Queued() const { return m_queue.size(); }
    void Restart() {
        m_jitter.Restart();
        m_held.clear();
        m_heldConfirmed = false;
    }
    // The timestamps of the packets dropped out of line, and of those
    // released, in order.
    const std::vector<uint32_t>& Dropped() const { return m_dropped; }
    const std::vector<uint32_t>& ReleasedPts() const { return m_releasedPts; }
    const CSDJitterBuffer& Jitter() const { return m_jitter; }

    FakeClock clock;

private:
    struct QueuedPacket {
        uint32_t arrivalMs;
        uint32_t pts;
    };
    // One pass of the output thread: false when it would pause. Packets
    // taken aside are judged by the head behind them (which may join them)
    // and, once confirmed, are the ones the rule decides on until they
    // have left.
    bool Step() {
        if (!m_held.empty() && !m_heldConfirmed) {
            const CSDJitterBuffer::Verdict verdict =
                m_queue.empty() ? m_jitter.JudgeWithoutHead()
                                : m_jitter.Judge(m_queue.front().arrivalMs, m_queue.front().pts);
            switch (verdict) {
                case CSDJitterBuffer::kUndecided:
                    return false;
                case CSDJitterBuffer::kConfirmed:
                    m_heldConfirmed = true;
                    break;
                case CSDJitterBuffer::kJoined:
                    m_held.push_back(m_queue.front());
                    m_queue.pop_front();
                    break;
                case CSDJitterBuffer::kRefuted:
                    for (const QueuedPacket& p : m_held) {
                        m_dropped.push_back(p.pts);
                    }
                    m_held.clear();
                    break;
            }
            return true;
        }
        if (!m_heldConfirmed && m_queue.empty()) {
            return false;
        }
        const QueuedPacket subject = m_heldConfirmed ? m_held.front() : m_queue.front();
        switch (m_jitter.Decide(subject.arrivalMs, subject.pts)) {
            case CSDJitterBuffer::kWait:
                return false;
            case CSDJitterBuffer::kAgain:
                return true;
            case CSDJitterBuffer::kHold:
                EXPECT_FALSE(m_heldConfirmed);
                m_held.push_back(m_queue.front());
                m_queue.pop_front();
                return true;
            case CSDJitterBuffer::kRelease:
                break;
        }
        m_released.push_back(Now());
        m_releasedPts.push_back(subject.pts);
        if (m_heldConfirmed) {
            m_held.pop_front();
            m_heldConfirmed = !m_held.empty();
        } else {
            m_queue.pop_front();
        }
        return true;
    }

    const uint32_t m_start;
    CSDJitterBuffer m_jitter;
    std::deque<Packet> m_future;
    std::deque<QueuedPacket> m_queue;
    std::deque<QueuedPacket> m_held;
    bool m_heldConfirmed = false;
    std::vector<uint32_t> m_released;
    std::vector<uint32_t> m_releasedPts;
    std::vector<uint32_t> m_dropped;
};

std::vector<uint32_t> Diffs(const std::vector<uint32_t>& times) {
    std::vector<uint32_t> out;
    for (size_t i = 1; i < times.size(); ++i) {
        out.push_back(times[i] - times[i - 1]);
    }
    return out;
}

TEST(JitterThresholds, AreFractionsOfBTruncated) {
    const T_JitterThresholds t = SD_JitterThresholds(333);
    EXPECT_EQ(t.lowMs, 66u);
    EXPECT_EQ(t.holdMs, 266u);
    EXPECT_EQ(t.bufferMs, 333u);
}

// The first packet waits until it has been queued for 0.8 B; later ones
// follow by their timestamp steps, measured from the last release.
TEST(JitterBuffer, HoldsToEightTenthsOfBThenReleasesByTimestampSteps) {
    JitterDriver d(CSDJitterBuffer::kVideo, 300);
    d.AddSteady(5, 10, 40, 1000, 40);
    EXPECT_TRUE(d.RunUntil(249).empty());
    const std::vector<uint32_t> released = d.RunUntil(1000);
    ASSERT_EQ(released.size(), 5u);
    EXPECT_EQ(released[0], 250u);  // arrived at 10, held 240 ms
    EXPECT_EQ(Diffs(released), (std::vector<uint32_t>{40, 40, 40, 40}));
    EXPECT_FALSE(d.Jitter().IsResyncing());
}

// A stream's timestamps start at 0: the second packet still waits its step.
TEST(JitterBuffer, TimestampZeroIsAStepLikeAnyOther) {
    JitterDriver d(CSDJitterBuffer::kAudio, 300);
    d.AddSteady(3, 0, 23, 0, 23);
    EXPECT_EQ(d.RunUntil(400), (std::vector<uint32_t>{240, 263, 286}));
}

// Slices of one frame share a timestamp and leave together.
TEST(JitterBuffer, EqualTimestampsLeaveAtOnce) {
    JitterDriver d(CSDJitterBuffer::kVideo, 100);
    d.Add({{0, 500}, {0, 500}, {0, 500}, {1, 540}, {1, 540}});
    const std::vector<uint32_t> released = d.RunUntil(500);
    EXPECT_EQ(released, (std::vector<uint32_t>{80, 80, 80, 120, 120}));
}

// A release that comes late is made up by the next one.
TEST(JitterBuffer, LatenessIsMadeUpByTheNextRelease) {
    JitterDriver d(CSDJitterBuffer::kAudio, 100);
    d.Add({{0, 1000}});
    d.RunUntil(80);                     // released at 80
    d.Add({{150, 1040}, {150, 1080}});  // both due already when they arrive
    const std::vector<uint32_t> released = d.RunUntil(600);
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[1], 150u);  // 30 ms late
    EXPECT_EQ(released[2], 160u);  // 40 ms on less the 30 ms of lateness
}

// While the head is older than B each release comes 5 ms earlier than its
// step, until the buffer holds less than B again.
TEST(JitterBuffer, FullBufferDrainsFiveMsAStep) {
    JitterDriver d(CSDJitterBuffer::kVideo, 100);
    d.AddSteady(8, 0, 0, 1000, 40);  // a burst: eight frames of 40 ms at once
    const std::vector<uint32_t> released = d.RunUntil(1000);
    ASSERT_EQ(released.size(), 8u);
    EXPECT_EQ(released[0], 80u);   // the hold
    EXPECT_EQ(released[1], 120u);  // age 120 >= B: the next comes 5 ms early
    EXPECT_EQ(Diffs(std::vector<uint32_t>(released.begin() + 1, released.end())),
              (std::vector<uint32_t>{35, 35, 35, 35, 35, 35}));

    // A steady stream that keeps the buffer under B keeps its steps.
    JitterDriver steady(CSDJitterBuffer::kVideo, 100);
    steady.AddSteady(20, 0, 40, 1000, 40);
    const std::vector<uint32_t> calm = steady.RunUntil(2000);
    ASSERT_EQ(calm.size(), 20u);
    for (uint32_t step : Diffs(calm)) {
        EXPECT_EQ(step, 40u);
    }
}

TEST(JitterBuffer, ZeroBReleasesAtOnce) {
    JitterDriver d(CSDJitterBuffer::kVideo, 0);
    d.Add({{0, 9000}, {0, 5}, {3, 100000}});
    EXPECT_EQ(d.RunUntil(10), (std::vector<uint32_t>{0, 0, 3}));
}

// A stream whose timestamps go back for good (a sender that started over):
// the first such packet is taken aside, the second confirms it, and the time
// line starts over at the first, which leaves first, held to 0.8 B.
TEST(JitterBuffer, TimestampBackwardsForGoodStartsOverAtTheFirstSuchPacket) {
    LogCapture logs;
    JitterDriver d(CSDJitterBuffer::kVideo, 100);
    d.Add({{0, 1000}, {0, 1040}, {200, 400}, {200, 440}});
    const std::vector<uint32_t> released = d.RunUntil(600);
    EXPECT_TRUE(logs.Contains(
        "PTS back, resync video packet output:0! input packet pts:400  last pts:1040"))
        << logs.Dump();
    EXPECT_TRUE(d.Dropped().empty());
    EXPECT_EQ(d.ReleasedPts(), (std::vector<uint32_t>{1000, 1040, 400, 440}));
    EXPECT_EQ(released, (std::vector<uint32_t>{80, 120, 280, 320}));
}

// Media time stamps wrap after 2^32 ms (49.7 days of a sender's stream):
// across the wrap the steps stay steps, with no resynchronisation.
TEST(JitterBuffer, TimestampsRunOnAcrossTheirWrap) {
    for (const CSDJitterBuffer::Medium medium :
         {CSDJitterBuffer::kVideo, CSDJitterBuffer::kAudio}) {
        LogCapture logs;
        JitterDriver d(medium, 100);
        d.AddSteady(10, 0, 40, 0u - 200, 40);
        const std::vector<uint32_t> released = d.RunUntil(1000);
        EXPECT_EQ(logs.Count("esync"), 0) << logs.Dump();  // resync and Resync
        ASSERT_EQ(released.size(), 10u);
        EXPECT_EQ(released.front(), 80u);
        EXPECT_EQ(Diffs(released), std::vector<uint32_t>(9, 40));
    }
}

// After a pause of more than 2 s the stream starts over with the hold.
TEST(JitterBuffer, PauseOfMoreThanTwoSecondsResynchronises) {
    LogCapture logs;
    JitterDriver d(CSDJitterBuffer::kVideo, 300);
    d.Add({{0, 1000}, {2500, 1040}});
    const std::vector<uint32_t> released = d.RunUntil(4000);
    EXPECT_TRUE(logs.Contains("PTS Jump, resync video packet output:0!")) << logs.Dump();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1], 2740u);
}

// A step above 600 ms that came no later than the packet before it: the
// first such packet is taken aside; when the next one follows it and the old
// time line has said nothing for 150 ms, the stream starts over there, the
// first one included. Audio and video alike.
TEST(JitterBuffer, StepAboveSixHundredWithoutItsTimeIsAJumpWhenFollowed) {
    LogCapture logs;
    JitterDriver audio(CSDJitterBuffer::kAudio, 100);
    audio.Add({{0, 1000}, {0, 1700}, {0, 1723}});
    // The jump's first packet is older than B when it leaves: the next one
    // leaves its step less the 5 ms drain after it.
    EXPECT_EQ(audio.RunUntil(1000), (std::vector<uint32_t>{80, 150, 168}));
    EXPECT_TRUE(audio.Dropped().empty());
    EXPECT_TRUE(logs.Contains(
        "PTS Jump, resync audio packet output:0! input packet pts:1700  last pts:1000, "
        "Duration:700"))
        << logs.Dump();

    JitterDriver exactly(CSDJitterBuffer::kAudio, 100);
    exactly.Add({{0, 1000}, {0, 1600}});
    EXPECT_EQ(exactly.RunUntil(1000), (std::vector<uint32_t>{80, 680}));

    JitterDriver video(CSDJitterBuffer::kVideo, 100);
    video.Add({{0, 1000}, {0, 1700}, {0, 1700}, {0, 1740}});
    EXPECT_EQ(video.RunUntil(1000), (std::vector<uint32_t>{80, 150, 150, 180}));
    EXPECT_TRUE(video.Dropped().empty());
    EXPECT_TRUE(logs.Contains(
        "PTS Jump, resync video packet output:0! input packet pts:1700  last pts:1000"))
        << logs.Dump();
}

// An honest sender's time line that jumps with no pause to tell it: a
// sender restarted on the same ports (stamps from 0 again), a clip that
// loops, a stamp discontinuity ahead. Nothing is lost: every packet leaves,
// in order; the new time line's first packet leaves 0.8 B after it came, and
// the rest by their steps from it.
TEST(JitterBuffer, HonestJumpLosesNothing) {
    struct Case {
        const char* name;
        CSDJitterBuffer::Medium medium;
        uint32_t step;      // of both time lines
        uint32_t firstPts;  // of the new time line
        uint32_t quietMs;   // between the old line's last arrival and the new line's first
    };
    const Case cases[] = {
        {"video sender restarted", CSDJitterBuffer::kVideo, 40, 0, 500},
        {"audio sender restarted", CSDJitterBuffer::kAudio, 23, 0, 500},
        {"video sender restarted at once", CSDJitterBuffer::kVideo, 40, 0, 40},
        {"audio sender restarted at once", CSDJitterBuffer::kAudio, 23, 0, 23},
        {"video clip loops", CSDJitterBuffer::kVideo, 40, 1000, 40},
        {"audio clip loops", CSDJitterBuffer::kAudio, 23, 1000, 23},
        {"video stamps jump ahead", CSDJitterBuffer::kVideo, 40, 900000, 40},
        {"audio stamps jump ahead", CSDJitterBuffer::kAudio, 23, 0x90000000u, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        JitterDriver d(c.medium, 300);
        d.AddSteady(40, 0, c.step, 1000, c.step);
        const uint32_t newArrival = 39 * c.step + c.quietMs;
        d.AddSteady(40, newArrival, c.step, c.firstPts, c.step);
        const std::vector<uint32_t> released = d.RunUntil(newArrival + 3000);
        EXPECT_TRUE(d.Dropped().empty()) << logs.Dump();
        EXPECT_FALSE(logs.Contains("out of line")) << logs.Dump();
        std::vector<uint32_t> expectedPts;
        for (uint32_t k = 0; k < 40; ++k) {
            expectedPts.push_back(1000 + k * c.step);
        }
        for (uint32_t k = 0; k < 40; ++k) {
            expectedPts.push_back(c.firstPts + k * c.step);
        }
        ASSERT_EQ(d.ReleasedPts(), expectedPts);
        EXPECT_EQ(released[40], newArrival + 240);
        EXPECT_EQ(Diffs(std::vector<uint32_t>(released.begin() + 40, released.end())),
                  std::vector<uint32_t>(39, c.step));
    }
}

// Datagrams forged with the sender's own address beside a live stream, in
// pairs (and triples) that follow one another on a time line of their own:
// an hour ahead, 20 s back, or anywhere. The live stream's next packet, in
// line, refutes them: every real packet leaves when it would have without
// them, and the forged ones are dropped.
TEST(JitterBuffer, ForgedPairsBesideALiveStreamCostNothing) {
    struct Case {
        const char* name;
        CSDJitterBuffer::Medium medium;
        uint32_t step;
        int64_t offset;  // of the forged line from the real one's time; 0: random
        uint32_t perRun;
        uint32_t everyMs;
    };
    const Case cases[] = {
        {"video pairs an hour ahead, 1 a second", CSDJitterBuffer::kVideo, 40, 3600000, 2, 1000},
        {"video pairs an hour ahead, 10 a second", CSDJitterBuffer::kVideo, 40, 3600000, 2, 100},
        {"video triples an hour ahead", CSDJitterBuffer::kVideo, 40, 3600000, 3, 1000},
        {"video pairs 20 s back", CSDJitterBuffer::kVideo, 40, -20000, 2, 100},
        {"video pairs anywhere", CSDJitterBuffer::kVideo, 40, 0, 2, 10},
        {"audio pairs an hour ahead", CSDJitterBuffer::kAudio, 23, 3600000, 2, 100},
        {"audio pairs 20 s back", CSDJitterBuffer::kAudio, 23, -20000, 2, 100},
        {"audio pairs anywhere", CSDJitterBuffer::kAudio, 23, 0, 2, 10},
    };
    SeededRandom rng(SeededRandom::SeedFromEnv(35));
    SCOPED_TRACE(rng.Describe());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint32_t kPackets = 200;
        JitterDriver steady(c.medium, 300);
        steady.AddSteady(kPackets, 0, c.step, 5000000, c.step);
        const std::vector<uint32_t> expected = steady.RunUntil(kPackets * c.step + 2000);

        LogCapture logs;
        JitterDriver d(c.medium, 300);
        d.AddSteady(kPackets, 0, c.step, 5000000, c.step);
        size_t forged = 0;
        for (uint32_t t = c.everyMs / 2; t + c.step < kPackets * c.step; t += c.everyMs) {
            const uint32_t base =
                c.offset == 0 ? rng.Next32() : static_cast<uint32_t>(5000000 + t + c.offset);
            for (uint32_t k = 0; k < c.perRun; ++k) {
                d.Add({{t, base + k * c.step}});
                ++forged;
            }
        }
        EXPECT_EQ(d.RunUntil(kPackets * c.step + 2000), expected);
        EXPECT_EQ(d.ReleasedPts(), steady.ReleasedPts());
        EXPECT_EQ(d.Dropped().size(), forged);
        EXPECT_FALSE(logs.Contains("resync")) << logs.Dump().substr(0, 2000);
    }
}

// A forged line in a pause of the stream: the transport follows a forger's
// whole second line (its own time line, an hour ahead) once the sender has
// been silent a while, and hands the sender's packets on again as soon as it
// is back, its time line going on where it stopped. Through a short pause
// nothing forged leaves: the forged packets wait aside, as the first of a
// new time line would, until the stream's own comes back and refutes them.
// Through a long one the forged line is followed meanwhile, and the stream
// takes its time line back at once when its packets reach the head. Every
// packet of the stream leaves, in order; the twin without the forger loses
// nothing either.
TEST(JitterBuffer, AForgedLineInAPauseGivesWayToTheStreamWhenItGoesOn) {
    struct Case {
        const char* name;
        CSDJitterBuffer::Medium medium;
        uint32_t step;
        uint32_t pauseMs;
        bool forged;
    };
    const Case cases[] = {
        {"video, 0.3 s", CSDJitterBuffer::kVideo, 40, 300, true},
        {"audio, 0.3 s", CSDJitterBuffer::kAudio, 23, 300, true},
        {"video, 1 s", CSDJitterBuffer::kVideo, 40, 1000, true},
        {"audio, 1 s", CSDJitterBuffer::kAudio, 23, 1000, true},
        {"video, 0.3 s, no forger", CSDJitterBuffer::kVideo, 40, 300, false},
        {"video, 1 s, no forger", CSDJitterBuffer::kVideo, 40, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        JitterDriver d(c.medium, 300);
        constexpr uint32_t kBefore = 50;
        d.AddSteady(kBefore, 0, c.step, 1000, c.step);
        const uint32_t stop = (kBefore - 1) * c.step;
        const uint32_t back = stop + c.pauseMs;
        // Held up, the sender goes on from where it stopped.
        d.AddSteady(kBefore, back, c.step, 1000 + kBefore * c.step, c.step);
        if (c.forged) {
            const uint32_t from = stop + LINE_SILENCE_MS;
            d.AddSteady((back - from) / c.step, from, c.step, 3600000, c.step);
        }
        const std::vector<uint32_t> released = d.RunUntil(back + 3000);
        std::vector<uint32_t> real;
        size_t firstBack = released.size();
        for (size_t i = 0; i < d.ReleasedPts().size(); ++i) {
            const uint32_t pts = d.ReleasedPts()[i];
            if (pts < 3600000) {
                real.push_back(pts);
                if (pts >= 1000 + kBefore * c.step && firstBack == released.size()) {
                    firstBack = i;
                }
            } else {
                EXPECT_LT(i, firstBack) << "a forged packet after the stream's return";
            }
        }
        std::vector<uint32_t> expected;
        for (uint32_t k = 0; k < 2 * kBefore; ++k) {
            expected.push_back(1000 + k * c.step);
        }
        EXPECT_EQ(real, expected) << logs.Dump().substr(0, 3000);
        ASSERT_LT(firstBack, released.size());
        // Back at once: no later than the buffer's time after it came.
        EXPECT_LE(released[firstBack], back + 300);
        if (c.forged && c.pauseMs == 300) {
            EXPECT_EQ(real.size(), released.size()) << "forged packets left";
        }
    }
}

// A stream of 5 pictures a second has 200 ms between its packets. A forged
// line beside it waits aside for the stream to fall silent for a few of its
// own intervals, which it never does: every forged packet is dropped, every
// real one leaves on time. The twin: the slow stream's own jump (a sender
// restarted, stamps from 0) is followed after those few intervals and loses
// nothing.
TEST(JitterBuffer, ASlowStreamKeepsItsTimeLineBesideAForgedLine) {
    JitterDriver steady(CSDJitterBuffer::kVideo, 300);
    steady.AddSteady(20, 0, 200, 1000, 200);
    const std::vector<uint32_t> expected = steady.RunUntil(6000);

    JitterDriver d(CSDJitterBuffer::kVideo, 300);
    d.AddSteady(20, 0, 200, 1000, 200);
    d.AddSteady(80, 510, 40, 3600000, 40);
    EXPECT_EQ(d.RunUntil(6000), expected);
    EXPECT_EQ(d.Dropped().size(), 80u);

    JitterDriver restarted(CSDJitterBuffer::kVideo, 300);
    restarted.AddSteady(20, 0, 200, 1000, 200);
    restarted.AddSteady(20, 19 * 200 + 300, 200, 0, 200);
    restarted.RunUntil(19 * 200 + 300 + 6000);
    EXPECT_TRUE(restarted.Dropped().empty());
    EXPECT_EQ(restarted.ReleasedPts().size(), 40u);
}

// A packet far ahead or behind the time line of a steady stream, alone, is
// dropped at once: it neither holds the head (the pool would fill behind it)
// nor moves the time base, so every other packet leaves on time.
TEST(JitterBuffer, LoneOutlierIsDroppedWithoutTouchingTheTimeLine) {
    struct Case {
        const char* name;
        CSDJitterBuffer::Medium medium;
        uint32_t outlierPts;
    };
    const Case cases[] = {
        {"video far ahead", CSDJitterBuffer::kVideo, 609005468},
        {"video behind", CSDJitterBuffer::kVideo, 3},
        {"video just beyond the limit", CSDJitterBuffer::kVideo, 1000 + 400 + 601},
        {"audio far ahead", CSDJitterBuffer::kAudio, 0x80000000u},
        {"audio behind", CSDJitterBuffer::kAudio, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        JitterDriver steady(c.medium, 300);
        steady.AddSteady(30, 0, 40, 1000, 40);
        const std::vector<uint32_t> expected = steady.RunUntil(3000);

        JitterDriver d(c.medium, 300);
        d.AddSteady(30, 0, 40, 1000, 40);
        d.Add({{400, c.outlierPts}});  // queued behind the packet stamped 1400
        EXPECT_EQ(d.RunUntil(3000), expected);
        EXPECT_EQ(d.Dropped(), (std::vector<uint32_t>{c.outlierPts}));
        EXPECT_FALSE(logs.Contains("resync")) << logs.Dump();
        EXPECT_EQ(logs.Count("out of line! input packet pts:"), 1) << logs.Dump();
    }
}

// A sender that paused: its next packet's step is as long as the pause, and
// it is released on the time line without a drop or a resynchronisation.
TEST(JitterBuffer, StepThatArrivedAsLateAsItsTimestampIsInLine) {
    LogCapture logs;
    JitterDriver d(CSDJitterBuffer::kVideo, 300);
    d.Add({{0, 1000}, {40, 1040}, {1540, 2540}, {1580, 2580}});
    const std::vector<uint32_t> released = d.RunUntil(3000);
    EXPECT_EQ(released, (std::vector<uint32_t>{240, 280, 1780, 1820}));
    EXPECT_TRUE(d.Dropped().empty());
    EXPECT_FALSE(logs.Contains("resync")) << logs.Dump();
}

// After Restart the rule takes the next head as the start of a new stream.
TEST(JitterBuffer, RestartForgetsTheTimeLine) {
    JitterDriver d(CSDJitterBuffer::kVideo, 100);
    d.Add({{0, 90000}});
    EXPECT_EQ(d.RunUntil(100), (std::vector<uint32_t>{80}));
    d.Restart();
    d.Add({{200, 0}, {240, 40}});
    EXPECT_EQ(d.RunUntil(500), (std::vector<uint32_t>{80, 280, 320}));
    EXPECT_TRUE(d.Dropped().empty());
}

// A stream that arrives slower than its timestamps (50 ms apart, stamped 40
// apart) drains the buffer: from the release at 1000 ms on the head is
// younger than 0.2 B; once more than 20 releases over more than 4 s found it
// so, the stream is held up to 0.8 B again.
TEST(JitterBuffer, BufferRunningEmptyResynchronises) {
    LogCapture logs;
    JitterDriver d(CSDJitterBuffer::kVideo, 300);
    d.AddSteady(200, 0, 50, 1000, 40);
    d.RunUntil(5049);
    EXPECT_FALSE(logs.Contains("jitt buff is empty")) << logs.Dump();
    const std::vector<uint32_t> released = d.RunUntil(5300);
    EXPECT_EQ(logs.Count("Resync video packet output:0! jitt buff is empty."), 1) << logs.Dump();
    ASSERT_FALSE(released.empty());
    EXPECT_EQ(released.back(), 5050u + 240u);  // the packet of 5050, held 0.8 B
}

// A lone forged packet beside an honest stream's own jump or pause costs
// only itself: just before a sender restarts (the restart's first packet
// still starts the new time line), and while the stream pauses (the stream
// goes on where it was when it comes back).
TEST(JitterBuffer, ForgedPacketBesideAJumpOrAPauseCostsOnlyItself) {
    for (const CSDJitterBuffer::Medium medium :
         {CSDJitterBuffer::kVideo, CSDJitterBuffer::kAudio}) {
        SCOPED_TRACE(medium == CSDJitterBuffer::kVideo ? "video" : "audio");
        JitterDriver restart(medium, 300);
        restart.AddSteady(10, 0, 40, 1000, 40);
        restart.Add({{800, 609005468}});
        restart.AddSteady(10, 801, 40, 0, 40);
        restart.RunUntil(3000);
        EXPECT_EQ(restart.Dropped(), (std::vector<uint32_t>{609005468}));
        EXPECT_EQ(restart.ReleasedPts().size(), 20u);
        EXPECT_EQ(restart.ReleasedPts()[10], 0u);

        LogCapture logs;
        JitterDriver pause(medium, 300);
        pause.AddSteady(10, 0, 40, 1000, 40);
        pause.Add({{700, 3}});  // during a pause of 1.5 s
        pause.AddSteady(10, 1900, 40, 1000 + 1900, 40);
        // Nothing comes behind it: it waits 600 ms after it was taken aside.
        pause.RunUntil(1299);
        EXPECT_TRUE(pause.Dropped().empty());
        pause.RunUntil(1300);
        EXPECT_EQ(pause.Dropped(), (std::vector<uint32_t>{3}));
        const std::vector<uint32_t> released = pause.RunUntil(4000);
        EXPECT_EQ(logs.Count("out of line!"), 1) << logs.Dump();
        ASSERT_EQ(released.size(), 20u);
        EXPECT_EQ(released[10], 1900u + 240u);  // in line: by its step from the last
        EXPECT_FALSE(logs.Contains("resync")) << logs.Dump();
    }
}

// Any arrival times, timestamps and clock jumps: the rule never asks to be
// asked again twice in a row about the same head at the same time (the
// output thread would spin), and its arithmetic stays defined (UBSan). A
// packet taken aside is judged by the next and, when confirmed, decided on.
TEST(JitterBuffer, HostileTimesNeverMakeTheThreadSpin) {
    SeededRandom rng(SeededRandom::SeedFromEnv(104));
    SCOPED_TRACE(rng.Describe());
    for (uint32_t bufferMs : {1u, 5u, 300u, 600u}) {
        FakeClock clock(rng.Next32());
        CSDJitterBuffer jitter(
            rng.Below(2) != 0 ? CSDJitterBuffer::kVideo : CSDJitterBuffer::kAudio, 0,
            SD_JitterThresholds(bufferMs), &clock);
        bool confirmed = false;
        uint32_t heldArrival = 0;
        uint32_t heldPts = 0;
        for (int i = 0; i < 20000; ++i) {
            uint32_t arrival = clock.NowMs() - rng.Below(rng.Below(2) != 0 ? 3000 : 5);
            uint32_t pts = rng.Below(3) != 0 ? rng.Next32() : rng.Below(2000);
            if (jitter.IsHolding()) {
                const CSDJitterBuffer::Verdict verdict = jitter.Judge(arrival, pts);
                confirmed = verdict == CSDJitterBuffer::kConfirmed;
                ASSERT_EQ(jitter.IsHolding(), verdict == CSDJitterBuffer::kJoined) << i;
                if (verdict == CSDJitterBuffer::kJoined) {
                    clock.Advance(rng.Below(50));
                    continue;  // the head went aside
                }
            }
            if (confirmed) {
                arrival = heldArrival;
                pts = heldPts;
            }
            CSDJitterBuffer::Step step = jitter.Decide(arrival, pts);
            if (step == CSDJitterBuffer::kAgain) {
                step = jitter.Decide(arrival, pts);
                ASSERT_NE(step, CSDJitterBuffer::kAgain) << i;
            }
            if (confirmed) {
                ASSERT_NE(step, CSDJitterBuffer::kHold) << i;
                confirmed = step != CSDJitterBuffer::kRelease;
            }
            if (step == CSDJitterBuffer::kHold) {
                heldArrival = arrival;
                heldPts = pts;
            }
            clock.Advance(rng.Below(4) == 0 ? rng.Next32() : rng.Below(50));
        }
    }
}

}  // namespace
