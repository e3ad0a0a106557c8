// ctest-needs: display own-network
// Inputs that are more than one plain stream, sent by the real quorvel-send
// to the real client, each a few seconds long: a udp:// feed that ends (the
// ffmpeg program sending MPEG-TS at its own pace; quorvel-send gives up on
// it after its time-out) must reach the recording to its last picture and
// be said to have ended, not to have stalled; a udp:// feed whose sender
// stops for 5 s and then sends what it owes at once must lose nothing
// silently; Ctrl-C on a udp:// feed that gives nothing must leave a last
// line that says so, not that nothing arrives; three recorded segments joined
// with cat (each one's time starting again) must be sent whole, in order; and
// a file whose middle part is 3840x2160 must not go out unnoticed: --copy
// refuses that part in one line where it begins, and encode mode fits its
// pictures into its own size and sends them all.
#include "SendProgressLines.h"
#include "WatchFileHarness.h"

#include <csignal>
#include <cstdio>
#include <regex>

namespace {

using namespace watchfile;
using sendlines::LastProgressLine;
using sendlines::WaitUntilSent;

// The network namespace is the suite's own: a fixed port is free.
constexpr int kFeedPort = 5600;

std::string FfmpegProgram() {
    std::string path = mediatest::RunCommand("command -v ffmpeg").output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
    }
    return path;
}

struct SendRun {
    int status = -1;
    std::string err;
    std::string recording;  // kept past the client, "" when there was none
    std::string clientLog;
};

