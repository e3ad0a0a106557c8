// ctest-labels: threaded
// A hostile or broken stream cannot flood the log: every message that a
// received datagram can cause is rate-limited, so a thousand bad datagrams
// of one kind give a handful of lines, whatever is wrong with them.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "SDHubTestSupport.h"
#include "SDNackRequest.h"

namespace {

using namespace rtpcomm_test;
using namespace hub_test;

// With the fake clock advanced 1 ms per datagram, each case covers one second of simulated time.
constexpr int kDatagrams = 1000;
// 1000 occurrences of one kind log at most 10 lines; a datagram may add a second
// kind, and the stream's start a few lines of its own.
constexpr int kMostLines = 25;

// A named generator of bad datagrams, one case per way a datagram can be wrong.
struct FloodCase {
    const char* name;
    // The i-th datagram of the flood.
    std::function<Bytes(int i)> datagram;
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

// Overwrites the four bytes at offsets 16 to 19 with the group, size, position and planned values.
// The datagram is taken by value, so the caller's copy is unchanged.
Bytes WithFec(Bytes d, uint8_t group, uint8_t size, uint8_t pos, uint8_t planned) {
    d[16] = group;
    d[17] = size;
    d[18] = pos;
    d[19] = planned;
    return d;
}

// A valid data block of 50 bytes, which each case then spoils in its own way.
Bytes DataBlock() {
    return Block(NET_DATA_MAGIC, Bytes(50, 5));
}

std::vector<FloodCase> FloodCases() {
    return {
        {"bad_rtp_version",
         [](int) {
             Bytes d = RtpDatagram(kVideo, 1, DataBlock());
             // The top two bits of 0x50 give RTP version 1 instead of the 2 that 0x90 carries.
             d[0] = 0x50;
             return d;
         }},
        {"too_short", [](int) { return Bytes(5, 0x90); }},
        {"header_past_the_end",
         [](int) {
             Bytes d = RtpDatagram(kVideo, 1, {});
             // The extension length then claims 800 bytes that a datagram with an empty payload
             // does not have.
             d[15] = 200;  // 200 extension words
             return d;
         }},
        {"invalid_fec_bytes",
         [](int i) {
             // A group size of 0 with position 3 is a combination no real group can have.
             return WithFec(RtpDatagram(kVideo, static_cast<uint16_t>(i), DataBlock()), 1, 0, 3, 8);
         }},
        {"bad_crc",
         [](int i) {
             Bytes block = DataBlock();
             // Flips the first byte of an otherwise valid block.
             block[0] ^= 0xFF;
             return RtpDatagram(kVideo, static_cast<uint16_t>(i), block);
         }},
        {"unknown_magic",
         [](int i) {
             return RtpDatagram(kVideo, static_cast<uint16_t>(i), Block(0x12345678, Bytes(9, 1)));
         }},
        {"short_report",
         [](int i) {
             return RtpDatagram(RTP_PT_REPORT, static_cast<uint16_t>(i),
                                Block(NET_REPORT_MAGIC, Bytes(8, 0)));
         }},
        {"report_flipping_the_redundancy",
         [](int i) {
             // Alternates between a loss of 0 and a loss of 60, so each report pulls the
             // redundancy the other way.
             const uint32_t loss = i % 2 == 0 ? 0 : 60;
             return RtpDatagram(RTP_PT_REPORT, static_cast<uint16_t>(i),
                                Block(NET_REPORT_MAGIC, Words({loss, 1, 0, 0, 0, 0, 0})));
         }},
        {"request_of_wrong_length",
         [](int i) {
             return RtpDatagram(RTP_PT_REQUEST, static_cast<uint16_t>(i),
                                Block(NET_DATA_MAGIC, Bytes(19, 0)));
         }},
        {"request_with_bad_magic",
         [](int i) {
             return RtpDatagram(RTP_PT_REQUEST, static_cast<uint16_t>(i),
                                Block(NET_DATA_MAGIC, Bytes(NACK_REQUEST_BYTES, 0)));
         }},
        {"bad_parity_head",
         [](int i) {
             return WithFec(RtpDatagram(RTP_PT_PARITY, static_cast<uint16_t>(i), Bytes(40, 0)),
                            static_cast<uint8_t>(1 + i % 200), 8, 0, 8);
         }},
        {"groups_that_never_complete",
         [](int i) {
             // Position 0 of group after group: each group loses 7 of 8.
             return WithFec(RtpDatagram(kVideo, static_cast<uint16_t>(i * 8), DataBlock()),
                            static_cast<uint8_t>(1 + i % 255), 8, 0, 4);
         }},
        {"old_retransmissions",
         [](int i) {
             // After one media datagram at 30000, every other datagram is a retransmission 2000
             // numbers behind it.
             const uint16_t seq = i == 0 ? 30000 : static_cast<uint16_t>(30000 - 2000);
             return RtpDatagram(i == 0 ? kVideo : kVideo + RTP_PT_RETRANS_OFFSET, seq, DataBlock());
         }},
        {"stream_jumping_back_and_forth",
         [](int i) {
             // Alternates between two numbers far apart, so each datagram looks like a jump from
             // the last one.
             return RtpDatagram(kVideo, static_cast<uint16_t>(i % 2 == 0 ? 100 : 30000),
                                DataBlock());
         }},
    };
}

class HubFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(HubFloodTest, AThousandBadDatagramsGiveAHandfulOfLines) {
    FakeClock clock;
    Endpoint end{&clock};
    end.PresetLikeTheTerminal(true);
    end.hub.SetDirectDeliver(1);
    // The counts are taken only after Create, but the stream's own start lines still count toward
    // kMostLines.
    ASSERT_EQ(end.Create(2, 30), 1);
    LogCapture logs;
    for (int i = 0; i < kDatagrams; ++i) {
        Bytes datagram = GetParam().datagram(i);
        end.hub.RecvVideoRtpPacket(static_cast<int32_t>(datagram.size()), datagram.data());
        clock.Advance(1);
    }
    int lines = 0;
    // Adds up the lines from info to fatal with an empty text filter, so every message at those
    // levels counts. Dump prints them if the bound fails.
    for (int level = Orlimar::alog::kLevelInfo; level <= Orlimar::alog::kLevelFatal; ++level) {
        lines += logs.CountAtLevel(level, "");
    }
    EXPECT_LE(lines, kMostLines) << logs.Dump();
    end.hub.Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HubFloodTest, ::testing::ValuesIn(FloodCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
