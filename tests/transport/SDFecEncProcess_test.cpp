// ctest-labels: threaded
#include "SDFecEncProcess.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DatagramSink.h"
#include "LogCapture.h"
#include "SDFecTestSupport.h"

namespace {

using fectest::Bytes;
using fectest::Parse;
using fectest::ParsedDatagram;
using fectest::PayloadFor;
using fectest::RtpFecEncoder;

class EncoderTest : public ::testing::Test {
protected:
    // Passes DatagramSink::Send with &sink_ as its context, so every datagram the encoder emits
    // lands in sink_. Because sink_ is declared before enc_, it is constructed first and destroyed
    // last. The defaults give a store of 900 entries and a first sequence number of 1000, which
    // every expected number below assumes.
    explicit EncoderTest(int32_t storeSize = 900, uint16_t firstSeq = 1000)
        : enc_(storeSize, &DatagramSink::Send, &sink_, firstSeq) {}

    // Payloads come from the running counter sent_, so content differs across calls and across
    // helpers. A failed ASSERT_EQ leaves only this helper, not the calling test.
    void SendMedia(int count, size_t len = 100) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(enc_.Send(PayloadFor(sent_, len)), 0);
            ++sent_;
        }
    }
    // Parses every captured datagram in send order; indexes into the result match the order the
    // encoder sent them.
    std::vector<ParsedDatagram> Parsed() const {
        std::vector<ParsedDatagram> out;
        for (const DatagramSink::Datagram& d : sink_.All()) {
            out.push_back(Parse(d.bytes));
        }
        return out;
    }
    // Sequence numbers of the resent copies among what was sent, in order.
    std::vector<uint16_t> ResentSeqs() const {
        std::vector<uint16_t> resent;
        for (const ParsedDatagram& p : Parsed()) {
            // Resends raise the payload type by RTP_PT_RETRANS_OFFSET (checked byte for byte in
            // ResendTest), so any type above the offset marks a resent copy.
            if (p.payloadType > RTP_PT_RETRANS_OFFSET) {
                resent.push_back(p.seq);
            }
        }
        return resent;
    }
    // Retransmission and key-frame requests counted so far.
    std::pair<uint32_t, uint32_t> RequestCounts() {
        uint32_t retrans = 0;
        uint32_t idr = 0;
        // The pair is (retransmission requests, key-frame requests), as the encoder reports them.
        FecEncode_GetRequestCounts(&enc_, &retrans, &idr);
        return {retrans, idr};
    }
    // Builds the request as the peer would, with magic and version filled in, and hands it to the
    // receive entry point. Repeating a serial is how the tests send duplicates; the tests show the
    // request is only served when a later packet goes out.
    void Request(uint32_t serial, uint16_t first, uint16_t last,
                 uint32_t type = NACK_TYPE_RETRANS) {
        const T_NackRequest request{NACK_REQUEST_MAGIC,   serial, type,
                                    NACK_REQUEST_VERSION, first,  last};
        FecEncode_RecvRemoteRequest(&request, &enc_);
    }

    DatagramSink sink_;
    RtpFecEncoder enc_;
    // Counts payloads sent through SendMedia and the dynamic-size test, keeping PayloadFor inputs
    // unique.
    uint32_t sent_ = 0;
};

// The four FEC bytes are checked in this order: group number, group size, position in the group,
// and parity count. Parity packets carry the parity count as their size, for example size 8 at
// positions 0 to 7.
void ExpectFec(const ParsedDatagram& p, int g, int size, int pos, int m) {
    EXPECT_EQ(p.fec[0], g);
    EXPECT_EQ(p.fec[1], size);
    EXPECT_EQ(p.fec[2], pos);
    EXPECT_EQ(p.fec[3], m);
}