// The client with recording on; `send` gets the client's address and runs
// quorvel-send (and whatever feeds it) to its end.
template <class Send>
SendRun RecordWith(Send send) {
    SendRun run;
    RecordingClient client(0);
    std::string why;
    if (!client.Start(&why)) {
        ADD_FAILURE() << why;
        return run;
    }
    send("127.0.0.1:" + std::to_string(client.Port()), &run);
    WaitUntilSettled(client.Process(), client.Recording());
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    run.clientLog = client.Process().Output();
    const std::string recording = client.Recording();
    if (!recording.empty()) {
        static TempDir kept("watchinputs");
        run.recording =
            kept.Path() + std::to_string(getpid()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".ts";
        std::filesystem::copy_file(recording, run.recording);
    }
    return run;
}

SendRun SendFile(const std::vector<std::string>& args) {
    return RecordWith([&](const std::string& address, SendRun* run) {
        std::vector<std::string> argv = {QUORVEL_SEND_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(address);
        ChildProcess send;
        ASSERT_TRUE(send.Start(argv));
        run->err = send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
        run->status = send.Wait();
    });
}

// The two-second clip as MPEG-TS, `copies` times one after the other, each
// copy's time starting again as recorded segments do.
std::string JoinedSegments(const TempDir& dir, const Clip& clip, int copies) {
    const std::string part = dir.Path() + "part.ts";
    const std::string joined = dir.Path() + "joined.ts";
    std::string command = "ffmpeg -nostdin -y -v error -i '" + clip.path + "' -c copy -f mpegts '" +
                          part + "' && cat";
    for (int i = 0; i < copies; ++i) {
        command += " '" + part + "'";
    }
    EXPECT_EQ(mediatest::RunCommand(command + " > '" + joined + "'").status, 0);
    return joined;
}

TEST(WatchInputs, AUdpFeedThatEndsIsSentToItsLastPictureAndSaidToHaveEnded) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kTwoSeconds);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    const std::string feedUrl = "udp://127.0.0.1:" + std::to_string(kFeedPort);
    const SendRun run = RecordWith([&](const std::string& address, SendRun* out) {
        ChildProcess send;
        ASSERT_TRUE(
            send.Start({QUORVEL_SEND_PROGRAM, "--copy", feedUrl + "?timeout=2000000", address}));
        ASSERT_TRUE(send.WaitForLine(ChildProcess::kErr, "to begin"));
        ChildProcess feed;
        ASSERT_TRUE(feed.Start({FfmpegProgram(), "-nostdin", "-v", "error", "-re", "-i", clip.path,
                                "-c", "copy", "-f", "mpegts", feedUrl + "?pkt_size=1316"}));
        EXPECT_EQ(feed.Wait(std::chrono::seconds(60)), 0);
        out->err = send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
        out->status = send.Wait();
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("quorvel-send: " + feedUrl +
                           "?timeout=2000000 ended; sent to its last "
                           "frame"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("behind the live input"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("waiting for the input, nothing from it for"), std::string::npos)
        << run.err;
    ASSERT_FALSE(run.recording.empty()) << run.clientLog;
    ExpectClipPictures(clip, run.recording, true, LastProgressLine(run.err));
}

// The feeding ffmpeg is stopped for 5 s once the tool has sent 2 s of the
// busy clip, and on SIGCONT sends the 5 s it owes at once. Either every
// picture goes out intact, or the line names what the input lost ("input
// lost N", said once with what may keep it), so that the pictures sent and
// those named lost make the whole clip. The client hears nothing during the
// stall: no line says "nothing arriving".
TEST(WatchInputs, AUdpFeedThatStallsAndBurstsLosesNothingSilently) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kBusy);  // 4 Mbit/s: the burst is 2.5 MB
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    const std::string feedUrl = "udp://127.0.0.1:" + std::to_string(kFeedPort + 1);
    const SendRun run = RecordWith([&](const std::string& address, SendRun* out) {
        ChildProcess send;
        ASSERT_TRUE(
            send.Start({QUORVEL_SEND_PROGRAM, "--copy", feedUrl + "?timeout=8000000", address}));
        ASSERT_TRUE(send.WaitForLine(ChildProcess::kErr, "to begin"));
        ChildProcess feed;
        ASSERT_TRUE(feed.Start({FfmpegProgram(), "-nostdin", "-v", "error", "-re", "-i", clip.path,
                                "-c", "copy", "-f", "mpegts", feedUrl + "?pkt_size=1316"}));
        ASSERT_TRUE(WaitUntilSent(send, 2, &out->err));
        feed.Signal(SIGSTOP);
        send.WaitForLine(ChildProcess::kErr, "never printed", nullptr, std::chrono::seconds(5));
        feed.Signal(SIGCONT);
        EXPECT_EQ(feed.Wait(std::chrono::seconds(60)), 0);
        out->err += send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
        out->status = send.Wait();
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("nothing arriving"), std::string::npos) << run.err;
    ASSERT_FALSE(run.recording.empty()) << run.clientLog;
    const std::string line = LastProgressLine(run.err);
    std::smatch video;
    ASSERT_TRUE(std::regex_search(line, video, std::regex("  video (\\d+)(, input lost (\\d+))?")))
        << line;
    const long sent = std::stol(video[1]);
    const long lost = video[3].matched ? std::stol(video[3]) : 0;
    const size_t intact = IntactPictures(clip, run.recording);
    printf("%zu of %ld pictures intact, %ld lost at the input: %s\n", intact, clip.videoFrames,
           lost, line.c_str());
    if (lost == 0) {
        EXPECT_EQ(static_cast<long>(intact), clip.videoFrames) << line;
        return;
    }
    EXPECT_NE(run.err.find(feedUrl + "?timeout=8000000: frames lost or damaged before the tool "
                                     "read them"),
              std::string::npos)
        << run.err;
    EXPECT_GE(sent + lost, clip.videoFrames) << line;
}

// Ctrl-C while a udp:// feed (without a time-out) has given nothing for 3 s:
// a clean end, and a last line that says the tool waited for its input.
// Nothing was sent meanwhile, so the client's last reports found nothing:
// "nothing arriving" there would read as a network fault.
TEST(WatchInputs, CtrlCOnAQuietUdpFeedLeavesALineThatSaysItWaitedForItsInput) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kTwoSeconds);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    const std::string feedUrl = "udp://127.0.0.1:" + std::to_string(kFeedPort + 2);
    const SendRun run = RecordWith([&](const std::string& address, SendRun* out) {
        ChildProcess send;
        ASSERT_TRUE(send.Start({QUORVEL_SEND_PROGRAM, "--copy", feedUrl, address}));
        ASSERT_TRUE(send.WaitForLine(ChildProcess::kErr, "to begin"));
        ChildProcess feed;
        ASSERT_TRUE(feed.Start({FfmpegProgram(), "-nostdin", "-v", "error", "-re", "-i", clip.path,
                                "-c", "copy", "-f", "mpegts", feedUrl + "?pkt_size=1316"}));
        EXPECT_EQ(feed.Wait(std::chrono::seconds(60)), 0);
        EXPECT_TRUE(send.WaitForLine(ChildProcess::kErr, "nothing from it for 3."));
        send.Signal(SIGINT);
        out->err = send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
        out->status = send.Wait();
    });
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string line = LastProgressLine(run.err);
    EXPECT_NE(line.find("  waiting for the input, nothing from it for "), std::string::npos)
        << line;
    EXPECT_EQ(line.find("nothing arriving"), std::string::npos) << line;
}

