// ctest-labels: threaded
// The media engine's create and close: the encoder choice on this machine,
// the refusals, the full undo of a create that fails at any step, close
// twice, the destructor of an open engine, and the offline statistics.
#include "MediaProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "AnnexB.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "TestPictures.h"
#include "SDAVProcessTestSupport.h"
#include "SDStreamPack.h"
#include "SDTerminalTestSupport.h"

namespace {

using avprocess_test::FreeBasePort;
using avprocess_test::LiveThreads;
using avprocess_test::OpenDescriptors;
using Orlimar::alog::kLevelError;
using Orlimar::alog::kLevelInfo;

// An engine whose create fails at one chosen step.
class FaultyEngine : public CMediaProcess {
public:
    // Picks the one (step, index) pair at which create reports failure. The engine starts armed,
    // so its first Create fails at exactly that point.
    FaultyEngine(MediaCreateStep step, int index)
        : CMediaProcess(1), m_step(step), m_index(index) {}
    // Disarms the fault, so the next Create on the same object runs every step. The loop below
    // uses this to show that a failed create leaves the object reusable.
    void Heal() { m_armed = false; }

protected:
    // The base class asks this hook per step and per stream index. It returns true only while
    // armed and only when both step and index match, so a per-stream step such as kDecoderOpen
    // fails for the chosen stream alone.
    bool CreateStepFails(MediaCreateStep step, int index) override {
        return m_armed && step == m_step && index == m_index;
    }

private:
    MediaCreateStep m_step;
    int m_index;
    bool m_armed = true;
};

// Checks the state a closed engine must be in. It runs after Close and after every failed Create,
// so a create that stops part way must undo to exactly this state.
void ExpectAllReleased(const CMediaProcess& engine) {
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_EQ(engine.X264Encoder(), nullptr);
    EXPECT_EQ(engine.QsvEncoder(), nullptr);
    EXPECT_EQ(engine.NviEncoder(), nullptr);
    EXPECT_EQ(engine.EncodeQueue(), nullptr);
    // The loop variable is streamed into each failure message, so the report names the stream
    // whose decoder or AAC coder was left behind.
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        EXPECT_EQ(engine.Decoder(i), nullptr) << i;
        EXPECT_EQ(engine.AacCoder(i), nullptr) << i;
    }
    // Terminal() is dereferenced even on a closed engine, so the terminal object outlives Close;
    // only its online state is reset.
    EXPECT_FALSE(engine.Terminal()->IsOnline());
    EXPECT_FALSE(engine.DownTsMuxOn());
}

TEST(MediaProcessCreate, UsesX264WithoutHardwareAndSizesTheEncodeQueue) {
    LogCapture logs;
    CMediaProcess engine(1);
    const uint16_t port = FreeBasePort();
    // Create answers 1 on success and 0 on refusal or failure.
    ASSERT_EQ(engine.Create("127.0.0.1", port, 300, 0), 1);
    EXPECT_TRUE(engine.IsOpen());
    EXPECT_TRUE(engine.Terminal()->IsOnline());
    // The 300 given to Create appears as JittBuff:300 in this one info line.
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo,
                                "MediaProcess create with VideoQuality:faster "
                                "JittBuff:300 Fec:fix RedunRatio:30 Group:28 Nack:0"),
              1);
    // Each hardware probe must log its absence exactly once. On a machine without either encoder,
    // x264 is the one chosen.
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, "Qsv Hardware Encode is Not support by this machine!"),
              1);
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, "Nvi Hardware Encode is Not support by this machine!"),
              1);
    // The remote part is empty because no peer has been set yet.
    EXPECT_TRUE(logs.Contains("IFace_OnlineUser success with type:2  Local ip:127.0.0.1 port:" +
                              std::to_string(port) + "  Remote ip: port:0!"));
    EXPECT_FALSE(engine.HardwareInUse());
    EXPECT_NE(engine.X264Encoder(), nullptr);
    ASSERT_NE(engine.EncodeQueue(), nullptr);
    // The queue holds 60 packs. The stride checks below allow the pool's rounding, bounded here to
    // fewer than 16 extra bytes.
    EXPECT_EQ(engine.EncodeQueue()->iPackCount, 60);
    EXPECT_GE(engine.EncodeQueue()->iPackStride, 3110440);  // the pool rounds packs up a little
    EXPECT_LT(engine.EncodeQueue()->iPackStride, 3110440 + 16);
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        EXPECT_NE(engine.Decoder(i), nullptr);
        EXPECT_NE(engine.AacCoder(i), nullptr);
    }
    // The terminal's audio port is the base port passed to Create.
    EXPECT_EQ(engine.Terminal()->GetBoundAudioPort(), port);

    // A second create is refused and changes nothing.
    CX264_Encoder* const encoder = engine.X264Encoder();
    // While open, a second Create returns 0. The same encoder pointer and bound port afterwards
    // show that nothing was rebuilt.
    EXPECT_EQ(engine.Create("127.0.0.1", FreeBasePort(), 300, 0), 0);
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, "MediaProcess create failed, should close:0 first!"),
              1);
    EXPECT_TRUE(engine.IsOpen());
    EXPECT_EQ(engine.X264Encoder(), encoder);
    EXPECT_EQ(engine.Terminal()->GetBoundAudioPort(), port);

    engine.Close();
    ExpectAllReleased(engine);
    // A second Close on a closed engine must leave the same released state.
    engine.Close();  // closed: nothing
    ExpectAllReleased(engine);
}

