// ctest-labels: threaded
#include "SDQos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "SDLineFollower.h"
#include "SDFecEncProcess.h"
#include "SDPacketBufman.h"

namespace {

constexpr uint8_t kVideo = 14;
constexpr uint8_t kVideoRetrans = 114;
constexpr int kHeaderLen = 20;
constexpr int kPayload = 100;

using Room = std::vector<uint8_t>;

Room CopyRoom(T_PacketBuffer* packet) {
    const uint8_t* room = PacketBuffer_HeaderRoom(packet);
    return Room(room, room + MAX_HEADER_LEN);
}

// A reorder buffer whose questions the test answers and whose output it records.
class RecordingQos : public CSDQos {
public:
    explicit RecordingQos(ISDClock* clock) : CSDQos(clock), m_clock(clock) {}

    void QosOutput(T_PacketBuffer* packet) override {
        released.push_back(packet->seq);
        releasedAtMs.push_back(m_clock->NowMs());
        rooms.push_back(CopyRoom(packet));
        // The received RTP header ends where the payload starts.
        rawTypes.push_back(rooms.back()[MAX_HEADER_LEN - packet->headerLen + 1] & 0x7F);
    }
    // The gap in front of a stream being taken up has an answer of its own:
    // by default nothing of the sender's is missing in front of the first
    // packet, as for a stream that starts at a group's first position.
    int NeedWaitLostPacket(T_PacketBuffer*) override {
        return IsTakingUp() ? takeUpNeedWait : needWait;
    }
    int FecCannotRecover(T_PacketBuffer*) override { return cannotRecover; }
    void RequestRetrans(uint16_t first, uint16_t last) override {
        requests.emplace_back(first, last);
        requestedAtMs.push_back(m_clock->NowMs());
    }
    uint32_t GetNackRtt() override { return nackRtt; }
    int IsNackAvailable() override { return nackAvailable; }

    std::vector<uint16_t> released;
    std::vector<uint32_t> releasedAtMs;
    std::vector<uint32_t> requestedAtMs;
    std::vector<Room> rooms;
    std::vector<int> rawTypes;
    std::vector<std::pair<uint16_t, uint16_t>> requests;
    int needWait = 1;
    int takeUpNeedWait = 0;
    int cannotRecover = 0;
    uint32_t nackRtt = 0;
    int nackAvailable = 0;

private:
    ISDClock* m_clock;
};

class QosTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pool = PacketBufMan_CreateNew(2000);
        ASSERT_NE(m_pool, nullptr);
        Start(1000);
    }
    void TearDown() override {
        m_qos.reset();
        // Every packet the buffer took went back to the pool.
        EXPECT_EQ(m_pool->freeCount, m_pool->count);
        PacketBufMan_Free(m_pool);
    }

    void Start(uint32_t clockMs) {
        m_qos.reset();
        m_clock.Set(clockMs);
        m_qos = std::make_unique<RecordingQos>(&m_clock);
        ASSERT_EQ(m_qos->StartQos("Video"), 0);
    }

    // Lays a received packet out as the channel does: the raw header ends
    // where the payload starts, then the parsed fields are written over the
    // front of the room (and over the front of a header longer than 34 bytes).
    T_PacketBuffer* Make(uint16_t seq, uint8_t rawType = kVideo, int payload = kPayload,
                         int headerLen = kHeaderLen) {
        T_PacketBuffer* packet = m_pool->get(m_pool);
        EXPECT_NE(packet, nullptr);
        uint8_t* header = PacketBuffer_HeaderRoom(packet) + (MAX_HEADER_LEN - headerLen);
        std::memset(header, 0, static_cast<size_t>(headerLen));
        header[0] = 0x80;
        header[1] = rawType;
        header[2] = static_cast<uint8_t>(seq >> 8);
        header[3] = static_cast<uint8_t>(seq);
        packet->payloadLen = payload;
        std::memset(packet->payload, 0, static_cast<size_t>(payload));
        packet->len = static_cast<uint16_t>(payload);
        packet->headerLen = headerLen;
        packet->seq = seq;
        packet->payloadType = rawType > 100 ? rawType - 100 : rawType;
        packet->timestamp = m_clock.NowMs();  // the sender's clock runs with the test's
        return packet;
    }

    // What the channel does with every received packet: put, release on
    // refusal, then one processing step.
    int PutPacket(T_PacketBuffer* packet) {
        const int result = m_qos->MDPutPacketToQos(packet);
        if (result != QOS_PUT_STORED) {
            packet->Release(packet);
        }
        m_qos->MDQosProcess();
        return result;
    }

    int Put(uint16_t seq, uint8_t rawType = kVideo, int payload = kPayload) {
        return PutPacket(Make(seq, rawType, payload));
    }

    // Put with contents of its own (every byte `fill`): another datagram of
    // the number than one put with Put.
    int PutFilled(uint16_t seq, uint8_t fill, uint8_t rawType = kVideo) {
        T_PacketBuffer* packet = Make(seq, rawType);
        std::memset(packet->payload, fill, static_cast<size_t>(packet->payloadLen));
        return PutPacket(packet);
    }

    // Put with the sender's clock reading `timestamp` instead of the test's.
    int PutStamped(uint16_t seq, uint32_t timestamp) {
        T_PacketBuffer* packet = Make(seq);
        packet->timestamp = timestamp;
        return PutPacket(packet);
    }

    // Put as a sender's line: its SSRC and its sender clock.
    int PutOnLine(uint16_t seq, uint32_t ssrc, uint32_t timestamp) {
        T_PacketBuffer* packet = Make(seq);
        uint8_t* header = PacketBuffer_HeaderRoom(packet) + (MAX_HEADER_LEN - kHeaderLen);
        for (int i = 0; i < 4; ++i) {
            header[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        }
        packet->timestamp = timestamp;
        return PutPacket(packet);
    }

    // Puts first..last every stepMs, so that the buffer learns the interval.
    void PutRun(uint16_t first, uint16_t last, uint32_t stepMs) {
        for (uint16_t s = first;; ++s) {
            ASSERT_EQ(Put(s), QOS_PUT_STORED) << s;
            if (s == last) {
                break;
            }
            m_clock.Advance(stepMs);
        }
    }

    static std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
        std::vector<uint16_t> out;
        for (uint16_t s = first;; ++s) {
            out.push_back(s);
            if (s == last) {
                return out;
            }
        }
    }

    FakeClock m_clock;
    PacketBufMan* m_pool = nullptr;
    std::unique_ptr<RecordingQos> m_qos;
};

TEST_F(QosTest, ReleasesInOrderOnePerPutAcrossTheWrap) {
    Start(1000);
    for (uint16_t s : {65533, 65534, 65535, 0, 1}) {
        ASSERT_EQ(Put(s), QOS_PUT_STORED);
        ASSERT_FALSE(m_qos->released.empty());
        EXPECT_EQ(m_qos->released.back(), s);
    }
    EXPECT_EQ(m_qos->released.size(), 5u);
}

TEST_F(QosTest, GapThatFecCanCloseIsPassedAtOnce) {
    m_qos->needWait = 0;
    Put(1);
    Put(3);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 3}));
}

TEST_F(QosTest, AudioNeverHoldsAGap) {
    m_qos->DisableLostWait();
    Put(1);
    Put(5);
    Put(9);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 5, 9}));
}

// The gap wait is twelve learned packet intervals, at most 80 ms, measured
// from the held packet's arrival; it is checked at the clock's start, past
// 2^31 ms (where a signed reading turns negative) and across the 2^32 wrap.
struct GapWaitCase {
    uint32_t clockStart;
    uint32_t stepMs;
    uint32_t expectedWaitMs;
};

class QosGapWaitTest : public QosTest, public ::testing::WithParamInterface<GapWaitCase> {};

