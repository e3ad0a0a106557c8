// Seeded random driver for the FEC decoder and the encoder's request
// handling: arbitrary and half-valid datagrams go through the channel's
// receive steps into the decoder, and arbitrary request messages into the
// encoder. Run it in the AddressSanitizer build (-DQUORVEL_SANITIZE=address),
// where any access outside a buffer aborts. QUORVEL_TEST_SEED replays a seed;
// QUORVEL_FUZZ_ROUNDS raises the number of datagrams per seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "DatagramSink.h"
#include "SDFecTestSupport.h"
#include "SeededRandom.h"

namespace {

using fectest::Bytes;
using fectest::MakeDatagram;
using fectest::Parse;
using fectest::PayloadFor;
using fectest::PoolFecDecoder;
using fectest::RtpFecEncoder;

int Rounds(int fallback) {
    const char* text = std::getenv("QUORVEL_FUZZ_ROUNDS");
    return text != nullptr ? std::atoi(text) : fallback;
}

// A valid stream to draw from and mutate: groups of random size and
// redundancy, payloads of random length.
std::vector<Bytes> ValidStream(SeededRandom& rng, int groups) {
    DatagramSink sink;
    RtpFecEncoder enc(0, &DatagramSink::Send, &sink, static_cast<uint16_t>(rng.Below(65536)));
    enc.SetDynamicGroupSize(0);
    for (int g = 0; g < groups; ++g) {
        const int k = rng.Between(8, MAX_GROUP_SIZE);
        FecEncode_SetParam(&enc, FEC_PARAM_GROUP_SIZE, k);
        FecEncode_SetParam(&enc, FEC_PARAM_REDUNDANCY, rng.Between(10, 100));
        for (int i = 0; i < k; ++i) {
            enc.Send(PayloadFor(rng.Next32(), rng.Between(1, 1404)));
        }
    }
    std::vector<Bytes> stream;
    for (DatagramSink::Datagram& d : sink.Take()) {
        stream.push_back(std::move(d.bytes));
    }
    return stream;
}

uint8_t EdgeByte(SeededRandom& rng) {
    static const uint8_t edges[] = {0, 1, 2, 7, 8, 27, 28, 29, 75, 76, 77, 128, 254, 255};
    return rng.Chance(60) ? edges[rng.Below(sizeof(edges))] : static_cast<uint8_t>(rng.Next32());
}

// One datagram: mostly the valid stream (so that groups fill up, rebuild
// and flush), now and then mutated or made up by a random recipe.
Bytes NextDatagram(SeededRandom& rng, const std::vector<Bytes>& stream, size_t& cursor) {
    const Bytes& base = stream[cursor % stream.size()];
    ++cursor;
    Bytes d = base;
    if (rng.Chance(85)) {
        return d;
    }
    switch (rng.Below(6) + 2) {
        case 2:  // a few bytes flipped anywhere
            for (uint32_t n = rng.Between(1, 4); n > 0; --n) {
                d[rng.Below(static_cast<uint32_t>(d.size()))] ^= static_cast<uint8_t>(rng.Next32());
            }
            break;
        case 3:  // other FEC bytes
            for (int i = 16; i < 20; ++i) {
                if (rng.Chance(50)) {
                    d[i] = EdgeByte(rng);
                }
            }
            break;
        case 4:  // another parity head, or a parity type on any payload
            d[1] = RTP_PT_PARITY;
            for (size_t i = 20; i < std::min<size_t>(27, d.size()); ++i) {
                if (rng.Chance(40)) {
                    d[i] = EdgeByte(rng);
                }
            }
            break;
        case 5:  // cut short or grown
            d.resize(rng.Below(static_cast<uint32_t>(d.size()) + 64));
            break;
        case 6: {  // a plausible header over random bytes
            static const uint8_t types[] = {14, 16, 22, 24, 114, 116};
            const uint8_t fec[4] = {EdgeByte(rng), EdgeByte(rng), EdgeByte(rng), EdgeByte(rng)};
            d = MakeDatagram(types[rng.Below(6)], static_cast<uint16_t>(rng.Next32()), rng.Next32(),
                             fec, rng.Bytes(rng.Below(2100)));
            if (rng.Chance(20)) {
                d[0] = static_cast<uint8_t>(0x80 | (rng.Next32() & 0x1f));  // CSRCs, no ext
            }
            break;
        }
        default:
            d = rng.Bytes(rng.Below(2100));
            if (d.size() > 1 && rng.Chance(70)) {
                d[0] = 0x90;
                d[1] = rng.Chance(50) ? RTP_PT_VIDEO : RTP_PT_PARITY;
            }
            break;
    }
    return d;
}

class FecFuzzTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FecFuzzTest, DecoderSurvivesArbitraryDatagramsAndGivesEveryBufferBack) {
    const uint64_t seed = SeededRandom::SeedFromEnv(GetParam());
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededRandom rng(seed);
    const std::vector<Bytes> stream = ValidStream(rng, 40);
    PoolFecDecoder dec(200);
    dec.SetLossNotify(1);
    size_t cursor = 0;
    const int rounds = Rounds(20000);
    for (int round = 0; round < rounds; ++round) {
        if (rng.Chance(0.5)) {
            FecDecode_Stop(&dec);
            ASSERT_EQ(dec.FreeBuffers(), dec.PoolSize()) << "round " << round;
            FecDecode_Start(&dec);
        }
        dec.m_starvePool = rng.Chance(2);
        if (rng.Chance(6)) {
            cursor += rng.Chance(80) ? 1 : rng.Below(80);  // a loss or a burst of loss
        }
        dec.Receive(NextDatagram(rng, stream, cursor));
        // The decoder never keeps more than its two tables hold.
        ASSERT_LE(dec.PoolSize() - dec.FreeBuffers(), 2 * MAX_GROUP_SIZE) << "round " << round;
        dec.m_out.clear();
        dec.m_needWait.clear();
        dec.m_cannotRecover.clear();
    }
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());
}

