// The receive path of a media channel from a real sender channel's datagrams:
// a stream is taken up whole, a reordering link without NACK loses nothing
// (video, which waits out its gaps, and audio, which passes them at once),
// the same payload sent again and again goes on each time, and the last
// packets of a stream come out although nothing follows them;
// one sender after another loses nothing between the two.
#include "SDRTPComm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "DatagramSink.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "LossyLink.h"
#include "SDAVCommn.h"
#include "SDRTPCommTestSupport.h"
#include "SeededRandom.h"

namespace {

using rtpcomm_test::Bytes;
using rtpcomm_test::kVideo;
using rtpcomm_test::RecordingAdapter;
using rtpcomm_test::SeqOf;

// Payload n: its number in the first four bytes, then filler of a length
// that varies with n.
Bytes Payload(uint32_t n) {
    Bytes p(40 + n % 200, static_cast<uint8_t>(n * 7));
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(n >> (8 * i));
    }
    return p;
}

std::vector<uint32_t> Numbers(const std::vector<Bytes>& payloads) {
    std::vector<uint32_t> out;
    for (const Bytes& p : payloads) {
        out.push_back(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
    return out;
}

std::vector<uint32_t> UpTo(uint32_t count) {
    std::vector<uint32_t> out(count);
    for (uint32_t n = 0; n < count; ++n) {
        out[n] = n;
    }
    return out;
}

// A receiving channel that counts the datagrams its reorder buffer refused
// as late (their gap had been passed), by kind.
class CountingReceiver : public CSDRTPSliceCommn {
public:
    using CSDRTPSliceCommn::CSDRTPSliceCommn;
    void OnLatePacket(T_PacketBuffer* packet) override {
        ++(packet->payloadType == RTP_PT_PARITY ? lateParity : lateMedia);
        CSDRTPSliceCommn::OnLatePacket(packet);
    }
    uint64_t lateParity = 0;
    uint64_t lateMedia = 0;
};

// A sender channel and a receiver channel on one clock: the sender's
// datagrams (video, groups of 28 with 30 % parity, or no FEC) are collected,
// and the test hands them to the receiver in the order and at the times it
// chooses.
class ReceivePathTest : public ::testing::Test {
protected:
    ReceivePathTest()
        : m_clock(50000),
          m_sender(std::make_unique<CSDRTPSliceCommn>(900, kVideo, "Video", &m_clock)),
          m_receiver(std::make_unique<CountingReceiver>(0, kVideo, "Video", &m_clock)) {}

    void SetUp() override {
        ASSERT_EQ(m_sender->Create(0, nullptr, nullptr, &DatagramSink::Send, &m_sent), 1);
        m_receiver->SetPacketPoolSize(1600);
        ASSERT_EQ(m_receiver->Create(0, &m_adapter, nullptr, &DatagramSink::Send, &m_back), 1);
    }

    // Sends payloads first..first+count-1, one a millisecond; the datagrams
    // they caused, media and parity, in sending order.
    std::vector<Bytes> Send(uint32_t first, uint32_t count, bool fec = true) {
        return SendFrom(*m_sender, first, count, fec);
    }
    std::vector<Bytes> SendFrom(CSDRTPSliceCommn& sender, uint32_t first, uint32_t count,
                                bool fec = true) {
        FecEncode_SetFecSwitch(&sender, fec ? 1 : 0);
        m_sent.Take();
        for (uint32_t n = first; n < first + count; ++n) {
            const Bytes p = Payload(n);
            EXPECT_EQ(sender.SendData(static_cast<int32_t>(p.size()), p.data(), 0, 0), 1);
            m_clock.Advance(1);
        }
        std::vector<Bytes> out;
        for (DatagramSink::Datagram& d : m_sent.Take()) {
            out.push_back(std::move(d.bytes));
        }
        return out;
    }

    void Recv(Bytes datagram) {
        m_receiver->RecvRtpPacket(datagram.data(), static_cast<int32_t>(datagram.size()));
    }

    // Hands the datagrams over one a millisecond, in the given order of
    // indexes, then lets the receiver's waits run out.
    void RecvInOrder(const std::vector<Bytes>& datagrams, const std::vector<size_t>& order) {
        for (size_t i : order) {
            Recv(datagrams[i]);
            m_clock.Advance(1);
        }
    }

    // What a silent stream's receiver does: its housekeeping step, now and
    // then, for `ms` milliseconds.
    void Idle(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 10) {
            m_clock.Advance(10);
            m_receiver->ProcessHeldPackets();
        }
    }

    std::vector<uint32_t> Delivered() const { return Numbers(m_adapter.payloads); }

    FakeClock m_clock;
    DatagramSink m_sent;
    DatagramSink m_back;
    RecordingAdapter m_adapter;
    std::unique_ptr<CSDRTPSliceCommn> m_sender;
    std::unique_ptr<CountingReceiver> m_receiver;
};

// ---- taking a stream up ------------------------------------------------------

// The first datagrams of a stream, lost or overtaken by later ones: what the
// parity can rebuild is rebuilt, what arrives within the reorder wait is put
// in order, and every payload goes on in order.
struct TakeUpCase {
    const char* name;
    bool fec;
    std::vector<size_t> firstArrivals;  // the first datagrams, in arrival order
};

class TakeUpTest : public ReceivePathTest, public ::testing::WithParamInterface<TakeUpCase> {};

TEST_P(TakeUpTest, EveryPayloadGoesOnInOrder) {
    const TakeUpCase& c = GetParam();
    const std::vector<Bytes> datagrams = Send(0, 84, c.fec);
    std::vector<size_t> order = c.firstArrivals;
    const size_t next = *std::max_element(order.begin(), order.end()) + 1;
    for (size_t i = next; i < datagrams.size(); ++i) {
        order.push_back(i);
    }
    RecvInOrder(datagrams, order);
    Idle(100);
    EXPECT_EQ(Delivered(), UpTo(84));
    EXPECT_EQ(FecDecode_GetLostCount(m_receiver.get()), 0u);
    EXPECT_TRUE(m_back.Take().empty());  // nothing before the stream was asked for
}

INSTANTIATE_TEST_SUITE_P(Start, TakeUpTest,
                         ::testing::Values(TakeUpCase{"firstDatagramLost", true, {1, 2}},
                                           TakeUpCase{"firstThreeLost", true, {3, 4}},
                                           TakeUpCase{"overtakenByTheFourth", true, {3, 0, 1, 2}},
                                           TakeUpCase{"overtakenWithoutFec", false, {3, 0, 2, 1}},
                                           TakeUpCase{"inOrder", true, {0, 1}}),
                         [](const ::testing::TestParamInfo<TakeUpCase>& info) {
                             return info.param.name;
                         });

// A stream taken up deep in a group that its parity cannot rebuild loses
// what came before, counts none of it, and asks the sender for nothing.
TEST_F(ReceivePathTest, TakenUpTooDeepForTheParityCountsNothingLost) {
    m_receiver->SetLocalNack(1);
    m_receiver->EnableInbandNack();
    const std::vector<Bytes> datagrams = Send(0, 56);
    std::vector<size_t> order;
    for (size_t i = 12; i < datagrams.size(); ++i) {
        order.push_back(i);
    }
    RecvInOrder(datagrams, order);
    Idle(100);
    std::vector<uint32_t> expected;
    for (uint32_t n = 12; n < 56; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(Delivered(), expected);
    EXPECT_EQ(FecDecode_GetLostCount(m_receiver.get()), 0u);
    EXPECT_TRUE(m_back.Take().empty());
}

// ---- a reordering link without NACK ------------------------------------------------

// Each datagram is delayed by 10 ms plus up to 10 ms of its own, so that
// datagrams overtake each other by up to ten numbers; nothing is lost. The
// loss that the reorder buffer reports is exactly what arrived after the
// buffer had passed over it, nearly all of it parity that the decoder no
// longer needed (a media packet only before the link first showed its
// reordering, rebuilt by the parity): a datagram passed over counts as
// lost, and coming late does not take that back.
TEST_F(ReceivePathTest, ReorderingWithoutNackLosesNothing) {
    SeededRandom seeds(SeededRandom::SeedFromEnv(24));
    SCOPED_TRACE(seeds.Describe());
    LossyLinkConfig config;
    config.delayMs = 10;
    config.jitterMs = 10;
    LossyLink link(seeds.Next64(), config, &m_clock);
    link.SetReceiver([this](const uint8_t* d, size_t n) { Recv(Bytes(d, d + n)); });
    m_sent.SetForward([&](const uint8_t* d, size_t n, int32_t) { link.Push(d, n); });
    constexpr uint32_t kPayloads = 3000;
    for (uint32_t n = 0; n < kPayloads; ++n) {
        const Bytes p = Payload(n);
        ASSERT_EQ(m_sender->SendData(static_cast<int32_t>(p.size()), p.data(), 0, 0), 1);
        m_clock.Advance(1);
        link.DeliverDue();
    }
    for (int t = 0; t < 50; ++t) {
        m_clock.Advance(1);
        link.DeliverDue();
    }
    Idle(100);
    EXPECT_TRUE(m_receiver->ReorderSeen(m_clock.NowMs()));
    EXPECT_EQ(Delivered(), UpTo(kPayloads));
    EXPECT_EQ(FecDecode_GetLostCount(m_receiver.get()), 0u);
    uint64_t expected = 0;
    uint64_t output = 0;
    m_receiver->GetPacketCounts(&expected, &output);
    EXPECT_EQ(expected, m_sent.Count());
    EXPECT_EQ(expected - output, m_receiver->lateParity + m_receiver->lateMedia);
    EXPECT_GT(m_receiver->lateParity, m_receiver->lateMedia);
}

// The audio channel as the hub sets it up (groups of 8 with 50 % parity, gaps
// passed at once, requests in-band) behind the same reordering link. Audio
// frames leave one or two at a time, as a sender that paces them by its video
// frames sends them: a group's last frame, its parity and the next group's
// first frame then leave together, and the next group's first datagram often
// overtakes the others. Every payload goes on exactly once. A payload whose
// datagram came after a datagram of the next group goes on when it comes,
// behind the next group's payloads that overtook it; all others go on in
// order.
class AudioReorderTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(AudioReorderTest, EveryPayloadGoesOnOnce) {
    SeededRandom seeds(SeededRandom::SeedFromEnv(GetParam()));
    SCOPED_TRACE(seeds.Describe());
    FakeClock clock(50000);
    DatagramSink sent;
    DatagramSink back;
    RecordingAdapter adapter;
    CSDRTPSliceCommn sender(0, RTP_PT_AUDIO, "Audio", &clock);
    CountingReceiver receiver(0, RTP_PT_AUDIO, "Audio", &clock);
    ASSERT_EQ(sender.Create(0, nullptr, nullptr, &DatagramSink::Send, &sent), 1);
    sender.SetFecRedundancy(AVCOMM_AUDIO_REDUNDANCY);
    sender.SetFecGroupSize(AVCOMM_AUDIO_GROUP_SIZE);
    receiver.SetPacketPoolSize(AVCOMM_AUDIO_POOL);
    receiver.EnableInbandNack();
    ASSERT_EQ(receiver.Create(0, &adapter, nullptr, &DatagramSink::Send, &back), 1);
    receiver.DisableLostWait();

    LossyLinkConfig config;
    config.delayMs = 10;
    config.jitterMs = 10;
    LossyLink link(seeds.Next64(), config, &clock);
    link.SetReceiver([&](const uint8_t* d, size_t n) {
        Bytes datagram(d, d + n);
        receiver.RecvRtpPacket(datagram.data(), static_cast<int32_t>(n));
    });
    sent.SetForward([&](const uint8_t* d, size_t n, int32_t) { link.Push(d, n); });
    constexpr uint32_t kPayloads = 3000;
    constexpr uint32_t kTickMs = 33;
    uint32_t n = 0;
    for (uint32_t tick = 1; n < kPayloads; ++tick) {
        for (; n < std::min(kPayloads, tick * 43 / 30); ++n) {
            const Bytes p = Payload(n);
            ASSERT_EQ(sender.SendData(static_cast<int32_t>(p.size()), p.data(), 0, 0), 1);
        }
        for (uint32_t t = 0; t < kTickMs; ++t) {
            clock.Advance(1);
            link.DeliverDue();
        }
    }
    for (int t = 0; t < 300; t += 10) {
        clock.Advance(10);
        link.DeliverDue();
        receiver.ProcessHeldPackets();
    }

    const std::vector<uint32_t> delivered = Numbers(adapter.payloads);
    std::vector<uint32_t> sorted = delivered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, UpTo(kPayloads));
    uint32_t highest = 0;
    for (size_t i = 0; i < delivered.size(); ++i) {
        if (i > 0 && delivered[i] < highest) {
            EXPECT_LT(highest - delivered[i], 2u * AVCOMM_AUDIO_GROUP_SIZE) << "at " << i;
        }
        highest = std::max(highest, delivered[i]);
    }
    EXPECT_GT(receiver.lateMedia, 0u);  // the link did overtake media
}

INSTANTIATE_TEST_SUITE_P(Seeds, AudioReorderTest,
                         ::testing::Values(uint64_t{24}, uint64_t{25}, uint64_t{26}, uint64_t{27}));

// ---- one sender after another ---------------------------------------------------------

// A sender that has run a while (its numbers far on, its group number 201)
// ends, and the next starts from its first number and group 1, on a clean
// link: both streams come out whole, and the numbers and groups between the
// two count neither as missing nor as lost in the summary, whether the first
// ended on a whole group or was stopped within one.
struct NextSenderCase {
    const char* name;
    uint32_t firstSenderPayloads;
    // 0: the next sender numbers from where its own draw put it; else its
    // first number lies this far past the first sender's last, as a chance
    // draw may put it (the window would take it for a gap of one stream).
    uint16_t justAhead = 0;
};

// Renumbers datagrams (RTP bytes 2 and 3) to run on from `first`, and gives
// them an SSRC (bytes 8 to 11) of their own: two channels made within one
// second of one another draw the same one, senders started apart do not.
void Renumber(std::vector<Bytes>& datagrams, uint16_t first, uint32_t ssrc) {
    for (Bytes& datagram : datagrams) {
        datagram[2] = static_cast<uint8_t>(first >> 8);
        datagram[3] = static_cast<uint8_t>(first & 0xFF);
        for (int i = 0; i < 4; ++i) {
            datagram[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        }
        ++first;
    }
}

uint32_t Ssrc(const Bytes& datagram) {
    return (uint32_t{datagram[8]} << 24) | (uint32_t{datagram[9]} << 16) |
           (uint32_t{datagram[10]} << 8) | uint32_t{datagram[11]};
}

uint16_t LastNumber(const std::vector<Bytes>& datagrams) {
    const Bytes& last = datagrams.back();
    return static_cast<uint16_t>((last[2] << 8) | last[3]);
}

class NextSenderTest : public ReceivePathTest,
                       public ::testing::WithParamInterface<NextSenderCase> {};

TEST_P(NextSenderTest, NothingBetweenTheTwoCountsAsLost) {
    constexpr uint32_t kRunBefore = 28 * 200;  // groups 1..200, never received
    SendFrom(*m_sender, 100000, kRunBefore);
    const std::vector<Bytes> first = Send(0, GetParam().firstSenderPayloads);
    CSDRTPSliceCommn next(900, kVideo, "Video", &m_clock);
    ASSERT_EQ(next.Create(0, nullptr, nullptr, &DatagramSink::Send, &m_sent), 1);
    std::vector<Bytes> second = SendFrom(next, 1000, 28 * 4);
    if (GetParam().justAhead != 0) {
        Renumber(second, static_cast<uint16_t>(LastNumber(first) + GetParam().justAhead),
                 (Ssrc(first.front()) + 1) & 0x7FFF);
    }
    for (const std::vector<Bytes>* stream :
         {&first, static_cast<const std::vector<Bytes>*>(&second)}) {
        for (const Bytes& datagram : *stream) {
            Recv(datagram);
            m_clock.Advance(1);
        }
    }
    Idle(200);

    std::vector<uint32_t> expected = UpTo(GetParam().firstSenderPayloads);
    for (uint32_t n = 1000; n < 1000 + 28 * 4; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(Delivered(), expected);
    LogCapture logs;
    m_receiver->LogReceiveSummary();
    EXPECT_TRUE(logs.Contains(" 0 missing in turn, ")) << logs.Dump();
    EXPECT_TRUE(logs.Contains(", 0 lost, ")) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Ends, NextSenderTest,
                         ::testing::Values(NextSenderCase{"onAWholeGroup", 28 * 10},
                                           NextSenderCase{"withinAGroup", 28 * 10 + 13},
                                           NextSenderCase{"numberedJustAhead", 28 * 10, 248},
                                           NextSenderCase{"numberedNext", 28 * 10 + 13, 1}),
                         [](const ::testing::TestParamInfo<NextSenderCase>& info) {
                             return info.param.name;
                         });

// ---- the same payload again and again -----------------------------------------------

// Digital silence encodes to one frame, byte for byte, again and again: every
// one of them goes on, whatever random tags their framing blocks drew.
TEST_F(ReceivePathTest, ThePayloadSentAgainAndAgainGoesOnEachTime) {
    const Bytes silence(120, 0x21);
    constexpr size_t kFrames = 3000;
    FecEncode_SetFecSwitch(m_sender.get(), 1);
    for (size_t n = 0; n < kFrames; ++n) {
        ASSERT_EQ(m_sender->SendData(static_cast<int32_t>(silence.size()), silence.data(), 0, 0),
                  1);
        m_clock.Advance(1);
        for (DatagramSink::Datagram& d : m_sent.Take()) {
            Recv(std::move(d.bytes));
        }
    }
    Idle(200);
    EXPECT_EQ(m_adapter.payloads.size(), kFrames);
    EXPECT_EQ(FecDecode_GetLostCount(m_receiver.get()), 0u);
}

// ---- the end of a stream -------------------------------------------------------------

// The last group of a stream loses more than its parity can rebuild: what
// arrived of it goes on once nothing more comes.
TEST_F(ReceivePathTest, LastGroupBeyondRepairGoesOnWhenNothingFollows) {
    const std::vector<Bytes> datagrams = Send(0, 56);
    std::vector<size_t> order;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (i < 36 + 5 || i > 36 + 14) {
            order.push_back(i);  // 10 media of the second group lost, 8 parity
        }
    }
    RecvInOrder(datagrams, order);
    ASSERT_LE(Delivered().size(), 28u + 5u);
    Idle(200);
    std::vector<uint32_t> expected = UpTo(28 + 5);
    for (uint32_t n = 28 + 15; n < 56; ++n) {
        expected.push_back(n);
    }
    EXPECT_EQ(Delivered(), expected);
    EXPECT_EQ(FecDecode_GetLostCount(m_receiver.get()), 10u);
}

// With NACK the last group waits on a gap that its parity could close; no
// datagram follows: the wait ends on time, the group is rebuilt and every
// payload goes on.
TEST_F(ReceivePathTest, GapInTheLastGroupEndsOnTimeWithNack) {
    m_receiver->SetLocalNack(1);
    m_receiver->EnableInbandNack();
    const std::vector<Bytes> datagrams = Send(0, 56);
    std::vector<size_t> order;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const bool lost = (i >= 36 + 20 && i < 36 + 25) || i == 56 + 3;  // 5 media, 1 parity
        if (!lost) {
            order.push_back(i);
        }
    }
    RecvInOrder(datagrams, order);
    EXPECT_LT(Delivered().size(), 56u);
    Idle(600);
    EXPECT_EQ(Delivered(), UpTo(56));
    EXPECT_EQ(FecDecode_GetLostCount(m_receiver.get()), 0u);
}

}  // namespace
