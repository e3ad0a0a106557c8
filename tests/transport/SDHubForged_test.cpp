// ctest-labels: threaded
// Bogus datagrams with the sender's own address, mixed into a real stream,
// may cost the payloads they hit (lost, or let out of order while the burst
// lasts) but leave nothing behind: a second after a burst of a hundred of
// them the real stream comes through whole again, in order. And however fast they come, the reorder
// buffer and the FEC decoder add only a few log lines a second.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "RtpDatagram.h"
#include "SDHubTestSupport.h"
#include "SeededRandom.h"

namespace {

using namespace hub_test;
using rtpcomm_test::Block;
using rtpcomm_test::SeqOf;

constexpr uint32_t kBurstStartMs = 1000;
constexpr uint32_t kBurstDatagrams = 100;  // one a millisecond
constexpr uint32_t kRecoveryMs = 1000;
constexpr uint32_t kRunMs = 3000;
constexpr uint32_t kVideoEveryMs = 10;
constexpr uint32_t kAudioEveryMs = 23;
constexpr uint8_t kTag[4] = {'R', 'E', 'A', 'L'};
constexpr uint8_t kForgedTag[4] = {'F', 'O', 'R', 'G'};

// What the forger may know of the real stream: its last media datagram.
struct Seen {
    uint16_t seq = 0;
    uint8_t fec[4] = {};
};

// An RTP header as this system writes it in front of the payload.
Bytes Header(uint8_t payloadType, uint16_t seq, uint32_t timestamp, const uint8_t fec[4],
             const Bytes& payload) {
    RtpHeaderFields f{payloadType, seq, timestamp, 7, {}};
    std::copy(fec, fec + 4, f.fec);
    return MakeRtpDatagram(f, payload);
}

using Forger = std::function<Bytes(SeededRandom& rng, bool video, const Seen& seen)>;

struct ForgedCase {
    const char* name;
    bool video;
    Forger forge;
};

void PrintTo(const ForgedCase& c, std::ostream* os) {
    *os << c.name;
}

uint8_t DataType(bool video) {
    return video ? RTP_PT_VIDEO : RTP_PT_AUDIO;
}

Bytes RandomFec(SeededRandom& rng) {
    return rng.Bytes(4);
}

// A valid header of any type the channel takes, random everywhere else.
Bytes HeaderAndRandomRest(SeededRandom& rng, bool video, const Seen&) {
    const uint8_t types[] = {DataType(video),
                             RTP_PT_PARITY,
                             RTP_PT_REPORT,
                             RTP_PT_REQUEST,
                             static_cast<uint8_t>(DataType(video) + RTP_PT_RETRANS_OFFSET),
                             RTP_PT_PARITY + RTP_PT_RETRANS_OFFSET};
    const Bytes fec = RandomFec(rng);
    return Header(types[rng.Below(6)], static_cast<uint16_t>(rng.Next32()), rng.Next32(),
                  fec.data(), rng.Bytes(rng.Below(1000)));
}

// A valid header and a framing block with a good check value around random
// fields.
Bytes FramedRandomFields(SeededRandom& rng, bool video, const Seen&) {
    const Bytes fec = RandomFec(rng);
    return Header(DataType(video), static_cast<uint16_t>(rng.Next32()), rng.Next32(), fec.data(),
                  Block(NET_DATA_MAGIC, rng.Bytes(36 + rng.Below(300))));
}

// The same, numbered close to the real stream.
Bytes FramedNearTheStream(SeededRandom& rng, bool video, const Seen& seen) {
    const Bytes fec = RandomFec(rng);
    const auto seq = static_cast<uint16_t>(seen.seq + rng.Between(-40, 40));
    return Header(DataType(video), seq, rng.Next32(), fec.data(),
                  Block(NET_DATA_MAGIC, rng.Bytes(36 + rng.Below(300))));
}

// Numbered ahead of the real stream, within the reorder buffer's window.
Bytes FramedAheadOfTheStream(SeededRandom& rng, bool video, const Seen& seen) {
    const Bytes fec = RandomFec(rng);
    const auto seq = static_cast<uint16_t>(seen.seq + rng.Between(41, 1500));
    return Header(DataType(video), seq, rng.Next32(), fec.data(),
                  Block(NET_DATA_MAGIC, rng.Bytes(36 + rng.Below(300))));
}

// Numbered close to the real stream and claiming a place in its FEC group or
// in one just before or after it.
Bytes FramedInTheGroup(SeededRandom& rng, bool video, const Seen& seen) {
    const uint8_t size = seen.fec[1] != 0 ? seen.fec[1] : 28;
    const uint8_t fec[4] = {static_cast<uint8_t>(seen.fec[0] + rng.Between(-1, 1)), size,
                            static_cast<uint8_t>(rng.Below(size)), seen.fec[3]};
    const auto seq = static_cast<uint16_t>(seen.seq + rng.Between(-40, 40));
    return Header(DataType(video), seq, rng.Next32(), fec,
                  Block(NET_DATA_MAGIC, rng.Bytes(36 + rng.Below(300))));
}

// Payload n of a real stream: a tag, its number and its send time.
Bytes RealPayload(uint32_t n, uint32_t sentMs) {
    Bytes p(kTag, kTag + 4);
    for (uint32_t v : {n, sentMs}) {
        for (int i = 0; i < 4; ++i) {
            p.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    p.resize(200, static_cast<uint8_t>(n));
    return p;
}

uint32_t Word(const Bytes& p, size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

class HubForgedTest : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(HubForgedTest, TheRealStreamComesThroughWholeASecondAfterTheBurst) {
    const ForgedCase& c = GetParam();
    SeededRandom rng(SeededRandom::SeedFromEnv(25));
    SCOPED_TRACE(rng.Describe());
    FakeClock clock(90000);
    Endpoint sender{&clock};
    Endpoint receiver{&clock};
    for (Endpoint* end : {&sender, &receiver}) {
        ASSERT_EQ(end->CreateDrivenByTheTest(), 1);
    }
    DatagramSink& out = c.video ? sender.videoOut : sender.audioOut;
    Inbox& in = c.video ? receiver.videoIn : receiver.audioIn;
    const uint32_t every = c.video ? kVideoEveryMs : kAudioEveryMs;

    Seen seen;
    std::map<uint32_t, uint32_t> sentAt;  // payload number -> send time
    for (uint32_t t = 0; t < kRunMs; ++t) {
        if (t % every == 0) {
            const uint32_t n = static_cast<uint32_t>(sentAt.size());
            const Bytes p = RealPayload(n, t);
            sentAt[n] = t;
            ASSERT_EQ(c.video ? sender.hub.SendVideo(static_cast<int32_t>(p.size()), p.data())
                              : sender.hub.SendAudio(static_cast<int32_t>(p.size()), p.data()),
                      1);
            for (const DatagramSink::Datagram& d : out.Take()) {
                if (PayloadTypeOf(d.bytes) == DataType(c.video)) {
                    seen.seq = SeqOf(d.bytes);
                    std::copy(d.bytes.begin() + 16, d.bytes.begin() + 20, seen.fec);
                }
                RecvInto(receiver.hub, c.video, d.bytes.data(), d.bytes.size());
            }
        }
        if (t >= kBurstStartMs && t < kBurstStartMs + kBurstDatagrams) {
            const Bytes forged = c.forge(rng, c.video, seen);
            RecvInto(receiver.hub, c.video, forged.data(), forged.size());
        }
        if (t % 500 == 499) {
            receiver.hub.HousekeepingPass();
        }
        clock.Advance(1);
    }
    for (int pass = 0; pass < 2; ++pass) {
        clock.Advance(500);
        receiver.hub.HousekeepingPass();
    }

    std::vector<uint32_t> real;
    for (const Inbox::Payload& p : in.All()) {
        if (p.bytes.size() == 200 && std::equal(kTag, kTag + 4, p.bytes.begin())) {
            real.push_back(Word(p.bytes, 4));
        }
    }
    EXPECT_EQ(std::set<uint32_t>(real.begin(), real.end()).size(), real.size()) << "none twice";
    std::vector<uint32_t> expected;
    for (const auto& [n, ms] : sentAt) {
        if (ms >= kBurstStartMs + kBurstDatagrams + kRecoveryMs) {
            expected.push_back(n);
        }
    }
    std::vector<uint32_t> after;
    for (uint32_t n : real) {
        if (sentAt[n] >= kBurstStartMs + kBurstDatagrams + kRecoveryMs) {
            after.push_back(n);
        }
    }
    EXPECT_EQ(after, expected);  // all of them, in order
    CloseOrAbort(receiver.hub);
    CloseOrAbort(sender.hub);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HubForgedTest,
    ::testing::Values(ForgedCase{"video_header_and_random_rest", true, HeaderAndRandomRest},
                      ForgedCase{"video_framed_random_fields", true, FramedRandomFields},
                      ForgedCase{"video_framed_near_the_stream", true, FramedNearTheStream},
                      ForgedCase{"video_framed_ahead_of_the_stream", true, FramedAheadOfTheStream},
                      ForgedCase{"video_framed_in_the_group", true, FramedInTheGroup},
                      ForgedCase{"audio_header_and_random_rest", false, HeaderAndRandomRest},
                      ForgedCase{"audio_framed_random_fields", false, FramedRandomFields},
                      ForgedCase{"audio_framed_near_the_stream", false, FramedNearTheStream},
                      ForgedCase{"audio_framed_ahead_of_the_stream", false, FramedAheadOfTheStream},
                      ForgedCase{"audio_framed_in_the_group", false, FramedInTheGroup}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbered just ahead of the real stream, in its FEC group, with a block
// that claims more data than the datagram holds: the channel refuses it.
Bytes RefusedBlockJustAhead(bool video, const Seen& seen, uint16_t ahead) {
    Bytes block = Block(NET_DATA_MAGIC, Bytes(100, 0x5A));
    block[8] = 0xE8;  // a length of 1000 for a block of 100
    block[9] = 0x03;
    // The places in the FEC group that the real datagrams of those numbers
    // take, unless the group ends before them.
    uint8_t fec[4] = {seen.fec[0], seen.fec[1], static_cast<uint8_t>(seen.fec[2] + ahead),
                      seen.fec[3]};
    if (fec[2] >= fec[1]) {
        fec[0] = static_cast<uint8_t>(fec[0] + 1);
        fec[2] = static_cast<uint8_t>(fec[2] - fec[1]);
    }
    return Header(DataType(video), static_cast<uint16_t>(seen.seq + ahead), 0, fec, block);
}

// Makes the forged datagram `ahead` numbers past the stream's last media
// datagram.
using Forge = std::function<Bytes(const Bytes& lastMedia, uint8_t ahead)>;

// A sender's hub streams numbered payloads into a receiver's hub for kRunMs
// while a pair of forged datagrams reaches the receiver ten times a second.
// Returns the numbers of the real payloads that came out, in their order
// (a forged one has other contents), and sets *sent.
std::vector<uint32_t> RealPayloadsBesideForgedPairs(bool video, const Forge& forge,
                                                    uint32_t* sent) {
    FakeClock clock(90000);
    Endpoint sender{&clock};
    Endpoint receiver{&clock};
    for (Endpoint* end : {&sender, &receiver}) {
        EXPECT_EQ(end->CreateDrivenByTheTest(), 1);
    }
    DatagramSink& out = video ? sender.videoOut : sender.audioOut;
    const uint32_t every = video ? kVideoEveryMs : kAudioEveryMs;
    Bytes last;
    *sent = 0;
    for (uint32_t t = 0; t < kRunMs; ++t) {
        if (t % every == 0) {
            const Bytes p = RealPayload((*sent)++, t);
            EXPECT_EQ(video ? sender.hub.SendVideo(static_cast<int32_t>(p.size()), p.data())
                            : sender.hub.SendAudio(static_cast<int32_t>(p.size()), p.data()),
                      1);
            for (const DatagramSink::Datagram& d : out.Take()) {
                if (PayloadTypeOf(d.bytes) == DataType(video)) {
                    last = d.bytes;
                }
                RecvInto(receiver.hub, video, d.bytes.data(), d.bytes.size());
            }
        }
        if (t % 100 == 50 && !last.empty()) {
            for (uint8_t ahead : {1, 2}) {
                const Bytes forged = forge(last, ahead);
                RecvInto(receiver.hub, video, forged.data(), forged.size());
            }
        }
        if (t % 500 == 499) {
            receiver.hub.HousekeepingPass();
        }
        clock.Advance(1);
    }
    for (int pass = 0; pass < 2; ++pass) {
        clock.Advance(500);
        receiver.hub.HousekeepingPass();
    }
    std::vector<uint32_t> real;
    for (const Inbox::Payload& p : (video ? receiver.videoIn : receiver.audioIn).All()) {
        if (p.bytes.size() == 200 && std::equal(kTag, kTag + 4, p.bytes.begin()) &&
            p.bytes.back() == static_cast<uint8_t>(Word(p.bytes, 4))) {
            real.push_back(Word(p.bytes, 4));
        }
    }
    CloseOrAbort(receiver.hub);
    CloseOrAbort(sender.hub);
    return real;
}

std::vector<uint32_t> UpTo(uint32_t count) {
    std::vector<uint32_t> numbers(count);
    std::iota(numbers.begin(), numbers.end(), 0u);
    return numbers;
}

// Pairs of refused datagrams, ten a second, numbered just ahead of the
// stream: they never take the numbers' places, so the real datagrams of
// those numbers are no duplicates, and every payload comes through, in order.
TEST(HubRefusedBlocks, PairsNumberedJustAheadCostNothing) {
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        const Forge refusedBlock = [video](const Bytes& last, uint8_t ahead) {
            Seen seen;
            seen.seq = SeqOf(last);
            std::copy(last.begin() + 16, last.begin() + 20, seen.fec);
            return RefusedBlockJustAhead(video, seen, ahead);
        };
        uint32_t sent = 0;
        const std::vector<uint32_t> real =
            RealPayloadsBesideForgedPairs(video, refusedBlock, &sent);
        EXPECT_EQ(real, UpTo(sent));  // all of them, in order
    }
}

// Pairs forged from the stream's last datagram, ten a second: numbered just
// ahead of it, in the FEC positions of the real datagrams of those numbers,
// with the sender's clock and other contents. The real datagrams of those
// numbers are no duplicates of them: every payload comes through, once, in
// order, beside the forged ones (which the terminal tells by their time).
TEST(HubContestedNumbers, PairsJustAheadWithTheSendersClockPushNothingOut) {
    const Forge withTheSendersClock = [](const Bytes& last, uint8_t ahead) {
        Bytes forged = last;
        const auto seq = static_cast<uint16_t>(SeqOf(last) + ahead);
        forged[2] = static_cast<uint8_t>(seq >> 8);
        forged[3] = static_cast<uint8_t>(seq);
        unsigned pos = last[18] + ahead;
        if (pos >= last[17]) {
            pos -= last[17];
            forged[16] = static_cast<uint8_t>(last[16] == 255 ? 1 : last[16] + 1);
        }
        forged[18] = static_cast<uint8_t>(pos);
        forged.back() ^= 0xFF;  // other contents: not the real payload
        return forged;
    };
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        uint32_t sent = 0;
        const std::vector<uint32_t> real =
            RealPayloadsBesideForgedPairs(video, withTheSendersClock, &sent);
        EXPECT_EQ(real, UpTo(sent));  // all of them, once, in order
    }
}

std::string Missing(const std::vector<uint32_t>& real, uint32_t sent) {
    std::set<uint32_t> seen(real.begin(), real.end());
    std::string out = "missing:";
    for (uint32_t n = 0; n < sent; ++n) {
        if (seen.count(n) == 0) {
            out += " " + std::to_string(n);
        }
    }
    out += " of " + std::to_string(sent) + "; out:";
    for (size_t i = 0; i < real.size(); ++i) {
        if (i == 0 || real[i] != real[i - 1] + 1) {
            out += " @" + std::to_string(i) + "=" + std::to_string(real[i]);
        }
    }
    return out;
}

// Payload n of a forger's line: a tag of its own.
Bytes ForgedPayload(uint32_t n) {
    Bytes p = RealPayload(n, 0);
    std::copy(std::begin(kForgedTag), std::end(kForgedTag), p.begin());
    return p;
}

bool Tagged(const Bytes& p, const uint8_t (&tag)[4]) {
    return p.size() == 200 && std::equal(tag, tag + 4, p.begin());
}

// A forger streams a whole second line from the sender's own address (a
// hub of its own: its own numbers, SSRC and clock), beside the sender from
// the start, and the sender is held up for a while. Once the sender has been
// silent a few of its intervals the forged line is followed; the sender,
// back with its numbers and clock going on where they stopped, takes its
// stream back at once: every payload of it comes out, once and in order,
// and none of the forger's behind its first after its return. The twin:
// the same pause without a forger loses nothing.
TEST(HubForgedLine, TheSenderBackFromAPauseTakesItsStreamBack) {
    for (const bool video : {true, false}) {
        for (const uint32_t pauseMs : {300u, 1000u}) {
            for (const bool forged : {true, false}) {
                SCOPED_TRACE(std::string(video ? "video" : "audio") + ", pause " +
                             std::to_string(pauseMs) + (forged ? " ms, forged line" : " ms"));
                FakeClock clock(90000);
                FakeClock forgersClock(123456789);  // its own numbers, SSRC and clock
                Endpoint sender{&clock};
                Endpoint forger{&forgersClock};
                Endpoint receiver{&clock};
                for (Endpoint* end : {&sender, &forger, &receiver}) {
                    ASSERT_EQ(end->CreateDrivenByTheTest(), 1);
                }
                const uint32_t every = video ? kVideoEveryMs : kAudioEveryMs;
                const uint32_t stop = 1500;
                const uint32_t runMs = 3000 + pauseMs;
                uint32_t sent = 0;
                uint32_t forgedSent = 0;
                for (uint32_t t = 0; t < runMs; ++t) {
                    const bool held = t >= stop && t < stop + pauseMs;
                    if (t % every == 0 && !held) {
                        const Bytes p = RealPayload(sent++, t);
                        ASSERT_EQ(video ? sender.hub.SendVideo(200, p.data())
                                        : sender.hub.SendAudio(200, p.data()),
                                  1);
                    }
                    if (forged && t >= 500 && t % every == every / 2) {
                        const Bytes p = ForgedPayload(forgedSent++);
                        ASSERT_EQ(video ? forger.hub.SendVideo(200, p.data())
                                        : forger.hub.SendAudio(200, p.data()),
                                  1);
                    }
                    for (Endpoint* from : {&sender, &forger}) {
                        for (const DatagramSink::Datagram& d :
                             (video ? from->videoOut : from->audioOut).Take()) {
                            RecvInto(receiver.hub, video, d.bytes.data(), d.bytes.size());
                        }
                    }
                    if (t % 500 == 499) {
                        receiver.hub.HousekeepingPass();
                    }
                    clock.Advance(1);
                    forgersClock.Advance(1);
                }
                std::vector<uint32_t> real;
                bool back = false;  // a payload the sender sent after its return came out
                size_t forgedAfterReturn = 0;
                size_t forgedOut = 0;
                for (const Inbox::Payload& p :
                     (video ? receiver.videoIn : receiver.audioIn).All()) {
                    if (Tagged(p.bytes, kTag)) {
                        real.push_back(Word(p.bytes, 4));
                        back = back || Word(p.bytes, 8) >= stop + pauseMs;
                    } else if (Tagged(p.bytes, kForgedTag)) {
                        ++forgedOut;
                        forgedAfterReturn += back ? 1 : 0;
                    }
                }
                EXPECT_EQ(real, UpTo(sent)) << Missing(real, sent);
                EXPECT_EQ(forgedAfterReturn, 0u) << forgedOut << " forged in all";
                for (Endpoint* end : {&receiver, &forger, &sender}) {
                    CloseOrAbort(end->hub);
                }
            }
        }
    }
}

// A forged run of 256 audio datagrams of a line of its own (numbers that
// follow one another, its own SSRC and clock) within one sound frame
// interval, once a second: the run that waits aside for the stream to fall
// silent holds no more than a share of the audio channel's 200 buffers, so
// the real sound keeps buffers to arrive in, and every frame of it comes
// out, in order.
TEST(HubForgedRun, AnAudioRunOfTwoHundredFiftySixLeavesTheSoundItsBuffers) {
    LogCapture logs;
    FakeClock clock(90000);
    Endpoint sender{&clock};
    Endpoint receiver{&clock};
    for (Endpoint* end : {&sender, &receiver}) {
        ASSERT_EQ(end->CreateDrivenByTheTest(), 1);
    }
    uint32_t sent = 0;
    uint16_t forgedSeq = 20000;
    for (uint32_t t = 0; t < kRunMs; ++t) {
        if (t % kAudioEveryMs == 0) {
            const Bytes p = RealPayload(sent++, t);
            ASSERT_EQ(sender.hub.SendAudio(200, p.data()), 1);
            for (const DatagramSink::Datagram& d : sender.audioOut.Take()) {
                RecvInto(receiver.hub, false, d.bytes.data(), d.bytes.size());
            }
        }
        if (t % 1000 == 500) {
            for (int k = 0; k < 256; ++k, ++forgedSeq) {
                const uint8_t fec[4] = {static_cast<uint8_t>(1 + k / 8), 8,
                                        static_cast<uint8_t>(k % 8), 4};
                RtpHeaderFields f{RTP_PT_AUDIO, forgedSeq, clock.NowMs() + 777777, 0xF0F0F0F0, {}};
                std::copy(fec, fec + 4, f.fec);
                const Bytes d = MakeRtpDatagram(f, Block(NET_DATA_MAGIC, ForgedPayload(k)));
                RecvInto(receiver.hub, false, d.data(), d.size());
            }
        }
        if (t % 500 == 499) {
            receiver.hub.HousekeepingPass();
        }
        clock.Advance(1);
    }
    std::vector<uint32_t> real;
    for (const Inbox::Payload& p : receiver.audioIn.All()) {
        if (Tagged(p.bytes, kTag)) {
            real.push_back(Word(p.bytes, 4));
        }
    }
    EXPECT_EQ(real, UpTo(sent)) << Missing(real, sent);
    EXPECT_FALSE(logs.Contains("getFreePacketBuffer failed")) << logs.Dump().substr(0, 3000);
    CloseOrAbort(receiver.hub);
    CloseOrAbort(sender.hub);
}

// Forged datagrams at 20 a millisecond for two seconds: the reorder buffer
// and the FEC decoder log a few lines a second of each kind, not one in a
// hundred datagrams.
TEST(HubForgedFlood, TheReorderBufferAndTheDecoderLogAFewLinesASecond) {
    SeededRandom rng(SeededRandom::SeedFromEnv(2525));
    SCOPED_TRACE(rng.Describe());
    FakeClock clock(90000);
    Endpoint end{&clock};
    ASSERT_EQ(end.CreateDrivenByTheTest(), 1);
    LogCapture logs;
    constexpr int kSeconds = 2;
    Seen seen;
    for (int ms = 0; ms < kSeconds * 1000; ++ms) {
        for (int i = 0; i < 20; ++i) {
            const Bytes d = i % 2 == 0 ? FramedNearTheStream(rng, true, seen)
                                       : FramedInTheGroup(rng, true, seen);
            seen.seq = static_cast<uint16_t>(seen.seq + 1);
            seen.fec[0] = static_cast<uint8_t>(1 + (seen.seq / 36) % 255);
            RecvInto(end.hub, true, d.data(), d.size());
        }
        clock.Advance(1);
    }
    // Every message of the two modules, at every level: a handful of kinds,
    // each a few lines a second at most.
    const int lines = logs.Count("[SDQos.cpp:") + logs.Count("[SDFecDecProcess.cpp:");
    EXPECT_LE(lines, 12 * 5 * kSeconds) << logs.Dump().substr(0, 4000);
    CloseOrAbort(end.hub);
}

}  // namespace