TEST(WatchInputs, ThreeJoinedSegmentsAreSentWholeInOrder) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kTwoSeconds);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    TempDir dir("watchjoined");
    const std::string joined = JoinedSegments(dir, clip, 3);
    const SendRun run = SendFile({"--copy", "--quiet", joined});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("B-frames"), std::string::npos) << run.err;
    ASSERT_FALSE(run.recording.empty()) << run.clientLog;
    const std::vector<std::string> part = mediatest::PictureHashes(clip.path);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        sent.insert(sent.end(), part.begin(), part.end());
    }
    const std::vector<std::string> recorded = mediatest::PictureHashes(run.recording);
    EXPECT_EQ(recorded.size(), sent.size());
    EXPECT_EQ(SamePictures(sent, recorded), sent.size())
        << "pictures recorded as sent before the first that differs (or is missing)";
}

TEST(WatchInputs, AMiddlePartTooLargeForTheClientDoesNotGoOutUnnoticed) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    TempDir dir("watchgrown");
    mediatest::ClipOptions part;
    part.width = 640;
    part.height = 480;
    part.gop = 12;
    mediatest::ClipOptions large = part;
    large.width = 3840;
    large.height = 2160;
    large.fps = 10;
    large.gop = 10;
    large.seconds = 0.5;
    large.videoArgs = "-preset ultrafast";
    ASSERT_EQ(mediatest::MakeClip(dir.Path() + "a.ts", part).status, 0);
    ASSERT_EQ(mediatest::MakeClip(dir.Path() + "large.ts", large).status, 0);
    const std::string grown = dir.Path() + "grown.ts";
    ASSERT_EQ(mediatest::RunCommand("cd '" + dir.Path() + "' && cat a.ts large.ts a.ts > grown.ts")
                  .status,
              0);

    // --copy: the first part, then one line, and nothing of the large part.
    const SendRun copied = SendFile({"--copy", "--quiet", grown});
    EXPECT_EQ(copied.status, 1) << copied.err;
    EXPECT_NE(copied.err.find(" s on the pictures are 3840x2160, more than the client shows"),
              std::string::npos)
        << copied.err;
    EXPECT_EQ(copied.clientLog.find("needs"), std::string::npos) << copied.clientLog;
    ASSERT_FALSE(copied.recording.empty()) << copied.clientLog;
    const std::vector<std::string> first = mediatest::PictureHashes(dir.Path() + "a.ts");
    const std::vector<std::string> recorded = mediatest::PictureHashes(copied.recording);
    EXPECT_EQ(recorded.size(), first.size());
    EXPECT_EQ(SamePictures(first, recorded), first.size());

    // Encode mode: every picture, each fitted into the engine's size.
    const SendRun encoded = SendFile({"--quiet", grown});
    EXPECT_EQ(encoded.status, 0) << encoded.err;
    ASSERT_FALSE(encoded.recording.empty()) << encoded.clientLog;
    EXPECT_GE(mediatest::PictureHashes(encoded.recording).size(), 2 * first.size() + 4);
}

}  // namespace
