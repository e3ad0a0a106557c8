/*
 * Tests the RTP transport: building a header and reporting its length, packing a header in place
 * into the room in front of a packet buffer's payload, output and raw send, the loss simulator and
 * its draw pool, and the receive-side parser with its payload-type table and rate-limited refusal
 * logging. A CSDRtp started with RecordSend hands each datagram to a SentLog, so each test sees
 * exactly the bytes and the argument the sender got. Parser tests check the result code, headerLen
 * and the captured log lines. A refused datagram leaves the parsed struct as it was.
 */
#include "SDRtp.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "SDPacketBufman.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records every datagram handed to the sender.
struct SentLog {
    std::vector<Bytes> datagrams;
    std::vector<int32_t> args;
};

// Sender callback for MDrtpStart, with `user` being the SentLog given there. It copies the len
// bytes so later sends cannot alter the record, and it keeps `arg` at the same index as its
// datagram.
void RecordSend(int32_t len, const uint8_t* data, void* user, int32_t arg) {
    auto* log = static_cast<SentLog*>(user);
    log->datagrams.emplace_back(data, data + len);
    log->args.push_back(arg);
}

// Parameters for a header with one FEC extension word: profile RTP_FEC_EXT_PROFILE, extLen counted
// in 32-bit words, and `fec` supplying those 4 bytes. The header is therefore 12 + 4 + 4 = 20
// bytes.
T_RtpPara FecPara(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint8_t* fec) {
    T_RtpPara para{};
    para.payloadType = payloadType;
    para.seq = seq;
    para.timestamp = timestamp;
    para.extProfile = RTP_FEC_EXT_PROFILE;
    para.extLen = 1;
    para.extData = fec;
    return para;
}

TEST(RtpHeader, BytesOfTheTransportsHeader) {
    uint8_t fec[4] = {5, 28, 0, 8};
    T_RtpPara para = FecPara(14, 258, 772, fec);
    const T_RtpHandle handle{255};
    uint8_t header[20] = {};
    ASSERT_EQ(MDrtpHeaderLength(&para), 20);
    ASSERT_EQ(MDrtpBuildHeader(header, &para, &handle), 0);
    // Worked bytes: 0x90 is version 2 with the extension bit. 0x0E is payload type 14, 01 02 is
    // sequence 258, 00 00 03 04 is timestamp 772 and 00 00 00 FF is the handle's SSRC 255. Then
    // come 00 12 for the extension profile, 00 01 for one word, and the four FEC bytes.
    const uint8_t expected[20] = {0x90, 0x0E, 0x01, 0x02, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00,
                                  0x00, 0xFF, 0x00, 0x12, 0x00, 0x01, 0x05, 0x1C, 0x00, 0x08};
    EXPECT_EQ(0, std::memcmp(header, expected, sizeof(expected)));
    // A null destination is refused with -1 instead of being written.
    EXPECT_EQ(MDrtpBuildHeader(nullptr, &para, &handle), -1);
}

// Each test gets a started video channel whose datagrams land in sent_. TearDown closes it even
// when the test already closed the channel itself.
class RtpChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rtp_.MDrtpStart(RecordSend, &sent_), 0); }
    void TearDown() override { rtp_.MDrtpClose(); }

    // Sends `count` one-byte datagrams and returns how many reached the sender.
    int SendMany(int count) {
        // Counting by difference keeps datagrams from earlier calls in the same test out of the
        // result.
        const size_t before = sent_.datagrams.size();
        const uint8_t byte = 0x42;
        for (int i = 0; i < count; ++i) {
            rtp_.MDrtpOutput(&byte, 1, 0);
        }
        return static_cast<int>(sent_.datagrams.size() - before);
    }

    CSDRtp rtp_{RTP_PT_VIDEO};
    SentLog sent_;
};

