// ctest-labels: threaded
// The copy-mode network sink against a terminal on loopback that receives:
// access units and ADTS frames arrive byte-exact and in order, the
// frames carry their media times as stamps, the statistics count what went
// out and show the receiver's reports (kept after the close), --loss
// reaches the video datagrams only, and what the sink cannot send it
// refuses at Open. A key frame led by a delimiter and an SEI goes as it is,
// and the receiver still knows it for a key frame and reads its size.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AdtsFrames.h"
#include "AnnexB.h"
#include "H264Stream.h"
#include "SDAVProcessTestSupport.h"
#include "SDTerminalTestSupport.h"
#include "Tones.h"
#include "TerminalSendSink.h"

namespace {

using terminal_test::Bytes;

struct Media {
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
    uint64_t bytes = 0;
};

const Media& Clip() {
    static const Media media = [] {
        Media made;
        mediatest::StreamOptions options;
        options.frames = 20;
        options.keyint = 10;
        made.video = mediatest::Encode(options).units;
        // A file's way to begin: a delimiter and an SEI before the parameter sets.
        const Bytes lead = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
        made.video[0].insert(made.video[0].begin(), lead.begin(), lead.end());
        CSDAudioFdkAac coder;
        EXPECT_EQ(coder.Open(), 1);
        made.audio = mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440, 0.5, 8000));
        for (const auto* list : {&made.video, &made.audio}) {
            for (const Bytes& unit : *list) {
                made.bytes += unit.size();
            }
        }
        return made;
    }();
    return media;
}

class TerminalSendSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiver.IFace_SetTransParams(100, 0);
        port = avprocess_test::FreeBasePort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(receiver.IFace_OnlineUser("127.0.0.1", port), 0);
    }
    void TearDown() override { receiver.IFace_OfflineUser(); }

    SendStreamInfo Info(int lossPercent = 0) const {
        SendStreamInfo info;
        info.copy = true;
        info.hasVideo = true;
        info.hasAudio = true;
        info.width = 320;
        info.height = 240;
        info.frameRate = 25.0;
        info.lossPercent = lossPercent;
        info.peerAddress = "127.0.0.1";
        info.peerPort = port;
        return info;
    }

    // Media times from 1 s on; picture 5 comes with picture 4's time (a file
    // may say so), so its stamp must still rise.
    static int64_t VideoMs(size_t k) { return 1000 + 40 * static_cast<int64_t>(k == 5 ? 4 : k); }

    // Everything of the clip, audio before each picture as a source would.
    void SendClip(CTerminalSendSink& sink) {
        const Media& clip = Clip();
        size_t audio = 0;
        for (size_t k = 0; k < clip.video.size(); ++k) {
            for (; audio < clip.audio.size() && audio * 1024 * 25 <= k * 44100; ++audio) {
                sink.OnAudioAdts(clip.audio[audio].data(), clip.audio[audio].size(),
                                 static_cast<int64_t>(audio * 1024 * 1000 / 44100));
            }
            sink.OnVideoAccessUnit(clip.video[k].data(), clip.video[k].size(), VideoMs(k),
                                   k % 10 == 0);
        }
        for (; audio < clip.audio.size(); ++audio) {
            sink.OnAudioAdts(clip.audio[audio].data(), clip.audio[audio].size(), 0);
        }
    }

    terminal_test::RecordingOwner owner;
    CSDTerminal receiver{&owner};
    uint16_t port = 0;
};