// At the default 30 per cent, a group of 28 yields 8 parity packets (28 × 30 / 100 = 8.4, taken
// down to 8). The 29th send only starts group 2.
TEST_F(EncoderTest, GroupOf28At30PercentCarriesFecBytesAndParityHeads) {
    uint32_t lastTimestamp = 0;
    for (int i = 0; i < 29; ++i) {
        ASSERT_EQ(enc_.Send(PayloadFor(i, 100 + 3 * i)), 0);
    }
    const std::vector<ParsedDatagram> sent = Parsed();
    // 28 media, 8 parity sent as soon as the group fills, then one media packet of group 2: 37
    // datagrams.
    ASSERT_EQ(sent.size(), 28u + 8u + 1u);
    for (int i = 0; i < 28; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].payloadType, RTP_PT_VIDEO);
        EXPECT_EQ(sent[i].seq, 1000 + i);
        ExpectFec(sent[i], 1, 28, i, 8);
        EXPECT_EQ(sent[i].payload, PayloadFor(i, 100 + 3 * i));
        lastTimestamp = sent[i].timestamp;
    }
    // The longest protected packet: 20-byte header + 181 payload + watermark.
    const int packetSize = 20 + 181 + FEC_WATERMARK_LEN;
    // Payload lengths are 100 + 3i, so the longest is i = 27 with 181 bytes. The head holds
    // packetSize three times, each after a zero byte, then k = 28.
    const Bytes head = {0, packetSize, 0, packetSize, 0, packetSize, 28};
    for (int j = 0; j < 8; ++j) {
        SCOPED_TRACE(j);
        const ParsedDatagram& parity = sent[28 + j];
        EXPECT_EQ(parity.payloadType, RTP_PT_PARITY);
        EXPECT_EQ(parity.seq, 1028 + j);
        // Parity takes the last media packet's timestamp and continues its sequence numbers (1028
        // to 1035).
        EXPECT_EQ(parity.timestamp, lastTimestamp);
        ExpectFec(parity, 1, 8, j, 8);
        ASSERT_EQ(parity.payload.size(), static_cast<size_t>(FEC_PARITY_HEAD_LEN + packetSize));
        EXPECT_EQ(Bytes(parity.payload.begin(), parity.payload.begin() + 7), head);
    }
    EXPECT_EQ(sent[36].seq, 1036);
    ExpectFec(sent[36], 2, 28, 0, 8);
    // Group 2's first packet took 1036, so the next number is 1037.
    EXPECT_EQ(enc_.NextSeq(), 1037);
}

// With groups of 8, 257 × 8 sends make 257 groups. Counting each group's position-0 packet shows
// the numbers run 1 to 255 and then return to 1, skipping 0, which marks unprotected reports.
TEST_F(EncoderTest, GroupNumbersRunFrom255BackTo1) {
    FecEncode_SetParam(&enc_, FEC_PARAM_GROUP_SIZE, 8);
    SendMedia(257 * 8, 20);
    std::vector<int> groupNumbers;
    for (const ParsedDatagram& p : Parsed()) {
        if (p.payloadType == RTP_PT_VIDEO && p.fec[2] == 0) {
            groupNumbers.push_back(p.fec[0]);
        }
    }
    ASSERT_EQ(groupNumbers.size(), 257u);
    EXPECT_EQ(groupNumbers[0], 1);
    EXPECT_EQ(groupNumbers[253], 254);
    EXPECT_EQ(groupNumbers[254], 255);
    EXPECT_EQ(groupNumbers[255], 1);
    EXPECT_EQ(groupNumbers[256], 2);
}

struct DynamicSizeCase {
    const char* name;
    bool dynamic;
    // Each entry is sent as that many slices, with the slice count and index passed to Send.
    std::vector<int> frames;          // slices per frame, sent in turn
    std::vector<int> expectedGroups;  // size of each group started
};

class DynamicGroupSizeTest : public EncoderTest,
                             public ::testing::WithParamInterface<DynamicSizeCase> {};

// Records the size byte of every group's first media packet. The last entry is therefore the size
// announced by a group that may still be open, such as the fourth 28 in the "off" case after only
// 16 more slices.
TEST_P(DynamicGroupSizeTest, GroupsFollowTheFrames) {
    const DynamicSizeCase& c = GetParam();
    enc_.SetDynamicGroupSize(c.dynamic ? 1 : 0);
    for (int frame : c.frames) {
        for (int i = 0; i < frame; ++i) {
            ASSERT_EQ(enc_.Send(PayloadFor(sent_++, 40), RTP_PT_VIDEO, frame, i), 0);
        }
    }
    std::vector<int> groups;
    for (const ParsedDatagram& p : Parsed()) {
        if (p.payloadType == RTP_PT_VIDEO && p.fec[2] == 0) {
            groups.push_back(p.fec[1]);
        }
    }
    EXPECT_EQ(groups, c.expectedGroups);
}

