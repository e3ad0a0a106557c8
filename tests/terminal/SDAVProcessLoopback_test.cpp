// ctest-labels: threaded
// Two media processes on loopback: one sends through its send path to the
// other, whose peer it was told; every frame comes out byte-exact and in
// order, also through the hub's loss simulator, and when one sender follows
// another on new ports. A receiver flooded with
// random datagrams and hostile payloads keeps running and closes cleanly.
#include "SDAVProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "RtpDatagram.h"
#include "SDAVProcessTestSupport.h"
#include "SDRTPComm.h"
#include "SDVideoSlicer.h"
#include "SeededRandom.h"

namespace {

using namespace avprocess_test;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kFecGroup = 28;
// Slices on their way at most: enough for several FEC groups, so that a
// group's parity always follows its losses, and far below every pool.
constexpr uint64_t kSlicesInFlight = 400;
constexpr uint8_t kMarkedFrames = 20;
constexpr uint32_t kMarkedLength = 64;

class LoopbackTest : public ::testing::Test {
protected:
    void Open(uint32_t receiverJitterMs, ISDClock* senderClock = nullptr) {
        receiver = std::make_unique<RecordingProcess>();
        sender = std::make_unique<RecordingProcess>(senderClock);
        ASSERT_EQ(receiver->Create("", receiverJitterMs, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
        ASSERT_EQ(sender->Create("", 300, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
        ASSERT_EQ(sender->SetPeer("127.0.0.1", receiver->GetBoundVideoPort(),
                                  receiver->GetBoundAudioPort()),
                  1);
    }
    void TearDown() override {
        if (sender)
            sender->Close();
        if (receiver)
            receiver->Close();
    }

    // Submits the frames, keeping at most kSlicesInFlight slices undelivered;
    // `delivered` frames came out before the first of them. A frame may wait
    // for all but the one before it: the receiver hands a frame on only when
    // the next one's first slice arrives.
    void SendVideoPaced(const std::vector<Bytes>& frames, size_t delivered = 0) {
        std::vector<uint64_t> before{0};  // slices of all frames before frame k
        for (const Bytes& f : frames) {
            before.push_back(before.back() +
                             SD_CutVideoFrame(static_cast<uint32_t>(f.size()), kFecGroup).count);
        }
        for (size_t k = 0; k < frames.size(); ++k) {
            size_t needed = 0;
            while (before[k + 1] - before[needed] > kSlicesInFlight && needed + 1 < k) {
                ++needed;
            }
            ASSERT_TRUE(receiver->WaitVideo(delivered + needed)) << "frame " << needed;
            sender->SendVideoStreamData(static_cast<uint32_t>(frames[k].size()), frames[k].data());
        }
    }

    static std::vector<Bytes> MakeVideoFrames(SeededRandom& rng, size_t count) {
        const uint32_t sizes[] = {4, 100, 299, 300, 1000, 8400, 10000, 24300, 25200, 30000, 60000};
        std::vector<Bytes> frames;
        for (uint32_t id = 0; id < count; ++id) {
            const uint32_t size = id < std::size(sizes) ? sizes[id] : 4 + rng.Below(40000);
            Bytes frame = rng.Bytes(size);
            std::memcpy(frame.data(), &id, 4);
            frames.push_back(std::move(frame));
        }
        return frames;
    }

    std::unique_ptr<RecordingProcess> receiver;
    std::unique_ptr<RecordingProcess> sender;
};

class LoopbackDeliveryTest : public LoopbackTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoopbackDeliveryTest, EveryFrameByteExactAndInOrder) {
    const int lossPercent = GetParam();
    Open(30);
    SeededRandom rng(SeededRandom::SeedFromEnv(15));
    SCOPED_TRACE(rng.Describe());

    std::vector<Bytes> audio;
    for (uint32_t i = 0; i < 150; ++i) {
        audio.push_back(rng.Bytes(1 + rng.Below(AVPROCESS_AUDIO_FRAME_LIMIT - 1)));
        sender->SendAudioStreamData(static_cast<uint32_t>(audio.back().size()),
                                    audio.back().data());
    }
    // The receiver takes the stream up at the first datagram it sees, as
    // when it joins a live stream midway: nothing in front of that one can
    // ever come out. So the loss begins once the first lead-in frame is out.
    const std::vector<Bytes> leadIn{Bytes(1000, 0x5A), Bytes(2000, 0x5B)};
    SendVideoPaced(leadIn);
    ASSERT_TRUE(receiver->WaitVideo(1));
    if (lossPercent > 0) {
        sender->Hub().SetVideoLossSimulate(RTP_LOSS_PERCENT, lossPercent);
    }
    std::vector<Bytes> video = MakeVideoFrames(rng, 120);
    SendVideoPaced(video, leadIn.size() - 1);
    video.insert(video.begin(), leadIn.begin(), leadIn.end());
    // Padding lets the last frames and their FEC groups out.
    SendVideoPaced(std::vector<Bytes>(12, Bytes(3000, 0xEE)), video.size() - 1);

    ASSERT_TRUE(receiver->WaitVideo(video.size()));
    const std::vector<VideoFrame> got = receiver->Video();
    for (size_t k = 0; k < video.size(); ++k) {
        ASSERT_EQ(got[k].bytes, video[k]) << "frame " << k;
        EXPECT_EQ(got[k].complete, 1) << "frame " << k;
        EXPECT_EQ(got[k].gap, 0) << "frame " << k;
        EXPECT_GE(got[k].pts, k == 0 ? 0u : got[k - 1].pts);
    }
    ASSERT_TRUE(receiver->WaitAudio(audio.size()));
    const std::vector<AudioFrame> heard = receiver->Audio();
    ASSERT_EQ(heard.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        ASSERT_EQ(heard[i].bytes, audio[i]) << "audio frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, LoopbackDeliveryTest, ::testing::Values(0, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "loss_" + std::to_string(info.param) + "_percent";
                         });

// ---- a sender after another ---------------------------------------------------------------

// A frame of each medium stamped 40 ms after the one before: video from one
// side, audio from the other (they may be one process).
void SubmitFrames(SeededRandom& rng, uint32_t k, RecordingProcess& videoSide,
                  RecordingProcess& audioSide, std::vector<Bytes>* video,
                  std::vector<Bytes>* audio) {
    video->push_back(rng.Bytes(1000 + rng.Below(3000)));
    videoSide.SendVideoStreamDataAt(static_cast<uint32_t>(video->back().size()),
                                    video->back().data(), 40 * k);
    audio->push_back(rng.Bytes(100 + rng.Below(700)));
    audioSide.SendAudioStreamDataAt(static_cast<uint32_t>(audio->back().size()),
                                    audio->back().data(), 40 * k);
}

// Every frame came out byte-exact, whole and in order; the video frame
// numbered newStreamAt (if any) begins a new stream, no other.
void ExpectEveryFrame(RecordingProcess& receiver, const std::vector<Bytes>& video,
                      const std::vector<Bytes>& audio, size_t newStreamAt = SIZE_MAX) {
    ASSERT_TRUE(receiver.WaitVideo(video.size()));
    ASSERT_TRUE(receiver.WaitAudio(audio.size()));
    const std::vector<VideoFrame> got = receiver.Video();
    ASSERT_EQ(got.size(), video.size());
    for (size_t k = 0; k < video.size(); ++k) {
        ASSERT_EQ(got[k].bytes, video[k]) << "frame " << k;
        EXPECT_EQ(got[k].complete, 1) << "frame " << k;
        EXPECT_EQ(got[k].gap, k == newStreamAt ? 1 : 0) << "frame " << k;
    }
    const std::vector<AudioFrame> heard = receiver.Audio();
    ASSERT_EQ(heard.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        ASSERT_EQ(heard[i].bytes, audio[i]) << "audio frame " << i;
    }
}

// A sender ends and another starts at once on ports of its own, from the
// same host (a restart) or from another: every frame of both comes out
// whole and in order, the new sender's first included, although the old
// one's last frames, stamped far ahead of the new one's, still wait in the
// jitter buffer when the new one's arrive (the new stream's time line
// begins at its own first packet).
struct FollowOnCase {
    const char* name;
    const char* secondHost;
};

class FollowOnTest : public ::testing::TestWithParam<FollowOnCase> {};

TEST_P(FollowOnTest, BothStreamsComeOutWhole) {
    constexpr uint32_t kFrames = 20;
    RecordingProcess receiver;
    ASSERT_EQ(receiver.Create("", 1000, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
    SeededRandom rng(SeededRandom::SeedFromEnv(16));
    SCOPED_TRACE(rng.Describe());
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
    for (int s = 0; s < 2; ++s) {
        RecordingProcess sender;
        ASSERT_EQ(sender.Create("", 300, s == 0 ? "127.0.0.1" : GetParam().secondHost, 0, 1, 30,
                                kFecGroup),
                  1);
        ASSERT_EQ(
            sender.SetPeer("127.0.0.1", receiver.GetBoundVideoPort(), receiver.GetBoundAudioPort()),
            1);
        for (uint32_t k = 0; k < kFrames; ++k) {
            SubmitFrames(rng, k, sender, sender, &video, &audio);
        }
        // The second stays a while, as a live sender would: a waiting source
        // is taken in at one of its datagrams (here its reports).
        sender.FinishSending(s == 0 ? 0 : 2 * STREAM_SOURCE_SILENCE_MS);
    }
    ExpectEveryFrame(receiver, video, audio, kFrames);
}

INSTANTIATE_TEST_SUITE_P(NewSender, FollowOnTest,
                         ::testing::Values(FollowOnCase{"RestartOnTheSameHost", "127.0.0.1"},
                                           FollowOnCase{"AnotherHost", "127.0.0.2"}),
                         [](const ::testing::TestParamInfo<FollowOnCase>& info) {
                             return info.param.name;
                         });

// A sender whose two flows leave from two addresses (a router that balances
// per flow, a NAT without paired pooling): the second medium is taken in a
// second after its first datagram at the latest, with what it sent
// meanwhile, so both media play whole.
TEST(SplitSenderTest, BothMediaPlayWhenTheyLeaveFromTwoAddresses) {
    constexpr uint32_t kFrames = 20;
    RecordingProcess receiver;
    ASSERT_EQ(receiver.Create("", 100, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
    RecordingProcess audioSide;
    RecordingProcess videoSide;
    ASSERT_EQ(audioSide.Create("", 300, "127.0.0.1", 0, 1, 30, kFecGroup), 1);
    ASSERT_EQ(videoSide.Create("", 300, "127.0.0.2", 0, 1, 30, kFecGroup), 1);
    for (RecordingProcess* side : {&audioSide, &videoSide}) {
        ASSERT_EQ(
            side->SetPeer("127.0.0.1", receiver.GetBoundVideoPort(), receiver.GetBoundAudioPort()),
            1);
    }
    SeededRandom rng(SeededRandom::SeedFromEnv(17));
    SCOPED_TRACE(rng.Describe());
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
    for (uint32_t k = 0; k < kFrames; ++k) {
        SubmitFrames(rng, k, videoSide, audioSide, &video, &audio);
    }
    // Both stay a while, as live senders would: the side that waits is taken
    // in at one of its datagrams (here its reports).
    std::thread audioLinger([&] { audioSide.FinishSending(2 * STREAM_SOURCE_SILENCE_MS); });
    videoSide.FinishSending(2 * STREAM_SOURCE_SILENCE_MS);
    audioLinger.join();
    ExpectEveryFrame(receiver, video, audio);
    EXPECT_EQ(receiver.GetPeerAudioPort(), audioSide.GetBoundAudioPort());
    EXPECT_EQ(receiver.GetPeerVideoPort(), videoSide.GetBoundVideoPort());
}

// The sender's clock starts just before its wrap; timestamps count from
// each medium's first frame and run on across the wrap.
TEST_F(LoopbackTest, TimestampsCountFromEachMediumsFirstFrame) {
    LogCapture logs;
    FakeClock clock(0xFFFFFFF0);
    Open(0, &clock);

    const Bytes longest(AVPROCESS_AUDIO_FRAME_LIMIT - 1, 7);
    const Bytes tooLong(AVPROCESS_AUDIO_FRAME_LIMIT, 8);
    const Bytes small(10, 9);
    sender->SendAudioStreamData(static_cast<uint32_t>(longest.size()), longest.data());
    clock.Advance(23);
    sender->SendAudioStreamData(static_cast<uint32_t>(tooLong.size()), tooLong.data());
    EXPECT_TRUE(logs.Contains("SendAudioStreamData failed unLen:900 is too big!")) << logs.Dump();
    sender->SendAudioStreamData(10, small.data());
    clock.Advance(23);
    sender->SendAudioStreamData(10, small.data());

    clock.Advance(5);
    const Bytes frame(1000, 3);
    for (int i = 0; i < 3; ++i) {
        sender->SendVideoStreamData(1000, frame.data());
        clock.Advance(40);
    }

    ASSERT_TRUE(receiver->WaitAudio(3));
    const std::vector<AudioFrame> heard = receiver->Audio();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].bytes, longest);
    EXPECT_EQ(heard[0].timestamp, 0u);
    EXPECT_EQ(heard[1].timestamp, 23u);
    EXPECT_EQ(heard[2].timestamp, 46u);
    ASSERT_TRUE(receiver->WaitVideo(2));
    const std::vector<VideoFrame> seen = receiver->Video();
    EXPECT_EQ(seen[0].pts, 0u);
    EXPECT_EQ(seen[1].pts, 40u);
    sender->Close();  // its threads read the clock, which ends with this body
}

// With a frame rate set, the send thread spreads a frame's slices over the
// frame interval; the frames still arrive whole.
TEST_F(LoopbackTest, PacedFramesArriveWhole) {
    LogCapture logs;
    Open(0);
    sender->SetVideoFrameRateForSmoother(0);
    EXPECT_TRUE(logs.Contains("SetVideoFrameRateForSmoother with invalid framerate:0!"));
    sender->SetVideoFrameRateForSmoother(25);
    SeededRandom rng(25);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i) {
        frames.push_back(rng.Bytes(50000));  // 56 slices: batches of 8, 5 ms apart
        sender->SendVideoStreamData(50000, frames.back().data());
    }
    ASSERT_TRUE(receiver->WaitVideo(frames.size()));
    const std::vector<VideoFrame> got = receiver->Video();
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(got[k].bytes, frames[k]) << "frame " << k;
        EXPECT_EQ(got[k].complete, 1);
    }
}

// ---- flood
// ---------------------------------------------------------------------------------------

// Datagrams for the flood: random bytes of any length, or an RTP header of
// the stream's type with a framing block whose payload is random, so that
// some reach the media header checks through the whole receive path.
//
// Their sequence numbers start half the number space away from the sender's,
// so that the genuine stream after the flood is taken for a jump of the
// stream rather than for packets that came too late.
class FloodSource {
public:
    FloodSource(uint64_t seed, uint16_t videoSeq, uint16_t audioSeq)
        : m_rng(seed),
          m_videoSeq(static_cast<uint16_t>(videoSeq + 32768)),
          m_audioSeq(static_cast<uint16_t>(audioSeq + 32768)) {}

    Bytes Next(bool video) {
        const uint32_t kind = m_rng.Below(3);
        if (kind == 0) {
            return m_rng.Bytes(m_rng.Below(2101));
        }
        Bytes payload = HostilePayload(m_rng, video);
        uint8_t block[NET_BLOCK_HEAD_LEN + RECIVE_BLOCK_SIZE];
        payload.resize(std::min<size_t>(payload.size(), RECIVE_BLOCK_SIZE));
        const int blockLen = NetBlock_Write(block, sizeof(block), NET_DATA_MAGIC, payload.data(),
                                            static_cast<uint32_t>(payload.size()));
        uint16_t& seq = video ? m_videoSeq : m_audioSeq;
        RtpHeaderFields header{video ? RTP_PT_VIDEO : RTP_PT_AUDIO, seq++, 0, 0, {}};
        if (kind == 2) {
            m_rng.Fill(header.fec, 4);  // FEC bytes of any kind
        }
        Bytes datagram = MakeRtpDatagram(header);
        datagram.insert(datagram.end(), block, block + std::max(blockLen, 0));
        return datagram;
    }

    // A terminal packet as a hostile peer could frame it: mostly a header
    // that passes the first checks, with any lengths, slices and times.
    static Bytes HostilePayload(SeededRandom& rng, bool video) {
        Bytes p = rng.Bytes(rng.Below(2101));
        if (p.size() >= static_cast<size_t>(MEDIA_HEADER_LEN) && rng.Below(4) != 0) {
            T_MediaHeader h;
            h.payloadLen = rng.Below(2) != 0 ? static_cast<uint32_t>(p.size()) - MEDIA_HEADER_LEN
                                             : rng.Next32();
            h.timestamp = rng.Next32();
            h.timestampCopy = rng.Below(2) != 0 ? h.timestamp : rng.Below(5000);
            h.frameSeq = rng.Below(8);
            h.sliceCount = static_cast<uint16_t>(rng.Below(6));
            h.sliceIndex = static_cast<uint16_t>(rng.Below(6));
            h.streamIndex = static_cast<uint8_t>(rng.Below(8) == 0 ? 1 : 0);
            h.sliceFlag = video ? 1 : 0;
            MediaHeader_Write(h, p.data());
        }
        return p;
    }

private:
    SeededRandom m_rng;
    uint16_t m_videoSeq;
    uint16_t m_audioSeq;
};

TEST_F(LoopbackTest, FloodedReceiverKeepsRunningLeaksNothingAndClosesCleanly) {
    LogCapture logs;
    const size_t descriptors = OpenDescriptors();
    const size_t threads = LiveThreads();
    // B = 0: hostile timestamps would otherwise hold the queues for as long
    // as they say (the release rule's own fuzz test covers them).
    Open(0);
    receiver->KeepFrames(false);
    const uint64_t seed = SeededRandom::SeedFromEnv(1515);
    SCOPED_TRACE(testing::Message() << "seed " << seed);

    // A few seconds, but at least kMinDatagrams however slowly the flooder
    // runs, and no more datagrams than keep the flood's sequence numbers
    // clear of the sender's.
    const auto until = SteadyClock::now() + std::chrono::seconds(2);
    constexpr uint64_t kMinDatagrams = 2000;
    constexpr uint64_t kMaxDatagrams = 40000;
    const uint16_t videoPort = receiver->GetBoundVideoPort();
    const uint16_t audioPort = receiver->GetBoundAudioPort();
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        FloodSource source(seed, sender->Hub().VideoChannel().GetNextSeq(),
                           sender->Hub().AudioChannel().GetNextSeq());
        const int fd = BindUdp(0);
        for (uint64_t n = 0; n < kMaxDatagrams && (n < kMinDatagrams || SteadyClock::now() < until);
             ++n) {
            const bool video = n % 2 == 0;
            const Bytes d = source.Next(video);
            SendTo(fd, video ? videoPort : audioPort, d.data(), d.size());
        }
        close(fd);
        flooding = false;
    });
    // Payloads straight into the receivers, as the hub's delivery threads
    // would hand on what a hostile peer framed.
    SeededRandom rng(seed + 1);
    for (uint64_t n = 0; flooding || SteadyClock::now() < until; ++n) {
        const bool video = n % 2 == 0;
        const Bytes p = FloodSource::HostilePayload(rng, video);
        (video ? &CAVProcess::OnVideoMediaPacket : &CAVProcess::OnAudioMediaPacket)(
            static_cast<int32_t>(p.size()), p.data(), 1, 0, receiver.get());
    }
    flooder.join();

    // Still running: a genuine audio stream comes through. The receive pools
    // may still be full of what the flood left, so a frame that does not come
    // out within a short wait is sent again (as a sender that repeats would).
    receiver->KeepFrames(true);
    const auto marked = [](const std::vector<AudioFrame>& frames) {
        std::vector<bool> seen(kMarkedFrames, false);
        for (const AudioFrame& f : frames) {
            if (f.bytes.size() == kMarkedLength && f.bytes[1] == 0xA5 &&
                f.bytes[0] < kMarkedFrames) {
                seen[f.bytes[0]] = true;
            }
        }
        return seen;
    };
    const auto allSeen = [&](const std::vector<AudioFrame>& frames) {
        const std::vector<bool> seen = marked(frames);
        return std::count(seen.begin(), seen.end(), true) == kMarkedFrames;
    };
    for (int round = 0;
         round < 200 && !receiver->WaitAudioFrames(allSeen, std::chrono::milliseconds(0));
         ++round) {
        const std::vector<bool> seen = marked(receiver->Audio());
        for (uint8_t i = 0; i < kMarkedFrames; ++i) {
            if (!seen[i]) {
                Bytes frame(kMarkedLength, 0xA5);
                frame[0] = i;
                sender->SendAudioStreamData(kMarkedLength, frame.data());
            }
        }
        receiver->WaitAudioFrames(allSeen, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(receiver->WaitAudioFrames(allSeen, std::chrono::milliseconds(0)));

    // Close stops and joins every thread: one that did not end within the
    // stop bound would be left running with a fatal line.
    receiver->Close();
    sender->Close();
    EXPECT_FALSE(logs.Contains("force close"));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(LiveThreads(), threads);
}

}  // namespace