TEST_F(TerminalSendSinkTest, CarriesTheClipByteExactAndCountsWhatWentOut) {
    CTerminalSendSink sink;
    std::string error;
    ASSERT_TRUE(sink.Open(Info(), &error)) << error;
    EXPECT_NE(sink.LocalBasePort(), 0);
    EXPECT_NE(sink.LocalBasePort(), port);
    SendClip(sink);

    const Media& clip = Clip();
    // The receiver hands a frame on when the next one begins: all but the last.
    ASSERT_TRUE(owner.WaitVideo(clip.video.size() - 1));
    ASSERT_TRUE(owner.WaitAudio(clip.audio.size() - 1));
    const std::vector<terminal_test::ReceivedVideo> video = owner.Video();
    EXPECT_EQ(video[0].bytes, clip.video[0]);
    EXPECT_EQ(mediatest::NalTypes(video[0].bytes.data(), video[0].bytes.size()),
              (std::vector<uint8_t>{9, 6, 7, 8, 6, 5}));
    EXPECT_EQ(video[0].info.key, 1u);
    EXPECT_EQ(video[0].info.width, 320u);
    for (size_t k = 1; k < clip.video.size() - 1; ++k) {
        EXPECT_EQ(video[k].bytes, clip.video[k]) << "picture " << k;
        EXPECT_EQ(video[k].info.damaged, 0u) << "picture " << k;
        EXPECT_EQ(video[k].info.key, k % 10 == 0 ? 1u : 0u) << "picture " << k;
        // Stamps are the media times, rising.
        EXPECT_EQ(video[k].pts, k == 5 ? 1161u : static_cast<uint32_t>(VideoMs(k)))
            << "picture " << k;
    }
    // The sound keeps its own times from the same start: it begins a second
    // before the pictures, as the times say.
    const std::vector<Bytes> audio = owner.Audio();
    const std::vector<uint32_t> audioStamps = owner.AudioStamps();
    ASSERT_EQ(audioStamps.size(), audio.size());
    for (size_t k = 0; k < clip.audio.size() - 1; ++k) {
        EXPECT_EQ(audio[k], clip.audio[k]) << "AAC frame " << k;
        EXPECT_EQ(audioStamps[k], static_cast<uint32_t>(k * 1024 * 1000 / 44100))
            << "AAC frame " << k;
    }

    // Media headers, RTP, framing and parity come on top of the media.
    SendSinkStats stats = sink.Stats();
    EXPECT_GT(stats.bytesSent, static_cast<int64_t>(clip.bytes));
    EXPECT_LT(stats.bytesSent, static_cast<int64_t>(clip.bytes * 3));
    // The receiver's loss reports come every half second (hang guard only).
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         stats.rttMs < 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stats = sink.Stats();
    }
    EXPECT_GE(stats.rttMs, 0);
    EXPECT_EQ(stats.videoLossPercent, 0.0);
    EXPECT_GE(stats.audioLossPercent, 0.0);
    EXPECT_TRUE(stats.network);
    sink.Close();
    EXPECT_EQ(sink.LocalBasePort(), 0);
    // What it knew at the close stays.
    const SendSinkStats closed = sink.Stats();
    EXPECT_GE(closed.bytesSent, stats.bytesSent);
    EXPECT_GE(closed.reports, stats.reports);
    EXPECT_GT(stats.reports, 0u);
}

TEST_F(TerminalSendSinkTest, LossDropsVideoDatagramsOnly) {
    CTerminalSendSink sink;
    std::string error;
    ASSERT_TRUE(sink.Open(Info(100), &error)) << error;
    SendClip(sink);
    const Media& clip = Clip();
    ASSERT_TRUE(owner.WaitAudio(clip.audio.size() - 1));
    sink.Close();
    EXPECT_TRUE(owner.Video().empty());
}

TEST_F(TerminalSendSinkTest, RefusesWhatItCannotSend) {
    struct Case {
        const char* what;
        bool copy;
        const char* address;
        uint16_t port;
        const char* error;
    };
    const Case cases[] = {
        {"pictures", false, "127.0.0.1", 4000, "only with --copy"},
        {"a name", true, "localhost", 4000, "bad peer localhost:4000"},
        {"port 0", true, "127.0.0.1", 0, "bad peer"},
        {"no room for video", true, "127.0.0.1", 65534, "bad peer"},
    };
    for (const Case& c : cases) {
        SendStreamInfo info = Info();
        info.copy = c.copy;
        info.peerAddress = c.address;
        info.peerPort = c.port;
        CTerminalSendSink sink;
        std::string error;
        EXPECT_FALSE(sink.Open(info, &error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(sink.Stats().bytesSent, -1) << c.what;
    }
}

}  // namespace