INSTANTIATE_TEST_SUITE_P(Frames, DynamicGroupSizeTest,
                         ::testing::Values(DynamicSizeCase{"frame20", true, {20, 20}, {28, 28}},
                                           DynamicSizeCase{"frame100", true, {100}, {64, 36}},
                                           DynamicSizeCase{"frame150", true, {150}, {61, 61, 28}},
                                           DynamicSizeCase{"off", false, {100}, {28, 28, 28, 28}}),
                         [](const ::testing::TestParamInfo<DynamicSizeCase>& info) {
                             // Uses the case's name field as the test name, so the names must stay
                             // unique and valid identifiers.
                             return info.param.name;
                         });

// Five packets sit in group 1 when the size changes to 10. Group 1 is dropped without parity, and
// the next 10 packets form group 2 with 3 parity (10 × 30 / 100). That gives 5 + 10 + 3 = 18
// datagrams.
TEST_F(EncoderTest, GroupSizeChangeAbandonsTheGroupAndOutOfRangeSizesAreClamped) {
    LogCapture logs;
    SendMedia(5);
    FecEncode_SetParam(&enc_, FEC_PARAM_GROUP_SIZE, 10);
    SendMedia(10);
    std::vector<ParsedDatagram> sent = Parsed();
    ASSERT_EQ(sent.size(), 5u + 10u + 3u);
    ExpectFec(sent[5], 2, 10, 0, 3);  // no parity for group 1
    EXPECT_EQ(sent[15].payloadType, RTP_PT_PARITY);
    ExpectFec(sent[15], 2, 3, 0, 3);

    FecEncode_SetParam(&enc_, FEC_PARAM_GROUP_SIZE, 5);
    // Group sizes are clamped to 8..76 and redundancy to 30..100 per cent, each clamp logged with
    // the value used instead.
    EXPECT_TRUE(logs.Contains("Set FEC group size:5 invalid will use:8 instead"));
    EXPECT_EQ(FecEncode_GetParam(&enc_, FEC_PARAM_GROUP_SIZE), 8);
    FecEncode_SetParam(&enc_, FEC_PARAM_GROUP_SIZE, 80);
    EXPECT_TRUE(logs.Contains("Set FEC group size:80 invalid will use:76 instead"));
    EXPECT_EQ(FecEncode_GetParam(&enc_, FEC_PARAM_GROUP_SIZE), 76);
    FecEncode_SetParam(&enc_, FEC_PARAM_REDUNDANCY, 5);
    EXPECT_EQ(FecEncode_GetParam(&enc_, FEC_PARAM_REDUNDANCY), 30);
    FecEncode_SetParam(&enc_, FEC_PARAM_REDUNDANCY, 150);
    EXPECT_EQ(FecEncode_GetParam(&enc_, FEC_PARAM_REDUNDANCY), 100);
}

// With FEC off, group numbering and positions continue with a parity count of 0. Nothing is
// stored, so a later request finds buffer(0:0) and nothing is resent.
TEST_F(EncoderTest, FecSwitchedOffKeepsGroupingButSendsNoParityAndStoresNothing) {
    LogCapture logs;
    FecEncode_SetFecSwitch(&enc_, 0);
    SendMedia(30);
    const std::vector<ParsedDatagram> sent = Parsed();
    ASSERT_EQ(sent.size(), 30u);
    ExpectFec(sent[27], 1, 28, 27, 0);
    ExpectFec(sent[28], 2, 28, 0, 0);
    EXPECT_EQ(enc_.Flush(), 0) << "no parity to finish group 2 with";
    EXPECT_EQ(sink_.Count(), 30u);
    Request(1, 1000, 1001);
    // The queued request is only processed when this packet goes out, which is why the log check
    // follows it.
    SendMedia(1);
    EXPECT_TRUE(logs.Contains("Nack request droped with req(1000:1001) buffer(0:0)!"));
    EXPECT_EQ(enc_.RawSends(), 0);
}

