// ctest-labels: threaded
// Which source a medium takes in, on the fake clock: what counts as a
// stream's media datagram, the first source, its silence and the next one,
// a named source, and the refusals with their rate-limited lines.
#include "SDStreamSource.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "HostileDatagrams.h"
#include "LogCapture.h"
#include "SDAVProcessTestSupport.h"
#include "SDStreamDatagram.h"

namespace {

using namespace avprocess_test;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The first datagram that a sending process sends to a socket of ours.
Bytes FirstDatagramOfASender(bool video) {
    RecordingProcess sender;
    EXPECT_EQ(sender.Create("", 300, "127.0.0.1", 0, 1, 30, 28), 1);
    const int capture = BindUdp(0);
    EXPECT_EQ(sender.SetPeer("127.0.0.1", PortOf(capture), PortOf(capture)), 1);
    if (video) {
        const Bytes frame(3000, 0x42);
        sender.SendVideoStreamData(static_cast<uint32_t>(frame.size()), frame.data());
    } else {
        const Bytes frame(300, 0x43);
        sender.SendAudioStreamData(static_cast<uint32_t>(frame.size()), frame.data());
    }
    pollfd wait{capture, POLLIN, 0};
    Bytes datagram(HostileDatagrams::kMaxDatagram);
    ssize_t got = -1;
    if (poll(&wait, 1, 20000) == 1) {
        got = recv(capture, datagram.data(), datagram.size(), 0);
    }
    close(capture);
    datagram.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return datagram;
}

Bytes WithHeader(bool video, const std::function<void(T_MediaHeader*)>& change, uint16_t seq = 7) {
    SeededRandom rng(3);
    const Bytes payload(200, 0x11);
    T_MediaHeader h;
    h.payloadLen = static_cast<uint32_t>(payload.size());
    h.sliceFlag = video ? 1 : 0;
    h.sliceCount = video ? 3 : 0;
    h.sliceIndex = video ? 2 : 0;
    change(&h);
    return HostileDatagrams::MediaDatagram(rng, video, seq, TerminalPacket(h, payload));
}

TEST(StreamDatagram, ASendersMediaDatagramPassesWhatAStrangerSendsDoesNot) {
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        const Bytes real = FirstDatagramOfASender(video);
        ASSERT_FALSE(real.empty());
        EXPECT_TRUE(
            SD_IsStreamMediaDatagram(real.data(), static_cast<int32_t>(real.size()), video));
        EXPECT_FALSE(
            SD_IsStreamMediaDatagram(real.data(), static_cast<int32_t>(real.size()), !video))
            << "the other medium's payload type";

        const auto none = [](T_MediaHeader*) {};
        const Bytes good = WithHeader(video, none);
        EXPECT_TRUE(
            SD_IsStreamMediaDatagram(good.data(), static_cast<int32_t>(good.size()), video));
        struct Case {
            const char* name;
            Bytes datagram;
        };
        std::vector<Case> cases = {
            {"payload length off by one",
             WithHeader(video, [](T_MediaHeader* h) { h->payloadLen += 1; })},
            {"marker", WithHeader(video, [](T_MediaHeader* h) { h->marker = 3; })},
            {"stream index", WithHeader(video, [](T_MediaHeader* h) { h->streamIndex = 1; })},
            {"slice flag",
             WithHeader(video, [&](T_MediaHeader* h) { h->sliceFlag = video ? 0 : 1; })},
            {"cut short", Bytes(good.begin(), good.end() - 1)},
            {"header only", Bytes(good.begin(), good.begin() + RTP_SEND_HEADER_LEN)},
        };
        if (video) {
            cases.push_back({"slice index at the count", WithHeader(true, [](T_MediaHeader* h) {
                                 h->sliceIndex = h->sliceCount;
                             })});
        }
        Bytes badCrc = good;
        badCrc[RTP_SEND_HEADER_LEN] ^= 1;
        cases.push_back({"check value", badCrc});
        Bytes parity = good;
        parity[1] = RTP_PT_PARITY;
        cases.push_back({"parity", parity});
        Bytes retransmitted = good;
        retransmitted[1] = static_cast<uint8_t>(good[1] + RTP_PT_RETRANS_OFFSET);
        cases.push_back({"retransmitted copy", retransmitted});
        Bytes report = good;
        report[RTP_SEND_HEADER_LEN + 4] = static_cast<uint8_t>(NET_REPORT_MAGIC);
        cases.push_back({"report magic", report});
        for (const Case& c : cases) {
            EXPECT_FALSE(SD_IsStreamMediaDatagram(c.datagram.data(),
                                                  static_cast<int32_t>(c.datagram.size()), video))
                << c.name;
        }

        HostileDatagrams flood(SeededRandom::SeedFromEnv(25), video);
        SCOPED_TRACE(flood.Random().Describe());
        for (int i = 0; i < 30000; ++i) {
            const Bytes d = flood.Next();
            ASSERT_FALSE(SD_IsStreamMediaDatagram(d.data(), static_cast<int32_t>(d.size()), video))
                << "datagram " << i;
        }
    }
}

