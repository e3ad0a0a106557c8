// The sending tool's encode-mode network sink, driven by a whole session
// over a short generated clip, against a media engine receiving on
// loopback: pictures and sound arrive decodable, each stamped with its
// media time from the file's start, --bitrate reaches the
// encoder, --loss reaches the transport and comes back in the receiver's
// reports, the statistics fill in, and a receiver that asks for lost
// packets and key pictures gets them.
//
// Not in the ThreadSanitizer run: the input half decodes with FFmpeg's own
// frame threads, whose reference counts live in uninstrumented libraries;
// the engine's threads are checked there by the client's send suites.
#include "EngineSendSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../codecs/support/FfmpegTools.h"
#include "../codecs/support/Tones.h"
#include "../terminal/SDAVProcessTestSupport.h"
#include "LogCapture.h"
#include "MediaProcess.h"
#include "SendEngine.h"
#include "SendSession.h"
#include "TempDir.h"

namespace {

// Where the sink starts its search for a base port: away from the client's
// 4000, which other programs on the machine may be using.
uint16_t SearchFrom() {
    uint16_t base = avprocess_test::FreeBasePort();
    while (base > 64000) {
        base = avprocess_test::FreeBasePort();
    }
    return base;
}

// Keeps the sizes of the pictures it decodes and the PCM it plays, and
// counts the key frames that arrive.
class Receiver : public CMediaProcess {
public:
    Receiver() : CMediaProcess(1) {}
    ~Receiver() override { Close(); }

    void OnRecvVideo(const uint8_t* data, uint32_t length, uint32_t pts,
                     T_VideoFrameInfo info) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_keyFrames += info.key;
            m_videoStamps.push_back(pts);
        }
        m_changed.notify_all();
        CMediaProcess::OnRecvVideo(data, length, pts, info);
    }
    void OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t timestamp,
                     T_AudioFrameInfo info) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_audioStamps.push_back(timestamp);
        }
        CMediaProcess::OnRecvAudio(data, length, timestamp, info);
    }
    // The media headers' time stamps of what arrived, in order.
    std::vector<uint32_t> VideoStamps() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_videoStamps;
    }
    std::vector<uint32_t> AudioStamps() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_audioStamps;
    }
    bool WaitForKeyFrames(uint32_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, avprocess_test::kWait,
                                  [&] { return m_keyFrames >= count; });
    }
    uint32_t KeyFrames() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_keyFrames;
    }

    void DisplayRemoteVideo(const uint8_t* /*picture*/, uint32_t width, uint32_t height,
                            uint32_t /*timestamp*/, VideoPixelAspect /*pixel*/) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_sizes.emplace_back(width, height);
        }
        m_changed.notify_all();
    }
    void PlayRemoteAudio(const uint8_t* pcm, uint32_t bytes, uint32_t /*timestamp*/) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto* samples = reinterpret_cast<const int16_t*>(pcm);
            m_pcm.insert(m_pcm.end(), samples, samples + bytes / 2);
        }
        m_changed.notify_all();
    }
    // What is still on its way after the sender closed: a bounded wait.
    bool WaitFor(size_t pictures, size_t samples) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, avprocess_test::kWait, [&] {
            return m_sizes.size() >= pictures && m_pcm.size() >= samples;
        });
    }
    std::vector<std::pair<uint32_t, uint32_t>> Sizes() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sizes;
    }
    std::vector<int16_t> Pcm() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pcm;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<uint32_t, uint32_t>> m_sizes;
    std::vector<int16_t> m_pcm;
    uint32_t m_keyFrames = 0;
    std::vector<uint32_t> m_videoStamps;
    std::vector<uint32_t> m_audioStamps;
};

