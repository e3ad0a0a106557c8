// A minute of hostile datagrams at a high rate, on the simulated clock, into
// both streams of a hub: whatever the datagrams are (random bytes, this
// system's RTP header with a random rest, or a header and a framing block
// with a good check value around random media fields), every kind of log
// line comes a few times a second at most, and the heap does not grow with
// the datagrams.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "HeapInUse.h"
#include "LogCapture.h"
#include "SDNackRequest.h"
#include "SDNetBlock.h"
#include "SDRTPCommTestSupport.h"
#include "SeededRandom.h"

namespace {

using rtpcomm_test::Bytes;

constexpr int kWarmUpSeconds = 20;  // pools, rings and queues reach their size
constexpr int kSeconds = 60;        // the whole flood, warm-up included
constexpr int kDatagramsPerMs = 2;  // per stream: 4,000 a second into the hub
constexpr size_t kMostHeapGrowth = 512 * 1024;

// This system's RTP header: version 2 with the one-word FEC extension.
void PutHeader(SeededRandom& rng, uint8_t payloadType, Bytes& out) {
    out.resize(RTP_SEND_HEADER_LEN);
    rng.Fill(out.data(), out.size());
    out[0] = 0x90;
    out[1] = payloadType;
    out[12] = 0;
    out[13] = RTP_FEC_EXT_PROFILE;
    out[14] = 0;
    out[15] = RTP_FEC_EXT_WORDS;
}

uint8_t AcceptedType(SeededRandom& rng, uint8_t media) {
    const uint8_t types[] = {media,
                             RTP_PT_PARITY,
                             RTP_PT_REPORT,
                             RTP_PT_REQUEST,
                             uint8_t(media + RTP_PT_RETRANS_OFFSET),
                             RTP_PT_PARITY + RTP_PT_RETRANS_OFFSET,
                             RTP_PT_REPORT + RTP_PT_RETRANS_OFFSET};
    return types[rng.Below(sizeof(types))];
}

Bytes RandomBytes(SeededRandom& rng, uint8_t /*media*/) {
    return rng.Bytes(rng.Between(1, 1500));
}

Bytes HeaderAndRandomRest(SeededRandom& rng, uint8_t media) {
    Bytes d;
    PutHeader(rng, AcceptedType(rng, media), d);
    const Bytes rest = rng.Bytes(rng.Between(0, 1400));
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

// A framing block with a good CRC around random fields: media data (a media
// header and more), a loss report or a request message.
Bytes FramedRandomFields(SeededRandom& rng, uint8_t media) {
    const uint32_t pick = rng.Below(10);
    const uint8_t type = pick < 6 ? media : (pick < 8 ? RTP_PT_REPORT : RTP_PT_REQUEST);
    Bytes data;
    uint32_t magic = NET_DATA_MAGIC;
    if (type == RTP_PT_REPORT) {
        magic = NET_REPORT_MAGIC;
        data = rng.Bytes(28);
    } else if (type == RTP_PT_REQUEST) {
        data = rng.Bytes(NACK_REQUEST_BYTES);
        if (rng.Below(2) == 0) {
            const uint32_t words[] = {NACK_REQUEST_MAGIC, rng.Next32(), rng.Below(3),
                                      NACK_REQUEST_VERSION};
            for (int i = 0; i < 4; ++i) {
                for (int b = 0; b < 4; ++b) {
                    data[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
                }
            }
        }
    } else {
        data = rng.Bytes(rng.Between(36, RECIVE_BLOCK_SIZE));
    }
    Bytes d;
    PutHeader(rng, type, d);
    Bytes block(NET_BLOCK_HEAD_LEN + data.size());
    EXPECT_GT(NetBlock_Write(block.data(), block.size(), magic, data.data(),
                             static_cast<uint32_t>(data.size())),
              0);
    d.insert(d.end(), block.begin(), block.end());
    return d;
}

struct FloodKind {
    const char* name;
    Bytes (*datagram)(SeededRandom& rng, uint8_t media);
    uint64_t seed;
};

void PrintTo(const FloodKind& k, std::ostream* os) {
    *os << k.name;
}

// What a line's kind is: the source file and line of the log call, and the
// message up to its first value (a call site may log more than one text).
std::string KindOf(const std::string& line) {
    const size_t end = line.rfind(" [");  // the logger number
    const size_t tag = line.rfind(" [", end - 1);
    const size_t level = line.find("[LOG_");
    if (end == std::string::npos || tag == std::string::npos || level == std::string::npos) {
        return line;
    }
    const size_t start = line.find("] ", level) + 2;
    size_t cut = start;
    while (cut < tag && line[cut] != ':' &&
           std::isdigit(static_cast<unsigned char>(line[cut])) == 0) {
        ++cut;
    }
    return line.substr(tag + 1, end - tag - 1) + " " + line.substr(start, cut - start);
}

class HubFloodMinuteTest : public ::testing::TestWithParam<FloodKind> {
protected:
    static void CountSend(int32_t, const uint8_t*, void* self, int32_t) {
        ++static_cast<HubFloodMinuteTest*>(self)->m_sent;
    }
    static void CountRecv(int32_t, const uint8_t*, int32_t, int32_t, void* self) {
        ++static_cast<HubFloodMinuteTest*>(self)->m_delivered;
    }

    void SetUp() override {
        // As the terminal sets the hub up, with requests on.
        m_hub.DisableVideoSliceMode();
        m_hub.NackMuxMode = 1;
        m_hub.SetVideoNack(1);
        m_hub.EnableDynamicFecGroupSize();
        m_hub.SetDirectDeliver(1);
        ASSERT_EQ(
            m_hub.Create(&CountRecv, &CountRecv, this, &CountSend, &CountSend, this, 2, 30, 28), 1);
    }
    void TearDown() override { m_hub.Close(); }

    // `seconds` of flood into both streams; the lines it made, by kind.
    std::map<std::string, int> Flood(SeededRandom& rng, int seconds, LogCapture& logs) {
        for (int ms = 0; ms < seconds * 1000; ++ms) {
            for (int i = 0; i < kDatagramsPerMs; ++i) {
                Bytes video = GetParam().datagram(rng, RTP_PT_VIDEO);
                m_hub.RecvVideoRtpPacket(static_cast<int32_t>(video.size()), video.data());
                Bytes audio = GetParam().datagram(rng, RTP_PT_AUDIO);
                m_hub.RecvAudioRtpPacket(static_cast<int32_t>(audio.size()), audio.data());
            }
            m_clock.Advance(1);
        }
        std::map<std::string, int> kinds;
        for (const std::string& line : logs.Lines()) {
            ++kinds[KindOf(line)];
        }
        logs.Clear();
        return kinds;
    }

    FakeClock m_clock{0xFFFFFFFFu - 20'000};  // the minute crosses the clock's wrap
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_delivered{0};
    CSDAVCommn m_hub{&m_clock};
};

TEST_P(HubFloodMinuteTest, EveryKindOfLineComesAFewTimesASecondAndTheHeapStays) {
    SeededRandom rng(SeededRandom::SeedFromEnv(GetParam().seed));
    SCOPED_TRACE(rng.Describe());
    LogCapture logs;
    std::map<std::string, int> kinds = Flood(rng, kWarmUpSeconds, logs);
    const size_t heapBefore = HeapInUse();
    for (const auto& [kind, count] : Flood(rng, kSeconds - kWarmUpSeconds, logs)) {
        kinds[kind] += count;
    }
    const size_t heapAfter = HeapInUse();

    // Per stream and kind: SD_LOG_LINES_PER_WINDOW in each window of the
    // limiters' time that the flood ran into, the last one begun included.
    const int windows = kSeconds * 1000 / static_cast<int>(SD_LOG_WINDOW_MS) + 1;
    const int most = 2 * static_cast<int>(SD_LOG_LINES_PER_WINDOW) * windows;
    std::ostringstream seen;
    int lines = 0;
    for (const auto& [kind, count] : kinds) {
        seen << kind << " " << count << "\n";
        lines += count;
        EXPECT_LE(count, most) << kind;
    }
    EXPECT_GT(lines, 0) << "the refusals are logged";
    EXPECT_LT(heapAfter, heapBefore + kMostHeapGrowth)
        << "heap grew from " << heapBefore << " to " << heapAfter;
    RecordProperty("lines", lines);
    std::printf("%s: %d lines, %llu datagrams sent, %llu payloads delivered, heap %zu -> %zu\n%s",
                GetParam().name, lines, static_cast<unsigned long long>(m_sent.load()),
                static_cast<unsigned long long>(m_delivered.load()), heapBefore, heapAfter,
                seen.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HubFloodMinuteTest,
    ::testing::Values(FloodKind{"random_bytes", &RandomBytes, 2501},
                      FloodKind{"header_and_random_rest", &HeaderAndRandomRest, 2502},
                      FloodKind{"framed_random_fields", &FramedRandomFields, 2503}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
