// ctest-labels: threaded
// The audio player on SDL's disk driver: what reaches the "device" is written
// to a file the test reads back. Ring tests pause the device and drive its
// callback themselves, so that every step is exact.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MSAudioPlay.h"
#include "SeededRandom.h"

namespace {

constexpr int kBuf = CMSAudioPlay::kBufferSize;
constexpr int kUsable = CMSAudioPlay::kBufferCount - 1;

class MSAudioPlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_file = ::testing::TempDir() + "quorvel_audio_" + std::to_string(getpid()) + ".raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", m_file.c_str(), 1);
    }
    void TearDown() override { unlink(m_file.c_str()); }

    // One device pull, as SDL's thread would make it.
    std::vector<uint8_t> Pull(CMSAudioPlay& player, int bytes = kBuf) {
        std::vector<uint8_t> stream(bytes, 0xEE);
        CMSAudioPlay::DeviceCallback(&player, stream.data(), bytes);
        return stream;
    }

    std::vector<uint8_t> DeviceFile() {
        std::ifstream in(m_file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string m_file;
};

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    SeededRandom random(seed);
    std::vector<uint8_t> data(bytes);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random.Next32() | 1);  // never silence
    }
    return data;
}

TEST_F(MSAudioPlayTest, ClosedPlayerTakesNothing) {
    CMSAudioPlay player;
    const uint8_t pcm[16] = {};
    EXPECT_EQ(player.Write(pcm, sizeof(pcm)), 0);
    EXPECT_EQ(player.GetVolume(), 0);
    player.SetVolume(50);  // ignored while closed
    player.Close();        // harmless
}

TEST_F(MSAudioPlayTest, SecondOpenIsRefusedAndCloseAllowsAnother) {
    LogCapture logs;
    CMSAudioPlay player;
    ASSERT_TRUE(player.Open());
    EXPECT_FALSE(player.Open());
    EXPECT_TRUE(logs.Contains("already open"));
    player.Close();
    EXPECT_TRUE(player.Open());
}

TEST_F(MSAudioPlayTest, TenThousandBytesFillThreeBuffersPlayedInOrder) {
    CMSAudioPlay player;
    ASSERT_TRUE(player.Open());
    player.Pause(true);
    const std::vector<uint8_t> pcm = Pattern(10000, 1);
    EXPECT_EQ(player.Write(pcm.data(), 10000), 10000);
    EXPECT_EQ(player.QueuedBuffers(), 3);

    const std::vector<uint8_t> first = Pull(player);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), pcm.begin()));
    EXPECT_EQ(player.QueuedBuffers(), 2);
    const std::vector<uint8_t> second = Pull(player);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), pcm.begin() + kBuf));
    // The last buffer holds 1,808 bytes; the pull is topped up with silence.
    const std::vector<uint8_t> third = Pull(player);
    EXPECT_TRUE(std::equal(third.begin(), third.begin() + 1808, pcm.begin() + 2 * kBuf));
    EXPECT_TRUE(std::all_of(third.begin() + 1808, third.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(player.QueuedBuffers(), 0);
}

TEST_F(MSAudioPlayTest, FullRingTakesNothingUntilABufferIsPlayedThenReusesItsSlot) {
    CMSAudioPlay player;
    ASSERT_TRUE(player.Open());
    player.Pause(true);
    std::vector<uint8_t> block(kBuf);
    // One write larger than the ring: 35 buffers are taken, the rest dropped.
    const std::vector<uint8_t> many((kUsable + 3) * kBuf, 0x11);
    EXPECT_EQ(player.Write(many.data(), static_cast<int>(many.size())), kUsable * kBuf);
    EXPECT_EQ(player.QueuedBuffers(), kUsable);
    std::fill(block.begin(), block.end(), 0x22);
    EXPECT_EQ(player.Write(block.data(), kBuf), 0);

    // One completion frees exactly one slot: the next write goes into slot
    // 35 and the one after that into slot 0, the buffer just played.
    Pull(player);
    EXPECT_EQ(player.Write(block.data(), kBuf), kBuf);
    EXPECT_EQ(player.Write(block.data(), kBuf), 0);
    Pull(player);
    std::fill(block.begin(), block.end(), 0x33);
    EXPECT_EQ(player.Write(block.data(), kBuf), kBuf);

    // Played in the order written, the reused slot's new data last.
    for (int i = 0; i < kUsable - 2; ++i) {
        EXPECT_EQ(Pull(player)[0], 0x11) << "buffer " << i;
    }
    EXPECT_EQ(Pull(player)[kBuf - 1], 0x22);
    EXPECT_EQ(Pull(player)[kBuf - 1], 0x33);
    EXPECT_EQ(player.QueuedBuffers(), 0);
}

TEST_F(MSAudioPlayTest, VolumeScalesTheSamplesAndReadsBackAsSet) {
    CMSAudioPlay player;
    ASSERT_TRUE(player.Open());
    player.Pause(true);
    const int16_t samples[] = {1000, -1000, 32767, -32768};
    struct Row {
        int volume;
        int16_t expected[4];
    };
    // 100 is the level 65,535 (unchanged samples), 50 the level 32,767.
    const Row rows[] = {
        {100, {1000, -1000, 32767, -32768}}, {50, {499, -499, 16383, -16383}}, {0, {0, 0, 0, 0}}};
    for (const Row& row : rows) {
        player.SetVolume(row.volume);
        EXPECT_EQ(player.GetVolume(), row.volume);
        ASSERT_EQ(player.Write(samples, sizeof(samples)), static_cast<int>(sizeof(samples)));
        const std::vector<uint8_t> out = Pull(player, sizeof(samples));
        int16_t played[4];
        memcpy(played, out.data(), sizeof(played));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(played[i], row.expected[i]) << "volume " << row.volume << " sample " << i;
        }
    }
}

TEST_F(MSAudioPlayTest, BytesReachTheDeviceUnchangedAtFullVolume) {
    const std::vector<uint8_t> pcm = Pattern(10000, 7);
    {
        CMSAudioPlay player;
        ASSERT_TRUE(player.Open());
        player.SetVolume(100);
        EXPECT_EQ(player.Write(pcm.data(), static_cast<int>(pcm.size())), 10000);
        ASSERT_TRUE(player.WaitUntilPlayed(20000));
        player.Close();
    }
    const std::vector<uint8_t> played = DeviceFile();
    EXPECT_NE(std::search(played.begin(), played.end(), pcm.begin(), pcm.end()), played.end())
        << "the device file (" << played.size() << " bytes) lacks the written PCM";
}

TEST_F(MSAudioPlayTest, CloseWhilePlayingStopsTheDeviceAndRefusesLaterWrites) {
    CMSAudioPlay player;
    ASSERT_TRUE(player.Open());
    const std::vector<uint8_t> pcm = Pattern(kUsable * kBuf, 3);
    EXPECT_EQ(player.Write(pcm.data(), static_cast<int>(pcm.size())), kUsable * kBuf);
    player.ClearOpenFlag();
    EXPECT_EQ(player.Write(pcm.data(), kBuf), 0);
    player.Close();  // with most of 0.8 s of sound still queued
    EXPECT_EQ(player.QueuedBuffers(), 0);
    EXPECT_EQ(player.Write(pcm.data(), kBuf), 0);
    EXPECT_TRUE(player.WaitUntilPlayed(0));
}

}  // namespace