TEST_P(QosGapWaitTest, HoldsTheGapForTheLostTimeThenSkipsIt) {
    const GapWaitCase c = GetParam();
    Start(c.clockStart);
    PutRun(1, 10, c.stepMs);
    m_clock.Advance(c.stepMs);
    Put(12);  // 11 is lost
    EXPECT_EQ(m_qos->GetLostTimeMs(), c.expectedWaitMs);
    EXPECT_EQ(m_qos->released.back(), 10);

    m_clock.Advance(c.expectedWaitMs - 1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released.back(), 10) << "released before the wait ended";
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released.back(), 12);
}

INSTANTIATE_TEST_SUITE_P(Clock, QosGapWaitTest,
                         ::testing::Values(GapWaitCase{1000, 5, 60}, GapWaitCase{1000, 10, 80},
                                           GapWaitCase{0x7FFFFFF0u, 5, 60},
                                           GapWaitCase{0xFFFFFFE0u, 5, 60}));

TEST_F(QosTest, WithoutNackAGapIsForcedOncePacketsPileUpPastIt) {
    Put(10);
    Put(12);  // 11 missing; lastSeq 10, N 6: forced once 18 is held
    for (uint16_t s = 13; s <= 17; ++s) {
        Put(s);
    }
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{10}));
    Put(18);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{10, 12, 13, 14, 15, 16, 17, 18}));
}

TEST_F(QosTest, ForcedGapAcrossTheSignedAndUnsignedWrap) {
    // lastSeq + N + 1 wraps past 65535: the force test must stay modular.
    for (uint16_t start : {uint16_t{32760}, uint16_t{65530}}) {
        Start(1000);
        Put(start);
        for (int i = 2; i <= 7; ++i) {
            Put(static_cast<uint16_t>(start + i));
        }
        ASSERT_EQ(m_qos->released.size(), 1u) << start;
        Put(static_cast<uint16_t>(start + 8));
        ASSERT_EQ(m_qos->released.size(), 8u) << start;
        EXPECT_EQ(m_qos->released.back(), static_cast<uint16_t>(start + 8)) << start;
    }
}

TEST_F(QosTest, LatePacketFillsItsHoleAndLeavesInOrder) {
    Put(1);
    Put(3);
    EXPECT_EQ(Put(2), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3}));
}

TEST_F(QosTest, DuplicatesAndOldPacketsAreRefusedWithTheirCodes) {
    LogCapture logs;
    Put(1);
    Put(4);
    Put(5);
    EXPECT_EQ(Put(5), QOS_PUT_DUPLICATE);  // the newest again
    EXPECT_EQ(Put(4), QOS_PUT_DUPLICATE);  // a held one inside the window
    EXPECT_TRUE(logs.Contains("Qos: ErrorC:"));
    EXPECT_TRUE(logs.Contains("Qos: ErrorB:"));

    m_clock.Advance(200);
    m_qos->MDQosProcess();  // 4 and 5 go out over the gap
    ASSERT_EQ(m_qos->released, (std::vector<uint16_t>{1, 4, 5}));

    logs.Clear();
    EXPECT_EQ(Put(2), QOS_PUT_OLD);
    EXPECT_TRUE(logs.Contains("Qos: ErrorD:"));
    logs.Clear();
    EXPECT_EQ(Put(3, kVideoRetrans), QOS_PUT_OLD);  // a copy that came too late: silent
    EXPECT_FALSE(logs.Contains("Qos: ErrorD:"));
    EXPECT_EQ(Put(5), QOS_PUT_OLD);  // the last one released

    // A copy far outside the window does not restart the stream.
    EXPECT_EQ(Put(30000, kVideoRetrans), QOS_PUT_OLD);
    EXPECT_TRUE(logs.Contains("recv old nack retrans packet!!"));
    EXPECT_EQ(Put(6), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->released.back(), 6);
}

// A jump is taken once the datagram after it confirms it and the window's
// line has been silent for the line follower's window: the window keeps
// what it holds until then.
TEST_F(QosTest, JumpJustPastAFullRingFlushesInOrder) {
    LogCapture logs;
    Put(100);
    Put(102);
    Put(103);                              // 101 missing: 102, 103 held
    EXPECT_EQ(Put(1702), QOS_PUT_STORED);  // 1600 past the window start: kept aside
    EXPECT_EQ(m_qos->GetStraySeq(), 1702);
    EXPECT_FALSE(logs.Contains("queue is full"));
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{100}));
    Put(1703);
    EXPECT_FALSE(logs.Contains("queue is full"));  // the old line may still go on
    m_clock.Advance(LINE_SILENCE_MS);
    m_qos->MDQosProcess();
    EXPECT_TRUE(logs.Contains("queue is full"));
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{100, 102, 103, 1702, 1703}));
    EXPECT_EQ(m_qos->GetStraySeq(), -1);
}

TEST_F(QosTest, LargeJumpDropsHeldPacketsAndRestarts) {
    LogCapture logs;
    Put(100);
    Put(102);
    Put(103);
    EXPECT_EQ(Put(1900), QOS_PUT_STORED);
    EXPECT_FALSE(logs.Contains("found new stream start"));
    EXPECT_EQ(Put(1902), QOS_PUT_STORED);  // 1901 lost: still close enough to confirm
    EXPECT_FALSE(logs.Contains("found new stream start"));
    m_clock.Advance(LINE_SILENCE_MS);  // the old line fell silent
    m_qos->MDQosProcess();
    EXPECT_TRUE(logs.Contains("found new stream start"));
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{100, 1900}));
    EXPECT_EQ(Put(1901), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{100, 1900, 1901, 1902}));
}

// Datagrams forged with the sender's own address beside a live stream, in
// pairs that follow one another: numbers of a new stream, or just ahead of
// the stream with a clock an hour ahead or 20 s back, or numbers and clock
// at random. The stream goes on between them, so they never take the window
// nor a number's place: every datagram of the stream comes out, in order,
// none missed, and no new stream is started.
TEST_F(QosTest, ForgedPairsBesideALiveStreamTakeNothing) {
    struct Case {
        const char* name;
        int32_t seqOffset;    // from the stream's next number; 0: random
        int64_t clockOffset;  // from the stream's clock; 0: random
    };
    const Case cases[] = {
        {"a new stream's numbers", 20000, 1},
        {"just ahead, an hour ahead", 1, 3600000},
        {"just ahead, 20 s back", 1, -20000},
        {"numbers and clock at random", 0, 0},
    };
    uint32_t seed = 35;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Start(1000);
        m_qos->needWait = 0;
        uint16_t next = 100;
        for (int i = 0; i < 300; ++i, ++next) {
            ASSERT_EQ(Put(next), QOS_PUT_STORED) << next;
            if (i % 10 == 5) {
                seed = seed * 1103515245u + 12345u;
                const auto seq =
                    static_cast<uint16_t>(c.seqOffset == 0 ? seed >> 8 : next + c.seqOffset);
                const uint32_t clock = c.clockOffset == 0
                                           ? seed * 2654435761u
                                           : static_cast<uint32_t>(m_clock.NowMs() + c.clockOffset);
                PutStamped(seq, clock);
                PutStamped(static_cast<uint16_t>(seq + 1), clock);
            }
            m_clock.Advance(5);
        }
        m_clock.Advance(QOS_STRAY_MAX_AGE_MS);
        m_qos->MDQosProcess();
        EXPECT_EQ(m_qos->released, Range(100, static_cast<uint16_t>(next - 1)));
        EXPECT_EQ(m_qos->GetMissedCount(), 0u);
        EXPECT_FALSE(logs.Contains("found new stream start"));
        EXPECT_EQ(m_qos->GetStraySeq(), -1);
    }
}

