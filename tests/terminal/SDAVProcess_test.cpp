// ctest-labels: threaded
// The media process on its own: create and close with their undo, the
// binding rules, peer learning, the refusals of the receive path, and the
// output threads driven on the fake clock.
#include "SDAVProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "FakeClock.h"
#include "FakeWaiter.h"
#include "LogCapture.h"
#include "SDAVProcessTestSupport.h"
#include "SDVideoSlicer.h"

namespace {

using namespace avprocess_test;

int CreateOn(CAVProcess& p, const char* local, uint16_t port, uint32_t jitterMs = 300) {
    return p.Create("", jitterMs, local, port, 1, 30, 28);
}

// ---- create and close ------------------------------------------------------------------------

TEST(AVProcessLife, BindsAudioToTheBaseAndVideoTwoAbove) {
    RecordingProcess p;
    uint16_t base = 0;
    for (int attempt = 0; attempt < 20 && !p.IsOpen(); ++attempt) {
        base = FreeBasePort();
        ASSERT_NE(base, 0);
        CreateOn(p, "127.0.0.1", base);
    }
    ASSERT_TRUE(p.IsOpen());
    EXPECT_EQ(p.GetBoundAudioPort(), base);
    EXPECT_EQ(p.GetBoundVideoPort(), base + 2);
    EXPECT_EQ(p.GetBoundAddress(), htonl(INADDR_LOOPBACK));
    p.Close();
    EXPECT_EQ(p.GetBoundAudioPort(), 0);
}

TEST(AVProcessLife, PortZeroLetsTheSystemChooseBothPorts) {
    RecordingProcess p;
    ASSERT_EQ(CreateOn(p, "", 0), 1);
    EXPECT_NE(p.GetBoundAudioPort(), 0);
    EXPECT_NE(p.GetBoundVideoPort(), 0);
    EXPECT_NE(p.GetBoundAudioPort(), p.GetBoundVideoPort());
}

struct LocalTextCase {
    std::string name;
    std::string text;
    int created;
    uint32_t boundAddress;  // network order
    std::string logLine;
};

class AVProcessLocalText : public ::testing::TestWithParam<LocalTextCase> {};

TEST_P(AVProcessLocalText, BindsOrRefuses) {
    const LocalTextCase& c = GetParam();
    LogCapture logs;
    RecordingProcess p;
    EXPECT_EQ(CreateOn(p, c.text.c_str(), 0), c.created);
    if (c.created == 1) {
        EXPECT_EQ(p.GetBoundAddress(), c.boundAddress);
    }
    if (!c.logLine.empty()) {
        EXPECT_TRUE(logs.Contains(c.logLine)) << logs.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AVProcessLocalText,
    ::testing::Values(LocalTextCase{"empty_binds_any", "", 1, htonl(INADDR_ANY), ""},
                      LocalTextCase{"multicast_binds_any", "239.1.2.3", 1, htonl(INADDR_ANY), ""},
                      LocalTextCase{"loopback", "127.0.0.1", 1, htonl(INADDR_LOOPBACK), ""},
                      LocalTextCase{"not_an_address", "localhost", 0, 0,
                                    "CAVProcess create failed, invalid local ip:localhost!"},
                      LocalTextCase{
                          "sixty_four_characters", std::string(64, '1'), 0, 0,
                          "CAVProcess create failed, local ip longer than 63 characters!"}),
    [](const ::testing::TestParamInfo<LocalTextCase>& info) { return info.param.name; });

// 65534 and 65535 would put the video socket on port 0 or 1.
// A video packet held for a copy of one before it longer than the jitter
// buffer's hold (0.8 of its time) would come too late to be shown: the
// reorder buffer's hold limit follows the jitter-buffer time.
TEST(AVProcessLife, TheVideoHoldLimitIsTheJitterBuffersHold) {
    for (const uint32_t jitterMs : {0u, 300u, 600u}) {
        RecordingProcess p;
        ASSERT_EQ(CreateOn(p, "", 0, jitterMs), 1);
        EXPECT_EQ(p.Hub().VideoChannel().GetHoldLimitMs(), jitterMs * 8 / 10) << jitterMs;
        p.Close();
    }
}

TEST(AVProcessLife, BasePortAbove65533IsRefused) {
    LogCapture logs;
    RecordingProcess p;
    const size_t descriptors = OpenDescriptors();
    EXPECT_EQ(CreateOn(p, "", 65534), 0);
    EXPECT_EQ(CreateOn(p, "", 65535), 0);
    EXPECT_EQ(logs.Count("leaves no video port!"), 2) << logs.Dump();
    EXPECT_FALSE(p.IsOpen());
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(AVProcessLife, CreateOnAnOpenProcessAndCloseTwice) {
    LogCapture logs;
    RecordingProcess p;
    ASSERT_EQ(CreateOn(p, "127.0.0.1", 0), 1);
    const uint16_t port = p.GetBoundAudioPort();
    EXPECT_EQ(CreateOn(p, "127.0.0.1", 0), 0);
    EXPECT_TRUE(logs.Contains("CAVProcess create failed, close flag:0")) << logs.Dump();
    EXPECT_EQ(p.GetBoundAudioPort(), port) << "the open process is left as it was";
    EXPECT_EQ(p.Create(nullptr, 300, "", 0, 1, 30, 28), 0);
    EXPECT_EQ(p.Create("", 300, nullptr, 0, 1, 30, 28), 0);
    EXPECT_TRUE(p.IsOpen());

    p.Close();
    p.Close();
    EXPECT_FALSE(p.IsOpen());
    ASSERT_EQ(CreateOn(p, "127.0.0.1", 0), 1) << "a closed process is created again";
    p.Close();
    EXPECT_FALSE(logs.Contains("force close")) << logs.Dump();
}

// The video socket fails after the audio socket and its thread were made:
// everything is undone, down to the last descriptor and thread.
TEST(AVProcessLife, FailingVideoSocketUndoesEverything) {
    LogCapture logs;
    uint16_t base = 0;
    int blocker = -1;
    for (int attempt = 0; attempt < 20 && blocker < 0; ++attempt) {
        base = FreeBasePort();
        blocker = BindUdp(static_cast<uint16_t>(base + 2));  // no address reuse: bind fails
    }
    ASSERT_GE(blocker, 0);
    const size_t descriptors = OpenDescriptors();
    const size_t threads = LiveThreads();
    {
        RecordingProcess p;
        EXPECT_EQ(CreateOn(p, "", base), 0);
        EXPECT_FALSE(p.IsOpen());
        EXPECT_TRUE(logs.Contains(
            "UdpSocketInit for video media failed with port:" + std::to_string(base + 2) + "!"))
            << logs.Dump();
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(LiveThreads(), threads);
        EXPECT_FALSE(p.Hub().IsOpen());

        const int audio = BindUdp(base);  // the audio port is free again
        EXPECT_GE(audio, 0);
        close(audio);
        close(blocker);
        EXPECT_EQ(CreateOn(p, "", base), 1) << "nothing was left behind to trip over";
    }
    EXPECT_EQ(OpenDescriptors(), descriptors - 1);  // less the blocker
    EXPECT_EQ(LiveThreads(), threads);
    EXPECT_FALSE(logs.Contains("force close")) << logs.Dump();
}

// Going offline finishes the FEC group that the last frame began: its parity
// (k' = the frame's slices in its head) leaves before the sockets close,
// whichever thread hands it out. A channel's datagrams are handed out by one
// thread at a time, so the parity that Close's flush numbers may leave from
// the send thread that is still handing out the last slice; and a group left
// open 200 ms is finished by housekeeping's idle flush, its parity then
// leaving from the housekeeping thread. Either one may be slow to hand out;
// the cases hold that thread there (OnDatagramOut) until Close has marked the
// process closed, so that the order does not depend on the machine's speed.

uint8_t PayloadType(const uint8_t* datagram) {
    return datagram[1] & 0x7f;
}

// Holds the first video datagram that `pick` chooses on its way out, on the
// thread that hands it out, until Release.
class HoldingProcess : public RecordingProcess {
public:
    using Pick = bool (*)(uint32_t mediaBefore, const uint8_t* datagram, uint32_t slices);

    HoldingProcess(Pick pick, uint32_t slices) : m_pick(pick), m_slices(slices) {}
    ~HoldingProcess() override {
        Release();
        Close();  // joins every thread that could still be in the hook
    }

    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_holdLock);
        return m_holdChanged.wait_for(lock, kWait, [&] { return m_held; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_holdLock);
            m_released = true;
        }
        m_holdChanged.notify_all();
    }

protected:
    void OnDatagramOut(bool video, int32_t /*len*/, const uint8_t* data) override {
        if (!video || m_pick == nullptr) {
            return;
        }
        std::unique_lock<std::mutex> lock(m_holdLock);
        const uint32_t mediaBefore = m_mediaOut;
        m_mediaOut += PayloadType(data) == RTP_PT_VIDEO ? 1 : 0;
        if (m_held || !m_pick(mediaBefore, data, m_slices)) {
            return;
        }
        m_held = true;
        m_holdChanged.notify_all();
        m_holdChanged.wait(lock, [&] { return m_released; });
    }

private:
    const Pick m_pick;
    const uint32_t m_slices;
    std::mutex m_holdLock;
    std::condition_variable m_holdChanged;
    uint32_t m_mediaOut = 0;  // m_holdLock
    bool m_held = false;      // m_holdLock
    bool m_released = false;  // m_holdLock
};

struct LastGroupCase {
    std::string name;
    HoldingProcess::Pick pick;  // null: nothing held, Close's own flush
};

void PrintTo(const LastGroupCase& c, std::ostream* out) {
    *out << c.name;
}

class AVProcessLastGroup : public ::testing::TestWithParam<LastGroupCase> {};

TEST_P(AVProcessLastGroup, ItsParityLeavesBeforeTheSocketsClose) {
    const Bytes frame(3000, 2);
    const uint32_t slices = SD_CutVideoFrame(static_cast<uint32_t>(frame.size()), 28).count;
    ASSERT_GT(slices, 1u);
    HoldingProcess sender(GetParam().pick, slices);
    ASSERT_EQ(CreateOn(sender, "127.0.0.1", 0), 1);
    const int video = BindUdp(0);
    const int audio = BindUdp(0);
    ASSERT_EQ(sender.SetPeer("127.0.0.1", PortOf(video), PortOf(audio)), 1);
    sender.SendVideoStreamData(static_cast<uint32_t>(frame.size()), frame.data());

    std::vector<Bytes> media;
    std::vector<Bytes> parity;
    Bytes buffer(2048);
    const auto readOne = [&](int timeoutMs) {
        pollfd wait{video, POLLIN, 0};
        if (poll(&wait, 1, timeoutMs) != 1) {
            return false;
        }
        const ssize_t n = recv(video, buffer.data(), buffer.size(), 0);
        if (n > 0 && PayloadType(buffer.data()) == RTP_PT_VIDEO) {
            media.emplace_back(buffer.begin(), buffer.begin() + n);
        } else if (n > 0 && PayloadType(buffer.data()) == RTP_PT_PARITY) {
            parity.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return n > 0;
    };
    if (GetParam().pick == nullptr) {
        // Close drops the slices still queued: it comes once they are out.
        while (media.size() < slices && readOne(20000)) {
        }
        ASSERT_EQ(media.size(), slices) << "the frame's media";
        sender.Close();
    } else {
        ASSERT_TRUE(sender.WaitHeld());
        std::thread closer([&] { sender.Close(); });
        EXPECT_TRUE(HoldsSoon([&] { return !sender.IsOpen(); }));
        sender.Release();
        closer.join();
    }
    while (readOne(0)) {  // a loopback datagram sent is one queued here
    }
    EXPECT_EQ(media.size(), slices) << "the frame's media";
    ASSERT_EQ(parity.size(), std::min<size_t>(slices, 8)) << "as many as announced, at most k'";
    for (const Bytes& d : parity) {
        EXPECT_EQ(d[RTP_SEND_HEADER_LEN + 6], slices) << "k' in the parity head";
    }
    close(video);
    close(audio);
}

INSTANTIATE_TEST_SUITE_P(
    AVProcessLife, AVProcessLastGroup,
    ::testing::Values(LastGroupCase{"ClosesOwnFlush", nullptr},
                      // Close's flush queues the parity behind the drain of the send thread,
                      // held on the frame's last slice.
                      LastGroupCase{"BehindTheSendThreadsLastSlice",
                                    [](uint32_t mediaBefore, const uint8_t* d, uint32_t slices) {
                                        return PayloadType(d) == RTP_PT_VIDEO &&
                                               mediaBefore + 1 == slices;
                                    }},
                      // The group went idle: housekeeping finished it before Close came, and
                      // holds its first parity datagram.
                      LastGroupCase{"FinishedByHousekeepingsIdleFlush",
                                    [](uint32_t, const uint8_t* d, uint32_t) {
                                        return PayloadType(d) == RTP_PT_PARITY;
                                    }}),
    [](const ::testing::TestParamInfo<LastGroupCase>& info) { return info.param.name; });

// ---- peer learning -----------------------------------------------------------------------------

TEST(AVProcessPeer, LearnedPerMediumFromAcceptedDatagramsOnly) {
    RecordingProcess receiver;
    RecordingProcess sender;
    ASSERT_EQ(CreateOn(receiver, "127.0.0.1", 0, 0), 1);
    ASSERT_EQ(CreateOn(sender, "127.0.0.1", 0, 0), 1);
    ASSERT_EQ(
        sender.SetPeer("127.0.0.1", receiver.GetBoundVideoPort(), receiver.GetBoundAudioPort()), 1);
    EXPECT_EQ(receiver.GetPeerAddress(), 0u);

    // Junk from another socket is not accepted and teaches nothing.
    const int stranger = BindUdp(0);
    const Bytes junk(200, 0x5A);
    SendTo(stranger, receiver.GetBoundVideoPort(), junk.data(), junk.size());
    SendTo(stranger, receiver.GetBoundAudioPort(), junk.data(), junk.size());

    // Two frames: a source is taken in once its datagrams confirm one another.
    const Bytes audio(100, 1);
    sender.SendAudioStreamData(100, audio.data());
    sender.SendAudioStreamData(100, audio.data());
    ASSERT_TRUE(receiver.WaitAudio(2));
    // The receive thread learns the peer once the hub has taken the datagram,
    // which may be after the output thread handed the frame on.
    ASSERT_TRUE(HoldsSoon([&] { return receiver.GetPeerAudioPort() != 0; }));
    EXPECT_EQ(receiver.GetPeerAddress(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(receiver.GetPeerAudioPort(), sender.GetBoundAudioPort());
    EXPECT_EQ(receiver.GetPeerVideoPort(), 0) << "video waits for a video datagram";

    const Bytes video(1000, 2);
    sender.SendVideoStreamData(1000, video.data());
    sender.SendVideoStreamData(1000, video.data());  // lets the first one out
    ASSERT_TRUE(receiver.WaitVideo(1));
    ASSERT_TRUE(HoldsSoon([&] { return receiver.GetPeerVideoPort() != 0; }));
    EXPECT_EQ(receiver.GetPeerVideoPort(), sender.GetBoundVideoPort());
    close(stranger);

    EXPECT_EQ(sender.SetPeer("not an address", 1, 1), 0);
    receiver.Close();
    EXPECT_EQ(receiver.GetPeerAddress(), 0u);
    EXPECT_EQ(receiver.SetPeer("127.0.0.1", 1, 1), 0) << "closed";
}

// ---- receive path --------------------------------------------------------------------------

class AVProcessReceiveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateOn(process, "127.0.0.1", 0, 0), 1); }

    // A good audio packet behind the ones under test: once it is out, every
    // packet before it has been handled.
    void Flush(size_t audioSeen) {
        DeliverAudio(process, AudioPacket(Bytes(10, 9), 0));
        ASSERT_TRUE(process.WaitAudio(audioSeen + 1));
    }

    RecordingProcess process;
};

TEST_F(AVProcessReceiveTest, RefusesBadPacketsBeforeReadingThem) {
    LogCapture logs;
    const Bytes shortPacket(10, 2);
    CAVProcess::OnVideoMediaPacket(10, shortPacket.data(), 1, 0, &process);
    CAVProcess::OnAudioMediaPacket(35, Bytes(35, 2).data(), 1, 0, &process);
    EXPECT_TRUE(logs.Contains("Recv invalid video packet len:10 from server!")) << logs.Dump();

    Bytes badMarker = AudioPacket(Bytes(20, 1), 0);
    badMarker[MEDIA_HEADER_MARKER_OFFSET] = 3;
    DeliverAudio(process, badMarker);
    EXPECT_TRUE(logs.Contains("Recv invalid audio packet:3 from server!")) << logs.Dump();

    Bytes otherStream = VideoPacket(Bytes(20, 1), 0, 1, 1, 0);
    otherStream[MEDIA_HEADER_STREAM_OFFSET] = 1;
    DeliverVideo(process, otherStream);
    EXPECT_TRUE(logs.Contains("invalid video packet recv with index:1!")) << logs.Dump();

    const Bytes tooLong = AudioPacket(Bytes(2048 - MEDIA_HEADER_LEN + 1, 1), 0);
    DeliverAudio(process, tooLong);
    EXPECT_TRUE(logs.Contains("Invalid len:2049 with index:0 when call OnReciveAudioData!!"))
        << logs.Dump();

    Bytes lengthMismatch = AudioPacket(Bytes(20, 1), 0);
    lengthMismatch[0] = 21;
    DeliverAudio(process, lengthMismatch);
    Flush(0);
    EXPECT_TRUE(logs.Contains("invalid audio:0 avpacket with desc len: 21, real len:20!"))
        << logs.Dump();
    EXPECT_EQ(process.AudioCount(), 1u) << "only the flushing packet came out";
}

// The complete and previous-lost flags of the hub mean nothing in block
// framing; an audio-flagged packet on the video side is dropped silently.
TEST_F(AVProcessReceiveTest, VideoFramesComeOutWithTheirFlags) {
    const Bytes a(300, 1), b(300, 2), c(100, 3);
    CAVProcess::OnVideoMediaPacket(336, VideoPacket(a, 40, 7, 2, 0).data(), 0, 1, &process);
    Bytes audioFlagged = VideoPacket(a, 40, 7, 2, 1);
    audioFlagged[30] = 0;
    DeliverVideo(process, audioFlagged);
    DeliverVideo(process, VideoPacket(b, 40, 7, 2, 1));
    DeliverVideo(process, VideoPacket(c, 80, 9, 1, 0));
    DeliverVideo(process, VideoPacket(c, 120, 10, 1, 0));
    ASSERT_TRUE(process.WaitVideo(2));
    const std::vector<VideoFrame> frames = process.Video();
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(frames[0].bytes, joined);
    EXPECT_EQ(frames[0].pts, 40u);
    EXPECT_EQ(frames[0].complete, 1);
    EXPECT_EQ(frames[0].gap, 0);
    EXPECT_EQ(frames[1].bytes, c);
    EXPECT_EQ(frames[1].gap, 1) << "sequence 8 was skipped";
}

// ---- output threads on the fake clock ---------------------------------------------------------

// The process's five waiting loops (two output, two send, the watch) run on
// the fake clock; packets go in as the hub's delivery thread hands them on.
class AVProcessClockTest : public ::testing::Test {
protected:
    static constexpr int kLoops = 5;