class StreamSourceTest : public ::testing::Test {
protected:
    StreamSourceTest() : source(true, &clock), flood(SeededRandom::SeedFromEnv(2525), true) {}

    // The datagram goes to the hub, which accepts it.
    bool Offer(const T_StreamPeer& from, const Bytes& datagram) {
        if (!source.Admits(from, datagram.data(), static_cast<int32_t>(datagram.size()))) {
            return false;
        }
        source.Accepted(from);
        return true;
    }
    static bool Same(const T_StreamPeer& a, const T_StreamPeer& b) {
        return a.address == b.address && a.port == b.port;
    }

    FakeClock clock{0xFFFFFE00};  // the silence is measured across the wrap
    CSDStreamSource source;
    HostileDatagrams flood;
    const Bytes media = WithHeader(true, [](T_MediaHeader*) {});
    const T_StreamPeer sender{kLoopback, 5002};
    const T_StreamPeer stranger{kLoopback, 6002};
    const T_StreamPeer elsewhere{htonl(0x0A000001), 5002};
};

// Nothing but a stream's media datagram makes a source: a flood of anything
// else before the stream leaves the sender free to come in at once.
TEST_F(StreamSourceTest, AFloodBeforeTheStreamNeverBecomesItsSource) {
    LogCapture logs;
    const uint32_t epoch = source.Epoch();
    for (int i = 0; i < 3000; ++i) {
        EXPECT_FALSE(Offer(stranger, flood.Next()));
        clock.Advance(1);
    }
    EXPECT_EQ(source.Refused(), 3000u);
    EXPECT_EQ(source.Current().port, 0);
    EXPECT_EQ(source.Epoch(), epoch);
    // Three seconds of flood: two lines a second at most.
    EXPECT_LE(logs.Count("Refuse video datagram from 127.0.0.1:6002, no stream's media"), 6)
        << logs.Dump();
    EXPECT_GE(logs.Count("Refuse video datagram from 127.0.0.1:6002, no stream's media"), 3);

    EXPECT_TRUE(Offer(sender, media));
    EXPECT_TRUE(Same(source.Current(), sender));
    EXPECT_NE(source.Epoch(), epoch);
    EXPECT_TRUE(logs.Contains("Take in video stream from 127.0.0.1:5002!")) << logs.Dump();
}

// Admitted is not yet taken in: only a datagram the hub accepted makes the
// source.
TEST_F(StreamSourceTest, ASourceIsTakenInOnlyOnceTheHubAcceptedItsDatagram) {
    EXPECT_TRUE(source.Admits(sender, media.data(), static_cast<int32_t>(media.size())));
    EXPECT_EQ(source.Current().port, 0);
    EXPECT_TRUE(Offer(stranger, media)) << "the hub took nothing yet: another may come in";
    EXPECT_TRUE(Same(source.Current(), stranger));
}

// While the source is heard, every other source is refused, framed media
// included; silent for 1000 ms it counts as gone and the next stream's media
// datagram takes over.
TEST_F(StreamSourceTest, AnotherSourceIsRefusedUntilTheSourceFellSilent) {
    LogCapture logs;
    ASSERT_TRUE(Offer(sender, media));
    for (int ms = 0; ms < 5000; ms += 100) {
        EXPECT_TRUE(Offer(sender, flood.Next(HostileKind::kRtpHeaded))) << "its own, any kind";
        EXPECT_FALSE(Offer(stranger, media)) << ms;
        EXPECT_FALSE(Offer(elsewhere, flood.Next())) << ms;
        clock.Advance(100);
    }
    EXPECT_TRUE(Same(source.Current(), sender));
    EXPECT_EQ(source.Refused(), 100u);
    EXPECT_TRUE(logs.Contains(
        "Refuse video datagram from 127.0.0.1:6002, stream source is 127.0.0.1:5002, refused:1!"))
        << logs.Dump();

    // The sender stops: 999 ms later it still holds; at 1000 ms it is gone.
    clock.Advance(899);
    EXPECT_FALSE(Offer(stranger, media));
    clock.Advance(1);
    EXPECT_FALSE(Offer(stranger, flood.Next(HostileKind::kFramed))) << "still not a stream's";
    const uint32_t epoch = source.Epoch();
    EXPECT_TRUE(Offer(stranger, media));
    EXPECT_TRUE(Same(source.Current(), stranger));
    EXPECT_NE(source.Epoch(), epoch);
    EXPECT_TRUE(logs.Contains(
        "Take in video stream from 127.0.0.1:6002, 127.0.0.1:5002 silent for 1000 ms!"))
        << logs.Dump();
    EXPECT_FALSE(Offer(sender, media)) << "now the old sender is the stranger";
}

// A silent source that speaks again before anyone else keeps its place.
TEST_F(StreamSourceTest, ASilentSourceThatComesBackFirstKeepsItsPlace) {
    ASSERT_TRUE(Offer(sender, media));
    clock.Advance(5000);
    EXPECT_TRUE(Offer(sender, flood.Next(HostileKind::kRtpHeaded)));
    EXPECT_FALSE(Offer(stranger, media));
    EXPECT_TRUE(Same(source.Current(), sender));
}

