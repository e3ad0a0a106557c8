// The quorvel-send program itself: its help, its refusals, a whole run into
// files (the dump sink) that holds the clip's H.264 and AAC byte-exact, what
// --copy says of files that the client cannot play as they are (refused
// before anything is sent, or sent with a warning, or with the sound encoded
// again), and a clean stop on SIGINT in the middle of an endless loop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// Every line of the tool's own on standard error that holds `text`.
std::vector<std::string> LinesWith(const std::string& output, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(SendProgramTest, CopySaysWhatTheClientCannotPlayAsItIs) {
    struct Case {
        const char* name;
        mediatest::ClipOptions clip;
        std::vector<std::string> args;  // besides --copy --quiet --dump DIR
        int status;
        std::vector<std::string> said;  // all in one line of the tool's own
    };
    mediatest::ClipOptions large;
    large.width = 3840;
    large.height = 2160;
    large.seconds = 0.2;
    mediatest::ClipOptions bFrames;
    bFrames.bFrames = 2;
    mediatest::ClipOptions longGop;
    longGop.seconds = 3.0;
    longGop.gop = 250;  // one key frame at the start
    mediatest::ClipOptions rate48k;
    rate48k.sampleRate = 48000;
    rate48k.channels = 1;
    const Case cases[] = {
        {"4K",
         large,
         {},
         1,
         {"quorvel-send: the pictures are 3840x2160, more than the client shows (1920x1080",
          "without --copy", "ffmpeg -i ", "-vf scale=1920:1080:"}},
        {"B-frames",
         bFrames,
         {},
         1,
         {"quorvel-send: the video has B-frames", "ffmpeg -i ", "-bf 0"}},
        {"long GOP",
         longGop,
         {"--duration", "0.2"},
         0,
         {"quorvel-send: warning: key frames are up to 3.0 s apart", "ffmpeg -i ", "-g 25"}},
        {"48 kHz mono",
         rate48k,
         {},
         0,
         {"quorvel-send: the audio (aac LC, 48000 Hz, 1 channel) is encoded again as AAC-LC at "
          "44,100 Hz stereo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.Path() + c.name + ".mp4";
        const mediatest::CommandResult made = mediatest::MakeClip(input, c.clip);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string out = dir.Path() + c.name;
        std::vector<std::string> argv = {QUORVEL_SEND_PROGRAM, "--copy", "--quiet", "--dump", out};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(input);
        argv.push_back("127.0.0.1:4000");
        ChildProcess send;
        ASSERT_TRUE(send.Start(argv));
        const std::string said = send.ReadRest(ChildProcess::kErr);
        EXPECT_EQ(send.Wait(), c.status) << said;
        const std::vector<std::string> lines = LinesWith(said, c.said.front());
        ASSERT_EQ(lines.size(), 1u) << said;
        for (const std::string& text : c.said) {
            EXPECT_NE(lines[0].find(text), std::string::npos) << text << " in " << lines[0];
        }
        // A refusal comes before anything is sent: the sink never opened.
        EXPECT_EQ(std::filesystem::exists(out), c.status == 0) << said;
    }

    // The 48 kHz mono tone went out as the client plays it: AAC-LC at
    // 44,100 Hz stereo, the tone at its own pitch on both sides.
    const std::string adts = dir.Path() + "48 kHz mono/audio.adts";
    const mediatest::CommandResult format = mediatest::RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of "
        "compact=p=0 '" +
        adts + "'");
    EXPECT_EQ(format.output, "codec_name=aac|profile=LC|sample_rate=44100|channels=2\n");
    const std::string pcmPath = dir.Path() + "played.pcm";
    ASSERT_EQ(mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + adts +
                                    "' -f s16le -acodec pcm_s16le '" + pcmPath + "'")
                  .status,
              0);
    const mediatest::Bytes pcm = mediatest::ReadFileBytes(pcmPath);
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t frames = pcm.size() / 4;
    EXPECT_NEAR(static_cast<double>(frames), 44100.0, 3 * 1024.0);
    for (int channel : {0, 1}) {
        EXPECT_NEAR(mediatest::DominantFrequency(samples, frames, 2, channel), 440.0, 2.0);
    }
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