    void SetUp() override { ASSERT_EQ(CreateOn(process, "127.0.0.1", 0, 300), 1); }
    void TearDown() override {
        waiter.RunInRealTime();
        process.Close();
    }

    FakeClock clock{0xFFFFFF00};  // across the clock's wrap
    FakeWaiter waiter{clock};
    RecordingProcess process{&clock, &waiter};
};

// The output thread looks at the head after each 2 ms pause: parked at the
// start, it sees the packets queued at 0 ms from 2 ms on, releases the first
// once it is 0.8 B old and the second at the first pause that ends 23 ms
// (its timestamp step) or more after that.
TEST_F(AVProcessClockTest, OutputThreadHoldsToEightTenthsOfBThenFollowsTheSteps) {
    ASSERT_TRUE(waiter.WaitIdle(kLoops));
    const uint32_t start = clock.NowMs();
    DeliverAudio(process, AudioPacket(Bytes(50, 1), 1000));
    DeliverAudio(process, AudioPacket(Bytes(50, 2), 1023));
    std::vector<uint32_t> releases;
    while (clock.NowMs() - start < 300) {
        clock.Advance(1);
        ASSERT_TRUE(waiter.WaitIdle(kLoops));
        while (releases.size() < process.AudioCount()) {
            releases.push_back(clock.NowMs() - start);
        }
    }
    EXPECT_EQ(releases, (std::vector<uint32_t>{240, 264}));
    ASSERT_EQ(process.AudioCount(), 2u);
    EXPECT_EQ(process.Audio()[1].timestamp, 1023u);
}

// With the output thread holding, the 501st audio packet finds no pack; Close
// then ends the thread through its run flag, as no pack is left for a stop.
TEST_F(AVProcessClockTest, ExhaustedPoolDropsWithAWarningAndStillCloses) {
    LogCapture logs;
    for (int i = 0; i < AVPROCESS_AUDIO_RECV_PACKS + 3; ++i) {
        DeliverAudio(process, AudioPacket(Bytes(20, 1), 0));
    }
    EXPECT_TRUE(logs.Contains("Empty pack is exhaust when call OnReciveAudioData for queue:0!"))
        << logs.Dump();
    EXPECT_EQ(logs.Count("Empty pack is exhaust when call OnReciveAudioData"), 1)
        << "the warning is rate-limited";
    waiter.RunInRealTime();
    process.Close();
    EXPECT_FALSE(logs.Contains("force close")) << logs.Dump();
}

// While the send threads sleep (the clock stands), submissions fill the send
// pools: a frame that finds no pack, or none for some of its slices, is
// counted, so that the owner can say what did not go out.
TEST_F(AVProcessClockTest, FramesTheSendPoolsHaveNoRoomForAreCounted) {
    ASSERT_TRUE(waiter.WaitIdle(kLoops));
    const Bytes frame(30000, 3);  // 34 slices of at most 900 bytes
    const uint32_t slices = SD_CutVideoFrame(static_cast<uint32_t>(frame.size()), 28).count;
    const uint32_t whole = AVPROCESS_VIDEO_SEND_PACKS / slices;
    for (uint32_t i = 0; i < whole + 2; ++i) {
        process.SendVideoStreamData(static_cast<uint32_t>(frame.size()), frame.data());
    }
    const Bytes sound(300, 4);
    for (int i = 0; i < AVPROCESS_AUDIO_SEND_PACKS + 3; ++i) {
        process.SendAudioStreamData(static_cast<uint32_t>(sound.size()), sound.data());
    }
    EXPECT_EQ(process.GetUnsentVideoFrames(), 2u) << "one in part, one whole";
    EXPECT_EQ(process.GetUnsentAudioFrames(), 3u);
}

// The owner ends its stream while the send thread has sent none of the last
// frame's slices yet (it sleeps until the clock moves): FinishSending waits
// on the clock until they have left, then sends the parity of the short
// group they began (k' = the frame's slices). Called again with nothing
// queued it finishes no group and only stays its linger.
TEST_F(AVProcessClockTest, FinishSendingSendsTheQueuedSlicesThenTheirParity) {
    const int video = BindUdp(0);
    const int audio = BindUdp(0);
    ASSERT_EQ(process.SetPeer("127.0.0.1", PortOf(video), PortOf(audio)), 1);
    ASSERT_TRUE(waiter.WaitIdle(kLoops));
    const Bytes frame(3000, 2);
    const uint32_t slices = SD_CutVideoFrame(static_cast<uint32_t>(frame.size()), 28).count;
    ASSERT_GT(slices, 1u);
    process.SendVideoStreamData(static_cast<uint32_t>(frame.size()), frame.data());

    // The owner's thread finishes; this one moves the clock for it and for
    // the process's loops.
    const auto finish = [&](uint32_t lingerMs) {
        std::atomic<bool> finished{false};
        std::thread owner([&] {
            process.FinishSending(lingerMs);
            finished = true;
        });
        while (!finished.load()) {
            clock.Advance(1);
            if (!waiter.WaitIdle(kLoops)) {
                ADD_FAILURE() << "the process's loops did not settle";
                waiter.RunInRealTime();
                break;
            }
        }
        owner.join();
    };
    std::vector<Bytes> datagrams;
    Bytes buffer(2048);
    const auto readAll = [&] {
        pollfd wait{video, POLLIN, 0};
        while (poll(&wait, 1, 0) == 1) {
            const ssize_t n = recv(video, buffer.data(), buffer.size(), 0);
            ASSERT_GT(n, 0);
            datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    };
    const auto parityCount = [&] {
        return std::count_if(datagrams.begin(), datagrams.end(),
                             [](const Bytes& d) { return (d[1] & 0x7f) == RTP_PT_PARITY; });
    };

    finish(0);
    readAll();  // loopback: what was sent is there
    ASSERT_EQ(datagrams.size(), slices + std::min<size_t>(slices, 8)) << "media, then parity";
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const Bytes& d = datagrams[i];
        ASSERT_EQ((d[1] & 0x7f) == RTP_PT_PARITY, i >= slices) << "datagram " << i;
        if (i >= slices) {
            EXPECT_EQ(d[RTP_SEND_HEADER_LEN + 6], slices) << "k' in the parity head";
        }
    }

    const uint32_t before = clock.NowMs();
    finish(120);
    EXPECT_GE(clock.NowMs() - before, 120u) << "the linger";
    readAll();
    EXPECT_EQ(parityCount(), static_cast<ptrdiff_t>(std::min<size_t>(slices, 8)))
        << "nothing left to finish";
    close(video);
    close(audio);
}

// ---- the receive side on the caller's thread -------------------------------------------------

// The same release rule and reassembly without a thread: held to 0.8 B,
// then handed on in the caller's steps; Close undoes it and a second open
// starts afresh (the destructor closes the last one).
TEST(AVProcessReceiveSide, RunsTheOutputStepsOnTheCallersThread) {
    FakeClock clock{0xFFFFFFF0};  // across the clock's wrap
    RecordingProcess process{&clock};
    for (int session = 0; session < 2; ++session) {
        ASSERT_EQ(process.OpenReceiveSide(100), 1);
        EXPECT_EQ(process.OpenReceiveSide(100), 0) << "open already";
        for (uint16_t i = 0; i < 3; ++i) {
            DeliverVideo(process, VideoPacket(Bytes(10, static_cast<uint8_t>(i)), 0, 1, 3, i));
        }
        DeliverAudio(process, AudioPacket(Bytes(20, 7), 0));
        EXPECT_EQ(process.RunVideoOutput(), 0);
        clock.Advance(79);
        EXPECT_EQ(process.RunVideoOutput(), 0);
        clock.Advance(1);
        EXPECT_EQ(process.RunVideoOutput(), 3);
        EXPECT_EQ(process.RunAudioOutput(), 1);
        ASSERT_EQ(process.VideoCount(), size_t(session) + 1);
        const VideoFrame frame = process.Video().back();
        EXPECT_EQ(frame.bytes.size(), 30u);
        EXPECT_EQ(frame.complete, 1);
        EXPECT_EQ(process.AudioCount(), size_t(session) + 1);
        if (session == 0) {
            process.Close();
            EXPECT_FALSE(process.IsOpen());
            EXPECT_EQ(process.RunVideoOutput(), 0);
        }
    }
}

}  // namespace