// In-band reports and requests carry all-zero FEC bytes and reuse the next sequence number without
// consuming it. Both take 1002, and so does the next media packet. Once in-band is off, a request
// is numbered and grouped like media (1003, position 3).
TEST_F(EncoderTest, ReportsAndInbandRequestsCarryZerosAndShareTheNextSequenceNumber) {
    enc_.SetInband(true);
    SendMedia(2);
    ASSERT_EQ(enc_.Send(Bytes(44, 1), RTP_PT_REPORT), 0);
    ASSERT_EQ(enc_.Send(Bytes(36, 2), RTP_PT_REQUEST), 0);
    SendMedia(1);
    enc_.SetInband(false);
    ASSERT_EQ(enc_.Send(Bytes(36, 3), RTP_PT_REQUEST), 0);  // protected like data
    const std::vector<ParsedDatagram> sent = Parsed();
    ASSERT_EQ(sent.size(), 6u);
    for (int i : {2, 3}) {
        ExpectFec(sent[i], 0, 0, 0, 0);
        EXPECT_EQ(sent[i].seq, 1002);
    }
    EXPECT_EQ(sent[4].seq, 1002);
    ExpectFec(sent[4], 1, 28, 2, 8);
    EXPECT_EQ(sent[5].seq, 1003);
    ExpectFec(sent[5], 1, 28, 3, 8);
}

// ---- a group finished early ---------------------------------------------------

// Groups left short by the stream (10, 3 and 1 packets of 28) are finished
// with parity over what was sent: k' in the head, as many parity packets as
// the media announced (8) but at most k', numbered and timed behind the last
// media packet (a report between them takes that number too, as always); the
// next packet starts the next group. A full group stays as it always was,
// and a flush after it finds nothing to finish.
TEST_F(EncoderTest, FlushFinishesAShortGroupWithItsSizeInTheParityHead) {
    struct Expected {
        int sent;
        int m;
    };
    // Each pair is the media count in the group and the parity count expected: min(8, sent). The
    // full group of 28 gets its parity without a flush.
    const Expected groups[] = {{10, 8}, {3, 3}, {1, 1}, {28, 8}};
    std::vector<int> flushResults;
    for (const Expected& e : groups) {
        // A payload length of 50 + sent gives every group its own packetSize.
        SendMedia(e.sent, 50 + e.sent);
        // The report goes out before the flush, takes the number after the last media packet and
        // does not consume it. The first parity packet then takes that same number.
        ASSERT_EQ(enc_.Send(Bytes(44, 1), RTP_PT_REPORT), 0);
        flushResults.push_back(enc_.Flush());
    }
    // Flush returns the number of media packets it finished. It returns 0 when no group is open,
    // including right after a full group.
    EXPECT_EQ(flushResults, (std::vector<int>{10, 3, 1, 0}));
    EXPECT_EQ(enc_.Flush(), 0);

    const std::vector<ParsedDatagram> sent = Parsed();
    size_t at = 0;
    uint16_t seq = 1000;
    for (int g = 0; g < 4; ++g) {
        SCOPED_TRACE(g);
        const Expected& e = groups[g];
        const int packetSize = RTP_SEND_HEADER_LEN + 50 + e.sent + FEC_WATERMARK_LEN;
        uint32_t lastTimestamp = 0;
        for (int i = 0; i < e.sent; ++i, ++at, ++seq) {
            ASSERT_LT(at, sent.size());
            EXPECT_EQ(sent[at].seq, seq);
            ExpectFec(sent[at], g + 1, 28, i, 8);
            lastTimestamp = sent[at].timestamp;
        }
        const bool full = e.sent == 28;
        // A full group sent its 8 parity packets with its 28th media packet, before the report.
        // Skip those 8 entries and 8 numbers.
        if (full) {  // parity at once, then the report
            at += 8;
            seq = static_cast<uint16_t>(seq + 8);
        }
        ASSERT_LT(at, sent.size());
        EXPECT_EQ(sent[at].payloadType, RTP_PT_REPORT);
        EXPECT_EQ(sent[at].seq, seq);
        ++at;
        if (full) {
            continue;
        }
        // Same layout as the full group's head, but k' (the number actually sent) goes in the last
        // byte, for example 3 for the second group.
        const Bytes head = {0,
                            static_cast<uint8_t>(packetSize),
                            0,
                            static_cast<uint8_t>(packetSize),
                            0,
                            static_cast<uint8_t>(packetSize),
                            static_cast<uint8_t>(e.sent)};
        for (int j = 0; j < e.m; ++j, ++at, ++seq) {
            ASSERT_LT(at, sent.size());
            const ParsedDatagram& parity = sent[at];
            EXPECT_EQ(parity.payloadType, RTP_PT_PARITY);
            EXPECT_EQ(parity.seq, seq);
            EXPECT_EQ(parity.timestamp, lastTimestamp);
            ExpectFec(parity, g + 1, e.m, j, e.m);
            ASSERT_EQ(parity.payload.size(), static_cast<size_t>(FEC_PARITY_HEAD_LEN + packetSize));
            EXPECT_EQ(Bytes(parity.payload.begin(), parity.payload.begin() + 7), head);
        }
    }
    EXPECT_EQ(at, sent.size());
    // The full group's parity, as always.
    const ParsedDatagram& fullParity = sent[sent.size() - 9 + 7];
    ExpectFec(fullParity, 4, 8, 7, 8);
    EXPECT_EQ(fullParity.payload[6], 28);
    // The final report did not consume its number, so the encoder's next number equals it.
    EXPECT_EQ(enc_.NextSeq(), seq);
}

