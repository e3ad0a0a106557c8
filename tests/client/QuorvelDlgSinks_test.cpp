// ctest-labels: threaded
// The dialog's sound sink: PCM blocks of up to 4,096 bytes reach the player,
// larger ones (and any without a player) are dropped with one line each.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QuorvelDlg.h"

namespace {

using Orlimar::alog::kLevelInfo;

const char kInvalidPcm[] = "Invalid Audio PCM data len:";

TEST(QuorvelDlgSinksTest, SoundSinkTakesBlocksUpTo4096Bytes) {
    const std::string file = ::testing::TempDir() + "quorvel_sink_" + std::to_string(getpid());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    LogCapture logs;
    {
        CQuorvelDlg dialog;  // no window: the sinks need none
        const std::vector<uint8_t> pcm(8192, 3);
        EXPECT_EQ(dialog.PlayRemoteAudio(pcm.data(), 4096), 0);  // no player yet
        EXPECT_EQ(logs.CountAtLevel(kLevelInfo, std::string(kInvalidPcm) + "4096 "), 1);

        ASSERT_TRUE(dialog.OpenAudioPlayer());
        EXPECT_EQ(dialog.PlayRemoteAudio(pcm.data(), 4096), 4096);
        EXPECT_EQ(dialog.PlayRemoteAudio(pcm.data(), 100), 100);
        EXPECT_EQ(dialog.PlayRemoteAudio(pcm.data(), 4097), 0);
        EXPECT_EQ(logs.CountAtLevel(kLevelInfo, std::string(kInvalidPcm) + "4097 "), 1);
        // A count that is negative as a signed value is a huge one unsigned.
        EXPECT_EQ(dialog.PlayRemoteAudio(pcm.data(), 0xFFFFFFFFu), 0);
        EXPECT_EQ(logs.CountAtLevel(kLevelInfo, std::string(kInvalidPcm) + "-1 "), 1);
        EXPECT_EQ(logs.Count(kInvalidPcm), 3);
    }
    unlink(file.c_str());
}

}  // namespace