// Passes everything on to the engine sink and keeps what its statistics
// said while the media went out, and what the engine was set to.
class Tap : public ISendSink {
public:
    bool Open(const SendStreamInfo& info, std::string* error) override {
        const bool open = sink.Open(info, error);
        if (open) {
            bitRate = sink.Engine()->CurrentBitRate();
        }
        return open;
    }
    void OnVideoPicture(const AVFrame& picture, int64_t timeMs) override {
        sink.OnVideoPicture(picture, timeMs);
        Look();
        if (afterPicture) {
            afterPicture();
        }
    }
    void OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) override {
        sink.OnAudioAdts(data, bytes, timeMs);
    }
    void OnVideoAccessUnit(const uint8_t*, size_t, int64_t, bool) override { ADD_FAILURE(); }
    SendSinkStats Stats() override { return sink.Stats(); }
    void Close() override {
        // The receiver reports every half second: wait for one (a hang guard,
        // not a timing check).
        const auto until = std::chrono::steady_clock::now() + avprocess_test::kWait;
        while (maxLoss < 0 && std::chrono::steady_clock::now() < until) {
            Look();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        keyPicturesForced = sink.Engine()->KeyPicturesForced();
        sink.Close();
        EXPECT_EQ(sink.Engine(), nullptr);
    }

    void Look() {
        const SendSinkStats stats = sink.Stats();
        last = stats;
        maxLoss = std::max(maxLoss, stats.videoLossPercent);
    }

    CEngineSendSink sink{"", SearchFrom()};
    int32_t bitRate = 0;
    SendSinkStats last;
    double maxLoss = -1.0;
    uint32_t keyPicturesForced = 0;
    std::function<void()> afterPicture;  // on the session's thread
};

class EngineSendSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        clip = dir.Path() + "clip.mp4";
        const mediatest::CommandResult made = mediatest::MakeToneClip(clip);
        ASSERT_EQ(made.status, 0) << made.output;
        StartReceiver();
    }
    // A receiver of its own for each run: a new sender is a new stream.
    // nack: the receiver asks for lost video packets and for key frames.
    void StartReceiver(int32_t nack = 0) {
        receiver = std::make_unique<Receiver>();
        port = avprocess_test::FreeBasePort();
        ASSERT_EQ(receiver->Create("127.0.0.1", port, 60, nack), 1);
    }

    SendOptions Options() const {
        SendOptions options;
        options.input = clip;
        options.peerAddress = "127.0.0.1";
        options.peerPort = port;
        return options;
    }
    bool Run(const SendOptions& options, Tap* tap, std::string* error) {
        std::atomic<bool> stop{false};
        CSendSession session(options, tap, SD_RealClock(), SD_RealWaiter(), &stop, nullptr);
        return session.Run(error);
    }

    TempDir dir{"enginesink"};
    std::string clip;
    uint16_t port = 0;
    std::unique_ptr<Receiver> receiver;
};

TEST_F(EngineSendSinkTest, AClipArrivesAsPicturesAndSound) {
    struct Case {
        AVPixelFormat format;  // the form of SendVideoData each takes
        int bitrate;
    };
    for (const Case& c : {Case{AV_PIX_FMT_YUV420P, 300}, Case{AV_PIX_FMT_BGR24, 0}}) {
        SCOPED_TRACE(c.format);
        StartReceiver();
        SendOptions options = Options();
        options.pixelFormat = c.format;
        options.bitrateKbps = c.bitrate;
        Tap tap;
        std::string error;
        ASSERT_TRUE(Run(options, &tap, &error)) << error;
        EXPECT_EQ(tap.bitRate, c.bitrate != 0 ? c.bitrate : 150);
        EXPECT_GT(tap.last.bytesSent, 10000);
        EXPECT_EQ(tap.maxLoss, 0.0);
        EXPECT_GE(tap.last.audioLossPercent, 0.0);
        EXPECT_GE(tap.last.rttMs, 0);
        EXPECT_GT(tap.last.reports, 0u);

        // All but the last pictures (the receiver waits for the next before it
        // hands one on, and the one the encoder has in hand when the sink
        // closes is dropped), and nearly all of the second of sound.
        EXPECT_TRUE(receiver->WaitFor(22, 35 * 2048))
            << receiver->Sizes().size() << " pictures, " << receiver->Pcm().size() << " samples";
        for (const auto& size : receiver->Sizes()) {
            EXPECT_EQ(size, std::make_pair(320u, 240u));
        }
        const std::vector<int16_t> pcm = receiver->Pcm();
        ASSERT_GE(pcm.size(), 30u * 2048);
        EXPECT_NEAR(mediatest::DominantFrequency(pcm.data(), pcm.size() / 2, 2, 0), 440, 5);

        // Both media on the file's time line, whenever the encoders gave
        // them out: the pictures 40 ms apart from 0, the AAC frames 1,024
        // samples apart from where the sound begins, with the pictures.
        const std::vector<uint32_t> video = receiver->VideoStamps();
        const std::vector<uint32_t> audio = receiver->AudioStamps();
        ASSERT_GE(video.size(), 22u);
        ASSERT_GE(audio.size(), 35u);
        for (size_t i = 0; i < video.size(); ++i) {
            EXPECT_EQ(video[i], i * 40) << "picture " << i;
        }
        EXPECT_LE(audio[0], 1u);
        for (size_t i = 0; i < audio.size(); ++i) {
            EXPECT_EQ(audio[i] - audio[0], i * 1024 * 1000 / 44100) << "frame " << i;
        }
    }
}

