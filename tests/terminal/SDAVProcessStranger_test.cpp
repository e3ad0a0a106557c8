// ctest-labels: threaded
// What each kind of stranger's and forged datagram costs the live stream,
// end to end, in one table: on loopback a sender streams to a receiver
// while the row's traffic comes (from before the stream on, or into it),
// and the receiver must hand on every frame of the live stream, byte-exact
// and in order, but for the frames the row may cost, and nothing else; it
// must send nothing to anyone but the live sender, and count what it
// refused or held. Strangers come from another host (127.0.0.2); forgeries
// carry the sender's own address.
//
//   row                                    what it may cost
//   a flood of the four hostile kinds      nothing (never confirms)
//     (random bytes, random RTP payload,
//     random framing, random media fields)
//   a stranger that sends only reports     nothing (reports never confirm)
//   terminal packets forged as from the    nothing (the jitter buffer drops
//     sender (past the hub)                  what lies off the time line)
//   datagrams forged with the sender's     the frames they hit, never the
//     own address and ports                  frames after them
//   a replay of an old capture             nothing (it confirms, and waits
//                                            for the sender to fall silent)
//   a second sender                        nothing (the same)
//   a crowd of six ports each replaying    nothing (however many stream
//     the capture, three from the start       beside the stream, it keeps
//     of the stream, three from halfway,      its source)
//     from another host or the sender's
//
// Then the same forged packets on the fake clock: however they come, the
// stream's pictures keep coming, with no pause of a second, and the log
// grows by a few lines a second at most.
#include "SDAVProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "HostileDatagrams.h"
#include "LogCapture.h"
#include "SDAVProcessTestSupport.h"
#include "SDVideoSlicer.h"

namespace {

using namespace avprocess_test;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kFecGroup = 28;
constexpr uint32_t kJitterMs = 100;
constexpr uint32_t kFrames = 60;
constexpr uint8_t kLiveTag = 0x11;
constexpr uint8_t kOtherTag = 0x22;

// Frames that say whose they are: byte 0 the sender's tag, bytes 1-4 the
// frame's number.
Bytes TaggedFrame(SeededRandom& rng, uint8_t tag, uint32_t number, uint32_t size) {
    Bytes frame = rng.Bytes(size);
    frame[0] = tag;
    std::memcpy(frame.data() + 1, &number, 4);
    return frame;
}

// Everything a socket has waiting, without waiting for more.
size_t Drain(int fd) {
    size_t n = 0;
    uint8_t buffer[HostileDatagrams::kMaxDatagram];
    while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
        ++n;
    }
    return n;
}

// Every datagram that a sending process sends (media, parity, reports),
// caught on two sockets of ours: video first, audio second.
struct Capture {
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
};

// The media header inside a media datagram of this system's, if it is one.
bool MediaHeaderOf(const Bytes& datagram, uint8_t payloadType, T_MediaHeader* header) {
    constexpr size_t kInFront = RTP_SEND_HEADER_LEN + NET_BLOCK_HEAD_LEN;
    return datagram.size() > kInFront && (datagram[1] & 0x7F) == payloadType &&
           MediaHeader_Read(datagram.data() + kInFront, datagram.size() - kInFront, header);
}