// A number that a forged datagram took first (other contents, the sender's
// clock): the real first sending of it is no duplicate and goes out right
// behind it, whether the forged one still waits in the window or went out
// already; copies and the link's duplicates stay refused.
TEST_F(QosTest, AContestedNumberGoesOutBehindTheOneThatCameFirst) {
    Put(1);
    Put(3);                                         // 2 missing: 3 waits
    EXPECT_EQ(PutFilled(4, 0xEE), QOS_PUT_STORED);  // forged, first
    EXPECT_EQ(Put(4), QOS_PUT_STORED);              // the real one: a contender
    EXPECT_EQ(Put(4), QOS_PUT_DUPLICATE);           // the link's duplicate of it
    EXPECT_EQ(Put(2), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3, 4, 4}));

    EXPECT_EQ(PutFilled(5, 0xEE), QOS_PUT_STORED);              // forged, out at once
    EXPECT_EQ(Put(5), QOS_PUT_OLD);                             // the real one goes out behind it
    EXPECT_EQ(PutFilled(5, 0xEE), QOS_PUT_OLD);                 // a duplicate of what went out
    EXPECT_EQ(PutFilled(5, 0x11, kVideoRetrans), QOS_PUT_OLD);  // a copy
    EXPECT_EQ(Put(5), QOS_PUT_OLD);              // the link's duplicate of the contender
    EXPECT_EQ(PutFilled(5, 0x22), QOS_PUT_OLD);  // one contender a number
    EXPECT_EQ(Put(6), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3, 4, 4, 5, 5, 6}));
}

// The honest twins: a sender started again (its numbers and clock from a
// new start, its predecessor silent) and a sender whose clock jumped (a
// host's clock set, the numbers going on) lose nothing: the new line's
// datagrams wait aside until the old line has been silent for the window,
// then come out, every one, in order.
TEST_F(QosTest, ARestartedSenderLosesNothing) {
    struct Case {
        const char* name;
        uint16_t firstSeq;    // of the new line
        int64_t clockOffset;  // of the new line's clock from the old one's
        uint32_t quietMs;     // between the lines
    };
    const Case cases[] = {
        {"restarted on the same host, at once", 30000, 0, 5},
        {"restarted on another host", 30000, 123456789, 5},
        {"restarted after a pause", 30000, -5000, 400},
        {"its clock jumped, its numbers go on", 400, 3600000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Start(1000);
        m_qos->needWait = 0;
        PutRun(100, 399, 5);
        m_clock.Advance(c.quietMs);
        for (uint16_t k = 0; k < 200; ++k) {
            const auto seq = static_cast<uint16_t>(c.firstSeq + k);
            ASSERT_EQ(PutStamped(seq, static_cast<uint32_t>(m_clock.NowMs() + c.clockOffset)),
                      QOS_PUT_STORED)
                << seq;
            m_clock.Advance(5);
        }
        m_clock.Advance(QOS_STRAY_MAX_AGE_MS);
        m_qos->MDQosProcess();
        std::vector<uint16_t> expected = Range(100, 399);
        const std::vector<uint16_t> second =
            Range(c.firstSeq, static_cast<uint16_t>(c.firstSeq + 199));
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(m_qos->released, expected);
    }
}

// A new stream (a sender started again, or the next one) counts no loss for
// the numbers between the two: its window's loss is its own.
TEST_F(QosTest, ANewStreamCountsNoLossForTheNumbersBetween) {
    m_qos->needWait = 0;
    PutRun(100, 110, 5);
    m_clock.Advance(5);
    Put(30000);
    Put(30001);  // confirms the new stream
    PutRun(30002, 30200, 5);
    uint32_t lost = 0;
    uint16_t expected = 0;
    m_qos->GetWindowStats(&lost, &expected, nullptr);
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(m_qos->GetLossRatio(), 0.0f);
    EXPECT_EQ(m_qos->GetMissedCount(), 0u);
}

// Taking a stream up: while the gap in front of the first packet seen is
// waited for, numbers a little before it go in front of it, in order; none
// of it is ever requested, and once the wait is over an earlier one is old.
TEST_F(QosTest, NumbersBeforeTheFirstOneSeenArePutInFrontWithinTheWait) {
    m_qos->takeUpNeedWait = 1;
    m_qos->SetLocalNack(1);
    m_qos->nackAvailable = 1;
    m_qos->cannotRecover = 1;
    Put(10);
    EXPECT_EQ(Put(8), QOS_PUT_STORED);
    EXPECT_EQ(Put(9), QOS_PUT_STORED);
    EXPECT_TRUE(m_qos->released.empty());
    ASSERT_EQ(m_qos->GetPacketInterval(), 1u);  // arrivals 0 ms apart: the lost time is 12
    m_clock.Advance(11);
    m_qos->MDQosProcess();
    EXPECT_TRUE(m_qos->released.empty());
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{8, 9, 10}));
    EXPECT_EQ(Put(7), QOS_PUT_OLD);
    EXPECT_TRUE(m_qos->requests.empty());
}

// Without NACK a gap is passed once packets pile up N + 1 past it, as long as
// the link does not reorder. A packet that came behind a later one shows
// that it does: gaps are then waited out, until no packet has come late for
// five seconds.
TEST_F(QosTest, AReorderingLinkWaitsOutItsGapsWithoutNack) {
    Put(1);
    Put(3);
    Put(2);  // came late: the link reorders
    Put(5);
    for (uint16_t s = 6; s <= 14; ++s) {
        Put(s);
    }
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(Put(4), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->released, Range(1, 14));

    m_clock.Advance(QOS_REORDER_MEMORY_MS);
    Put(15);
    for (uint16_t s = 17; s <= 22; ++s) {
        Put(s);
    }
    EXPECT_EQ(m_qos->released, Range(1, 15));
    Put(23);  // 16 missing, 23 > 15 + 7
    std::vector<uint16_t> expected = Range(1, 15);
    for (uint16_t s = 17; s <= 23; ++s) {
        expected.push_back(s);
    }
    EXPECT_EQ(m_qos->released, expected);
}

// A number outside the window, or far ahead of its newest packet, waits
// aside: the window and what it holds stay as they are, the real stream goes
// on through it, and without a datagram close after it the stray is dropped
// after a second. Confirmed, a far number is taken like any other.
TEST_F(QosTest, AStrayNumberWaitsAsideAndChangesNothing) {
    Put(100);
    Put(102);
    Put(103);  // 101 missing
    EXPECT_EQ(Put(30000), QOS_PUT_STORED);
    EXPECT_EQ(Put(103 + QOS_STRAY_DISTANCE + 1), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->GetStraySeq(), 103 + QOS_STRAY_DISTANCE + 1);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{100}));
    Put(101);
    Put(104);
    EXPECT_EQ(m_qos->released, Range(100, 104));
    m_clock.Advance(QOS_STRAY_MAX_AGE_MS);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->GetStraySeq(), -1);

    Put(150);
    Put(151);  // confirms 150
    EXPECT_EQ(m_qos->GetStraySeq(), -1);
    m_clock.Advance(QOS_MAX_LOST_TIME_MS);  // 101 came late: the gap is waited out
    m_qos->MDQosProcess();
    std::vector<uint16_t> expected = Range(100, 104);
    expected.push_back(150);
    expected.push_back(151);
    EXPECT_EQ(m_qos->released, expected);
}

// ---- lines ----------------------------------------------------------------------

// Two lines from the sender's own address: the sender's (its SSRC, numbers
// and clock) and a forger's whole second line (its own of each). What came
// out, split by line.
struct TwoLines {
    std::vector<uint16_t> sent;      // the sender's numbers, in order
    std::vector<uint16_t> real;      // released, the sender's
    std::vector<uint16_t> forgedAt;  // released, the forger's: the index in `released`
};