// The flushed parity is stored like any other: the peer may ask for it.
TEST_F(EncoderTest, AFlushedGroupsParityIsServedAgainOnRequest) {
    // Five media take 1000 to 1004, and the flush sends min(8, 5) = 5 parity as 1005 to 1009. The
    // request then asks for the first two parity packets.
    SendMedia(5);
    ASSERT_EQ(enc_.Flush(), 5);
    Request(1, 1005, 1006);
    SendMedia(1);
    EXPECT_EQ(ResentSeqs(), (std::vector<uint16_t>{1005, 1006}));
}

// Parity can only follow the group's last packet: when the number after it
// is gone, the group is given up instead.
TEST_F(EncoderTest, AFlushWhoseNumbersAreTakenGivesTheGroupUp) {
    LogCapture logs;
    SendMedia(4);
    uint16_t counter = 1009;
    // The group's last packet was 1003, so only 1004 could follow it. Given 1009, the flush
    // returns -1, leaves the counter unchanged, sends nothing and abandons group 1.
    EXPECT_EQ(FecEncode_Flush(&enc_, &counter, 1), -1);
    EXPECT_TRUE(logs.Contains("FEC flush of group:1 after seq:1003 finds next seq:1009"))
        << logs.Dump();
    EXPECT_EQ(counter, 1009);
    EXPECT_EQ(sink_.Count(), 4u);
    SendMedia(1);
    // After the abandoned group, the next packet opens group 2 at position 0, and a flush finishes
    // that one-packet group.
    ExpectFec(Parsed().back(), 2, 28, 0, 8);
    EXPECT_EQ(enc_.Flush(), 1);
}

// ---- the store and the peer's requests ------------------------------------

struct ResendCase {
    const char* name;
    uint16_t firstSeq;
    int mediaToSend;
    uint16_t first;
    uint16_t last;
    std::vector<uint16_t> expected;  // resent sequence numbers, in order
    // When log is null, only the resent numbers are checked.
    const char* log;                 // expected log text, or null
};

// The cast wraps past 65535, so SeqRun(65534, 5) gives 65534, 65535, 0, 1, 2.
std::vector<uint16_t> SeqRun(uint16_t from, int count) {
    std::vector<uint16_t> run;
    for (int i = 0; i < count; ++i) {
        run.push_back(static_cast<uint16_t>(from + i));
    }
    return run;
}

class ResendTest : public ::testing::TestWithParam<ResendCase> {};