// Frame by frame, each read before the next is sent, so that no socket
// buffer overflows.
Capture CaptureOfAStream(uint64_t seed) {
    RecordingProcess old;
    EXPECT_EQ(old.Create("", 300, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
    const int sockets[2] = {BindUdp(0), BindUdp(0)};
    EXPECT_EQ(old.SetPeer("127.0.0.1", PortOf(sockets[0]), PortOf(sockets[1])), 1);
    Capture capture;
    int64_t lastFrame = -1;
    uint32_t audioFrames = 0;
    pollfd wait[2] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}};
    Bytes datagram(HostileDatagrams::kMaxDatagram);
    // Reads until the frame's last slice and its audio have come (the
    // deadline is a hang guard).
    const auto readUntil = [&](uint32_t k) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
        while ((lastFrame < k || audioFrames <= k) && SteadyClock::now() < deadline) {
            poll(wait, 2, 100);
            for (int m = 0; m < 2; ++m) {
                const ssize_t got =
                    recv(sockets[m], datagram.data(), datagram.size(), MSG_DONTWAIT);
                if (got <= 0) {
                    continue;
                }
                const Bytes d(datagram.begin(), datagram.begin() + got);
                T_MediaHeader h;
                if (m == 0 && MediaHeaderOf(d, RTP_PT_VIDEO, &h) &&
                    h.sliceIndex + 1 == h.sliceCount) {
                    lastFrame = h.frameSeq;
                }
                if (m == 1 && MediaHeaderOf(d, RTP_PT_AUDIO, &h)) {
                    ++audioFrames;
                }
                (m == 0 ? capture.video : capture.audio).push_back(d);
            }
        }
    };
    SeededRandom rng(seed);
    for (uint32_t k = 0; k < kFrames; ++k) {
        const Bytes video = TaggedFrame(rng, kOtherTag, k, 500 + rng.Below(2000));
        old.SendVideoStreamData(static_cast<uint32_t>(video.size()), video.data());
        const Bytes audio = TaggedFrame(rng, kOtherTag, k, 200);
        old.SendAudioStreamData(static_cast<uint32_t>(audio.size()), audio.data());
        readUntil(k);
    }
    close(sockets[0]);
    close(sockets[1]);
    return capture;
}

enum class Hostile {
    kStrangerFlood,              // the four kinds from another host, from before the stream on
    kReportsOnly,                // loss reports from another host, from before the stream on
    kForgedFromSender,           // bogus terminal packets as from the sender's own address
    kForgedDatagramsFromSender,  // the three kinds from the sender's own ports
    kReplayFromAnotherHost,
    kSecondSender,          // on another host
    kCrowdFromAnotherHost,  // six ports replaying the capture
    kCrowdFromTheSendersHost,
};

constexpr size_t kCrowdPorts = 6;

constexpr const char* kStrangerHost = "127.0.0.2";