class QosLineTest : public QosTest {
protected:
    static constexpr uint32_t kSenderSsrc = 0x5EED0001;
    static constexpr uint32_t kForgerSsrc = 0xF0F0F0F0;
    static constexpr uint16_t kForgerFirst = 40000;

    // sends(ms): the sender sends a datagram at ms; the forger streams every
    // 5 ms from forgerFrom on (never: UINT32_MAX), on a clock of its own.
    template <typename Sends>
    TwoLines Run(uint32_t runMs, Sends sends, uint32_t forgerFrom) {
        TwoLines out;
        m_qos->needWait = 0;
        uint16_t next = 100;
        uint16_t forged = kForgerFirst;
        for (uint32_t t = 0; t < runMs; ++t) {
            if (sends(t)) {
                EXPECT_EQ(PutOnLine(next, kSenderSsrc, m_clock.NowMs()), QOS_PUT_STORED);
                out.sent.push_back(next++);
            }
            if (t >= forgerFrom && t % 5 == 2) {
                PutOnLine(forged++, kForgerSsrc, m_clock.NowMs() + 777777);
            }
            m_clock.Advance(1);
        }
        m_clock.Advance(QOS_STRAY_MAX_AGE_MS);
        m_qos->MDQosProcess();
        for (size_t i = 0; i < m_qos->released.size(); ++i) {
            const uint16_t s = m_qos->released[i];
            if (s >= kForgerFirst) {
                out.forgedAt.push_back(static_cast<uint16_t>(i));
            } else {
                out.real.push_back(s);
            }
        }
        return out;
    }
};

// A forger streams a whole second line from the sender's own address while
// the sender pauses (a Wi-Fi hiccup, a SIGSTOP): once the sender has been
// silent a while the window follows the forged line, and the sender, back
// with its numbers and clock going on where they stopped, takes it back at
// once, whatever the forger still sends: every datagram of the sender comes
// out, in order, and nothing of the forger's behind the sender's first after
// its return. The twin: the same pause without a forger loses nothing.
TEST_F(QosLineTest, TheSenderBackFromAPauseTakesTheWindowBackFromAForgedLine) {
    for (const uint32_t pauseMs : {300u, 1000u}) {
        for (const bool forger : {true, false}) {
            SCOPED_TRACE(std::to_string(pauseMs) + " ms" + (forger ? ", forged line" : ""));
            LogCapture logs;
            Start(1000);
            const auto sends = [pauseMs](uint32_t t) {
                return t % 5 == 0 && (t < 1000 || t >= 1000 + pauseMs);
            };
            const TwoLines lines = Run(2000 + pauseMs, sends, forger ? 500 : UINT32_MAX);
            EXPECT_EQ(lines.real, lines.sent);
            EXPECT_FALSE(lines.forgedAt.empty() && forger) << "followed in the pause";
            const auto returned =
                std::find(m_qos->released.begin(), m_qos->released.end(), lines.sent[200]);
            ASSERT_NE(returned, m_qos->released.end());
            const size_t back = static_cast<size_t>(returned - m_qos->released.begin());
            for (const uint16_t at : lines.forgedAt) {
                EXPECT_LT(at, back) << "a forged datagram after the sender's return";
            }
            EXPECT_EQ(logs.Contains("line back"), forger);
        }
    }
}

// A sender of 5 pictures a second: a burst of datagrams every 200 ms and
// silence between. Silence is measured against its own pace, so a forged
// line streaming beside it never takes the window. The twin: the same
// sender restarted (another SSRC, numbers and clock) 100 ms after its last
// picture is followed once its old line has been silent for a few of its
// intervals, with nothing of it lost.
TEST_F(QosLineTest, ASlowSenderKeepsItsWindowBesideAForgedLine) {
    const auto fiveASecond = [](uint32_t t) { return t % 200 < 5; };
    const TwoLines lines = Run(3000, fiveASecond, 300);
    EXPECT_EQ(lines.real, lines.sent);
    // Once the sender has ended, the forged line may well be followed.
    for (const uint16_t at : lines.forgedAt) {
        EXPECT_GE(at, lines.real.size()) << "a forged datagram while the sender streams";
    }

    Start(1000);
    m_qos->needWait = 0;
    std::vector<uint16_t> sent;
    for (uint32_t t = 0; t < 2000; ++t) {
        if (fiveASecond(t)) {
            PutOnLine(static_cast<uint16_t>(100 + sent.size()), kSenderSsrc, m_clock.NowMs());
            sent.push_back(static_cast<uint16_t>(100 + sent.size()));
        }
        m_clock.Advance(1);
    }
    m_clock.Advance(100);
    for (uint32_t t = 0; t < 1500; ++t) {
        if (fiveASecond(t)) {
            const auto seq = static_cast<uint16_t>(30000 + t / 200 * 5 + t % 200);
            ASSERT_EQ(PutOnLine(seq, 0xBEEF, m_clock.NowMs() + 5000), QOS_PUT_STORED);
            sent.push_back(seq);
        }
        m_clock.Advance(1);
    }
    m_clock.Advance(QOS_STRAY_MAX_AGE_MS);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, sent);
}

// A forged run of 256 datagrams of a line of its own within one sound frame
// interval: the run aside holds no more than its share of the channel's pool
// (a quarter of the audio channel's 200 buffers), so the real sound keeps
// buffers to arrive in, and none of the run is ever released.
TEST_F(QosLineTest, ARunAsideTakesNoMoreThanItsShareOfThePool) {
    m_qos->SetStrayPoolSize(200);
    m_qos->SetLostWaitCount(0);
    m_qos->needWait = 0;
    uint16_t next = 100;
    size_t mostHeld = 0;
    for (int frame = 0; frame < 100; ++frame) {
        ASSERT_EQ(PutOnLine(next++, kSenderSsrc, m_clock.NowMs()), QOS_PUT_STORED);
        if (frame % 20 == 10) {
            for (uint16_t k = 0; k < 256; ++k) {
                PutOnLine(static_cast<uint16_t>(kForgerFirst + frame * 256 + k), kForgerSsrc,
                          m_clock.NowMs() + 777777);
                mostHeld = std::max<size_t>(mostHeld,
                                            static_cast<size_t>(m_pool->count - m_pool->freeCount));
            }
        }
        m_clock.Advance(23);
    }
    EXPECT_LE(mostHeld, 200u / QOS_STRAY_POOL_SHARE + 2);
    EXPECT_EQ(m_qos->released, Range(100, static_cast<uint16_t>(next - 1)));

    // The twin: the sound's sender started again (its own SSRC, numbers and
    // clock) with a datagram every 12 ms (frames and their parity): its new
    // line waits aside within the bound until the old one fell silent, and
    // loses nothing.
    m_qos->released.clear();
    for (uint16_t k = 0; k < 100; ++k) {
        ASSERT_EQ(PutOnLine(static_cast<uint16_t>(30000 + k), 0xBEEF, m_clock.NowMs() + 5000),
                  QOS_PUT_STORED);
        m_clock.Advance(12);
    }
    m_clock.Advance(QOS_STRAY_MAX_AGE_MS);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, Range(30000, 30099));
}

// With the ring nearly full and the front of the window far ahead of the
// last released number, a late packet must not be placed past the free
// slots, where it would land on a hole inside the window.
TEST_F(QosTest, LatePacketWithoutRoomInFrontOfTheWindowIsRefused) {
    m_qos->SetLocalNack(1);  // no forcing; requests are unavailable, so none go out
    Put(1);
    for (uint16_t s = 21; s <= 1610; ++s) {
        if (s != 1602) {
            ASSERT_EQ(Put(s), QOS_PUT_STORED) << s;
        }
    }
    EXPECT_EQ(Put(2), QOS_PUT_OLD);
    EXPECT_EQ(Put(15), QOS_PUT_STORED);  // close enough to the front: fits

    m_clock.Advance(100);
    m_qos->MDQosProcess();
    std::vector<uint16_t> expected{1, 15};
    for (uint16_t s = 21; s <= 1610; ++s) {
        if (s != 1602) {
            expected.push_back(s);
        }
    }
    EXPECT_EQ(m_qos->released, expected);
}