TEST_P(FecFuzzTest, EncoderServesArbitraryRequestsWithinTheStore) {
    const uint64_t seed = SeededRandom::SeedFromEnv(GetParam());
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededRandom rng(seed);
    DatagramSink sink;
    const uint16_t firstSeq = static_cast<uint16_t>(rng.Below(65536));
    RtpFecEncoder enc(900, &DatagramSink::Send, &sink, firstSeq);
    enc.SetInband(true);
    const int rounds = Rounds(20000) / 4;
    for (int round = 0; round < rounds; ++round) {
        if (rng.Chance(30)) {
            const uint16_t near = static_cast<uint16_t>(enc.NextSeq() - rng.Below(1200));
            const uint16_t first = rng.Chance(80) ? near : static_cast<uint16_t>(rng.Next32());
            const uint16_t last = rng.Chance(80) ? static_cast<uint16_t>(first + rng.Below(70))
                                                 : static_cast<uint16_t>(rng.Next32());
            const T_NackRequest request{NACK_REQUEST_MAGIC,
                                        rng.Below(40),
                                        rng.Below(3),
                                        rng.Chance(95) ? NACK_REQUEST_VERSION : rng.Next32(),
                                        first,
                                        last};
            FecEncode_RecvRemoteRequest(&request, &enc);
        }
        if (rng.Chance(1)) {
            FecEncode_SetParam(&enc, static_cast<int>(rng.Below(3)), rng.Between(-5, 120));
        }
        static const uint8_t types[] = {RTP_PT_VIDEO, RTP_PT_VIDEO, RTP_PT_VIDEO, RTP_PT_REPORT,
                                        RTP_PT_REQUEST};
        enc.Send(PayloadFor(round, rng.Between(1, 1404)), types[rng.Below(5)],
                 static_cast<int32_t>(rng.Below(200)), static_cast<int32_t>(rng.Below(200)));
        // One request at most per packet, each stored datagram at most once.
        std::set<uint16_t> resent;
        for (const DatagramSink::Datagram& d : sink.Take()) {
            if ((d.bytes[1] & 0x7f) > RTP_PT_RETRANS_OFFSET) {
                ASSERT_TRUE(resent.insert(Parse(d.bytes).seq).second) << "round " << round;
            }
        }
        ASSERT_LE(resent.size(), 900u);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FecFuzzTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