TEST_F(RtpChannelTest, PackWritesTheHeaderInPlaceAndRestoresTheRoom) {
    // A real packet buffer: PacketBuffer_HeaderRoom gives the MAX_HEADER_LEN bytes just before
    // payload, which MDrtpPack borrows for the header.
    const size_t size = PacketBuffer_AllocSize(PACKET_BUFFER_CAPACITY);
    std::vector<uint8_t> raw(size);
    auto* buffer = PacketBuffer_InitHeader(reinterpret_cast<T_PacketBuffer*>(raw.data()),
                                           PACKET_BUFFER_CAPACITY);
    buffer->seq = 9;
    buffer->fec[0] = 3;
    // The reserve gets a pattern and the room is snapshotted, so the test can tell that the header
    // was written into the room and then undone.
    for (size_t i = 0; i < sizeof(buffer->reserve); ++i) {
        buffer->reserve[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const char payload[] = "payload!";
    std::memcpy(buffer->payload, payload, 8);
    uint8_t roomBefore[MAX_HEADER_LEN];
    std::memcpy(roomBefore, PacketBuffer_HeaderRoom(buffer), MAX_HEADER_LEN);

    uint8_t fec[4] = {7, 8, 1, 2};
    T_RtpPara para = FecPara(RTP_PT_VIDEO, 1000, 123456, fec);
    para.marker = 1;
    std::vector<uint8_t> copy(64, 0xEE);
    // The length covers the room plus 8 payload bytes. The 20-byte header goes at the end of the
    // room, flush with the payload, so the datagram is 20 + 8 = 28 bytes. The final argument 1
    // reaches the sender as arg.
    ASSERT_EQ(
        rtp_.MDrtpPack(&para, PacketBuffer_HeaderRoom(buffer), copy.data(), MAX_HEADER_LEN + 8, 1),
        28);

    ASSERT_EQ(sent_.datagrams.size(), 1u);
    const Bytes& d = sent_.datagrams[0];
    ASSERT_EQ(d.size(), 28u);
    EXPECT_EQ(d[0], 0x90);
    // Byte 1 carries the marker bit 0x80 set by para.marker together with the payload type.
    EXPECT_EQ(d[1], 0x80 | RTP_PT_VIDEO);
    // The channel chooses the SSRC. The test only bounds it to 0..32767 and checks its low two
    // bytes on the wire.
    const uint32_t ssrc = rtp_.GetSsrc();
    EXPECT_LE(ssrc, 32767u);
    EXPECT_EQ(d[10], static_cast<uint8_t>(ssrc >> 8));
    EXPECT_EQ(d[11], static_cast<uint8_t>(ssrc));
    EXPECT_EQ(0, std::memcmp(d.data() + 16, fec, 4));
    EXPECT_EQ(0, std::memcmp(d.data() + 20, payload, 8));
    EXPECT_EQ(sent_.args[0], 1);
    // The copy gets the datagram and nothing past it, so copy[28] keeps its 0xEE fill.
    EXPECT_EQ(0, std::memcmp(copy.data(), d.data(), d.size()));
    EXPECT_EQ(copy[28], 0xEE);
    EXPECT_EQ(0, std::memcmp(roomBefore, PacketBuffer_HeaderRoom(buffer), MAX_HEADER_LEN));

    // Dropped by the simulator: the room is restored and the copy still made.
    rtp_.SetLossSimulate(RTP_LOSS_EVERY_NTH, 1);
    // With every datagram dropped, Pack returns 0 and nothing is sent. The copy is still written
    // and the room is still restored.
    std::fill(copy.begin(), copy.end(), 0);
    EXPECT_EQ(
        rtp_.MDrtpPack(&para, PacketBuffer_HeaderRoom(buffer), copy.data(), MAX_HEADER_LEN + 8, 0),
        0);
    EXPECT_EQ(sent_.datagrams.size(), 1u);
    EXPECT_EQ(0, std::memcmp(copy.data(), d.data(), d.size()));
    EXPECT_EQ(0, std::memcmp(roomBefore, PacketBuffer_HeaderRoom(buffer), MAX_HEADER_LEN));
}

TEST_F(RtpChannelTest, PackRefusesHeadersThatDoNotFitTheRoom) {
    LogCapture logs;
    uint32_t csrc[10] = {};
    uint8_t ext[8] = {};
    T_RtpPara para{};
    // Ten CSRCs and two extension words need 12 + 40 + 4 + 8 = 64 bytes, more than MAX_HEADER_LEN.
    // Pack records that length in headerLen before refusing.
    para.csrcCount = 10;
    std::copy(std::begin(csrc), std::end(csrc), para.csrcList);
    para.extLen = 2;
    para.extData = ext;
    uint8_t room[MAX_HEADER_LEN + 4] = {};
    EXPECT_EQ(rtp_.MDrtpPack(&para, room, nullptr, sizeof(room), 0), -1);
    EXPECT_EQ(para.headerLen, 64);
    EXPECT_TRUE(logs.Contains("(sByte:64 > MAX_HEADER_LEN)"));
    EXPECT_TRUE(sent_.datagrams.empty());

    T_RtpPara plain{};
    // A total length that does not even cover the room is refused, even for a plain 12-byte
    // header.
    EXPECT_EQ(rtp_.MDrtpPack(&plain, room, nullptr, MAX_HEADER_LEN - 1, 0), -1);
    EXPECT_EQ(rtp_.MDrtpPack(nullptr, room, nullptr, sizeof(room), 0), -1);
    EXPECT_TRUE(logs.Contains("m_hRTP=NULL or pInBuf==NULL or p==NULL"));
}

// The length counted for the room and the bytes written must agree, or the
// header would run into the payload or leave stale bytes in front of it.
TEST_F(RtpChannelTest, HeaderLengthAgreesWithTheBytesWritten) {
    const uint32_t csrc[RTP_MAX_CSRC] = {1, 2, 3};
    uint8_t ext[4] = {9, 9, 9, 9};
    // Cases: extension data with zero words still writes the 4-byte extension head, giving 16
    // bytes with the X bit 0x10. Words without data write no extension, giving 12. A CSRC count of
    // 16, beyond the 4-bit field, writes no CSRCs. Three CSRCs plus one word give 12 + 12 + 4 + 4
    // = 32 bytes and first byte 0x80 | 0x10 | 3 = 0x93.
    const struct {
        const char* name;
        int32_t csrcCount;
        uint16_t extLen;
        bool extData;
        int headerLen;
        uint8_t firstByte;
    } cases[] = {
        {"extension_of_no_words", 0, 0, true, 16, 0x90},
        {"words_without_data", 0, 2, false, 12, 0x80},
        {"csrc_count_beyond_four_bits", 16, 0, false, 12, 0x80},
        {"three_csrcs_and_a_word", 3, 1, true, 32, 0x93},
    };
    for (const auto& c : cases) {
        T_RtpPara para{};
        para.payloadType = RTP_PT_VIDEO;
        para.csrcCount = c.csrcCount;
        std::copy(std::begin(csrc), std::end(csrc), para.csrcList);
        para.extProfile = RTP_FEC_EXT_PROFILE;
        para.extLen = c.extLen;
        para.extData = c.extData ? ext : nullptr;
        // The payload marker sits right after the room. A return of headerLen + 4 and a datagram
        // ending in the marker show the header was placed flush against the payload.
        uint8_t room[MAX_HEADER_LEN + 4] = {};
        std::memcpy(room + MAX_HEADER_LEN, "PAYL", 4);
        sent_.datagrams.clear();
        ASSERT_EQ(rtp_.MDrtpPack(&para, room, nullptr, sizeof(room), 0), c.headerLen + 4) << c.name;
        const Bytes& d = sent_.datagrams.at(0);
        EXPECT_EQ(d[0], c.firstByte) << c.name;
        EXPECT_EQ(Bytes(d.end() - 4, d.end()), Bytes({'P', 'A', 'Y', 'L'})) << c.name;
        // Parsing the sent bytes back must yield the same header length that Pack used.
        T_RtpPara parsed{};
        Bytes copy = d;
        ASSERT_EQ(
            MDrtpParseHeader(&parsed, copy.data(), static_cast<int32_t>(copy.size()), RTP_PT_VIDEO),
            0)
            << c.name;
        EXPECT_EQ(parsed.headerLen, c.headerLen) << c.name;
    }
}

// The datagram length is worked out without passing through the int limit.
TEST(RtpPack, LengthNearTheIntLimit) {
    // A lambda without captures converts to the sender's function pointer type, hence the static
    // variable that records the length.
    static int32_t sentLen = 0;
    CSDRtp rtp(RTP_PT_VIDEO);
    ASSERT_EQ(
        rtp.MDrtpStart([](int32_t len, const uint8_t*, void*, int32_t) { sentLen = len; }, nullptr),
        0);
    uint8_t fec[4] = {};
    T_RtpPara para = FecPara(RTP_PT_VIDEO, 1, 2, fec);
    uint8_t room[MAX_HEADER_LEN] = {};
    // Worked length: INT32_MAX − MAX_HEADER_LEN + 20 = INT32_MAX − 28 for the 20-byte header. The
    // sender ignores the data pointer, so only the length arithmetic is exercised.
    EXPECT_EQ(rtp.MDrtpPack(&para, room, nullptr, INT32_MAX, 0), INT32_MAX - 28);
    EXPECT_EQ(sentLen, INT32_MAX - 28);
}

TEST_F(RtpChannelTest, OutputAndRawSendRefuseBadInput) {
    LogCapture logs;
    // Null data and a zero length are both refused with -1 and never reach the sender.
    EXPECT_EQ(rtp_.MDrtpOutput(nullptr, 5, 0), -1);
    const uint8_t byte = 1;
    EXPECT_EQ(rtp_.MDrtpOutput(&byte, 0, 0), -1);
    EXPECT_TRUE(logs.Contains("Point is NULL! buffer:"));
    // MDrtpSend returns the byte count while the channel is open and -1 once it has been closed.
    EXPECT_EQ(rtp_.MDrtpSend(&byte, 1, 0), 1);
    rtp_.MDrtpClose();
    EXPECT_EQ(rtp_.MDrtpSend(&byte, 1, 0), -1);
    EXPECT_TRUE(logs.Contains("Point is Null, m_hRTP:"));
}

TEST_F(RtpChannelTest, LossSimulatorPatterns) {
    // Every n-th, counted from the first datagram since the handle opened.
    rtp_.SetLossSimulate(RTP_LOSS_EVERY_NTH, 3);
    // Each datagram carries its mark. With n = 3 the 1st, 4th and 7th (marks 0, 3, 6) are dropped.
    const uint8_t marks[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const uint8_t& m : marks) {
        rtp_.MDrtpOutput(&m, 1, 0);
    }
    std::vector<uint8_t> passed;
    for (const Bytes& d : sent_.datagrams) {
        passed.push_back(d[0]);
    }
    EXPECT_EQ(passed, (std::vector<uint8_t>{1, 2, 4, 5, 7, 8}));

    struct Case {
        int32_t mode;
        int32_t param;
        int sent;
        int passed;
    };
    // n = 1 drops every datagram, and n of 0 or below drops none. Percent 30 over 300 sends is
    // three draw cycles of 100, and the pool draws each value once per cycle, so exactly 90 are
    // dropped. An unknown mode 7 passes everything, like off.
    const Case cases[] = {
        {RTP_LOSS_EVERY_NTH, 1, 50, 0},   {RTP_LOSS_EVERY_NTH, 0, 50, 50},  // 0 must not divide
        {RTP_LOSS_EVERY_NTH, -4, 50, 50}, {RTP_LOSS_PERCENT, 0, 300, 300},
        {RTP_LOSS_PERCENT, 100, 300, 0},  {RTP_LOSS_PERCENT, 30, 300, 210},  // exactly 30 per 100
        {RTP_LOSS_OFF, 50, 40, 40},       {7, 50, 40, 40},
    };
    for (const Case& c : cases) {
        rtp_.MDrtpOpen();  // restarts the count and the draw cycle
        rtp_.SetLossSimulate(c.mode, c.param);
        EXPECT_EQ(SendMany(c.sent), c.passed) << c.mode << "/" << c.param;
    }
}

TEST_F(RtpChannelTest, StartClearsALossSettingMadeBefore) {
    CSDRtp rtp(RTP_PT_AUDIO);
    // SetLossSimulate works before start and returns 1. MDrtpStart then resets the setting, so the
    // first datagram passes.
    EXPECT_EQ(rtp.SetLossSimulate(RTP_LOSS_EVERY_NTH, 1), 1);
    SentLog sent;
    ASSERT_EQ(rtp.MDrtpStart(RecordSend, &sent), 0);
    const uint8_t byte = 0;
    EXPECT_EQ(rtp.MDrtpOutput(&byte, 1, 0), 1);
    EXPECT_EQ(sent.datagrams.size(), 1u);
}

TEST(LossPool, EveryCycleOfAHundredDrawsEachValueOnce) {
    T_LossPool pool{};
    EXPECT_EQ(LossPool_Pick(&pool), 0);  // empty vector
    LossPool_Init(&pool);
    // Three full cycles: each must hit every value 0..99 exactly once, which makes the percent
    // mode exact.
    for (int cycle = 0; cycle < 3; ++cycle) {
        std::vector<int> seen(100, 0);
        for (int i = 0; i < 100; ++i) {
            const int v = LossPool_Pick(&pool);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, 100);
            ++seen[v];
        }
        EXPECT_EQ(seen, std::vector<int>(100, 1));
    }
    // After Free the pool again behaves as empty and returns 0.
    LossPool_Free(&pool);
    EXPECT_EQ(LossPool_Pick(&pool), 0);
}

// ---- parser ---------------------------------------------------------------

Bytes Header(uint8_t byte0, uint8_t byte1, size_t total) {
    // A zero-filled datagram of `total` bytes with only the first two header bytes set. byte0
    // carries version, padding, extension and CSRC count; byte1 carries marker and payload type.
    Bytes d(total, 0);
    d[0] = byte0;
    d[1] = byte1;
    return d;
}

// Version 2 with the X bit and no CSRCs, so the extension head sits at offset 12 with its word
// count in bytes 14–15. The header is 16 + 4 × words bytes.
Bytes WithExtension(uint16_t words, size_t total) {
    Bytes d = Header(0x90, RTP_PT_VIDEO, total);
    d[14] = static_cast<uint8_t>(words >> 8);
    d[15] = static_cast<uint8_t>(words);
    return d;
}

struct ParseCase {
    const char* name;
    Bytes datagram;  // exactly sized, so the sanitizer build sees any read past it
    int result;
    int headerLen;        // when accepted
    const char* logLine;  // when refused
};

std::vector<ParseCase> ParseCases() {
    // The room limit is 48 bytes. Eight extension words give 16 + 32 = 48 and pass, while nine
    // give 52 and fail even in a 100-byte datagram; 15 CSRCs give 72. A datagram that is all
    // header passes (header_only), but 12 bytes is refused. Both version 1 and the padding bit are
    // refused; the second logs v:2. Cut cases: two CSRCs need 20 > 16 bytes, and two words need 24
    // > 22.
    return {
        {"twelve_bytes", Header(0x80, 14, 12), -1, 0,
         "Recv invalid rtp packet with invalid len:12"},
        {"thirteen_bytes", Header(0x80, 14, 13), 0, 12, nullptr},
        {"version_1", Header(0x40, 14, 40), -1, 0,
         "Recv invalid rtp packet!!! payload:14  pHead->v:1"},
        {"padding_bit", Header(0xA0, 14, 40), -1, 0,
         "Recv invalid rtp packet!!! payload:14  pHead->v:2"},
        {"audio_on_video", Header(0x80, 12, 40), -1, 0, "payload:12"},
        {"pt_112", Header(0x80, 112, 40), -1, 0, "payload:112"},
        {"pt_124", Header(0x80, 124, 40), -1, 0, "payload:124"},
        {"pt_114", Header(0x80, 114, 40), 0, 12, nullptr},
        {"pt_116", Header(0x80, 116, 40), 0, 12, nullptr},
        {"pt_122", Header(0x80, 122, 40), 0, 12, nullptr},
        {"pt_16", Header(0x80, 16, 40), 0, 12, nullptr},
        {"pt_22", Header(0x80, 22, 40), 0, 12, nullptr},
        {"pt_24_marker", Header(0x80, 0x80 | 24, 40), 0, 12, nullptr},
        {"fec_extension", WithExtension(1, 30), 0, 20, nullptr},
        {"header_only", WithExtension(1, 20), 0, 20, nullptr},
        {"extension_fills_room", WithExtension(8, 60), 0, 48, nullptr},
        // The header would not fit the 48-byte room in front of the payload.
        {"extension_past_room", WithExtension(9, 100), -1, 0,
         "Recv invalid rtp packet with invalid len:100"},
        {"extension_words_ffff", WithExtension(0xFFFF, 100), -1, 0,
         "Recv invalid rtp packet with invalid len:100"},
        {"csrc_15", Header(0x8F, 14, 200), -1, 0, "Recv invalid rtp packet with invalid len:200"},
        // Header longer than the datagram itself.
        {"csrc_past_end", Header(0x82, 14, 16), -1, 0,
         "Recv invalid rtp packet with invalid len:16"},
        {"extension_head_cut", Header(0x90, 14, 14), -1, 0,
         "Recv invalid rtp packet with invalid len:14"},
        {"extension_data_cut", WithExtension(2, 22), -1, 0,
         "Recv invalid rtp packet with invalid len:22"},
        {"csrc_and_extension_past_room",
         [] {
             Bytes d = Header(0x99, 14, 120);  // 9 CSRCs (36) + extension head: 52 bytes
             return d;
         }(),
         -1, 0, "Recv invalid rtp packet with invalid len:120"},
    };
}

class RtpParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RtpParseTable, AcceptsOrRefuses) {
    ParseCase c = GetParam();
    CSDRtp rtp(RTP_PT_VIDEO);
    LogCapture logs;
    T_RtpPara para{};
    para.headerLen = -7;  // untouched on refusal
    const int result =
        rtp.MDrtpUnpack(c.datagram.data(), static_cast<int32_t>(c.datagram.size()), &para);
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
        EXPECT_EQ(para.headerLen, c.headerLen);
        EXPECT_EQ(para.totalLen, static_cast<int32_t>(c.datagram.size()));
        // An accepted datagram logs nothing at all.
        EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    } else {
        EXPECT_EQ(para.headerLen, -7);
        // Two lines per refusal: why, at warning level, and the alarm.
        EXPECT_EQ(logs.CountAtLevel(Orlimar::alog::kLevelWarn, c.logLine), 1) << logs.Dump();
        EXPECT_EQ(logs.CountAtLevel(Orlimar::alog::kLevelError,
                                    "Recv invalid rtp packet, maybe attack!!!!!!!!"),
                  1)
            << logs.Dump();
        // Only the warning and the alarm, with no other line.
        EXPECT_EQ(logs.Lines().size(), 2u) << logs.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Datagrams, RtpParseTable, ::testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused headers are wire input: the two lines come for the first refusal
// and then every 100th, and at most a few times a second of the channel's
// clock, however fast the refusals come.
TEST(RtpParse, RefusalLinesAreRateLimited) {
    FakeClock clock;
    CSDRtp rtp(RTP_PT_VIDEO, &clock);
    LogCapture logs;
    Bytes bad = Header(0x40, RTP_PT_VIDEO, 40);  // version 1
    T_RtpPara para{};
    const auto refuse = [&](int times) {
        for (int i = 0; i < times; ++i) {
            ASSERT_EQ(rtp.MDrtpUnpack(bad.data(), static_cast<int32_t>(bad.size()), &para), -1);
        }
    };
    const std::string alarm = "Recv invalid rtp packet, maybe attack!!!!!!!!";
    const std::string reason = "Recv invalid rtp packet!!! payload:14  pHead->v:1";
    // Each burst offers sampled refusals (the 1st, 101st, …), and the window lets only
    // SD_LOG_LINES_PER_WINDOW of them log, each with its reason and its alarm.
    const int perWindow = static_cast<int>(SD_LOG_LINES_PER_WINDOW);
    refuse(10'000);  // the 1st, 101st, 201st, ... all in one window
    EXPECT_EQ(logs.Count(alarm), perWindow);
    EXPECT_EQ(logs.Count(reason), perWindow);
    // Moving the fake clock a whole window opens a new budget. The second burst logs the same
    // number again, so there are two lines per logged refusal over two windows: 4 × the cap.
    clock.Advance(SD_LOG_WINDOW_MS);
    refuse(10'000);
    EXPECT_EQ(logs.Count(alarm), 2 * perWindow);
    EXPECT_EQ(logs.Lines().size(), 4u * SD_LOG_LINES_PER_WINDOW) << logs.Dump();
}

TEST(RtpParse, ReadsFieldsAndFecBytes) {
    uint8_t fec[4] = {5, 28, 3, 8};
    // RTP_PT_VIDEO plus the retransmission offset gives 114, which the video parser accepts. Seq
    // 65535 and a timestamp with its top bit set check the full width of each field.
    T_RtpPara out = FecPara(RTP_PT_VIDEO + RTP_PT_RETRANS_OFFSET, 65535, 0xDEADBEEF, fec);
    out.marker = 1;
    const T_RtpHandle handle{1234};
    // 26 bytes: a 20-byte header followed by 6 payload bytes of 0x77.
    Bytes d(26, 0x77);
    ASSERT_EQ(MDrtpBuildHeader(d.data(), &out, &handle), 0);

    T_RtpPara in{};
    ASSERT_EQ(MDrtpParseHeader(&in, d.data(), static_cast<int32_t>(d.size()), RTP_PT_VIDEO), 0);
    EXPECT_EQ(in.payloadType, 114);
    EXPECT_EQ(in.marker, 1);
    EXPECT_EQ(in.seq, 65535);
    EXPECT_EQ(in.timestamp, 0xDEADBEEFu);
    EXPECT_EQ(in.ssrc, 1234u);
    EXPECT_EQ(in.headerLen, 20);
    // The profile reads back as 18, the RTP_FEC_EXT_PROFILE that FecPara wrote.
    EXPECT_EQ(in.extProfile, 18);
    uint8_t got[4];
    MDrtpFecBytes(&in, got);
    EXPECT_EQ(0, std::memcmp(got, fec, 4));

    // Another profile, or a profile-18 extension without a word, carries no FEC bytes.
    in.extProfile = 17;
    MDrtpFecBytes(&in, got);
    EXPECT_EQ(got[0] | got[1] | got[2] | got[3], 0);
    in.extProfile = 18;
    in.extLen = 0;
    MDrtpFecBytes(&in, got);
    EXPECT_EQ(got[0] | got[1] | got[2] | got[3], 0);
}

// The CSRCs are copied out (a 32-bit read at datagram + 12 would be
// unaligned) and the datagram keeps its bytes: the FEC parity was computed
// over them as they were sent.
TEST(RtpParse, CsrcsAreCopiedOutAndTheDatagramKeptAsItCame) {
    Bytes storage(1 + 24);
    uint8_t* d = storage.data() + 1;  // an odd address
    const Bytes header = Header(0x82, RTP_PT_VIDEO, 24);
    std::copy(header.begin(), header.end(), d);
    // 0x82 means version 2 with two CSRCs in bytes 12–19, read big-endian: the first is 0x01020304
    // and the second is 9.
    d[12] = 0x01;
    d[13] = 0x02;
    d[14] = 0x03;
    d[15] = 0x04;
    d[19] = 0x09;
    const Bytes before(d, d + 24);
    T_RtpPara para{};
    ASSERT_EQ(MDrtpParseHeader(&para, d, 24, RTP_PT_VIDEO), 0);
    EXPECT_EQ(para.csrcCount, 2);
    EXPECT_EQ(para.headerLen, 20);
    EXPECT_EQ(para.csrcList[0], 0x01020304u);
    EXPECT_EQ(para.csrcList[1], 9u);
    EXPECT_EQ(Bytes(d, d + 24), before);
    // A parsed header writes back the same bytes.
    T_RtpHandle handle{0};
    Bytes again(20);
    // Handle SSRC 0 only affects bytes 8–11, so bytes 12–19 of the rebuilt header can be compared
    // with the original.
    ASSERT_EQ(MDrtpBuildHeader(again.data(), &para, &handle), 0);
    EXPECT_EQ(Bytes(again.begin() + 12, again.end()),
              Bytes(before.begin() + 12, before.begin() + 20));
}

TEST(RtpParse, NullArguments) {
    LogCapture logs;
    T_RtpPara para{};
    // A null buffer is refused with -1 and a warning.
    EXPECT_EQ(MDrtpParseHeader(&para, nullptr, 20, RTP_PT_VIDEO), -1);
    EXPECT_TRUE(logs.Contains("Point is NULL! buf:"));
}

TEST(RtpPayloadTypes, AcceptedTable) {
    // For video only 14, 16, 22, 24 and 114, 116, 122 pass. 124 is refused for video, while 112
    // and 124 are accepted on the audio and request channels.
    const int video[] = {14, 16, 22, 24, 114, 116, 122};
    for (int pt = 0; pt < 128; ++pt) {
        const bool expected = std::find(std::begin(video), std::end(video), pt) != std::end(video);
        EXPECT_EQ(MDrtpAcceptsPayloadType(pt, RTP_PT_VIDEO), expected) << pt;
    }
    EXPECT_TRUE(MDrtpAcceptsPayloadType(112, RTP_PT_AUDIO));
    EXPECT_TRUE(MDrtpAcceptsPayloadType(124, RTP_PT_REQUEST));
}

}  // namespace