// Each case uses its own encoder so firstSeq can vary. 840 media from 1000 make 1080 datagrams,
// 1000 to 2079; a store of 900 keeps 1180 to 2079, which explains the partlyOlder, whollyOlder and
// beyondNewest cases. The range 5..4 spans the whole number space, yet each of 72 entries goes out
// once.
TEST_P(ResendTest, ServesOnlyStoredEntriesInTheRangeOnce) {
    const ResendCase& c = GetParam();
    LogCapture logs;
    DatagramSink sink;
    RtpFecEncoder enc(900, &DatagramSink::Send, &sink, c.firstSeq);
    for (int i = 0; i < c.mediaToSend; ++i) {
        // Lengths 60 + i % 50 vary, so matching below by both number and size is strict.
        ASSERT_EQ(enc.Send(PayloadFor(i, 60 + i % 50)), 0);
    }
    const std::vector<DatagramSink::Datagram> original = sink.Take();
    const T_NackRequest request{NACK_REQUEST_MAGIC,   7,       NACK_TYPE_RETRANS,
                                NACK_REQUEST_VERSION, c.first, c.last};
    FecEncode_RecvRemoteRequest(&request, &enc);
    ASSERT_EQ(enc.Send(PayloadFor(99999, 30)), 0);

    std::vector<DatagramSink::Datagram> after = sink.Take();
    ASSERT_FALSE(after.empty());
    // Resends go out before the packet that triggered them, so the last datagram is that packet.
    after.pop_back();  // the new packet itself, after the resends
    std::vector<uint16_t> resent;
    for (const DatagramSink::Datagram& d : after) {
        const ParsedDatagram p = Parse(d.bytes);
        resent.push_back(p.seq);
        ASSERT_GT(p.payloadType, RTP_PT_RETRANS_OFFSET);
        // The stored bytes go out unchanged but for the raised payload type.
        bool matched = false;
        for (const DatagramSink::Datagram& o : original) {
            if (Parse(o.bytes).seq == p.seq && o.bytes.size() == d.bytes.size()) {
                Bytes expected = o.bytes;
                // Byte 1 holds the payload type here; only it differs from the stored copy.
                expected[1] = static_cast<uint8_t>(expected[1] + RTP_PT_RETRANS_OFFSET);
                EXPECT_EQ(d.bytes, expected);
                matched = true;
            }
        }
        EXPECT_TRUE(matched) << "seq " << p.seq;
    }
    EXPECT_EQ(resent, c.expected);
    EXPECT_EQ(FecEncode_GetResentCount(&enc), c.expected.size()) << "what the sender can show";
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
}

// 28 media make 36 datagrams; 840 media (30 groups) make 1080, more than the
// 900 entries of the store.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ResendTest,
    ::testing::Values(
        ResendCase{"inside", 1000, 56, 1010, 1012, SeqRun(1010, 3),
                   "Retrans rtp packet(1010 1012) to remote success!"},
        ResendCase{"parityToo", 1000, 28, 1026, 1030, SeqRun(1026, 5), nullptr},
        ResendCase{"wrapBeforeFull", 65530, 28, 65534, 2, SeqRun(65534, 5), nullptr},
        ResendCase{"partlyOlder", 1000, 840, 1170, 1185, SeqRun(1180, 6), nullptr},
        ResendCase{"whollyOlder",
                   1000,
                   840,
                   1100,
                   1110,
                   {},
                   "Retrans request process failed with req(1100:1110) buffer(1180:2079)!"},
        ResendCase{"beyondNewest",
                   1000,
                   840,
                   2075,
                   2085,
                   {},
                   "Retrans request process failed with req(2075:2085) buffer(1180:2079)!"},
        ResendCase{"wrapWhenFull", 65000, 840, 65530, 5, SeqRun(65530, 12), nullptr},
        ResendCase{"wholeSpaceOncePerEntry", 1000, 56, 5, 4, SeqRun(1000, 72), nullptr},
        ResendCase{
            "emptyStore", 1000, 0, 1, 2, {}, "Nack request droped with req(1:2) buffer(0:0)!"}),
    [](const ::testing::TestParamInfo<ResendCase>& info) { return info.param.name; });

