// ctest-labels: threaded
// Loss reports, round-trip time (none from a report that waited while this
// side was stopped), redundancy adaptation and request messages of the media
// channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DatagramSink.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "SDNackRequest.h"
#include "SDRTPCommTestSupport.h"

namespace {

using namespace rtpcomm_test;

// A channel that shows the redundancy in force.
class ProbeChannel : public CSDRTPSliceCommn {
public:
    using CSDRTPSliceCommn::CSDRTPSliceCommn;
    int Redundancy() const { return m_nRedundancy; }
};

class ReportChannelTest : public CreatedChannel<ProbeChannel> {
protected:
    ReportChannelTest() : CreatedChannel<ProbeChannel>(0, 12'345'678) {}

    // Hands a report with these words to the channel as the receive path would.
    void FeedReport(const std::vector<uint32_t>& words) {
        const Bytes block = Block(NET_REPORT_MAGIC, Words(words));
        ASSERT_EQ(m_channel->OnRecvRtpPayload(static_cast<int32_t>(block.size()), block.data()), 1);
    }
};

TEST_F(ReportChannelTest, ReportBytesInBlockAndSliceFraming) {
    m_clock.Advance(1000);  // nothing released for over 600 ms: the stream reads as lost
    const uint16_t seq = m_channel->GetNextSeq();
    ASSERT_EQ(m_channel->SendReport(), 1);
    EXPECT_EQ(m_channel->GetNextSeq(), seq);  // the report shares the next packet's number

    ASSERT_EQ(m_sink.Count(), 1u);
    const DatagramSink::Datagram sent = m_sink.At(0);
    const Bytes& d = sent.bytes;
    ASSERT_EQ(d.size(), kRtpHeader + NET_BLOCK_HEAD_LEN + 28);
    EXPECT_EQ(PayloadTypeOf(d), RTP_PT_REPORT);
    EXPECT_EQ(SeqOf(d), seq);
    EXPECT_EQ(sent.arg, 1);
    EXPECT_EQ(Bytes(d.begin() + 16, d.begin() + 20), (Bytes{0, 0, 0, 0}));  // no FEC group
    const uint8_t* block = d.data() + kRtpHeader;
    EXPECT_EQ(SDRC_Check_Netblock_CRC(block, d.size() - kRtpHeader), 1);
    EXPECT_EQ(Le32(block + 4), NET_REPORT_MAGIC);
    EXPECT_EQ(Le32(block + 8), 28u);
    const uint8_t* report = block + NET_BLOCK_HEAD_LEN;
    const uint32_t expected[7] = {100, 12'346, 678'000, 0, 0, 0, 0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(Le32(report + 4 * i), expected[i]) << "word " << i;
    }

    ProbeChannel sliced{0, kVideo, "Video", &m_clock};
    DatagramSink sliceSink;
    ASSERT_EQ(sliced.Create(1, nullptr, nullptr, &DatagramSink::Send, &sliceSink), 1);
    ASSERT_EQ(sliced.SendReport(), 1);
    const Bytes s = sliceSink.At(0).bytes;
    ASSERT_EQ(s.size(), kRtpHeader + NET_SLICE_HEAD_LEN + 28);
    T_NetSlice head{};
    ASSERT_TRUE(NetSlice_Read(s.data() + kRtpHeader, s.size() - kRtpHeader, &head));
    EXPECT_EQ(head.magic, NET_REPORT_MAGIC);
    EXPECT_EQ(head.len, 28u);
    EXPECT_EQ(head.frameNo + head.sliceCount + head.sliceIndex, 0u);
    EXPECT_EQ(Le32(head.data + 4), 12'346u);
}

// Our report sent at our 10.000 s, received by the peer at its 500.020 s;
// the peer's report sent at its 500.120 s reaches us at our 10.240 s:
// RTT = 0.240 - 0.100 = 0.140 s.
TEST(ReportRoundTripTest, LearnedFromTheFourStamps) {
    FakeClock ourClock{10'000};
    FakeClock peerClock{500'020};
    DatagramSink ourSink;
    DatagramSink peerSink;
    CSDRTPSliceCommn us{0, kVideo, "Video", &ourClock};
    CSDRTPSliceCommn peer{0, kVideo, "Video", &peerClock};
    ASSERT_EQ(us.Create(0, nullptr, nullptr, &DatagramSink::Send, &ourSink), 1);
    ASSERT_EQ(peer.Create(0, nullptr, nullptr, &DatagramSink::Send, &peerSink), 1);

    ASSERT_EQ(us.SendReport(), 1);
    Bytes toPeer = ourSink.At(0).bytes;
    ASSERT_EQ(peer.RecvRtpPacket(toPeer.data(), static_cast<int32_t>(toPeer.size())), 0);
    // Our first report carried no echo: the peer has a report but no round trip.
    EXPECT_EQ(peer.HasRemoteReport(), 1);
    EXPECT_EQ(peer.GetRttMs(), 0u);

    peerClock.Set(500'120);
    ASSERT_EQ(peer.SendReport(), 1);
    Bytes toUs = peerSink.At(0).bytes;
    const uint8_t* echo = toUs.data() + kRtpHeader + NET_BLOCK_HEAD_LEN + 12;
    EXPECT_EQ(Le32(echo), 500u);
    EXPECT_EQ(Le32(echo + 4), 20'000u);
    EXPECT_EQ(Le32(echo + 8), 10u);
    EXPECT_EQ(Le32(echo + 12), 0u);

    ourClock.Set(10'240);
    ASSERT_EQ(us.RecvRtpPacket(toUs.data(), static_cast<int32_t>(toUs.size())), 0);
    EXPECT_EQ(us.GetRttMs(), 140u);

    // A stale echo whose peer hold exceeds our elapsed time would be negative:
    // the last good value stays.
    const Bytes stale = Block(NET_REPORT_MAGIC, Words({0, 500, 900'000, 500, 20'000, 10, 0}));
    ASSERT_EQ(us.OnRecvRtpPayload(static_cast<int32_t>(stale.size()), stale.data()), 1);
    EXPECT_EQ(us.GetRttMs(), 140u);
}

// The stamps of one report exchange as clock readings: t1 our send of the
// echoed report, t2 its arrival at the peer, t3 the peer's send, t4 the
// arrival here.
struct TripCase {
    const char* name;
    uint32_t t1;
    uint32_t t2;
    uint32_t t3;
    uint32_t t4;
    uint32_t rttMs;  // kKept: no sample, the previous value stays
};

constexpr uint32_t kKept = 77;

class RoundTripTest : public ReportChannelTest, public ::testing::WithParamInterface<TripCase> {
protected:
    void FeedStamps(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4) {
        const SD_Timeval send1 = SD_TimevalFromMs(t1);
        const SD_Timeval arrive2 = SD_TimevalFromMs(t2);
        const SD_Timeval send3 = SD_TimevalFromMs(t3);
        m_clock.Set(t4);
        FeedReport({0, send3.tv_sec, send3.tv_usec, arrive2.tv_sec, arrive2.tv_usec, send1.tv_sec,
                    send1.tv_usec});
    }
};

TEST_P(RoundTripTest, LearnedAcrossEitherClocksWrap) {
    const TripCase& c = GetParam();
    FeedStamps(1'000, 5'000, 5'000, 1'000 + kKept);
    ASSERT_EQ(m_channel->GetRttMs(), kKept);
    FeedStamps(c.t1, c.t2, c.t3, c.t4);
    EXPECT_EQ(m_channel->GetRttMs(), c.rttMs);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, RoundTripTest,
    ::testing::Values(
        TripCase{"plain", 10'000, 500'020, 500'120, 10'240, 140},
        TripCase{"our_clock_wraps", 0xFFFFFF38u, 500'020, 500'120, 40, 140},
        TripCase{"peer_clock_wraps", 10'000, 0xFFFFFFCEu, 50, 10'240, 140},
        TripCase{"both_wrap", 0xFFFFFF9Cu, 0xFFFFFFF0u, 20, 300, 364},
        TripCase{"peer_held_longer_than_the_trip", 10'000, 500'020, 500'900, 10'240, kKept},
        TripCase{"echo_sent_after_its_arrival", 10'500, 500'020, 500'120, 10'240, kKept},
        TripCase{"no_echo_yet", 0, 0, 500'120, 10'240, kKept}),
    [](const ::testing::TestParamInfo<TripCase>& info) { return std::string(info.param.name); });

// Two channels on clocks of their own (both run on together) that send each
// other reports over a link of a given one-way delay; a report the test
// holds back waits as it would in a stopped receiver's socket.
class ReportExchange {
public:
    ReportExchange() {
        EXPECT_EQ(m_us.Create(0, nullptr, nullptr, &DatagramSink::Send, &m_ourSink), 1);
        EXPECT_EQ(m_peer.Create(0, nullptr, nullptr, &DatagramSink::Send, &m_peerSink), 1);
    }

    void Advance(uint32_t ms) {
        m_ourClock.Advance(ms);
        m_peerClock.Advance(ms);
    }
    Bytes OurReport() { return Sent(m_us, m_ourSink); }
    Bytes PeerReport() { return Sent(m_peer, m_peerSink); }
    void ToUs(Bytes report) {
        m_us.RecvRtpPacket(report.data(), static_cast<int32_t>(report.size()));
    }
    void ToPeer(Bytes report) {
        m_peer.RecvRtpPacket(report.data(), static_cast<int32_t>(report.size()));
    }
    // One exchange, half a second in all: our report crosses, the peer
    // answers after holding it `holdMs`, the answer crosses.
    void Round(uint32_t oneWayMs, uint32_t holdMs = 100) {
        Bytes ours = OurReport();
        Advance(oneWayMs);
        ToPeer(std::move(ours));
        Advance(holdMs);
        Bytes answer = PeerReport();
        Advance(oneWayMs);
        ToUs(std::move(answer));
        Advance(500 - 2 * oneWayMs - holdMs);
    }
    uint32_t Rtt() const { return m_us.GetRttMs(); }

private:
    static Bytes Sent(CSDRTPSliceCommn& channel, DatagramSink& sink) {
        EXPECT_EQ(channel.SendReport(), 1);
        return sink.Take().back().bytes;
    }

    FakeClock m_ourClock{10'000};
    FakeClock m_peerClock{500'000};
    DatagramSink m_ourSink;
    DatagramSink m_peerSink;
    CSDRTPSliceCommn m_us{0, kVideo, "Video", &m_ourClock};
    CSDRTPSliceCommn m_peer{0, kVideo, "Video", &m_peerClock};
};

// This side stops for three seconds right after a report: the peer's six
// reports of that time, all echoing it, wait in our socket and are read at
// once when it goes on, before or after its next report goes out. None of
// them gives a round trip (they would read as up to three seconds); the
// next fresh exchange does.
TEST(ReportRoundTripTest, NoneFromReportsThatWaitedWhileThisSideWasStopped) {
    for (const bool sendsFirst : {false, true}) {
        SCOPED_TRACE(sendsFirst ? "sends first" : "reads first");
        ReportExchange link;
        for (int i = 0; i < 4; ++i) {
            link.Round(20);
        }
        ASSERT_EQ(link.Rtt(), 40u);
        Bytes last = link.OurReport();
        link.Advance(20);
        link.ToPeer(std::move(last));
        std::vector<Bytes> queued;
        for (int i = 0; i < 6; ++i) {
            link.Advance(500);
            queued.push_back(link.PeerReport());
        }
        link.Advance(20);
        if (sendsFirst) {
            link.OurReport();
        }
        for (Bytes& report : queued) {
            link.ToUs(std::move(report));
            EXPECT_EQ(link.Rtt(), 40u);  // what the next pass of the owner would show
        }
        link.Advance(500);
        link.Round(30);
        link.Round(30);
        EXPECT_EQ(link.Rtt(), 60u);
    }
}

// The honest twins: a long path (400 ms each way, so that every answer
// crosses a report of ours on the way), and a pass of ours that comes late
// on a busy machine, still give their round trips.
TEST(ReportRoundTripTest, ALongPathAndALatePassStillGiveTheRoundTrip) {
    ReportExchange longPath;
    Bytes first = longPath.OurReport();
    longPath.Advance(400);
    longPath.ToPeer(std::move(first));
    Bytes answer = longPath.PeerReport();
    longPath.Advance(100);
    Bytes next = longPath.OurReport();  // on its way while the answer is
    longPath.Advance(300);
    longPath.ToUs(std::move(answer));
    EXPECT_EQ(longPath.Rtt(), 800u);
    longPath.Advance(100);
    longPath.ToPeer(std::move(next));

    ReportExchange late;
    late.Round(20);
    late.Advance(900);  // the pass comes at 1.4 s instead of 0.5 s
    late.Round(25);
    EXPECT_EQ(late.Rtt(), 50u);
}

TEST_F(ReportChannelTest, StampWithAWholeSecondOfMicrosecondsGivesNoRoundTrip) {
    m_clock.Set(10'240);
    FeedReport({0, 500, 1'000'000, 500, 20'000, 10, 0});
    EXPECT_EQ(m_channel->GetRttMs(), 0u);
    EXPECT_EQ(m_channel->HasRemoteReport(), 1);
}

TEST_F(ReportChannelTest, ShortReportIsRefusedWithoutReadingPastIt) {
    LogCapture logs;
    // Exactly as long as the block says, so a read past it shows under ASan.
    const Bytes block = Block(NET_REPORT_MAGIC, Bytes(20, 0));
    for (int i = 0; i < 101; ++i) {
        m_channel->OnRecvRtpPayload(static_cast<int32_t>(block.size()), block.data());
    }
    // A per-packet fault: the first and then every 100th is logged.
    EXPECT_EQ(logs.Count("Recv invalid report with len:20"), 2) << logs.Dump();
    EXPECT_EQ(m_channel->HasRemoteReport(), 0);
    EXPECT_EQ(m_channel->GetRemoteReportCount(), 0u);
    EXPECT_EQ(m_channel->GetPeerLossPercent(), 100u);

    FeedReport({7, 1, 0, 0, 0, 0, 0});
    FeedReport({8, 2, 0, 0, 0, 0, 0});
    EXPECT_EQ(m_channel->HasRemoteReport(), 1);
    EXPECT_EQ(m_channel->GetRemoteReportCount(), 2u);
    EXPECT_EQ(m_channel->GetPeerLossPercent(), 8u);
}

struct BandCase {
    const char* name;
    bool dynamic;
    int start;  // redundancy set before the reports
    uint8_t offset;
    std::vector<uint32_t> losses;
    std::vector<int> expected;  // redundancy after each report
};

class RedundancyBandTest : public ReportChannelTest,
                           public ::testing::WithParamInterface<BandCase> {};

TEST_P(RedundancyBandTest, FollowsTheReportedLoss) {
    const BandCase& c = GetParam();
    ASSERT_EQ(m_channel->SetFecRedundancy(c.start), 1);
    if (c.dynamic) {
        m_channel->EnableDynamicRedundancy();
    }
    m_channel->SetFecOffset(c.offset);
    for (size_t i = 0; i < c.losses.size(); ++i) {
        FeedReport({c.losses[i], 1, 0, 0, 0, 0, 0});
        EXPECT_EQ(m_channel->Redundancy(), c.expected[i]) << "after report " << i;
        EXPECT_EQ(FecEncode_GetParam(m_channel.get(), FEC_PARAM_REDUNDANCY), c.expected[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, RedundancyBandTest,
    ::testing::Values(BandCase{"bands", true, 30, 0, {10, 20, 30, 100}, {30, 40, 50, 50}},
                      // A report of 100 or more keeps R and so adds the offset to it again.
                      BandCase{
                          "bands_with_offset", true, 30, 5, {10, 20, 30, 100}, {35, 45, 55, 60}},
                      BandCase{"falls_10_points_a_report", true, 50, 0, {0, 0, 0}, {40, 30, 30}},
                      BandCase{"rises_at_once", true, 30, 0, {30}, {50}},
                      BandCase{"fixed_plus_offset", false, 30, 5, {80, 0}, {35, 35}},
                      // The offset is added in full width: no wrap of a byte below the band.
                      BandCase{"large_offset_caps_at_100", true, 30, 250, {10}, {100}}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

TEST_F(ReportChannelTest, RedundancyChangeIsLoggedOnlyWhenItChanges) {
    LogCapture logs;
    m_channel->SetFecOffset(5);
    FeedReport({80, 1, 0, 0, 0, 0, 0});
    FeedReport({0, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(logs.Count("Remote Lost packet ratio: 80, Change Redundancy from 30 to 35!"), 1);
    EXPECT_EQ(logs.Count("Change Redundancy"), 1);
}

// Requests travel in-band and go out on the request worker's thread.
class RequestChannelTest : public ReportChannelTest {
protected:
    void SetUp() override {
        ReportChannelTest::SetUp();
        m_channel->SetNackRequestProcess(&m_requests);
    }

    // The three datagrams of one message; checks what they share.
    std::vector<Bytes> TakeMessageCopies() {
        EXPECT_TRUE(m_sink.WaitForCount(3, kWait));
        std::vector<DatagramSink::Datagram> sent = m_sink.Take();
        EXPECT_EQ(sent.size(), 3u);
        std::vector<Bytes> messages;
        for (const DatagramSink::Datagram& d : sent) {
            EXPECT_EQ(d.bytes.size(), kRtpHeader + NET_BLOCK_HEAD_LEN + NACK_REQUEST_BYTES);
            EXPECT_EQ(PayloadTypeOf(d.bytes), RTP_PT_REQUEST);
            EXPECT_EQ(SeqOf(d.bytes), m_channel->GetNextSeq());
            EXPECT_EQ(d.arg, 1);
            const uint8_t* block = d.bytes.data() + kRtpHeader;
            EXPECT_EQ(Le32(block + 4), NET_DATA_MAGIC);
            EXPECT_EQ(Le32(block + 8), NACK_REQUEST_BYTES);
            messages.emplace_back(block + NET_BLOCK_HEAD_LEN, d.bytes.data() + d.bytes.size());
        }
        EXPECT_EQ(messages[0], messages[1]);
        EXPECT_EQ(messages[0], messages[2]);
        return messages;
    }

    RecordingAdapter m_requests;
};

TEST_F(RequestChannelTest, NackMessageBytesSentThreeTimes) {
    m_channel->SendNackRequest(100, 103);
    const Bytes first = TakeMessageCopies()[0];
    EXPECT_EQ(Le32(first.data()), NACK_REQUEST_MAGIC);
    EXPECT_EQ(Le32(first.data() + 8), NACK_TYPE_RETRANS);
    EXPECT_EQ(Le32(first.data() + 12), 1u);
    EXPECT_EQ(Le16(first.data() + 16), 100);
    EXPECT_EQ(Le16(first.data() + 18), 103);

    m_channel->SendIdrRequest();
    const Bytes second = TakeMessageCopies()[0];
    EXPECT_EQ(Le32(second.data() + 4), Le32(first.data() + 4) + 1);  // the next serial
    EXPECT_EQ(Le32(second.data() + 8), NACK_TYPE_IDR);
    EXPECT_EQ(Le32(second.data() + 16), 0u);
}

// Requests are decided on the receive thread, but a second caller (a test,
// an owner asking for a key frame) must neither make a second worker, which
// nothing would ever stop, nor share a serial.
TEST_F(RequestChannelTest, RequestsFromTwoThreadsShareOneWorker) {
    const size_t baseline = ThreadCount();
    constexpr int kPerThread = 20;
    auto nacks = [this](uint16_t first) {
        for (int i = 0; i < kPerThread; ++i) {
            m_channel->SendNackRequest(static_cast<uint16_t>(first + i), first);
        }
    };
    std::thread one(nacks, uint16_t{100});
    std::thread two(nacks, uint16_t{200});
    one.join();
    two.join();
    ASSERT_TRUE(m_sink.WaitForCount(2 * kPerThread * 3, kWait));
    std::vector<uint32_t> serials;
    for (const DatagramSink::Datagram& d : m_sink.All()) {
        serials.push_back(Le32(d.bytes.data() + kRtpHeader + NET_BLOCK_HEAD_LEN + 4));
    }
    std::sort(serials.begin(), serials.end());
    serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
    EXPECT_EQ(serials.size(), 2u * kPerThread);

    m_channel->Stop();
    EXPECT_TRUE(ThreadCountReturnsTo(baseline)) << ThreadCount() << " threads, " << baseline;
}

class IdrRateTest : public RequestChannelTest, public ::testing::WithParamInterface<uint32_t> {};

// Several group losses within a second give one key-frame request; the next
// comes 1000 ms after the first. Also past 2^31 ms and across the wrap.
TEST_P(IdrRateTest, AtMostOneKeyFrameRequestASecond) {
    m_clock.Set(GetParam());
    LogCapture logs;
    const char* sent = "Send Idr request to remote!";
    m_channel->OnFecLoss();
    EXPECT_EQ(logs.Count(sent), 1);
    m_clock.Advance(300);
    m_channel->OnFecLoss();
    m_clock.Advance(699);
    m_channel->OnFecLoss();
    EXPECT_EQ(logs.Count(sent), 1);
    m_clock.Advance(1);
    m_channel->OnFecLoss();
    EXPECT_EQ(logs.Count(sent), 2);
    EXPECT_TRUE(m_sink.WaitForCount(6, kWait));
}

INSTANTIATE_TEST_SUITE_P(Clocks, IdrRateTest, ::testing::Values(1000u, 0x80000010u, 0xFFFFFE00u));

// A stopped channel sends nothing, so it claims no key-frame request either,
// and the one-a-second rule does not count it.
TEST_F(RequestChannelTest, NoKeyFrameRequestIsClaimedWhenNoneGoesOut) {
    LogCapture logs;
    m_channel->Stop();
    m_channel->SendIdrRequest();
    EXPECT_FALSE(logs.Contains("Send Idr request to remote!")) << logs.Dump();
    ASSERT_EQ(m_channel->Create(0, &m_adapter, nullptr, &DatagramSink::Send, &m_sink), 1);
    m_channel->SetNackRequestProcess(&m_requests);
    m_channel->SendIdrRequest();  // not held back by the one that never went
    EXPECT_EQ(logs.Count("Send Idr request to remote!"), 1);
    EXPECT_TRUE(m_sink.WaitForCount(3, kWait));
}

TEST_F(ReportChannelTest, WithoutInbandRequestsAGroupLossCallsTheLossCallback) {
    int losses = 0;
    m_channel->SetFecLossCallback([](void* count) { ++*static_cast<int*>(count); }, &losses);
    m_channel->OnFecLoss();
    m_channel->OnFecLoss();
    EXPECT_EQ(losses, 2);  // the callback's owner applies its own rate rule
    EXPECT_EQ(m_sink.Count(), 0u);
}

TEST_F(RequestChannelTest, ReceivedRequestBlocksAreCheckedAndHandedOn) {
    LogCapture logs;
    const Bytes message(NACK_REQUEST_BYTES, 0x5A);
    const Bytes good = Block(NET_DATA_MAGIC, message);
    m_channel->OnRecvNackRequest(static_cast<int32_t>(good.size()), good.data());
    ASSERT_EQ(m_requests.payloads.size(), 1u);
    EXPECT_EQ(m_requests.payloads[0], message);

    Bytes badCrc = good;
    badCrc[0] ^= 0xFF;
    m_channel->OnRecvNackRequest(static_cast<int32_t>(badCrc.size()), badCrc.data());
    m_channel->OnRecvNackRequest(5, good.data());  // head cut short
    EXPECT_EQ(logs.Count("check error. block crc="), 1) << logs.Dump();
    EXPECT_EQ(logs.Count("Recv invalid nack req packet!, Len:5"), 1) << logs.Dump();
    EXPECT_EQ(m_requests.payloads.size(), 1u);

    ProbeChannel bare{0, kVideo, "Video", &m_clock};
    bare.EnableInbandNack();
    bare.OnRecvNackRequest(static_cast<int32_t>(good.size()), good.data());
    EXPECT_TRUE(logs.Contains("Recv remote nack req, but no proc func was set!"));
}

}  // namespace