// ---- NACK ---------------------------------------------------------------------

class QosNackTest : public QosTest {
protected:
    void SetUp() override {
        QosTest::SetUp();
        EnableNack();
    }
    void EnableNack() {
        m_qos->SetLocalNack(1);
        m_qos->nackAvailable = 1;
        m_qos->cannotRecover = 1;
        m_qos->nackRtt = 50;
    }
};

TEST_F(QosNackTest, SmallGapRequestsItsRangeOnceLargeGapNone) {
    LogCapture logs;
    Put(1);
    Put(7);
    Put(8);
    Put(9);
    EXPECT_EQ(m_qos->requests, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 6}}));
    EXPECT_EQ(m_qos->GetNackRequested(), 5u);

    Start(1000);
    EnableNack();
    Put(1);
    Put(66);  // 64 missing: so far ahead that it waits for the next one
    Put(67);
    EXPECT_TRUE(m_qos->requests.empty());
    EXPECT_TRUE(logs.Contains("Too much packets:64 need retrans, nack not support!"));
}

TEST_F(QosNackTest, NoRequestWhenFecCanRebuildOrNackIsOff) {
    m_qos->cannotRecover = 0;
    Put(1);
    Put(4);
    EXPECT_TRUE(m_qos->requests.empty());

    Start(1000);
    EnableNack();
    m_qos->SetLocalNack(0);
    Put(1);
    Put(4);
    EXPECT_TRUE(m_qos->requests.empty());
}

// A gap is asked for again each retransmission wait (1.6 round trips)
// while a copy can still come within the hold limit, and is passed at the
// hold limit: at least the lost time and one retransmission wait after it
// was missed.
struct HoldLimitCase {
    uint32_t holdLimitMs;  // 0: the floor
    size_t requests;
};

void PrintTo(const HoldLimitCase& c, std::ostream* os) {
    *os << "hold limit " << c.holdLimitMs << " ms";
}

class QosHoldLimitTest : public QosNackTest, public ::testing::WithParamInterface<HoldLimitCase> {};

TEST_P(QosHoldLimitTest, AGapIsAskedForAgainEachRetransmissionWaitUntilTheHoldLimit) {
    const HoldLimitCase c = GetParam();
    LogCapture logs;
    m_qos->SetHoldLimitMs(c.holdLimitMs);
    Put(1);
    Put(4);  // asks for 2..3, whose copies are awaited 50 + 30 ms
    const uint32_t limitMs = std::max(c.holdLimitMs, m_qos->GetLostTimeMs() + 80);
    for (uint32_t atMs = 1; atMs < limitMs; ++atMs) {
        m_clock.Advance(1);
        m_qos->MDQosProcess();
        ASSERT_EQ(m_qos->released, (std::vector<uint16_t>{1})) << atMs;
        ASSERT_EQ(m_qos->requests.size(), std::min<size_t>(atMs / 80 + 1, c.requests)) << atMs;
    }
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 4}));
    EXPECT_EQ(m_qos->requests,
              (std::vector<std::pair<uint16_t, uint16_t>>(c.requests, {uint16_t{2}, uint16_t{3}})));
    EXPECT_FALSE(m_qos->IsNackInProgress());
    EXPECT_TRUE(logs.Contains("End nack process, output seq:4, [2-3], timeout:1!"));
    EXPECT_EQ(m_qos->GetNackRounds(), c.requests);
    EXPECT_EQ(m_qos->GetNackRequested(), 2 * c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, QosHoldLimitTest,
    ::testing::Values(HoldLimitCase{0, 2},  // the floor: the lost time and a wait
                      HoldLimitCase{QOS_DEFAULT_HOLD_LIMIT_MS, 3}, HoldLimitCase{400, 5}));

// Copies lost on the way are asked for again, and those of the second
// round go on in their place.
TEST_F(QosNackTest, CopiesLostOnTheWayAreAskedForAgain) {
    Put(1);
    Put(6);  // requests 2..5
    m_clock.Advance(30);
    Put(2, kVideoRetrans);  // 3..5 lost on the way; the round trip: 30, spread 15
    m_clock.Advance(59);    // the wait: 30 + 4 * 15 = 90 ms after the request
    m_qos->MDQosProcess();
    ASSERT_EQ(m_qos->requests.size(), 1u);
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    ASSERT_EQ(m_qos->requests, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 5}, {3, 5}}));
    m_clock.Advance(40);
    Put(3, kVideoRetrans);
    Put(4, kVideoRetrans);
    Put(5, kVideoRetrans);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m_qos->GetCopiesUsed(), 4u);
    EXPECT_EQ(m_qos->GetLearnedRttAvg(), 30u) << "from the first round's copy only";
}

TEST_F(QosNackTest, RetransmittedCopiesLeaveInOrderWithTheirFirstPayloadType) {
    Put(1);
    Put(4);
    m_clock.Advance(30);
    EXPECT_EQ(Put(2, kVideoRetrans), QOS_PUT_STORED);
    EXPECT_EQ(Put(3, kVideoRetrans), QOS_PUT_STORED);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(m_qos->rawTypes, (std::vector<int>{kVideo, kVideo, kVideo, kVideo}));
    EXPECT_EQ(m_qos->GetNackSuccesses(), 2u);
    EXPECT_EQ(m_qos->GetLearnedRttAvg(), 30u);
    EXPECT_FALSE(m_qos->IsNackInProgress());
}

// The parser accepts headers of up to 48 bytes. Only one that fits the room's
// reserve keeps its raw payload-type byte, which a retransmitted copy gets
// back as its first type; a longer header lies partly under the parsed
// fields, and the copy must leave the room exactly as it found it.
TEST_F(QosTest, RetransmittedCopyRestoresItsTypeOnlyWhereTheRawHeaderSurvives) {
    for (int headerLen : {12, 20, 32, 36, 48}) {
        Start(1000);
        Put(1);
        T_PacketBuffer* copy = Make(2, kVideoRetrans, kPayload, headerLen);
        Room expected = CopyRoom(copy);
        if (headerLen <= 34) {
            expected[MAX_HEADER_LEN - headerLen + 1] = kVideo;
        }
        ASSERT_EQ(m_qos->MDPutPacketToQos(copy), QOS_PUT_STORED) << headerLen;
        m_qos->MDQosProcess();
        ASSERT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2})) << headerLen;
        EXPECT_EQ(m_qos->rooms.back(), expected) << headerLen;
    }
}

// A gap that the FEC will rebuild goes on at once, also while its copies are
// on their way; they come too late then and are refused.
TEST_F(QosNackTest, AGapTheFecWillRebuildGoesOnWithoutItsCopies) {
    Put(1);
    Put(4);  // asks for 2..3
    ASSERT_EQ(m_qos->requests.size(), 1u);
    m_clock.Advance(30);
    m_qos->needWait = 0;
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 4}));
    EXPECT_EQ(Put(2, kVideoRetrans), QOS_PUT_OLD);
    EXPECT_EQ(m_qos->GetCopiesUnused(), 1u);
}