// A socket that shares a bound port (the system lets sockets with address
// reuse share one), for datagrams forged with that port as their source.
int BindUdpShared(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
                    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

struct StrangerCase {
    const char* name;
    Hostile hostile;
    // Frames of the live stream that it may cost, from two before the
    // forgeries on (0: none).
    uint32_t framesItMayCost;
    // The receiver counts its datagrams as refused or held (forgeries with
    // the sender's own address cannot be told from the sender's).
    bool counted;
};

// A UDP socket on another loopback address, any port.
int BindUdpAt(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class StrangerTest : public ::testing::TestWithParam<StrangerCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(receiver.Create("", kJitterMs, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
        ASSERT_EQ(sender.Create("", 300, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
        ASSERT_EQ(
            sender.SetPeer("127.0.0.1", receiver.GetBoundVideoPort(), receiver.GetBoundAudioPort()),
            1);
        stranger = BindUdpAt(kStrangerHost);
        ASSERT_GE(stranger, 0);
    }
    void TearDown() override {
        sender.Close();
        second.Close();
        receiver.Close();
        close(stranger);
        for (const CrowdPort& port : crowd) {
            close(port.fd);
        }
    }

    // Some of the case's hostile traffic, before live frame k (k = kFrames:
    // after the last). The stranger's flood begins before the stream; the
    // others come into a live stream, from frame 2 on, once the first has
    // come out.
    void Hostilities(Hostile hostile, uint32_t k) {
        switch (hostile) {
            case Hostile::kReportsOnly:
                for (int i = 0; i < 2; ++i) {
                    const Bytes d = MakeRtpDatagram(
                        {RTP_PT_REPORT, reportSeq, reportSeq * 500u, 9, {}}, Bytes(48, 0));
                    SendTo(stranger,
                           i == 0 ? receiver.GetBoundVideoPort() : receiver.GetBoundAudioPort(),
                           d.data(), d.size());
                }
                ++reportSeq;
                break;
            case Hostile::kStrangerFlood:
                for (int i = 0; i < 20; ++i) {
                    const bool video = i % 2 == 0;
                    const Bytes d = (video ? videoFlood : audioFlood).Next();
                    SendTo(stranger,
                           video ? receiver.GetBoundVideoPort() : receiver.GetBoundAudioPort(),
                           d.data(), d.size());
                }
                break;
            case Hostile::kForgedFromSender:
                // A burst of 100 halfway, one with every other frame.
                for (uint32_t i = 0; i < (k == kFrames / 2 ? 100 : k % 2); ++i) {
                    const bool video = i % 4 != 3;
                    const Bytes p = HostileDatagrams::TerminalPacket(forgeRng, video);
                    (video ? DeliverVideo : DeliverAudio)(receiver, p);
                }
                break;
            case Hostile::kForgedDatagramsFromSender:
                // A burst of 100 halfway. The forging sockets take the
                // sender's ports for as long as they live.
                if (k == kFrames / 2) {
                    const int video = BindUdpShared(sender.GetBoundVideoPort());
                    const int audio = BindUdpShared(sender.GetBoundAudioPort());
                    ASSERT_GE(video, 0);
                    ASSERT_GE(audio, 0);
                    for (int i = 0; i < 50; ++i) {
                        const Bytes v = videoFlood.Next();
                        SendTo(video, receiver.GetBoundVideoPort(), v.data(), v.size());
                        const Bytes a = audioFlood.Next();
                        SendTo(audio, receiver.GetBoundAudioPort(), a.data(), a.size());
                    }
                    close(video);
                    close(audio);
                }
                break;
            case Hostile::kReplayFromAnotherHost:
                Replay(stranger, replayedVideo, replayedAudio);
                break;
            case Hostile::kCrowdFromAnotherHost:
            case Hostile::kCrowdFromTheSendersHost:
                // Three ports from the first hostile frame on, three from
                // halfway: each its own replay of the capture.
                for (size_t p = 0; p < crowd.size(); ++p) {
                    if (p >= kCrowdPorts / 2 && k < kFrames / 2) {
                        continue;
                    }
                    Replay(crowd[p].fd, crowd[p].video, crowd[p].audio);
                }
                break;
            case Hostile::kSecondSender:
                if (k < kFrames) {
                    const Bytes video =
                        TaggedFrame(otherRng, kOtherTag, k, 500 + otherRng.Below(8000));
                    second.SendVideoStreamData(static_cast<uint32_t>(video.size()), video.data());
                    const Bytes audio = TaggedFrame(otherRng, kOtherTag, k, 200);
                    second.SendAudioStreamData(static_cast<uint32_t>(audio.size()), audio.data());
                }
                break;
        }
    }

    // The capture's next datagrams from fd: eight of video, two of audio.
    void Replay(int fd, size_t& video, size_t& audio) {
        for (size_t i = 0; i < 8 && video < capture.video.size(); ++i, ++video) {
            const Bytes& d = capture.video[video];
            SendTo(fd, receiver.GetBoundVideoPort(), d.data(), d.size());
        }
        for (size_t i = 0; i < 2 && audio < capture.audio.size(); ++i, ++audio) {
            const Bytes& d = capture.audio[audio];
            SendTo(fd, receiver.GetBoundAudioPort(), d.data(), d.size());
        }
    }

    struct CrowdPort {
        int fd = -1;
        size_t video = 0;
        size_t audio = 0;
    };

    RecordingProcess receiver;
    RecordingProcess sender;
    RecordingProcess second;
    int stranger = -1;
    std::vector<CrowdPort> crowd;
    HostileDatagrams videoFlood{SeededRandom::SeedFromEnv(251), true};
    HostileDatagrams audioFlood{SeededRandom::SeedFromEnv(252), false};
    SeededRandom forgeRng{SeededRandom::SeedFromEnv(253)};
    SeededRandom otherRng{SeededRandom::SeedFromEnv(254)};
    Capture capture;
    size_t replayedVideo = 0;
    size_t replayedAudio = 0;
    uint16_t reportSeq = 0;
};

TEST_P(StrangerTest, EveryLiveFrameComesOutAndNothingGoesToTheStranger) {
    const StrangerCase& row = GetParam();
    const Hostile hostile = row.hostile;
    LogCapture logs;
    const auto start = SteadyClock::now();
    const bool isCrowd =
        hostile == Hostile::kCrowdFromAnotherHost || hostile == Hostile::kCrowdFromTheSendersHost;
    if (isCrowd) {
        for (size_t p = 0; p < kCrowdPorts; ++p) {
            const int fd =
                BindUdpAt(hostile == Hostile::kCrowdFromAnotherHost ? kStrangerHost : "127.0.0.1");
            ASSERT_GE(fd, 0);
            crowd.push_back(CrowdPort{fd});
        }
    }
    if (hostile == Hostile::kReplayFromAnotherHost || isCrowd) {
        capture = CaptureOfAStream(SeededRandom::SeedFromEnv(255));
        ASSERT_GT(capture.video.size(), kFrames);
        ASSERT_GT(capture.audio.size(), kFrames / 2);
    }
    if (hostile == Hostile::kSecondSender) {
        ASSERT_EQ(second.Create("", 300, kStrangerHost, 0, 1, 30, kFecGroup), 1);
        ASSERT_EQ(
            second.SetPeer("127.0.0.1", receiver.GetBoundVideoPort(), receiver.GetBoundAudioPort()),
            1);
    }
    if (hostile == Hostile::kReportsOnly) {
        for (uint32_t k = 0; k < 10; ++k) {
            Hostilities(hostile, 0);
        }
        ASSERT_TRUE(HoldsSoon([&] {
            return receiver.GetHeldVideoDatagrams() >= 10 && receiver.GetHeldAudioDatagrams() >= 10;
        }));
    }
    if (hostile == Hostile::kStrangerFlood) {
        // The flood comes first. The receiver refuses or holds all of it,
        // each burst before the next is sent, so that its socket buffers
        // never overflow.
        for (uint32_t burst = 1; burst <= 15; ++burst) {
            Hostilities(hostile, 0);
            ASSERT_TRUE(HoldsSoon([&] {
                return receiver.GetRefusedVideoDatagrams() + receiver.GetRefusedAudioDatagrams() +
                           receiver.GetHeldVideoDatagrams() + receiver.GetHeldAudioDatagrams() >=
                       20 * burst;
            }));
        }
    }

    // Forged datagrams from the sender's own ports may cost the frames they
    // hit (a forged number the transport takes before the real one), never
    // more: every frame from a few after them on comes out whole.
    const bool mayCost = row.framesItMayCost > 0;
    const auto mustBeWhole = [&](uint32_t k) {
        return k + 2 < kFrames / 2 || k + 2 >= kFrames / 2 + row.framesItMayCost;
    };
    SeededRandom rng(SeededRandom::SeedFromEnv(256));
    SCOPED_TRACE(rng.Describe());
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
    for (uint32_t k = 0; k < kFrames; ++k) {
        // At most two frames on their way: the pools never run dry. (A frame
        // whose last slice was lost comes out with the next one's first.)
        ASSERT_TRUE(receiver.WaitVideo(k < 2 ? 0 : k - 1)) << "frame " << k;
        if (!mayCost) {
            ASSERT_TRUE(receiver.WaitAudio(k < 2 ? 0 : k - 1)) << "frame " << k;
        }
        if (k >= 2) {
            Hostilities(hostile, k);
        }
        video.push_back(TaggedFrame(rng, kLiveTag, k, 500 + rng.Below(8000)));
        sender.SendVideoStreamData(static_cast<uint32_t>(video.back().size()), video.back().data());
        audio.push_back(TaggedFrame(rng, kLiveTag, k, 100 + rng.Below(700)));
        sender.SendAudioStreamData(static_cast<uint32_t>(audio.back().size()), audio.back().data());
    }
    Hostilities(hostile, kFrames);
    // Every frame has more than one slice and comes out with its last.
    ASSERT_TRUE(receiver.WaitVideo(kFrames));
    const auto lastAudioHeard = [&](const std::vector<AudioFrame>& heard) {
        return !heard.empty() && heard.back().bytes == audio.back();
    };
    ASSERT_TRUE(receiver.WaitAudioFrames(lastAudioHeard));

    // Each live frame by its number; whatever else came out is nobody's.
    const auto numberOf = [](const Bytes& frame) {
        uint32_t number = 0;
        std::memcpy(&number, frame.data() + 1, 4);
        return number;
    };
    const std::vector<VideoFrame> seen = receiver.Video();
    std::vector<const VideoFrame*> byNumber(kFrames, nullptr);
    for (const VideoFrame& frame : seen) {
        const bool live =
            frame.bytes.size() > 4 && frame.bytes[0] == kLiveTag && numberOf(frame.bytes) < kFrames;
        ASSERT_TRUE(live || frame.complete == 0) << "a whole frame of nobody's";
        if (live) {
            byNumber[numberOf(frame.bytes)] = &frame;
        }
    }
    EXPECT_EQ(seen.size(), video.size());
    for (uint32_t k = 0; k < kFrames; ++k) {
        if (mustBeWhole(k)) {
            ASSERT_NE(byNumber[k], nullptr) << "frame " << k;
            ASSERT_EQ(byNumber[k]->bytes, video[k]) << "frame " << k;
            EXPECT_EQ(byNumber[k]->complete, 1) << "frame " << k;
            EXPECT_EQ(byNumber[k]->gap, 0) << "frame " << k;
        }
    }
    const std::vector<AudioFrame> heard = receiver.Audio();
    if (!mayCost) {
        ASSERT_EQ(heard.size(), audio.size());
    }
    for (uint32_t k = 0; k < kFrames; ++k) {
        const bool found = std::any_of(heard.begin(), heard.end(),
                                       [&](const AudioFrame& f) { return f.bytes == audio[k]; });
        EXPECT_TRUE(found || !mustBeWhole(k)) << "audio frame " << k;
    }

    // The live sender hears the receiver's loss reports; nobody else does.
    ASSERT_TRUE(HoldsSoon([&] {
        return sender.Hub().VideoChannel().HasRemoteReport() != 0 &&
               sender.Hub().AudioChannel().HasRemoteReport() != 0;
    }));
    EXPECT_EQ(Drain(stranger), 0u);
    for (const CrowdPort& port : crowd) {
        EXPECT_EQ(Drain(port.fd), 0u);
    }
    if (hostile == Hostile::kSecondSender) {
        EXPECT_EQ(second.Hub().VideoChannel().HasRemoteReport(), 0);
        EXPECT_EQ(second.Hub().AudioChannel().HasRemoteReport(), 0);
    }
    if (row.counted) {
        EXPECT_GT(receiver.GetRefusedVideoDatagrams() + receiver.GetHeldVideoDatagrams(), 0u);
        EXPECT_GT(receiver.GetRefusedAudioDatagrams() + receiver.GetHeldAudioDatagrams(), 0u);
    }
    EXPECT_EQ(receiver.GetPeerVideoPort(), sender.GetBoundVideoPort());
    EXPECT_EQ(receiver.GetPeerAudioPort(), sender.GetBoundAudioPort());

    // A few lines a second for each kind of refusal, however many there were.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count() + 1;
    for (const char* kind : {"Refuse video datagram", "Refuse audio datagram", "out of line!",
                             "PTS back", "PTS Jump", "Empty pack is exhaust"}) {
        EXPECT_LE(logs.Count(kind), 4 * seconds) << kind << "\n" << logs.Dump();
    }
    EXPECT_FALSE(logs.Contains("Empty pack is exhaust")) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, StrangerTest,
    ::testing::Values(
        StrangerCase{"StrangerFloodsFromAnotherHost", Hostile::kStrangerFlood, 0, true},
        StrangerCase{"StrangerSendsOnlyReports", Hostile::kReportsOnly, 0, true},
        StrangerCase{"ForgedFromTheSendersAddress", Hostile::kForgedFromSender, 0, false},
        StrangerCase{"ForgedDatagramsFromTheSendersPorts", Hostile::kForgedDatagramsFromSender, 12,
                     false},
        StrangerCase{"ReplayOfAnOldCaptureFromAnotherHost", Hostile::kReplayFromAnotherHost, 0,
                     true},
        StrangerCase{"SecondSenderOnAnotherHost", Hostile::kSecondSender, 0, true},
        StrangerCase{"CrowdOfSixPortsFromAnotherHost", Hostile::kCrowdFromAnotherHost, 0, true},
        StrangerCase{"CrowdOfSixPortsFromTheSendersHost", Hostile::kCrowdFromTheSendersHost, 0,
                     true}),
    [](const ::testing::TestParamInfo<StrangerCase>& info) { return info.param.name; });

// ---- forged packets on the fake clock -----------------------------------------------------------

// A 25 fps stream of four-slice frames and 43 audio frames a second, handed
// to the receive side as the hub would, with forged terminal packets among
// them; the output steps run every millisecond of the fake clock. The
// longest the pictures stop, and what the log says.
struct ForgedCase {
    const char* name;
    uint32_t seconds;    // of the stream
    uint32_t burstAtMs;  // a burst of burstSize forged packets at once
    uint32_t burstSize;
    uint32_t everyMs;       // and one every everyMs (0: none)
    uint32_t everyUntilMs;  // up to here
};

class ForgedTest : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedTest, PicturesNeverStopForASecond) {
    const ForgedCase& c = GetParam();
    LogCapture logs;
    FakeClock clock(0xFFFF0000);
    RecordingProcess process(&clock);
    ASSERT_EQ(process.OpenReceiveSide(300), 1);
    SeededRandom rng(SeededRandom::SeedFromEnv(257));
    SCOPED_TRACE(rng.Describe());

    constexpr uint32_t kFrameMs = 40;
    constexpr uint16_t kSlices = 4;
    constexpr uint32_t kAudioMs = 23;
    std::vector<uint32_t> shownAt;  // ms of each delivered frame
    size_t delivered = 0;
    const auto run = [&](uint32_t now) {
        process.RunVideoOutput();
        process.RunAudioOutput();
        for (; delivered < process.VideoCount(); ++delivered) {
            shownAt.push_back(now);
        }
    };
    uint32_t frames = 0;
    const uint32_t end = c.seconds * 1000;
    for (uint32_t now = 0; now < end + 1000; ++now) {  // a second to let the last ones out
        if (now < end && now % kFrameMs == 0) {
            const Bytes payload = TaggedFrame(rng, kLiveTag, frames, 300);
            for (uint16_t s = 0; s < kSlices; ++s) {
                DeliverVideo(process, VideoPacket(payload, now, frames, kSlices, s));
            }
            ++frames;
        }
        if (now < end && now % kAudioMs == 0) {
            DeliverAudio(process, AudioPacket(Bytes(100, 5), now));
        }
        const bool burst = now == c.burstAtMs;
        const bool one = c.everyMs != 0 && now < c.everyUntilMs && now % c.everyMs == 7;
        for (uint32_t i = 0; i < (burst ? c.burstSize : 0) + (one ? 1 : 0); ++i) {
            const bool video = i % 4 != 3;
            const Bytes p = HostileDatagrams::TerminalPacket(rng, video);
            (video ? DeliverVideo : DeliverAudio)(process, p);
        }
        run(now);
        clock.Advance(1);
    }
    // Every frame came out whole, with its last slice.
    const std::vector<VideoFrame> seen = process.Video();
    ASSERT_EQ(seen.size(), frames) << logs.Dump();
    for (size_t k = 0; k < seen.size(); ++k) {
        ASSERT_EQ(seen[k].bytes.size(), 4 * 300u) << "frame " << k;
        EXPECT_EQ(seen[k].bytes[0], kLiveTag);
        EXPECT_EQ(seen[k].complete, 1) << "frame " << k;
        EXPECT_EQ(seen[k].gap, 0) << "frame " << k;
    }
    uint32_t longest = 0;
    for (size_t k = 1; k < shownAt.size(); ++k) {
        longest = std::max(longest, shownAt[k] - shownAt[k - 1]);
    }
    EXPECT_LT(longest, 1000u);
    EXPECT_FALSE(logs.Contains("Empty pack is exhaust")) << logs.Dump();
    for (const char* kind : {"out of line!", "PTS back", "PTS Jump", "invalid video"}) {
        EXPECT_LE(logs.Count(kind), static_cast<int>(2 * c.seconds + 2)) << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forged, ForgedTest,
    ::testing::Values(ForgedCase{"BurstOfAHundred", 20, 5000, 100, 0, 0},
                      ForgedCase{"OneASecond", 15, 0, 0, 1000, 15000},
                      ForgedCase{"HundredASecondForHalfTheStream", 20, 0, 0, 10, 10000},
                      ForgedCase{"BurstOfAThousand", 10, 3000, 1000, 0, 0}),
    [](const ::testing::TestParamInfo<ForgedCase>& info) { return info.param.name; });

}  // namespace
