// ctest-labels: threaded
#include "SDRTPComm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "LossyLink.h"
#include "SDRTPCommTestSupport.h"
#include "SeededRandom.h"

namespace {

using namespace rtpcomm_test;

constexpr int32_t kVideoStore = 900;

class RecordingRetrans : public CSDNeedRemoteRetransRequestBase {
public:
    void RequestRetrans(uint16_t first, uint16_t last) override {
        ranges.emplace_back(first, last);
    }
    uint32_t GetNackRtt() override { return 40; }
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
};

// A channel that also records the magic of every block it accepts and every
// in-band request handed to it.
class ProbeChannel : public CSDRTPSliceCommn {
public:
    using CSDRTPSliceCommn::CSDRTPSliceCommn;
    int OnRecvRtpPayload(int32_t len, const uint8_t* payload) override {
        T_NetSlice block{};
        if (ReadFramingBlock(len, payload, &block)) {
            magics.push_back(block.magic);
        }
        return CSDRTPSliceCommn::OnRecvRtpPayload(len, payload);
    }
    void OnRecvNackRequest(int32_t len, const uint8_t* payload) override {
        requests.emplace_back(payload, payload + len);
    }
    std::vector<uint32_t> magics;
    std::vector<Bytes> requests;
};

// This system's header with `csrcs` CSRC words put in after the fixed part:
// 20 + 4 x csrcs header bytes.
Bytes WithCsrcs(int csrcs, const Bytes& payload) {
    Bytes d = RtpDatagram(kVideo, 1, payload);
    d[0] = static_cast<uint8_t>(0x90 | csrcs);
    d.insert(d.begin() + RTP_FIXED_HEADER_LEN, static_cast<size_t>(4 * csrcs), 0x33);
    return d;
}

// ---- one channel, datagrams crafted by hand ------------------------------------

class ChannelTest : public CreatedChannel<ProbeChannel> {};

struct MalformedCase {
    const char* name;
    Bytes datagram;
    int result;
    const char* log;  // null: none expected
    size_t delivered;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes WithLengthField(Bytes block, uint32_t len) {
    std::memcpy(block.data() + 8, &len, 4);  // little-endian host
    return block;
}

std::vector<MalformedCase> MalformedCases() {
    const Bytes data(50, 0xAB);
    Bytes badCrc = Block(NET_DATA_MAGIC, Bytes(5, 1));
    badCrc[0] ^= 0xFF;
    Bytes damaged = Block(NET_DATA_MAGIC, Bytes(5, 1));
    damaged[NET_BLOCK_HEAD_LEN] ^= 0xFF;  // data is not covered by the tag's CRC
    // Extension and 15 CSRCs: 80 header bytes.
    const uint8_t extension[] = {0x00, 0x12, 0x00, 0x01, 1, 28, 5, 8, 0xEE};
    Bytes longHeader(12 + 60 + sizeof(extension), 0);
    longHeader[0] = 0x9F;
    longHeader[1] = kVideo;
    longHeader[3] = 1;
    std::copy(std::begin(extension), std::end(extension), longHeader.begin() + 12 + 60);
    Bytes extPastEnd = RtpDatagram(kVideo, 1, {1, 2, 3, 4});
    extPastEnd[15] = 100;  // 100 extension words in a 24-byte datagram
    const Bytes bare = RtpDatagram(kVideo, 1, {});
    const Bytes headerOnly(bare.begin(), bare.begin() + RTP_FIXED_HEADER_LEN);
    const Bytes three = Block(NET_DATA_MAGIC, {3, 3, 3});

    return {
        {"header only", headerOnly, -1, "Recv invalid rtp packet with invalid len:12", 0},
        {"header longer than the room", longHeader, -1, "Recv invalid rtp packet with invalid len",
         0},
        // The parsed fields fill the first 14 bytes of the 48-byte room: a
        // longer header would be kept with its first bytes overwritten.
        {"header of 36 bytes", WithCsrcs(4, three), -1,
         "RTP packet invalid, tRtpPara.len:55, nDataBufSize:2048, headsize:36", 0},
        {"header of 32 bytes", WithCsrcs(3, three), 0, nullptr, 1},
        {"extension past the end", extPastEnd, -1, "Recv invalid rtp packet with invalid len", 0},
        {"foreign payload type", RtpDatagram(12, 1, Block(NET_DATA_MAGIC, data)), -1,
         "Recv invalid rtp packet!!! payload:12", 0},
        {"empty payload", RtpDatagram(kVideo, 1, {}), 0, nullptr, 0},
        {"block head cut short", RtpDatagram(kVideo, 1, Bytes(10, 0)), 0,
         "Recv invalid packet!, Len:10", 0},
        {"length past the received bytes",
         RtpDatagram(kVideo, 1, WithLengthField(Block(NET_DATA_MAGIC, data), 100)), 0,
         "Recv invalid packet!, Len:100", 0},
        {"length of 1000", RtpDatagram(kVideo, 1, Block(NET_DATA_MAGIC, Bytes(1000, 2))), 0,
         nullptr, 1},
        {"bad crc", RtpDatagram(kVideo, 1, badCrc), 0, "check error. block crc=", 0},
        {"unknown magic", RtpDatagram(kVideo, 1, Block(0x12345678, data)), 0,
         "Recv Type invalid:305419896", 0},
        {"damaged data, intact tag", RtpDatagram(kVideo, 1, damaged), 0, nullptr, 1},
        {"report", RtpDatagram(22, 1, Block(NET_REPORT_MAGIC, Bytes(28, 0))), 0, nullptr, 0},
    };
}

class ChannelMalformedTest : public ChannelTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(ChannelMalformedTest, IsRefusedWithItsMessage) {
    const MalformedCase& c = GetParam();
    LogCapture logs;
    EXPECT_EQ(Recv(c.datagram), c.result);
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
    EXPECT_EQ(m_adapter.payloads.size(), c.delivered);
    // Nothing was kept: the next good packet still goes through at once.
    const Bytes good = Block(NET_DATA_MAGIC, {9, 9});
    EXPECT_EQ(Recv(RtpDatagram(kVideo, 2, good)), 0);
    ASSERT_EQ(m_adapter.payloads.size(), c.delivered + 1);
    EXPECT_EQ(m_adapter.payloads.back(), (Bytes{9, 9}));
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ChannelMalformedTest, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// Arbitrary datagrams, most with a plausible header so that they reach the
// reorder buffer, the FEC decoder and the framing check.
TEST_F(ChannelTest, RandomDatagramsAreHandledSafely) {
    LogCapture logs;
    const uint64_t seed = SeededRandom::SeedFromEnv(77);
    SeededRandom rng(seed);
    SCOPED_TRACE(rng.Describe());
    const uint8_t types[] = {12, 14, 16, 22, 24, 114, 116, 122};
    const uint16_t base = static_cast<uint16_t>(rng.Next32());
    for (int i = 0; i < 3000; ++i) {
        Bytes datagram = rng.Bytes(rng.Below(1600));
        if (datagram.size() >= 20 && rng.Chance(90)) {
            datagram[0] = 0x90;
            datagram[1] = types[rng.Below(sizeof(types))];
            const auto seq = static_cast<uint16_t>(base + i + rng.Below(8));
            datagram[2] = static_cast<uint8_t>(seq >> 8);
            datagram[3] = static_cast<uint8_t>(seq);
            datagram[12] = 0x00;
            datagram[13] = 0x12;
            datagram[14] = 0x00;
            datagram[15] = 0x01;
            datagram[17] = static_cast<uint8_t>(rng.Between(0, 80));  // group size
            datagram[18] = static_cast<uint8_t>(rng.Below(datagram[17] + 1));
        }
        if (datagram.size() >= 36 && rng.Chance(50)) {
            const Bytes block =
                Block(rng.Chance(80) ? NET_DATA_MAGIC : NET_REPORT_MAGIC,
                      Bytes(std::min<size_t>(datagram.size() - 36, RECIVE_BLOCK_SIZE), 5));
            std::copy(block.begin(), block.begin() + NET_BLOCK_HEAD_LEN, datagram.begin() + 20);
        }
        m_clock.Advance(rng.Below(20));
        Recv(datagram);
    }
    m_channel->Stop();  // every held buffer must go back before the pool is freed
    EXPECT_FALSE(logs.Contains("still in use")) << logs.Dump();
}

TEST_F(ChannelTest, LengthFieldAbove1000IsRefusedEvenWithAGoodCrc) {
    LogCapture logs;
    // The writer refuses such a block: stretch a 1000-byte one by hand.
    Bytes block = WithLengthField(Block(NET_DATA_MAGIC, Bytes(1000, 3)), 1001);
    block.push_back(3);
    ASSERT_EQ(SDRC_Pack_Netblock_CRC(block.data(), block.size()), 1);
    EXPECT_EQ(Recv(RtpDatagram(kVideo, 1, block)), 0);
    EXPECT_TRUE(logs.Contains("Recv invalid packet!, Len:1001"));
    EXPECT_TRUE(m_adapter.payloads.empty());
}

TEST_F(ChannelTest, ReportsAndInbandRequestsBypassTheReorderBuffer) {
    m_channel->EnableInbandNack();
    EXPECT_EQ(Recv(RtpDatagram(kVideo, 100, Block(NET_DATA_MAGIC, {1}))), 0);
    // Far from the window: through the reorder buffer they would restart it.
    EXPECT_EQ(Recv(RtpDatagram(22, 30000, Block(NET_REPORT_MAGIC, Bytes(28, 0)))), 0);
    EXPECT_EQ(Recv(RtpDatagram(RTP_PT_REQUEST, 30001, Block(NET_DATA_MAGIC, Bytes(20, 0)))), 0);
    EXPECT_EQ(Recv(RtpDatagram(kVideo, 101, Block(NET_DATA_MAGIC, {2}))), 0);

    EXPECT_EQ(m_adapter.payloads, (std::vector<Bytes>{{1}, {2}}));
    EXPECT_EQ(m_channel->magics,
              (std::vector<uint32_t>{NET_DATA_MAGIC, NET_REPORT_MAGIC, NET_DATA_MAGIC}));
    ASSERT_EQ(m_channel->requests.size(), 1u);
    EXPECT_EQ(m_channel->requests[0].size(), NET_BLOCK_HEAD_LEN + 20u);
}

TEST_F(ChannelTest, ReportSharesItsNumberWithTheNextDataPacket) {
    m_channel->EnableInbandNack();
    const Bytes report = Block(NET_REPORT_MAGIC, Bytes(28, 0));
    const Bytes request = Block(NET_DATA_MAGIC, Bytes(20, 0));
    ASSERT_EQ(m_channel->SendData(3, reinterpret_cast<const uint8_t*>("abc"), 0, 0), 1);
    ASSERT_EQ(m_channel->SendPacket(RTP_PT_REPORT, static_cast<int32_t>(report.size()),
                                    report.data(), 1, 0, 0),
              1);
    ASSERT_EQ(m_channel->SendPacket(RTP_PT_REQUEST, static_cast<int32_t>(request.size()),
                                    request.data(), 1, 0, 0),
              1);
    ASSERT_EQ(m_channel->SendData(3, reinterpret_cast<const uint8_t*>("def"), 0, 0), 1);

    const auto sent = m_sink.All();
    ASSERT_EQ(sent.size(), 4u);
    const uint16_t first = SeqOf(sent[0].bytes);
    EXPECT_EQ(SeqOf(sent[1].bytes), static_cast<uint16_t>(first + 1));
    EXPECT_EQ(SeqOf(sent[2].bytes), static_cast<uint16_t>(first + 1));
    EXPECT_EQ(SeqOf(sent[3].bytes), static_cast<uint16_t>(first + 1));
    EXPECT_EQ(PayloadTypeOf(sent[1].bytes), RTP_PT_REPORT);
    EXPECT_EQ(sent[1].arg, 1);
    EXPECT_EQ(sent[0].arg, 0);
}

TEST_F(ChannelTest, WithoutInbandRequestsAType24PacketTakesASequenceNumber) {
    const Bytes request = Block(NET_DATA_MAGIC, Bytes(20, 0));
    ASSERT_EQ(m_channel->SendPacket(RTP_PT_REQUEST, static_cast<int32_t>(request.size()),
                                    request.data(), 1, 0, 0),
              1);
    ASSERT_EQ(m_channel->SendData(1, reinterpret_cast<const uint8_t*>("x"), 0, 0), 1);
    const auto sent = m_sink.All();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(SeqOf(sent[1].bytes), static_cast<uint16_t>(SeqOf(sent[0].bytes) + 1));
}

TEST_F(ChannelTest, SendsAreRefusedWhenTooLongNegativeOrStopped) {
    LogCapture logs;
    const uint16_t seqBefore = m_channel->GetNextSeq();
    const Bytes big(1001, 0);
    EXPECT_EQ(m_channel->SendData(1001, big.data(), 0, 0), 0);
    EXPECT_TRUE(logs.Contains("Send Size:1001 large than RECIVE_BLOCK_SIZE!!!!!!!!"));
    EXPECT_EQ(m_channel->SendData(-5, big.data(), 0, 0), 0);
    EXPECT_TRUE(logs.Contains("Send Size:-5 invalid!"));
    EXPECT_EQ(m_channel->SendPacket(kVideo, -1, big.data(), 0, 0, 0), 0);
    EXPECT_EQ(m_channel->SendPacket(kVideo, 0, big.data(), 0, 0, 0), 0);
    EXPECT_EQ(m_sink.Count(), 0u);
    EXPECT_EQ(m_channel->GetNextSeq(), seqBefore);  // refusals take no number
    const Bytes huge(RTP_MAX_PAYLOAD_LEN + 1, 0);
    EXPECT_EQ(m_channel->SendPacket(kVideo, RTP_MAX_PAYLOAD_LEN + 1, huge.data(), 0, 0, 0), 0);
    EXPECT_EQ(m_channel->SendPacket(kVideo, RTP_MAX_PAYLOAD_LEN, huge.data(), 0, 0, 0), 1);
    const size_t sentBefore = m_sink.Count();

    m_channel->Stop();
    EXPECT_EQ(m_channel->SendData(3, big.data(), 0, 0), 0);
    EXPECT_EQ(m_sink.Count(), sentBefore);
    ProbeChannel fresh(0, kVideo, "Video", &m_clock);
    EXPECT_EQ(fresh.SendData(3, big.data(), 0, 0), 0);

    // A stopped channel can be created again.
    ASSERT_EQ(m_channel->Create(0, &m_adapter, nullptr, &DatagramSink::Send, &m_sink), 1);
    EXPECT_EQ(m_channel->SendData(3, big.data(), 0, 0), 1);
}

TEST_F(ChannelTest, SendBitRateOverA400msWindow) {
    const Bytes data(1000, 7);
    // The first packet closes the window that began at 0.
    ASSERT_EQ(m_channel->SendData(1000, data.data(), 0, 0), 1);
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(m_channel->SendData(1000, data.data(), 0, 0), 1);
    }
    m_clock.Advance(401);
    ASSERT_EQ(m_channel->SendData(1000, data.data(), 0, 0), 1);
    const double perPacket = NET_BLOCK_HEAD_LEN + 1000 + 48;
    EXPECT_NEAR(m_channel->GetSendBitrate(), 10 * perPacket * 8000.0 / (401.0 * 1024.0), 0.01);
}

// ---- two channels over the lossy link ---------------------------------------------

class ChannelPairTest : public ::testing::Test {
protected:
    void Connect(const LossyLinkConfig& config, uint64_t seed) {
        m_link = std::make_unique<LossyLink>(seed, config);
        m_link->SetReceiver([this](const uint8_t* data, size_t len) {
            Bytes copy(data, data + len);
            m_receiver.RecvRtpPacket(copy.data(), static_cast<int32_t>(copy.size()));
        });
        ASSERT_EQ(m_sender.Create(0, nullptr, nullptr, &LossyLink::SendFunc, m_link.get()), 1);
        ASSERT_EQ(m_receiver.Create(0, &m_adapter, &m_retrans, &DatagramSink::Send, &m_back), 1);
    }