// A gap that FEC was expected to close but cannot is asked for once its lost
// time is over, and its copies are then awaited a retransmission wait.
TEST_F(QosNackTest, AGapTheFecCannotCloseAfterAllIsAskedForAtTheEndOfItsLostTime) {
    m_qos->cannotRecover = 0;
    Put(1);
    Put(4);
    const uint32_t lostMs = m_qos->GetLostTimeMs();
    m_clock.Advance(lostMs - 1);
    m_qos->MDQosProcess();
    EXPECT_TRUE(m_qos->requests.empty());
    m_qos->cannotRecover = 1;
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    ASSERT_EQ(m_qos->requests, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 3}}));
    m_clock.Advance(79);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1}));
    EXPECT_EQ(m_qos->requests.size(), 1u);
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1}));
    EXPECT_EQ(m_qos->requests.size(), 2u) << "no copy came: asked for again";
}

// The first sendings of a requested range that were only late: one that
// comes and takes the head while numbers in front of it are still missing
// waits for their copies as long as the packet behind the range would (1.6
// round trips from the request), not just the lost time; and it neither
// counts as a copy nor measures the round trip.
TEST_F(QosNackTest, ALateFirstSendingInTheRangeWaitsForTheCopiesInFrontOfIt) {
    Put(1);
    Put(6);  // requests 2..5; 6 now waits 50 + 30 ms
    ASSERT_EQ(m_qos->requests, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 5}}));
    m_clock.Advance(3);
    Put(4);  // only late: it heads the window with 2 and 3 still missing
    m_clock.Advance(76);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1})) << "the copies of 2 and 3 may come";
    EXPECT_EQ(m_qos->GetLearnedRttSamples(), 0u);
    Put(2, kVideoRetrans);  // 79 ms after the request
    Put(3, kVideoRetrans);
    Put(5, kVideoRetrans);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m_qos->GetLearnedRttAvg(), 79u);
    EXPECT_EQ(m_qos->GetCopiesUsed(), 3u);
    EXPECT_EQ(m_qos->GetRequestedButCameFirst(), 1u);
}

TEST_F(QosNackTest, TheCopiesInFrontOfALateFirstSendingAreAskedForAgainAtTheDeadline) {
    Put(1);
    Put(6);
    m_clock.Advance(3);
    Put(4);
    m_clock.Advance(76);  // 79 ms after the request
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->requests.size(), 1u);
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1}));
    EXPECT_EQ(m_qos->requests,
              (std::vector<std::pair<uint16_t, uint16_t>>{{2, 5}, {2, 3}, {5, 5}}));
}

// Once the link has reordered, a gap is first given its lost time: first
// sendings that are only late come within it and are never asked for; what
// is still missing then is asked for, and waits for its copies on top.
TEST_F(QosNackTest, AReorderingLinkAsksOnlyForWhatItsLostTimeDidNotBring) {
    m_qos->cannotRecover = 0;
    PutRun(1, 10, 5);
    Put(12);
    Put(11);  // the link reorders
    ASSERT_TRUE(m_qos->ReorderSeen(m_clock.NowMs()));
    m_qos->cannotRecover = 1;
    Put(16);  // 13..15 missing
    m_clock.Advance(2);
    Put(13);
    Put(14);
    Put(15);
    EXPECT_TRUE(m_qos->requests.empty());
    EXPECT_EQ(m_qos->released.back(), 16);

    Put(20);  // 17..19 missing for good
    const uint32_t lostTimeMs = m_qos->GetLostTimeMs();
    ASSERT_GT(lostTimeMs, 2u);
    m_clock.Advance(lostTimeMs - 1);
    m_qos->MDQosProcess();
    EXPECT_TRUE(m_qos->requests.empty());
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->requests, (std::vector<std::pair<uint16_t, uint16_t>>{{17, 19}}));
    m_clock.Advance(50);
    Put(17, kVideoRetrans);
    Put(18, kVideoRetrans);
    Put(19, kVideoRetrans);
    EXPECT_EQ(m_qos->released.back(), 20);
    EXPECT_EQ(m_qos->GetRequestedButCameFirst(), 0u);
    EXPECT_EQ(m_qos->GetCopiesUsed(), 3u);
}

// Gaps behind the head are asked for as soon as they are missed, not one
// after the other as each reaches the head; their copies, in any order,
// let everything go on in order.
TEST_F(QosNackTest, GapsBehindTheHeadAreAskedForAtOnce) {
    Put(1);
    Put(3);
    Put(5);
    Put(8);
    EXPECT_EQ(m_qos->requests,
              (std::vector<std::pair<uint16_t, uint16_t>>{{2, 2}, {4, 4}, {6, 7}}));
    m_clock.Advance(30);
    Put(4, kVideoRetrans);
    Put(7, kVideoRetrans);
    Put(6, kVideoRetrans);
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1}));
    Put(2, kVideoRetrans);
    EXPECT_EQ(m_qos->released, Range(1, 8));
    EXPECT_EQ(m_qos->GetNackSuccesses(), 4u);
    EXPECT_EQ(m_qos->GetCopiesUsed(), 4u);
}

// A sender that never answers, with every second number missing for good
// (more gaps than a round trip's budget of requests can cover). Nothing is
// held longer than the hold limit after its gap was missed, everything that
// came goes on in order, the window never takes the stream for a new one,
// the requests stay within their budget, and once more than 3840 numbers
// were asked for without an answer the requests stop for good.
TEST_F(QosNackTest, ASenderThatNeverAnswersHoldsNothingPastTheHoldLimit) {
    LogCapture logs;
    std::map<uint16_t, uint32_t> putAtMs;
    Put(1);
    std::vector<uint16_t> expected{1};
    for (uint16_t s = 3; s < 24000; s += 2) {
        m_clock.Advance(1);
        m_qos->MDQosProcess();
        m_clock.Advance(1);
        putAtMs[s] = m_clock.NowMs();
        ASSERT_EQ(Put(s), QOS_PUT_STORED) << s;
        expected.push_back(s);
    }
    for (uint32_t ms = 0; ms < QOS_DEFAULT_HOLD_LIMIT_MS; ++ms) {
        m_clock.Advance(1);
        m_qos->MDQosProcess();
    }

    EXPECT_EQ(m_qos->released, expected);
    uint32_t longestHoldMs = 0;
    for (size_t i = 1; i < m_qos->released.size(); ++i) {
        longestHoldMs =
            std::max(longestHoldMs, m_qos->releasedAtMs[i] - putAtMs[m_qos->released[i]]);
    }
    EXPECT_LE(longestHoldMs, QOS_DEFAULT_HOLD_LIMIT_MS);
    EXPECT_FALSE(logs.Contains("new stream")) << logs.Dump();
    EXPECT_FALSE(logs.Contains("queue is full"));

    const std::vector<uint32_t>& at = m_qos->requestedAtMs;
    ASSERT_FALSE(at.empty());
    for (size_t i = 0; i < at.size(); ++i) {
        const auto inOneRoundTrip = static_cast<size_t>(
            std::upper_bound(at.begin() + static_cast<std::ptrdiff_t>(i), at.end(), at[i] + 49) -
            (at.begin() + static_cast<std::ptrdiff_t>(i)));
        ASSERT_LE(inOneRoundTrip, 2 * QOS_NACK_MAX_REQUESTS_PER_RTT) << "from " << at[i];
    }
    EXPECT_GT(m_qos->GetNackRequested(), QOS_NACK_CUTOFF_REQUESTED);
    EXPECT_EQ(m_qos->GetLocalNack(), 0);
    EXPECT_TRUE(logs.Contains("is too lower, Stop Local Nack Request!"));
    EXPECT_LT(at.back() + 1000, m_clock.NowMs()) << "no request once they were stopped";
}

