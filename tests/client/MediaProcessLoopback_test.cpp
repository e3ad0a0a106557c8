// ctest-labels: threaded
// A whole receive run: a terminal sends a generated clip (H.264 and AAC) to
// a media engine on loopback, losing 5 % of its video datagrams; the
// engine's display slot gets every picture at the clip's size, its sound
// slot gets the tone, and its recording plays back without a complaint. An
// engine that overrides only the four-value display slot gets every picture.
#include "MediaProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "MediaProcessTestSupport.h"
#include "SDAVProcessTestSupport.h"
#include "AdtsFrames.h"
#include "AnnexB.h"
#include "FfmpegTools.h"
#include "MediaFiles.h"
#include "Tones.h"
#include "TsReader.h"
#include "SDRtp.h"
#include "SDTerminalTestSupport.h"
#include "TempDir.h"

namespace {

using avprocess_test::FreeBasePort;
using engine_test::Bytes;
using engine_test::RecordingEngine;

constexpr uint64_t kSlicesInFlight = 400;  // far below every pool on the way
constexpr size_t kPayloadFrames = 60;
constexpr size_t kPaddingFrames = 10;  // the last frames leave once later ones arrive
constexpr size_t kLeadInFrames = 2;    // sent before the loss begins

TEST(MediaProcessLoopback, AClipSentWithLossIsShownHeardAndRecorded) {
    mediatest::StreamOptions options;
    options.frames = 50;
    options.keyint = 25;
    const mediatest::Stream clip = mediatest::Encode(options);
    CSDAudioFdkAac coder;
    ASSERT_EQ(coder.Open(), 1);
    const std::vector<Bytes> adts =
        mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440, 3.0, 8000));
    ASSERT_GE(adts.size(),
              terminal_test::LiveSource::AudioFramesFor(kPayloadFrames + kPaddingFrames));

    TempDir dir("engine-loopback");
    const std::string recording = dir.Path() + "down.ts";
    auto engine = std::make_unique<RecordingEngine>(1);
    const uint16_t port = FreeBasePort();
    ASSERT_EQ(engine->Create("127.0.0.1", port, 100, 0), 1);
    ASSERT_EQ(engine->CreateDownTsMux(recording.c_str()), 1);
    FakeClock senderClock;
    CSDTerminal sender(nullptr, &senderClock);
    sender.IFace_SetTransParams(300, 0);
    ASSERT_EQ(sender.IFace_OnlineUser("127.0.0.1", FreeBasePort()), 0);
    ASSERT_EQ(sender.SetPeer("127.0.0.1", port + 2, port), 1);

    terminal_test::SliceWindow window(kSlicesInFlight);
    terminal_test::LiveSource source(sender, senderClock, adts);
    for (size_t k = 0; k < kPayloadFrames + kPaddingFrames; ++k) {
        // The engine takes the stream up at the first datagram it sees, as
        // when it joins a live stream midway: nothing in front of that one
        // can ever come out. So the loss begins once the first picture is out.
        if (k == kLeadInFrames) {
            ASSERT_TRUE(engine->WaitPictures(1));
            sender.SetVideoLossSimulate(RTP_LOSS_PERCENT, 5);
        }
        const Bytes& unit = clip.units[k % clip.units.size()];
        const size_t needed = window.FramesOutBefore(static_cast<uint32_t>(unit.size()));
        ASSERT_TRUE(engine->WaitPictures(needed)) << "frame " << k;
        source.SendPicture(k, unit);
    }
    ASSERT_TRUE(engine->WaitPictures(kPayloadFrames));
    ASSERT_TRUE(
        engine->WaitPcm(source.AudioSent() - 4));  // the last ones may wait for later packets
    sender.IFace_OfflineUser();
    engine->Close();  // closes the recording

    const std::vector<engine_test::Picture> pictures = engine->Pictures();
    for (size_t k = 0; k < kPayloadFrames; ++k) {
        ASSERT_EQ(pictures[k].width, 320u);
        ASSERT_EQ(pictures[k].height, 240u);
        EXPECT_EQ(engine_test::IdentifyPicture(clip, pictures[k]),
                  static_cast<int>(k % clip.units.size()))
            << "picture " << k;
    }
    std::vector<int16_t> samples;
    for (const engine_test::PcmBlock& block : engine->Pcm()) {
        ASSERT_EQ(block.bytes.size(), 4096u);
        const auto* s = reinterpret_cast<const int16_t*>(block.bytes.data());
        samples.insert(samples.end(), s, s + 2048);
    }
    EXPECT_NEAR(mediatest::DominantFrequency(samples.data(), samples.size() / 2, 2, 0), 440, 5);

    const mediatest::CommandResult played = mediatest::DecodeAll(recording);
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.output, "");
    const std::vector<mediatest::ProbedStream> streams = mediatest::ProbeStreams(recording);
    ASSERT_EQ(streams.size(), 2u);
}

// An engine written to the display slot of four values (picture, width,
// height, time stamp), as classes from before the pixel shape are: it must
// still receive every picture, since the engine calls the five-value slot.
class FourValueEngine : public CMediaProcess {
public:
    using CMediaProcess::CMediaProcess;
    ~FourValueEngine() override { Close(); }

    void DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                            uint32_t timestamp) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pictures.push_back(
                engine_test::Picture{Bytes(picture, picture + size_t{width} * height * 3 / 2),
                                     width, height, timestamp, VideoPixelAspect{}});
        }
        m_changed.notify_all();
    }
    bool WaitPictures(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return m_pictures.size() >= count; });
    }
    std::vector<engine_test::Picture> Pictures() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pictures;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<engine_test::Picture> m_pictures;
};

TEST(MediaProcessLoopback, AnEngineWithTheFourValueDisplaySlotGetsEveryPicture) {
    mediatest::StreamOptions options;
    options.frames = 50;
    options.keyint = 25;
    const mediatest::Stream clip = mediatest::Encode(options);
    auto engine = std::make_unique<FourValueEngine>(1);
    const uint16_t port = FreeBasePort();
    ASSERT_EQ(engine->Create("127.0.0.1", port, 100, 0), 1);
    FakeClock senderClock;
    CSDTerminal sender(nullptr, &senderClock);
    sender.IFace_SetTransParams(300, 0);
    ASSERT_EQ(sender.IFace_OnlineUser("127.0.0.1", FreeBasePort()), 0);
    ASSERT_EQ(sender.SetPeer("127.0.0.1", port + 2, port), 1);

    terminal_test::SliceWindow window(kSlicesInFlight);
    const std::vector<Bytes> noSound;  // the source keeps a reference
    terminal_test::LiveSource source(sender, senderClock, noSound);
    for (size_t k = 0; k < kPayloadFrames + kPaddingFrames; ++k) {
        const Bytes& unit = clip.units[k % clip.units.size()];
        ASSERT_TRUE(
            engine->WaitPictures(window.FramesOutBefore(static_cast<uint32_t>(unit.size()))))
            << "frame " << k;
        source.SendPicture(k, unit);
    }
    ASSERT_TRUE(engine->WaitPictures(kPayloadFrames));
    sender.IFace_OfflineUser();
    engine->Close();

    const std::vector<engine_test::Picture> pictures = engine->Pictures();
    for (size_t k = 0; k < kPayloadFrames; ++k) {
        ASSERT_EQ(pictures[k].width, 320u);
        ASSERT_EQ(pictures[k].height, 240u);
        EXPECT_EQ(engine_test::IdentifyPicture(clip, pictures[k]),
                  static_cast<int>(k % clip.units.size()))
            << "picture " << k;
    }
}

}  // namespace