TEST(MediaProcessCreate, AFailedOnlineCallLeavesTheEngineClosedAndReusable) {
    LogCapture logs;
    CMediaProcess engine(1);
    // Port 0 makes the online call fail, which is the last step of create, so everything built
    // before it must be released again.
    EXPECT_EQ(engine.Create("127.0.0.1", 0, 300, 0), 0);
    EXPECT_EQ(logs.CountAtLevel(kLevelError,
                                "IFace_OnlineUser failed with type:2  Local "
                                "ip:127.0.0.1 port:0  Remote ip: port:0!"),
              1);
    ExpectAllReleased(engine);
    // The same object then creates with an empty local address, showing the failure left nothing
    // that blocks a later create.
    ASSERT_EQ(engine.Create("", FreeBasePort(), 300, 1), 1);
    EXPECT_TRUE(engine.Terminal()->IsOnline());
}

TEST(MediaProcessCreate, AFailureAtEveryStepIsUndoneCompletely) {
    struct Step {
        MediaCreateStep step;
        int index;
        const char* line;
    };
    // Steps that take a stream index are tried at stream 0 and at a later stream, so cleanup of
    // partly filled per-stream arrays is exercised.
    const Step steps[] = {
        {MediaCreateStep::kVideoStreamBuffer, 0, "m_pVideoStreamBuf calloc failed"},
        {MediaCreateStep::kAudioStreamBuffer, 0, "m_pAudioStreamBuf calloc failed"},
        {MediaCreateStep::kVideoDecodeBuffer, 0, "m_pVideoDecOut:0 calloc failed"},
        {MediaCreateStep::kVideoDecodeBuffer, 5, "m_pVideoDecOut:5 calloc failed"},
        {MediaCreateStep::kPcmBuffer, 3, "m_pAudioDecOut:3 calloc failed"},
        {MediaCreateStep::kX264Open, 0, "X264 Enc open failed!"},
        {MediaCreateStep::kDecoderOpen, 0, "X264 Dec:0 open failed!"},
        {MediaCreateStep::kDecoderOpen, 4, "X264 Dec:4 open failed!"},
        {MediaCreateStep::kAacOpen, 0, "CSDAudioFdkAac:0 open fail..."},
        {MediaCreateStep::kAacOpen, 5, "CSDAudioFdkAac:5 open fail..."},
        {MediaCreateStep::kEncodeQueue, 0, "MsgQCreate for video encode failed!"},
        {MediaCreateStep::kEncodeThread, 0, "VideoEncodeThread create failed!."},
        {MediaCreateStep::kOnline, 0, "IFace_OnlineUser failed with type:2"},
    };
    // Baselines taken before any engine exists. Each failed create must return to both counts, so
    // started threads and opened sockets are undone too.
    const size_t threads = LiveThreads();
    const size_t descriptors = OpenDescriptors();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        LogCapture logs;
        FaultyEngine engine(s.step, s.index);
        EXPECT_EQ(engine.Create("127.0.0.1", FreeBasePort(), 300, 0), 0);
        EXPECT_EQ(logs.Count(s.line), 1);
        ExpectAllReleased(engine);
        EXPECT_EQ(LiveThreads(), threads);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        // After Heal, the same object must create and close normally, proving the failure left no
        // half-built state.
        engine.Heal();
        ASSERT_EQ(engine.Create("127.0.0.1", FreeBasePort(), 300, 0), 1);
        engine.Close();
        ExpectAllReleased(engine);
    }
    EXPECT_EQ(LiveThreads(), threads);
}

