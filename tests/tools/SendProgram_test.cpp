// The quorvel-send program itself: its help, its refusals, a whole run into
// files (the dump sink) that holds the clip's H.264 and AAC byte-exact, what
// --copy says of files that the client cannot play as they are (refused
// before anything is sent, or sent with a warning, or with the sound encoded
// again), a clean stop on SIGINT in the middle of an endless loop or while
// it waits for standard input to begin, and what it says of a receiver: the
// figures of the media it sends (a file without pictures shows none for
// video, the sound no loss figure), a quiet console at the default level,
// and a run that nobody answers, or a client that receives another sender,
// ending with its own status and the causes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "../codecs/support/AdtsFrames.h"
#include "../codecs/support/AnnexB.h"
#include "../codecs/support/FfmpegTools.h"
#include "../codecs/support/MediaFiles.h"
#include "../codecs/support/Tones.h"
#include "../codecs/support/TsReader.h"
#include "ChildProcess.h"
#include "SDAVProcessTestSupport.h"
#include "SDTerminalTestSupport.h"
#include "SendProgressLines.h"
#include "TempDir.h"

namespace {

using sendlines::LastProgressLine;

size_t LineCount(const std::string& path) {
    std::ifstream in(path);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

// A file without pictures: two and a half seconds of a stereo tone.
mediatest::CommandResult MakeSoundFile(const std::string& path) {
    return mediatest::RunCommand(
        "ffmpeg -nostdin -y -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2.5 "
        "-ac 2 -c:a aac '" +
        path + "'");
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

RunResult RunSend(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_SEND_PROGRAM);
    ChildProcess send;
    RunResult run;
    if (!send.Start(args)) {
        return run;
    }
    run.err = send.ReadRest(ChildProcess::kErr);
    run.out = send.ReadRest(ChildProcess::kOut);
    run.status = send.Wait();
    return run;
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
        {{"--copy", "--bitrate", "900", clip, "127.0.0.1:4000"},
         2,
         ChildProcess::kErr,
         "--copy does not encode"},
        {{"--loss", "x", clip, "127.0.0.1:4000"},
         2,
         ChildProcess::kErr,
         "bad value 'x' for --loss"},
        {{"--copy", "--fps", "10", clip, "127.0.0.1:4000"},
         2,
         ChildProcess::kErr,
         "--fps drops pictures, which --copy cannot do"},
        {{clip, "192.168.1.300:4000"},
         2,
         ChildProcess::kErr,
         "quorvel-send: bad address '192.168.1.300:4000' (IPv4:PORT, port 1 to 65533) "
         "(quorvel-send --help lists the options)\n"},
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
        const std::string said = send.ReadRest(c.stream);
        EXPECT_NE(said.find(c.text), std::string::npos) << said;
        EXPECT_EQ(send.Wait(), c.status);
        if (c.status == 2) {
            EXPECT_EQ(said.find("usage:"), std::string::npos) << "one line, not the help";
        }
    }
}

// What a new user needs from the help: each option's default, what each
// mode sends, what --copy can take, and what the loss figure is.
TEST_F(SendProgramTest, HelpSaysWhatEachModeSendsAndEachDefault) {
    const RunResult run = RunSend({"--help"});
    ASSERT_EQ(run.status, 0);
    for (const char* text :
         {"320x240",
          "turned upright",
          "pixels square",
          "its shape\nkept",
          "between black bars",
          "150 kbit/s",
          "at the file's own\npicture size",
          "1920x1080",
          "stored upright",
          "B-frames",
          "44,100 Hz stereo",
          "128 kbit/s",
          "stamped\nwith its media time",
          "more than 2 s apart",
          "drop P % of the video datagrams",
          "sound is never dropped",
          "(default 0)",
          "(default: once; a",
          "(default 150",
          "i420 (default)",
          "(default: warnings only)",
          "- for standard\ninput",
          "judged from its first pictures",
          "skipping\nto its next key frame",
          "late or lost before repair: the share of video datagrams",
          "The sound shows no such figure:\nthe client's sound buffer never waits",
          "no reports from the receiver\nfor N s",
          "one sender at a time",
          "3 sent, but no report came back"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

TEST_F(SendProgramTest, CopyRunWritesTheClipsStreamsByteExact) {
    const std::string out = dir.Path() + "copy";
    ChildProcess send;
    ASSERT_TRUE(send.Start(
        {QUORVEL_SEND_PROGRAM, "--copy", "--loss", "7", "--dump", out, clip, "127.0.0.1:4000"}));
    const std::string progress = send.ReadRest(ChildProcess::kErr);
    ASSERT_EQ(send.Wait(), 0) << progress;
    EXPECT_NE(progress.find("video 25  audio "), std::string::npos) << progress;
    // Files hear from no receiver: no loss, no round trip, no silence.
    EXPECT_EQ(progress.find("loss"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("no reports"), std::string::npos) << progress;

    const std::string h264 = dir.Path() + "ref.h264";
    const std::string adts = dir.Path() + "ref.aac";
    ASSERT_EQ(mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + clip +
                                    "' -an -c copy -bsf:v h264_mp4toannexb -f h264 '" + h264 +
                                    "' -vn -c copy -f adts '" + adts + "'")
                  .status,
              0);
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/video.h264"), mediatest::ReadFileBytes(h264));
    // The sound without the coder's priming frame, which lies before the
    // start and which players throw away.
    const mediatest::Bytes reference = mediatest::ReadFileBytes(adts);
    ASSERT_GE(reference.size(), 7u);
    const size_t priming = (reference[3] & 0x3u) << 11 | reference[4] << 3 | reference[5] >> 5;
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/audio.adts"),
              mediatest::Bytes(reference.begin() + priming, reference.end()));
    EXPECT_EQ(LineCount(out + "/video.units"), 25u);
    const mediatest::Bytes info = mediatest::ReadFileBytes(out + "/info.txt");
    const std::string described(info.begin(), info.end());
    EXPECT_NE(described.find("loss_percent=7\n"), std::string::npos) << described;
    EXPECT_NE(described.find("peer=127.0.0.1:4000\n"), std::string::npos) << described;
}

// The times (ms) in a dump's index file, one per line.
std::vector<int64_t> UnitTimes(const std::string& path) {
    std::vector<int64_t> times;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        times.push_back(std::stoll(line));
    }
    return times;
}

// A live feed as users pipe one, `ffmpeg -re -i clip -c copy -f mpegts - |
// quorvel-send --copy --dump DIR -`, against the same clip as a file: every
// sound frame stamped within 5 ms of the file's, counted from the first
// picture, from the first frame on (the feed's MPEG-TS carries the time of
// each PES of about eight frames only). The clip: 1280x720, 30 pictures a
// second, AAC-LC 44.1 kHz stereo, a tone with a beep each second.
TEST_F(SendProgramTest, ALiveFeedsSoundIsStampedAsTheSameFilesIs) {
    const std::string source = dir.Path() + "beeps.mp4";
    const std::string sound = "0.05*sin(2*PI*440*t)+if(lt(mod(t,1),0.04),0.5*sin(2*PI*1000*t),0)";
    const mediatest::CommandResult made = mediatest::RunCommand(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
        "\"aevalsrc=exprs='" +
        sound + "|" + sound +
        "':s=44100\" -t 3 -c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p -c:a aac "
        "-b:a 128k '" +
        source + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    const RunResult file =
        RunSend({"--copy", "--quiet", "--dump", dir.Path() + "file", source, "127.0.0.1:4000"});
    ASSERT_EQ(file.status, 0) << file.err;

    std::string ffmpeg = mediatest::RunCommand("command -v ffmpeg").output;
    ffmpeg.erase(ffmpeg.find_last_not_of("\r\n") + 1);
    int feedPipe[2];
    ASSERT_EQ(pipe2(feedPipe, O_CLOEXEC), 0);
    ChildProcess feed;
    ASSERT_TRUE(feed.Start(
        {ffmpeg, "-nostdin", "-v", "error", "-re", "-i", source, "-c", "copy", "-f", "mpegts", "-"},
        nullptr, {-1, feedPipe[1]}));
    ChildProcess send;
    ASSERT_TRUE(send.Start({QUORVEL_SEND_PROGRAM, "--copy", "--quiet", "--dump",
                            dir.Path() + "live", "-", "127.0.0.1:4000"},
                           nullptr, {feedPipe[0], -1}));
    close(feedPipe[0]);
    close(feedPipe[1]);
    const std::string said = send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
    EXPECT_EQ(send.Wait(), 0) << said;
    EXPECT_EQ(feed.Wait(), 0);

    std::vector<int64_t> fromFile = UnitTimes(dir.Path() + "file/audio.units");
    std::vector<int64_t> fromLive = UnitTimes(dir.Path() + "live/audio.units");
    const std::vector<int64_t> filePictures = UnitTimes(dir.Path() + "file/video.units");
    const std::vector<int64_t> livePictures = UnitTimes(dir.Path() + "live/video.units");
    ASSERT_FALSE(filePictures.empty());
    ASSERT_FALSE(livePictures.empty());
    ASSERT_GT(fromFile.size(), 120u);
    ASSERT_EQ(fromLive.size(), fromFile.size());
    for (size_t i = 0; i < fromFile.size(); ++i) {
        EXPECT_NEAR(fromLive[i] - livePictures.front(), fromFile[i] - filePictures.front(), 5)
            << "sound frame " << i;
    }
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
        std::string remux = "";         // options of a stream copy of the clip made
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
        // A phone clip: stored on its side, turned upright by its display
        // matrix of -90 degrees (the rotate tag of 270 writes it).
        {"turned",
         {},
         {},
         1,
         {"quorvel-send: the video is stored turned: players turn it 90 degrees clockwise",
          "without --copy", "ffmpeg -i ", "turned-remuxed-ready.mp4"},
         "-metadata:s:v:0 rotate=270"},
        {"pixel shape in the container alone",
         {},
         {},
         1,
         {"quorvel-send: players show the pictures with pixels of 4:3", "H.264 says 1:1",
          "ffmpeg -i "},
         "-aspect 16:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = dir.Path() + c.name + ".mp4";
        const mediatest::CommandResult made = mediatest::MakeClip(input, c.clip);
        ASSERT_EQ(made.status, 0) << made.output;
        if (!c.remux.empty()) {
            const std::string remuxed = dir.Path() + c.name + "-remuxed.mp4";
            const mediatest::CommandResult copied =
                mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + input + "' -c copy " +
                                      c.remux + " '" + remuxed + "'");
            ASSERT_EQ(copied.status, 0) << copied.output;
            input = remuxed;
        }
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
    ASSERT_TRUE(send.WaitForLine(ChildProcess::kErr, "sent "));
    send.Signal(SIGINT);
    EXPECT_EQ(send.Wait(), 0);
    // The files are whole: every picture listed is in the picture file.
    const size_t pictures = LineCount(out + "/pictures.units");
    EXPECT_GE(pictures, 1u);
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/pictures.raw").size(), pictures * 160 * 120 * 3 / 2);
    // The sound encoded again: every frame listed, with its bytes, is there.
    size_t listed = 0;
    std::ifstream units(out + "/audio.units");
    for (int64_t timeMs = 0, bytes = 0; units >> timeMs >> bytes;) {
        listed += static_cast<size_t>(bytes);
    }
    EXPECT_GT(listed, 0u);
    EXPECT_EQ(mediatest::ReadFileBytes(out + "/audio.adts").size(), listed);
}

// Standard input that has not begun: the tool says that it waits, and
// SIGINT ends the wait cleanly, before anything was opened.
TEST_F(SendProgramTest, SigintEndsTheWaitForAnInputThatHasNotBegun) {
    int silent[2];
    ASSERT_EQ(pipe2(silent, O_CLOEXEC), 0);
    const std::string out = dir.Path() + "none";
    ChildProcess send;
    ASSERT_TRUE(send.Start({QUORVEL_SEND_PROGRAM, "--copy", "--dump", out, "-", "127.0.0.1:4000"},
                           nullptr, {silent[0], -1}));
    close(silent[0]);
    ASSERT_TRUE(
        send.WaitForLine(ChildProcess::kErr, "quorvel-send: waiting for standard input to begin"));
    send.Signal(SIGINT);
    EXPECT_EQ(send.Wait(), 0);
    close(silent[1]);
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A file without pictures, in both modes, to a receiver on loopback: the
// line shows the sound's frames and the round trip, no loss figure for the
// sound and no video (the receiver's reports on the video it never got say
// 100 %), the run ends with 0, and the console holds the progress line only;
// --verbose shows the log.
TEST_F(SendProgramTest, SoundOnlyFileShowsTheSoundWithoutALossFigureAndAQuietConsole) {
    const std::string sound = dir.Path() + "sound.m4a";
    const mediatest::CommandResult made = MakeSoundFile(sound);
    ASSERT_EQ(made.status, 0) << made.output;
    struct Case {
        std::vector<std::string> args;
        bool verbose;
    };
    const Case cases[] = {{{"--copy"}, false}, {{}, false}, {{"--copy", "--verbose"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "encode" : c.args.back());
        terminal_test::RecordingOwner owner;
        CSDTerminal receiver(&owner);
        receiver.IFace_SetTransParams(100, 0);
        const uint16_t port = avprocess_test::FreeBasePort();
        ASSERT_EQ(receiver.IFace_OnlineUser("127.0.0.1", port), 0);
        std::vector<std::string> args = c.args;
        args.push_back(sound);
        args.push_back("127.0.0.1:" + std::to_string(port));
        const RunResult run = RunSend(args);
        receiver.IFace_OfflineUser();

        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_FALSE(owner.Audio().empty());
        const std::string line = LastProgressLine(run.err);
        EXPECT_TRUE(std::regex_search(line, std::regex("  video -  audio \\d+  rtt \\d+ ms$")))
            << line;
        EXPECT_EQ(run.err.find("logger"), std::string::npos) << run.err;
        if (c.verbose) {
            EXPECT_NE(run.out.find("[LOG_INFO] Sending to 127.0.0.1"), std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("logger stopping"), std::string::npos) << run.out;
        } else {
            // Not a word beyond the progress line.
            EXPECT_EQ(run.out, "");
            std::string rest = run.err;
            for (const char* cut : {"\r", "\n"}) {
                for (size_t at; (at = rest.find(cut)) != std::string::npos;) {
                    rest.erase(at, 1);
                }
            }
            EXPECT_EQ(rest.find("sent "), 0u) << run.err;
            EXPECT_EQ(rest.find("[LOG_"), std::string::npos) << run.err;
        }
    }
}

// Nobody at the address, or a client that receives another sender (it
// takes one at a time and refuses this one's datagrams): after 2 s the line
// says so with both causes, and the run, though it sent everything, ends with
// status 3 and the reasons.
TEST_F(SendProgramTest, UnansweredRunSaysSoAndEndsWithItsOwnStatus) {
    const std::string sound = dir.Path() + "sound.m4a";
    const mediatest::CommandResult made = MakeSoundFile(sound);
    ASSERT_EQ(made.status, 0) << made.output;
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the client receives another sender" : "nobody there");
        uint16_t port = avprocess_test::FreeBasePort();  // nothing listens there
        terminal_test::RecordingOwner owner;
        CSDTerminal receiver(&owner);
        CSDTerminal other(nullptr);
        // The other sender streams its sound all along: its media keep it the
        // client's sender (reports alone would not).
        std::mutex lock;
        std::condition_variable stopped;
        bool stop = false;
        std::thread streaming;
        if (busy) {
            receiver.IFace_SetTransParams(100, 0);
            ASSERT_EQ(receiver.IFace_OnlineUser("127.0.0.1", port), 0);
            other.IFace_SetTransParams(100, 0);
            ASSERT_EQ(other.IFace_OnlineUser("127.0.0.1", avprocess_test::FreeBasePort()), 0);
            ASSERT_EQ(other.SetPeer("127.0.0.1", static_cast<uint16_t>(port + 2), port), 1);
            CSDAudioFdkAac coder;
            ASSERT_EQ(coder.Open(), 1);
            const auto frames =
                mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440, 1.0, 8000));
            streaming = std::thread([&, frames] {
                std::unique_lock<std::mutex> wait(lock);
                for (size_t i = 0; !stop; i = (i + 1) % frames.size()) {
                    other.IFace_SendAudioStream(frames[i].data(),
                                                static_cast<uint32_t>(frames[i].size()));
                    stopped.wait_for(wait, std::chrono::milliseconds(23), [&] { return stop; });
                }
            });
            ASSERT_TRUE(owner.WaitAudio(1));
        }
        const RunResult run = RunSend({"--copy", sound, "127.0.0.1:" + std::to_string(port)});
        if (streaming.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                stop = true;
            }
            stopped.notify_all();
            streaming.join();
        }
        other.IFace_OfflineUser();
        receiver.IFace_OfflineUser();
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(LastProgressLine(run.err).find("no reports from the receiver for 2 s: not "
                                                 "running, or receiving another sender?"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("quorvel-send: no reports from the receiver at 127.0.0.1:" +
                               std::to_string(port) +
                               " in the whole run: is the client running there, and not "
                               "receiving another sender (it takes one at a time)"),
                  std::string::npos)
            << run.err;
    }
}

}  // namespace