    // Sends count payloads of random length and content, 10 ms apart.
    std::vector<Bytes> SendPayloads(int count, SeededRandom& rng) {
        std::vector<Bytes> sent;
        for (int i = 0; i < count; ++i) {
            Bytes payload = rng.Bytes(rng.Between(40, 900));
            std::memcpy(payload.data(), &i, sizeof(i));
            EXPECT_EQ(m_sender.SendData(static_cast<int32_t>(payload.size()), payload.data(), 0, 0),
                      1);
            sent.push_back(std::move(payload));
            m_clock.Advance(10);
            m_link->DeliverDue();
        }
        m_link->DeliverAll();
        // Held packets move on with the next arrival; let the last ones go.
        m_clock.Advance(200);
        m_receiver.MDQosProcess();
        return sent;
    }

    FakeClock m_clock{0xFFFFFC00u};  // the exchange crosses the clock's wrap
    CSDRTPSliceCommn m_sender{kVideoStore, kVideo, "Video", &m_clock};
    CSDRTPSliceCommn m_receiver{0, kVideo, "Video", &m_clock};
    RecordingAdapter m_adapter;
    RecordingRetrans m_retrans;
    DatagramSink m_back;
    std::unique_ptr<LossyLink> m_link;
};

struct LossCase {
    const char* name;
    LossyLinkConfig config;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelLossTest : public ChannelPairTest, public ::testing::WithParamInterface<LossCase> {};

// Every group of 28 payloads carries 8 parity packets; each pattern loses at
// most 8 of a group's 36 datagrams, so FEC rebuilds everything, late ones
// included.
TEST_P(ChannelLossTest, DeliversEveryPayloadInOrderAndIntact) {
    LogCapture logs;
    const uint64_t seed = 20240611;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Connect(GetParam().config, seed);
    SeededRandom rng(seed);
    const std::vector<Bytes> sent = SendPayloads(28 * 12, rng);
    EXPECT_GT(m_link->Stats().dropped, 0u);
    ASSERT_EQ(m_adapter.payloads.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(m_adapter.payloads[i], sent[i]) << "payload " << i;
    }
    m_receiver.Stop();  // the pool is freed full: no buffer was lost on the way
    EXPECT_FALSE(logs.Contains("still in use")) << logs.Dump();
}

LossyLinkConfig EveryFifth() {
    LossyLinkConfig c;
    c.dropEveryNth = 5;
    return c;
}
LossyLinkConfig BurstOfEight() {
    LossyLinkConfig c;
    c.dropRanges = {{40, 47}, {150, 157}};
    return c;
}
LossyLinkConfig ReorderedAndDuplicated() {
    LossyLinkConfig c;
    c.dropEveryNth = 9;
    c.reorderPercent = 10;
    c.reorderDepth = 3;
    c.duplicatePercent = 5;
    return c;
}

// Held back behind 12 later datagrams, past the reorder buffer's wait of
// N + 1 = 7: the buffer has passed the gap when the packet comes, and only
// its FEC group can still take it. With the drops, a group lacks more than
// its parity could rebuild unless the late packets count.
LossyLinkConfig LatePastTheWait() {
    LossyLinkConfig c;
    c.dropEveryNth = 7;
    c.reorderPercent = 12;
    c.reorderDepth = 12;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Link, ChannelLossTest,
    ::testing::Values(LossCase{"every_fifth", EveryFifth()},
                      LossCase{"burst_of_eight", BurstOfEight()},
                      LossCase{"reordered_duplicated", ReorderedAndDuplicated()},
                      LossCase{"late_past_the_wait", LatePastTheWait()}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelPairTest, UnrecoverableGapIsRequestedThroughTheExternalObject) {
    LossyLinkConfig config;
    config.dropRanges = {{3, 14}};  // 12 media packets of the first group: more than 8 parity
    Connect(config, 1);
    m_receiver.SetLocalNack(1);
    m_receiver.SetNackAvailable(1);
    SeededRandom rng(7);
    const std::vector<Bytes> sent = SendPayloads(56, rng);
    // Asked for three times in all (no copy came after the first request).
    ASSERT_EQ(m_retrans.ranges.size(), 3u);
    const uint16_t first = m_retrans.ranges[0].first;
    EXPECT_EQ(static_cast<uint16_t>(m_retrans.ranges[0].second - first), 11);
    EXPECT_EQ(m_retrans.ranges[1], m_retrans.ranges[0]);
    EXPECT_EQ(m_retrans.ranges[2], m_retrans.ranges[0]);
    // No copy came: the gap is skipped, and the group goes on without it
    // once the next group begins.
    ASSERT_EQ(m_adapter.payloads.size(), 56u - 12u);
    EXPECT_EQ(m_adapter.payloads[2], sent[2]);
    EXPECT_EQ(m_adapter.payloads[3], sent[15]);
    EXPECT_EQ(m_adapter.payloads.back(), sent.back());
}

void* FailCodeContexts(size_t count, size_t size) {
    return size == sizeof(T_VanderCtx) ? nullptr : std::calloc(count, size);
}

// The FEC encoder's and decoder's code contexts are part of the channel: one
// that cannot be made is reported and the channel refuses to start, rather
// than run a decoder that can never rebuild a packet.
TEST(ChannelCreateTest, RefusedWhenAnFecCodeContextCannotBeMade) {
    LogCapture logs;
    PacketBuf_SetCallocForTest(FailCodeContexts);
    CSDRTPSliceCommn channel{kVideoStore, kVideo, "Video"};
    PacketBuf_SetCallocForTest(nullptr);
    EXPECT_TRUE(logs.Contains("calloc failed in FecEncode_CreateNew!")) << logs.Dump();
    EXPECT_TRUE(logs.Contains("calloc return null when FecDecode_CreateNew!")) << logs.Dump();
    EXPECT_EQ(channel.Create(0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(channel.IsCreated());
}

TEST_F(ChannelPairTest, ChannelDestroyedWhileCreatedGivesEverythingBack) {
    LossyLinkConfig config;
    config.dropRanges = {{5, 5}};
    Connect(config, 3);
    SeededRandom rng(3);
    // Stop in the middle of a group: packets are held by the decoder.
    for (int i = 0; i < 10; ++i) {
        const Bytes payload = rng.Bytes(100);
        m_sender.SendData(100, payload.data(), 0, 0);
        m_link->DeliverAll();
    }
    // The destructors release the held packets before the pool goes; the
    // sanitizer build reports any buffer left behind.
}

}  // namespace