// The FEC groups are read from the packets' own FEC bytes: a group that lost
// no more than its parity count is never asked for (although the channel's
// answer for the packet after each gap would be "cannot recover"); one that
// lost more is asked for as soon as that is certain, behind the head too.
TEST_F(QosNackTest, TheGroupsOfTheGapsAreReadFromTheirPackets) {
    // Two groups of 8 media and 3 parity packets: 100..110 and 111..121.
    const auto putFec = [this](uint16_t seq) {
        const uint16_t first = seq < 111 ? 100 : 111;
        const auto at = static_cast<uint8_t>(seq - first);
        const uint8_t group = seq < 111 ? 1 : 2;
        T_PacketBuffer* packet = at < 8 ? Make(seq) : Make(seq, 16);
        if (at < 8) {
            packet->fec[0] = group;
            packet->fec[1] = 8;
            packet->fec[2] = at;
            packet->fec[3] = 3;
        } else {
            packet->fec[0] = group;
            packet->fec[1] = 3;
            packet->fec[2] = static_cast<uint8_t>(at - 8);
            packet->fec[3] = 3;
            FecParityHead_Write(T_FecParityHead{kPayload, kPayload, kPayload, 8}, packet->payload);
        }
        ASSERT_EQ(m_qos->MDPutPacketToQos(packet), QOS_PUT_STORED) << seq;
        m_qos->MDQosProcess();
    };
    for (uint16_t seq = 100; seq <= 121; ++seq) {
        const bool lost = seq == 101 || seq == 104 || seq == 109 ||  // three: the parity's count
                          seq == 112 || seq == 113 || seq == 115 || seq == 116;  // four
        if (!lost) {
            putFec(seq);
        }
    }
    EXPECT_EQ(m_qos->requests,
              (std::vector<std::pair<uint16_t, uint16_t>>{{112, 113}, {115, 116}}));
}

// Ranges are requested in sequence-number order, also where the gap or the
// range itself lies across the wrap from 65535 to 0.
struct WrapNackCase {
    uint16_t released;
    uint16_t head;
};

void PrintTo(const WrapNackCase& c, std::ostream* os) {
    *os << "released " << c.released << ", head " << c.head;
}

class QosNackWrapTest : public QosNackTest, public ::testing::WithParamInterface<WrapNackCase> {};

TEST_P(QosNackWrapTest, RequestsTheGapInFrontOfTheHead) {
    const WrapNackCase c = GetParam();
    Put(c.released);
    Put(c.head);
    const std::pair<uint16_t, uint16_t> range{static_cast<uint16_t>(c.released + 1),
                                              static_cast<uint16_t>(c.head - 1)};
    EXPECT_EQ(m_qos->requests, (std::vector<std::pair<uint16_t, uint16_t>>{range}));
}

INSTANTIATE_TEST_SUITE_P(Wrap, QosNackWrapTest,
                         ::testing::Values(WrapNackCase{65525, 65532},  // no wrap
                                           WrapNackCase{65530, 0},      // the gap ends at 65535
                                           WrapNackCase{65535, 3},      // the gap starts at 0
                                           WrapNackCase{65530, 3},      // the range wraps
                                           WrapNackCase{0, 3}));

// One request for one missing packet per call; the copy arrives delayMs later.
// The clock starts 64 ms before its 2^32 wrap, so that the 100 ms sample is
// taken across it.
class QosRttTest : public QosNackTest {
protected:
    void NackCycle(uint32_t delayMs) {
        const auto missing = static_cast<uint16_t>(m_next);
        const auto after = static_cast<uint16_t>(m_next + 1);
        m_clock.Advance(5);
        Put(after);
        ASSERT_FALSE(m_qos->requests.empty());
        ASSERT_EQ(m_qos->requests.back().first, missing);
        m_clock.Advance(delayMs);
        Put(missing, kVideoRetrans);
        ASSERT_EQ(m_qos->released.back(), after);
        m_next = static_cast<uint16_t>(after + 1);
    }
    void SetUp() override {
        QosNackTest::SetUp();
        Start(0xFFFFFFC0u);
        EnableNack();
        Put(1);
        m_next = 2;
    }
    uint16_t m_next = 0;
};

TEST_F(QosRttTest, LearnsTheRoundTripFromSamplesInRange) {
    NackCycle(10);  // too short to be a round trip
    EXPECT_EQ(m_qos->GetLearnedRttSamples(), 0u);
    EXPECT_EQ(m_qos->GetClampedNackRtt(), 50u);  // falls back to the channel's value
    NackCycle(100);
    EXPECT_EQ(m_qos->GetLearnedRttAvg(), 100u);
    NackCycle(200);  // too long
    EXPECT_EQ(m_qos->GetLearnedRttAvg(), 100u);
    NackCycle(55);
    EXPECT_EQ(m_qos->GetLearnedRttAvg(), 86u);  // 100 * 0.7 + 55 * 0.3
    EXPECT_EQ(m_qos->GetLearnedRttSamples(), 2u);
    EXPECT_EQ(m_qos->GetLearnedRttMax(), 100u);
}

// Only a copy measures the round trip: the gap's own first sending, only
// late, says nothing about it; nor does a copy of a range asked for twice,
// which may be the first request's or the second's.
TEST_F(QosRttTest, OnlyACopyOfASingleRequestMeasuresTheRoundTrip) {
    m_clock.Advance(5);
    Put(3);  // requests 2
    m_clock.Advance(15);
    Put(2);  // its first sending, late
    EXPECT_EQ(m_qos->GetLearnedRttSamples(), 0u);

    Start(1000);
    EnableNack();
    Put(1);
    Put(3);  // requests 2, and waits 80 ms for it
    m_clock.Advance(79);
    m_qos->MDQosProcess();
    ASSERT_EQ(m_qos->requests.size(), 1u);
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    ASSERT_EQ(m_qos->requests.size(), 2u) << "the wait for 2 is over: asked for again";
    m_clock.Advance(20);
    EXPECT_EQ(Put(2, kVideoRetrans), QOS_PUT_STORED);  // of either request
    EXPECT_EQ(m_qos->released, (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(m_qos->GetLearnedRttSamples(), 0u);
}

// Copies whose round trips spread widely (a sender that sends a copy with
// its next datagram, a busy machine) are waited for four times the spread
// past the average, when that is more than 0.6 of it; steady ones 1.6 round
// trips, as before.
TEST_F(QosRttTest, TheWaitGrowsWithTheSpreadOfTheRoundTrips) {
    NackCycle(20);  // average 20, spread 10
    NackCycle(50);  // average 29, spread 15
    NackCycle(20);  // average 26, spread (45 + 9) / 4 = 13
    ASSERT_EQ(m_qos->GetLearnedRttAvg(), 26u);
    ASSERT_EQ(m_qos->GetLearnedRttDev(), 13u);
    const auto missing = static_cast<uint16_t>(m_next);
    m_clock.Advance(5);
    Put(static_cast<uint16_t>(missing + 1));  // waits 26 + 4 * 13 = 78 ms
    const size_t requests = m_qos->requests.size();
    m_clock.Advance(77);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->requests.size(), requests);
    m_clock.Advance(1);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->requests.size(), requests + 1) << "no copy in time: asked for again";
}

TEST_F(QosRttTest, ClampsTheRoundTripUsedForWaiting) {
    m_qos->nackRtt = 0;  // not measured yet
    EXPECT_EQ(m_qos->GetClampedNackRtt(), QOS_NACK_RTT_UNKNOWN_MS);
    m_qos->nackRtt = 1;
    EXPECT_EQ(m_qos->GetClampedNackRtt(), 10u);
    m_qos->nackRtt = 5000;
    EXPECT_EQ(m_qos->GetClampedNackRtt(), 200u);
}

// Requests stop for good once more than 3840 packets were asked for and
// fewer than 15 per cent of them came back.
struct CutoffCase {
    int deliveredPerRequest;
    bool nackStaysOn;
};

class QosCutoffTest : public QosNackTest, public ::testing::WithParamInterface<CutoffCase> {};