// Three copies with the same serial queue one request. It resends 1003 and 1004 over the following
// packets and counts as one retransmission request.
TEST_F(EncoderTest, ARequestSentThreeTimesIsServedOnce) {
    SendMedia(40);
    sink_.Clear();
    for (int copy = 0; copy < 3; ++copy) {
        Request(42, 1003, 1004);
    }
    EXPECT_EQ(enc_.QueuedRequests(), 1);
    SendMedia(3);
    EXPECT_EQ(enc_.RawSends(), 2);
    EXPECT_EQ(RequestCounts(), std::make_pair(1u, 0u));
}

// 25 requests with distinct serials overflow the ring. The expected resends, 1005 to 1024, are the
// 20 newest, so the 5 oldest were replaced. One request is served per outgoing packet, so 25
// packets empty it.
TEST_F(EncoderTest, AFullRequestRingReplacesItsOldestAndServesOnePerPacket) {
    SendMedia(30);
    for (uint32_t i = 0; i < 25; ++i) {
        Request(100 + i, static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(1000 + i));
    }
    EXPECT_EQ(enc_.QueuedRequests(), NACK_REQUEST_RING_SIZE);
    sink_.Clear();
    SendMedia(1);
    EXPECT_EQ(enc_.RawSends(), 1);  // one request per outgoing packet
    SendMedia(24);
    EXPECT_EQ(ResentSeqs(), SeqRun(1005, 20));
    EXPECT_EQ(enc_.QueuedRequests(), 0);
}

// Duplicate key-frame requests reach the channel once. Type 7 is logged as invalid, and version 0
// is refused without queuing or counting.
TEST_F(EncoderTest, KeyFrameRequestsReachTheChannelOnceAndBadMessagesAreRefused) {
    LogCapture logs;
    for (int copy = 0; copy < 3; ++copy) {
        Request(9, 0, 0, NACK_TYPE_IDR);
    }
    EXPECT_EQ(enc_.IdrCalls(), 1);
    Request(10, 0, 0, 7);
    EXPECT_TRUE(logs.Contains("Recv remote nack request with invalid type:7!"));
    T_NackRequest unversioned{NACK_REQUEST_MAGIC, 11, NACK_TYPE_RETRANS, 0, 1, 2};
    FecEncode_RecvRemoteRequest(&unversioned, &enc_);
    EXPECT_EQ(enc_.QueuedRequests(), 0);
    EXPECT_EQ(RequestCounts(), std::make_pair(0u, 1u));

    // A channel without a store ignores its peer's requests.
    DatagramSink sink;
    // A store of 0 entries makes a channel that ignores even key-frame requests.
    RtpFecEncoder audio(0, &DatagramSink::Send, &sink);
    const T_NackRequest idrRequest{NACK_REQUEST_MAGIC,   1, NACK_TYPE_IDR,
                                   NACK_REQUEST_VERSION, 0, 0};
    FecEncode_RecvRemoteRequest(&idrRequest, &audio);
    EXPECT_EQ(audio.IdrCalls(), 0);
}

TEST_F(EncoderTest, LargestPayloadsStayWithinTheCopyBuffersAndTheStore) {
    LogCapture logs;
    // Groups of 8 at 30 per cent give 2 parity packets. Both exceed the store's entry size, hence
    // the two logged refusals.
    FecEncode_SetParam(&enc_, FEC_PARAM_GROUP_SIZE, 8);
    SendMedia(8, MAX_FEC_SRC_PKT_LEN - 1);
    std::vector<ParsedDatagram> sent = Parsed();
    ASSERT_EQ(sent.size(), 8u + 2u);  // 8 at 30 per cent: 2 parity packets
    const size_t packetSize = 20 + (MAX_FEC_SRC_PKT_LEN - 1) + FEC_WATERMARK_LEN;
    EXPECT_EQ(sent[8].payload.size(), FEC_PARITY_HEAD_LEN + packetSize);
    EXPECT_EQ(logs.Count("too large to store!"), 2);

    // Media were stored; the parity that did not fit was not.
    Request(1, 1006, 1007);
    Request(2, 1008, 1009);
    sink_.Clear();
    SendMedia(2, 10);
    EXPECT_TRUE(logs.Contains("Retrans request process failed with req(1008:1009)"));
    EXPECT_EQ(ResentSeqs(), SeqRun(1006, 2));

    // A payload beyond the protected size goes out alone and ends the group.
    sink_.Clear();
    // A payload of exactly MAX_FEC_SRC_PKT_LEN is refused for protection, logged, and sent alone.
    // Group 2, holding the two 10-byte packets, is abandoned, and the next packet opens group 3.
    ASSERT_EQ(enc_.Send(PayloadFor(1, MAX_FEC_SRC_PKT_LEN)), 0);
    EXPECT_TRUE(
        logs.Contains("FEC FecEncode_encode: Packet buffer size 2013 is bigger than "
                      "request:2013!"));
    SendMedia(1, 10);
    sent = Parsed();
    ASSERT_EQ(sent.size(), 2u);
    ExpectFec(sent[1], 3, 8, 0, 2);  // group 2 (two packets) was abandoned
}

