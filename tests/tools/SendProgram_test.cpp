// The quorvel-send program itself: its help, its refusals, a whole run into
// files (the dump sink) that holds the clip's H.264 and AAC byte-exact, and
// a clean stop on SIGINT in the middle of an endless loop.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "../codecs/support/AnnexB.h"
#include "../codecs/support/FfmpegTools.h"
#include "../codecs/support/MediaFiles.h"
#include "../codecs/support/Tones.h"
#include "../codecs/support/TsReader.h"
#include "ChildProcess.h"
#include "TempDir.h"

namespace {

size_t LineCount(const std::string& path) {
    std::ifstream in(path);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

class SendProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        clip = dir.Path() + "clip.mp4";
        const mediatest::CommandResult made = mediatest::MakeToneClip(clip);
        ASSERT_EQ(made.status, 0) << made.output;
    }

    TempDir dir{"sendprogram"};
    std::string clip;
};

TEST_F(SendProgramTest, HelpAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        ChildProcess::Stream stream;
        std::string text;
    };
    const Case cases[] = {
        {{"--help"}, 0, ChildProcess::kOut, "usage: quorvel-send [options] INPUT ADDRESS:PORT"},
        {{"--loss", "x", clip, "127.0.0.1:4000"},
         2,
         ChildProcess::kErr,
         "bad value 'x' for --loss"},
        {{"--copy", "--fps", "10", clip, "127.0.0.1:4000"},
         2,
         ChildProcess::kErr,
         "--fps drops pictures, which --copy cannot do"},
        {{"--dump", dir.Path() + "none", dir.Path() + "missing.mp4", "127.0.0.1:4000"},
         1,
         ChildProcess::kErr,
         "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> argv = {QUORVEL_SEND_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess send;
        ASSERT_TRUE(send.Start(argv));
        EXPECT_NE(send.ReadRest(c.stream).find(c.text), std::string::npos);
        EXPECT_EQ(send.Wait(), c.status);
    }
}

TEST_F(SendProgramTest, CopyRunWritesTheClipsStreamsByteExact) {
    const std::string out = dir.Path() + "copy";
    ChildProcess send;
    ASSERT_TRUE(send.Start(
        {QUORVEL_SEND_PROGRAM, "--copy", "--loss", "7", "--dump", out, clip, "127.0.0.1:4000"}));
    const std::string progress = send.ReadRest(ChildProcess::kErr);
    ASSERT_EQ(send.Wait(), 0) << progress;
    EXPECT_NE(progress.find("frames 25"), std::string::npos) << progress;

    const std::string h264 = dir.Path() + "ref.h264";
    const std::string adts = dir.Path() + "ref.aac";
    ASSERT_EQ(mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + clip +
                                    "' -an -c copy -bsf:v h264_mp4toannexb -f h264 '" + h264 +
                                    "' -vn -c copy -f adts '" + adts + "'")
                  .status,
              0);
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/video.h264"), mediatest::ReadFileBytes(h264));
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/audio.adts"), mediatest::ReadFileBytes(adts));
    EXPECT_EQ(LineCount(out + "/video.units"), 25u);
    const mediatest::Bytes info = mediatest::ReadFileBytes(out + "/info.txt");
    const std::string described(info.begin(), info.end());
    EXPECT_NE(described.find("loss_percent=7\n"), std::string::npos) << described;
    EXPECT_NE(described.find("peer=127.0.0.1:4000\n"), std::string::npos) << described;
}

TEST_F(SendProgramTest, SigintStopsAnEndlessLoopCleanly) {
    const std::string out = dir.Path() + "loop";
    ChildProcess send;
    ASSERT_TRUE(
        send.Start({QUORVEL_SEND_PROGRAM, "--loop", "--dump", out, clip, "127.0.0.1:4000"}));
    ASSERT_TRUE(send.WaitForLine(ChildProcess::kErr, "frames"));
    send.Signal(SIGINT);
    EXPECT_EQ(send.Wait(), 0);
    // The files are whole: every picture listed is in the picture file.
    const size_t pictures = LineCount(out + "/pictures.units");
    EXPECT_GE(pictures, 1u);
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/pictures.raw").size(), pictures * 160 * 120 * 3 / 2);
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/audio.pcm").size(),
              LineCount(out + "/audio.blocks") * 4096);
}

}  // namespace