TEST_P(QosCutoffTest, SuccessRatioDecides) {
    const CutoffCase c = GetParam();
    LogCapture logs;
    uint16_t last = 1;
    Put(last);
    // 61 requests of 63 packets each: 3843 requested. A head that far ahead
    // is taken with the packet after it.
    for (int round = 0; round < 61; ++round) {
        const auto head = static_cast<uint16_t>(last + 64);
        m_clock.Advance(10);
        Put(head);
        Put(static_cast<uint16_t>(head + 1));
        ASSERT_EQ(m_qos->requests.size(), static_cast<size_t>(round + 1));
        m_clock.Advance(40);
        for (int i = 1; i <= c.deliveredPerRequest; ++i) {
            Put(static_cast<uint16_t>(last + i), kVideoRetrans);
        }
        m_clock.Advance(1000);
        m_qos->MDQosProcess();
        ASSERT_EQ(m_qos->released.back(), static_cast<uint16_t>(head + 1));
        last = static_cast<uint16_t>(head + 1);
    }
    EXPECT_EQ(m_qos->GetNackRequested(), 61u * 63u);
    m_qos->MDQosProcess();
    EXPECT_EQ(m_qos->GetLocalNack() == 1, c.nackStaysOn);
    EXPECT_EQ(logs.Contains("is too lower, Stop Local Nack Request!"), !c.nackStaysOn);
}

INSTANTIATE_TEST_SUITE_P(Ratio, QosCutoffTest,
                         ::testing::Values(CutoffCase{9, false},  // 9/63 < 0.15
                                           CutoffCase{10, true}));

// ---- statistics ------------------------------------------------------------------

struct StatsCase {
    uint32_t clockStart;
    int payload;
};

class QosStatsTest : public QosTest, public ::testing::WithParamInterface<StatsCase> {};

TEST_P(QosStatsTest, LossAndBitRateOfOneWindow) {
    const StatsCase c = GetParam();
    Start(c.clockStart);
    m_qos->needWait = 0;
    // Packets 1..40 without 10 and 11; 40 is the first release more than
    // 400 ms after the window began.
    for (uint16_t s = 1; s <= 39; ++s) {
        if (s != 10 && s != 11) {
            Put(s, kVideo, c.payload);
        }
        m_clock.Advance(10);
    }
    m_clock.Set(c.clockStart + 401);
    Put(40, kVideo, c.payload);

    EXPECT_FLOAT_EQ(m_qos->GetLossRatio(), 2.0f / 39.0f);
    const double bytes = 38.0 * (c.payload + 48);
    EXPECT_NEAR(m_qos->GetRecvBitrate(), bytes * 8000.0 / (401.0 * 1024.0), 0.01);
    uint32_t lost = 0;
    uint16_t expected = 0;
    m_qos->GetWindowStats(&lost, &expected, nullptr);
    EXPECT_EQ(expected, 39);
    EXPECT_EQ(lost, 0u);  // the new window has lost nothing yet
}

INSTANTIATE_TEST_SUITE_P(Clock, QosStatsTest,
                         ::testing::Values(StatsCase{1000, 100}, StatsCase{0x7FFFFF00u, 100},
                                           StatsCase{0xFFFFFF00u, 100}));

TEST_F(QosTest, BitRateAboveTenMegabitsDoesNotWrap) {
    m_qos->needWait = 0;
    for (uint16_t s = 1; s <= 400; ++s) {
        Put(s, kVideo, 1400);
        m_clock.Advance(1);
    }
    m_clock.Advance(1);  // 401 ms after the first
    Put(401, kVideo, 1400);
    // 401 * 1448 bytes * 8000 is more than 32 bits hold.
    const double bytes = 401.0 * 1448;
    EXPECT_NEAR(m_qos->GetRecvBitrate(), bytes * 8000.0 / (401.0 * 1024.0), 0.1);
    EXPECT_GT(m_qos->GetRecvBitrate(), 10000.0f);
}

TEST_F(QosTest, LossCountingIsModularAroundTheSignedAndUnsignedWrap) {
    m_qos->needWait = 0;
    struct Row {
        uint16_t first;
        std::vector<uint16_t> missing;
    };
    for (const Row& row : {Row{32760, {32767, 32768}}, Row{65530, {65535, 0}}}) {
        Start(1000);
        m_qos->needWait = 0;
        for (int i = 0; i < 16; ++i) {
            const auto s = static_cast<uint16_t>(row.first + i);
            if (s != row.missing[0] && s != row.missing[1]) {
                Put(s);
            }
        }
        uint64_t expected = 0;
        uint64_t output = 0;
        m_qos->GetPacketCounts(&expected, &output);
        EXPECT_EQ(output, 14u) << row.first;
        EXPECT_EQ(expected - output, 2u) << row.first;
    }
}

TEST_F(QosTest, AccessorsReportStaleStatisticsAfter600ms) {
    m_qos->needWait = 0;
    for (uint16_t s = 1; s <= 3; ++s) {
        Put(s);
    }
    m_clock.Advance(401);
    Put(5);  // closes a window: loss 1/4
    EXPECT_FLOAT_EQ(m_qos->GetLossRatio(), 0.25f);
    const float rate = m_qos->GetRecvBitrate();
    EXPECT_GT(rate, 0.0f);

    m_clock.Advance(600);
    EXPECT_FLOAT_EQ(m_qos->GetLossRatio(), 0.25f);
    EXPECT_FLOAT_EQ(m_qos->GetRecvBitrate(), rate);
    m_clock.Advance(1);
    EXPECT_FLOAT_EQ(m_qos->GetLossRatio(), 1.0f);
    EXPECT_FLOAT_EQ(m_qos->GetRecvBitrate(), 0.0f);
    Put(6);  // output again: the accessor reports the window it closed (nothing lost)
    EXPECT_FLOAT_EQ(m_qos->GetLossRatio(), 0.0f);
}

// The statistics are read, and the hub's switches set and read, by other
// threads while the receive thread works.
TEST_F(QosTest, StatisticsAndSwitchesAreSharedWithAnotherThread) {
    m_qos->needWait = 0;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint64_t expected = 0;
        uint64_t output = 0;
        while (!done.load()) {
            (void)m_qos->GetLossRatio();
            (void)m_qos->GetRecvBitrate();
            m_qos->GetPacketCounts(&expected, &output);
            m_qos->SetLocalNack(m_qos->GetLocalNack());
            m_qos->SetLostWaitCount(m_qos->GetLostWaitCount());
        }
    });
    for (uint16_t s = 1; s < 3000; ++s) {
        if (s % 10 != 0) {
            Put(s);
        }
        m_clock.Advance(1);
    }
    done = true;
    reader.join();
    uint64_t expected = 0;
    uint64_t output = 0;
    m_qos->GetPacketCounts(&expected, &output);
    EXPECT_EQ(output, 2700u);
    EXPECT_EQ(expected, 2999u);
}

TEST_F(QosTest, CloseReleasesHeldPacketsAndStartResets) {
    m_qos->SetLocalNack(1);
    Put(1);
    Put(3);
    Put(4);
    EXPECT_EQ(m_qos->MDCloseQos(), 0);
    EXPECT_EQ(m_pool->freeCount, m_pool->count);
    ASSERT_EQ(m_qos->StartQos(nullptr), 0);
    EXPECT_STREQ(m_qos->GetName(), "DefaultName");
    EXPECT_EQ(m_qos->GetLocalNack(), 1);  // kept across starts
    Put(500);
    EXPECT_EQ(m_qos->released.back(), 500);
}

TEST_F(QosTest, PacketWithoutPayloadIsRefused) {
    T_PacketBuffer* packet = Make(7);
    packet->payloadLen = 0;
    EXPECT_EQ(m_qos->MDPutPacketToQos(packet), QOS_PUT_REFUSED);
    packet->Release(packet);
}

}  // namespace