// A named source is kept however long it is silent; the session's required
// address keeps any other address out.
TEST_F(StreamSourceTest, ANamedSourceIsKeptAndARequiredAddressHolds) {
    source.Name(sender.address, sender.port);
    EXPECT_TRUE(Same(source.Current(), sender));
    clock.Advance(60000);
    EXPECT_FALSE(Offer(stranger, media));
    EXPECT_TRUE(Offer(sender, flood.Next(HostileKind::kRandomBytes)));
    EXPECT_TRUE(Same(source.Current(), sender));

    source.Reset(kLoopback);
    EXPECT_EQ(source.Current().port, 0);
    EXPECT_EQ(source.Current().address, kLoopback);
    EXPECT_FALSE(Offer(elsewhere, media));
    EXPECT_TRUE(Offer(stranger, media));
    EXPECT_TRUE(Same(source.Current(), stranger));
}

// One sender for both media: while the other medium's source is heard, a
// new source must come from its address.
TEST_F(StreamSourceTest, ANewSourceComesFromTheAddressOfTheOtherMediumsSource) {
    LogCapture logs;
    CSDStreamSource audio(false, &clock);
    source.Pair(&audio);
    audio.Pair(&source);
    const Bytes audioMedia = WithHeader(false, [](T_MediaHeader*) {});
    const T_StreamPeer audioSender{kLoopback, 5000};
    ASSERT_TRUE(
        audio.Admits(audioSender, audioMedia.data(), static_cast<int32_t>(audioMedia.size())));
    audio.Accepted(audioSender);

    EXPECT_FALSE(Offer(elsewhere, media));
    EXPECT_TRUE(logs.Contains(
        "Refuse video datagram from 10.0.0.1:5002, stream sender is 127.0.0.1, refused:1!"))
        << logs.Dump();
    EXPECT_TRUE(Offer(sender, media));

    // Both fall silent: anyone's stream may come in.
    clock.Advance(STREAM_SOURCE_SILENCE_MS);
    EXPECT_TRUE(Offer(elsewhere, media));
    EXPECT_TRUE(Same(source.Current(), elsewhere));
}

// The receive threads judge their source's datagrams without the lock while
// the owner names and resets the source and the clock moves on: the source's
// own datagrams always go on, a stranger's junk never does, and what the
// owner named last holds. The ThreadSanitizer run checks the sharing.
TEST_F(StreamSourceTest, ReceiveThreadsJudgeWhileTheOwnerNamesAndResets) {
    CSDStreamSource audio(false, &clock);
    source.Pair(&audio);
    audio.Pair(&source);
    const Bytes audioMedia = WithHeader(false, [](T_MediaHeader*) {});
    const T_StreamPeer audioSender{kLoopback, 5000};
    const Bytes junk = flood.Next(HostileKind::kRandomBytes);
    constexpr int kOwnerRounds = 2000;
    constexpr int kMinReceives = 2000;

    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    std::atomic<int> refusedSender{0};
    std::atomic<int> admittedJunk{0};
    std::thread videoThread([&] {
        running.fetch_add(1);
        for (int i = 0; i < kMinReceives || !stop.load(); ++i) {
            if (!Offer(sender, media)) {
                refusedSender.fetch_add(1);
            }
            if (Offer(stranger, junk)) {
                admittedJunk.fetch_add(1);
            }
        }
    });
    std::thread audioThread([&] {
        running.fetch_add(1);
        const auto length = static_cast<int32_t>(audioMedia.size());
        for (int i = 0; i < kMinReceives || !stop.load(); ++i) {
            if (!audio.Admits(audioSender, audioMedia.data(), length)) {
                refusedSender.fetch_add(1);
                continue;
            }
            audio.Accepted(audioSender);
        }
    });
    while (running.load() < 2) {
        std::this_thread::yield();
    }
    for (int i = 0; i < kOwnerRounds; ++i) {
        if (i % 2 == 0) {
            source.Name(sender.address, sender.port);
        } else {
            source.Reset(0);
        }
        clock.Advance(STREAM_SOURCE_SILENCE_MS / 4);
        const uint32_t heard = audio.HeardAddress(clock.NowMs());
        EXPECT_TRUE(heard == 0 || heard == kLoopback);
    }
    stop.store(true);
    videoThread.join();
    audioThread.join();
    source.Name(sender.address, sender.port);

    EXPECT_EQ(refusedSender.load(), 0);
    EXPECT_EQ(admittedJunk.load(), 0);
    EXPECT_TRUE(Same(source.Current(), sender));
    EXPECT_TRUE(Same(audio.Current(), audioSender));
    EXPECT_EQ(source.HeardAddress(clock.NowMs() + 10 * STREAM_SOURCE_SILENCE_MS), kLoopback)
        << "named: heard however long it is silent";
}

}  // namespace