TEST(MediaProcessCreate, DeletingAnOpenEngineClosesItFirst) {
    const size_t threads = LiveThreads();
    auto engine = std::make_unique<CMediaProcess>(1);
    ASSERT_EQ(engine->Create("127.0.0.1", FreeBasePort(), 300, 0), 1);
    // An open engine runs at least one thread of its own; the reset below must end it without an
    // explicit Close.
    EXPECT_GT(LiveThreads(), threads);
    engine.reset();
    EXPECT_EQ(LiveThreads(), threads);
}

// The encode thread (idle in the client, which queues no picture): pictures
// put into the encode queue leave through x264 and the terminal; a skip
// pack is passed over.
TEST(MediaProcessEncode, QueuedPicturesAreEncodedAndSent) {
    // The owner records what the receiving terminal hands on.
    terminal_test::RecordingOwner owner;
    CSDTerminal receiver(&owner);
    receiver.IFace_SetTransParams(0, 0);
    const uint16_t receiverPort = FreeBasePort();
    // The terminal's online call reports success with 0, unlike the engine's Create, which reports
    // it with 1.
    ASSERT_EQ(receiver.IFace_OnlineUser("127.0.0.1", receiverPort), 0);
    CMediaProcess engine(1);
    ASSERT_EQ(engine.Create("127.0.0.1", FreeBasePort(), 300, 0), 1);
    // Points the engine's terminal at the receiver's base port and base + 2.
    ASSERT_EQ(engine.Terminal()->SetPeer("127.0.0.1", receiverPort + 2, receiverPort), 1);

    constexpr int kPictures = 6;
    const size_t pictureBytes = mediatest::PictureBytes(320, 240);
    for (int k = 0; k < kPictures; ++k) {
        // Packs come raw from the engine's own queue. With 60 slots and nothing draining them yet,
        // six requests must all succeed.
        auto* pack = reinterpret_cast<VideoEncodePack*>(GetEmptyPack(engine.EncodeQueue()));
        ASSERT_NE(pack, nullptr);
        // Pack 2 is marked skip, so of six packs only five reach x264.
        pack->type = k == 2 ? PACK_TYPE_SKIP : PACK_TYPE_VIDEO;
        pack->length = static_cast<int32_t>(pictureBytes);
        mediatest::DrawPattern(pack->Picture(), 320, 240, k);
        // PushFullPack answers 0 on success.
        ASSERT_EQ(PushFullPack(engine.EncodeQueue(), reinterpret_cast<unsigned char*>(pack)), 0);
    }
    // Five pictures were encoded; the receiver hands on all but the last,
    // which waits for a frame behind it.
    ASSERT_TRUE(owner.WaitVideo(kPictures - 2));
    const std::vector<terminal_test::ReceivedVideo> video = owner.Video();
    // The first frame to arrive must be a key frame.
    EXPECT_EQ(video[0].info.key, 1u);
    for (const terminal_test::ReceivedVideo& frame : video) {
        EXPECT_EQ(frame.info.width, 320u);
        EXPECT_EQ(frame.info.height, 240u);
    }
    engine.Close();
    // Close releases the encode queue, so the accessor answers null.
    EXPECT_EQ(engine.EncodeQueue(), nullptr);
}

TEST(MediaProcessStatistics, AnOfflineEngineReportsFullLossAndNoRates) {
    CMediaProcess engine(1);
    // Loss starts at 0 and rates at -1, so each expected value proves the engine wrote that
    // output.
    float loss[4] = {0, 0, 0, 0};
    engine.GetLossPercent(&loss[0], &loss[1], &loss[2], &loss[3]);
    float rates[4] = {-1, -1, -1, -1};
    engine.GetBitrates(&rates[0], &rates[1], &rates[2], &rates[3]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(loss[i], 100.0f);
        EXPECT_EQ(rates[i], 0.0f);
    }
}

TEST(MediaProcessPresets, FollowTheQuality) {
    const char* x264[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                          "medium",    "slow",      "slower",   "veryslow", "placebo"};
    // The hardware table clamps both ends: below "veryfast" and above "veryslow" the preset stays
    // at the nearest end.
    const char* hardware[] = {"veryfast", "veryfast", "veryfast", "faster",   "fast",
                              "medium",   "slow",     "slower",   "veryslow", "veryslow"};
    for (int q = 0; q < MEDIA_QUALITY_LEVELS; ++q) {
        EXPECT_STREQ(MediaX264Preset(q), x264[q]);
        EXPECT_STREQ(MediaHardwarePreset(q), hardware[q]);
        // Profile 1 applies from quality 5 ("medium") upwards; below that it is 0.
        EXPECT_EQ(MediaProfile(q), q >= 5 ? 1 : 0);
    }
}

}  // namespace