// Stands in for calloc and always fails, so any allocation during the second group would fail.
void* NoMemory(size_t /*count*/, size_t /*size*/) {
    return nullptr;
}

// The send copies, the parity buffers and the store's copy are made for the
// first group and kept: later groups allocate nothing, so they keep their
// parity when memory runs short.
TEST_F(EncoderTest, LaterGroupsNeedNoNewBuffers) {
    // The first group, at 300 bytes, makes the buffers.
    SendMedia(28, 300);
    ASSERT_EQ(Parsed().size(), 28u + 8u);
    sink_.Clear();
    PacketBuf_SetCallocForTest(NoMemory);
    // The allocator is restored right after sending so that parsing and assertions can allocate.
    SendMedia(28, 120);
    PacketBuf_SetCallocForTest(nullptr);
    const std::vector<ParsedDatagram> sent = Parsed();
    ASSERT_EQ(sent.size(), 28u + 8u);
    // Parity is sized for the 120-byte group, not 300, so the kept buffers are reused at the new
    // length.
    const int packetSize = 20 + 120 + FEC_WATERMARK_LEN;
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(sent[28 + j].payloadType, RTP_PT_PARITY);
        EXPECT_EQ(sent[28 + j].payload.size(),
                  static_cast<size_t>(FEC_PARITY_HEAD_LEN + packetSize));
    }
}

// Requests arrive on the receive thread while packets go out on another: the
// request ring is the only state they share.
TEST_F(EncoderTest, RequestsFromTheReceiveThreadMeetSendsSafely) {
    SendMedia(100);
    std::thread receiver([this] {
        for (uint32_t i = 0; i < 2000; ++i) {
            // Serials are distinct, so none are dropped as duplicates. Every 50th request is for a
            // key frame, which gives 40 key-frame calls.
            const uint16_t seq = static_cast<uint16_t>(1000 + i % 100);
            Request(1000 + i, seq, seq, i % 50 == 0 ? NACK_TYPE_IDR : NACK_TYPE_RETRANS);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(enc_.Send(PayloadFor(i, 50)), 0);
    }
    receiver.join();
    // Sends one packet per ring slot to serve whatever requests are still queued.
    SendMedia(NACK_REQUEST_RING_SIZE);
    EXPECT_EQ(enc_.QueuedRequests(), 0);
    const auto [retrans, idr] = RequestCounts();
    // Every request is counted, including those replaced in the full ring, so the two counts sum
    // to 2000.
    EXPECT_EQ(retrans + idr, 2000u);
    EXPECT_EQ(enc_.IdrCalls(), 40);
}

// A restart clears the request tables while the receive thread may still
// record requests in them (the ThreadSanitizer run checks the locking).
TEST_F(EncoderTest, ARestartClearsTheRequestTablesUnderTheirLock) {
    std::thread receiver([this] {
        for (uint32_t i = 0; i < 2000; ++i) {
            Request(5000 + i, 1000, 1001);
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Each restart runs while the receiver may be writing requests. The ring can only be
        // checked for staying within its size.
        FecEncode_Start(&enc_);
        ASSERT_EQ(enc_.Send(PayloadFor(i, 50)), 0);
    }
    receiver.join();
    EXPECT_LE(enc_.QueuedRequests(), NACK_REQUEST_RING_SIZE);
}

}  // namespace