TEST_F(EngineSendSinkTest, LossOfTheSentVideoComesBackInTheReports) {
    SendOptions options = Options();
    options.lossPercent = 25;
    options.loop = true;
    options.durationS = 3.0;
    Tap tap;
    std::string error;
    ASSERT_TRUE(Run(options, &tap, &error)) << error;
    EXPECT_GT(tap.maxLoss, 0.0);
    EXPECT_GT(tap.last.bytesSent, 30000);
}

// A third of the video datagrams lost on the way: the receiver's FEC cannot
// rebuild every group, so it asks for the missing packets, and the engine
// sends them again. Noise at a megabit fills many groups a second.
TEST_F(EngineSendSinkTest, ServesTheReceiversNacks) {
    const std::string noise = dir.Path() + "noise.mp4";
    const mediatest::CommandResult made = mediatest::RunCommand(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -vf "
        "noise=alls=60:allf=t -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p '" +
        noise + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    StartReceiver(1);
    LogCapture logs;
    SendOptions options = Options();
    options.input = noise;
    options.bitrateKbps = 1200;
    options.lossPercent = 30;
    options.loop = true;
    options.durationS = 2.0;
    Tap tap;
    std::string error;
    ASSERT_TRUE(Run(options, &tap, &error)) << error;
    EXPECT_GT(logs.Count("Recv remote retrans request["), 0);
    // The per-request lines are rate-limited; the count is exact.
    EXPECT_GT(tap.last.videoResent, 0u) << "no retransmission";
}

// The receiver asks for a key frame once its pictures flow: the next picture
// handed over becomes one, the only one besides the first (the engine's
// GOP is five seconds, longer than the run).
TEST_F(EngineSendSinkTest, MakesAKeyPictureOnTheReceiversRequest) {
    StartReceiver(1);
    LogCapture logs;
    SendOptions options = Options();
    options.loop = true;
    options.durationS = 2.0;
    Tap tap;
    bool asked = false;
    tap.afterPicture = [&] {
        if (!asked && receiver->KeyFrames() == 1) {
            asked = true;
            receiver->Terminal()->Hub().VideoChannel().SendIdrRequest();
        }
    };
    std::string error;
    ASSERT_TRUE(Run(options, &tap, &error)) << error;
    ASSERT_TRUE(asked) << "no picture reached the receiver";
    EXPECT_EQ(logs.Count("Remote IDR request!"), 1);
    EXPECT_EQ(tap.keyPicturesForced, 1u);
    EXPECT_EQ(logs.Count("Key picture forced"), 1);
    EXPECT_TRUE(receiver->WaitForKeyFrames(2));
    EXPECT_EQ(receiver->KeyFrames(), 2u);
}

// The network watch's frame-drop interval: the client's engine declines it,
// the tool's accepts it, so that the terminal moves the redundancy offset.
TEST(SendEngineTest, AcceptsTheFrameDropInterval) {
    CSendEngine engine;
    CMediaProcess client(0);
    EXPECT_NE(engine.Terminal()->OnFrameDropInterval(5), 0);
    EXPECT_EQ(engine.FrameDropInterval(), 5);
    EXPECT_EQ(client.Terminal()->OnFrameDropInterval(5), 0);
}

TEST_F(EngineSendSinkTest, RefusesCopiesAndBadPeers) {
    struct Case {
        bool copy;
        std::string address;
        uint16_t port;
        std::string error;
    };
    const std::vector<Case> cases = {
        {true, "127.0.0.1", 4000, "not copies"},
        {false, "127.0.0.1", 65534, "room for video"},
        {false, "localhost", 4000, "bad receiver address 'localhost'"},
    };
    for (const Case& c : cases) {
        SendStreamInfo info;
        info.copy = c.copy;
        info.hasVideo = true;
        info.peerAddress = c.address;
        info.peerPort = c.port;
        CEngineSendSink sink("", SearchFrom());
        std::string error;
        EXPECT_FALSE(sink.Open(info, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(sink.Engine(), nullptr);
        EXPECT_EQ(sink.Stats().bytesSent, -1);
        sink.Close();
    }
}

}  // namespace
