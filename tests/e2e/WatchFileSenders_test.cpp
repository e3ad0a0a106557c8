// ctest-needs: display own-network
// Senders as users run them, with the real programs only: two clips sent
// one right after the other, from new ports, straight to the client (the
// recording must hold every picture of both, each the clip's own, the
// second clip's from its first, and the client must count nothing lost);
// a sender restarted at once on the source the client knows (its time
// stamps from 0 again), whole from its first picture; a stream of one
// medium, sound or pictures alone, recorded as that alone; encode mode
// keeping sound and picture together (a flash and a beep at the same
// instants), and --copy keeping the beep where the file has it; a live feed
// (the ffmpeg program writing MPEG-TS at its own pace into a pipe, read by
// quorvel-send --copy -) that must show its first picture soon after its
// first byte and reach the recording whole; and a sender stopped for 5 s
// (SIGSTOP) that must lose nothing silently (nor show a round trip of
// seconds): a file goes on at its pace and every picture is recorded; a live
// feed is caught up with, and the pictures sent and those it says it skipped
// make the whole clip; no line of a stopped sender says "nothing arriving".
#include "SendProgressLines.h"
#include "WatchFileHarness.h"

#include <cstdio>

namespace {

using namespace watchfile;
using sendlines::LastProgressLine;
using sendlines::WaitUntilSent;

// One short run straight to a recording client (no relay): the recording
// once the client has ended, or "" with *why.
std::string RecordRun(const std::vector<std::string>& sendArgs, std::string* why,
                      std::string* log) {
    RecordingClient client(0);
    if (!client.Start(why)) {
        return "";
    }
    ChildProcess send;
    std::vector<std::string> args = {QUORVEL_SEND_PROGRAM, "--quiet"};
    args.insert(args.end(), sendArgs.begin(), sendArgs.end());
    args.push_back("127.0.0.1:" + std::to_string(client.Port()));
    EXPECT_TRUE(send.Start(args));
    const std::string sent = send.ReadRest(ChildProcess::kOut, std::chrono::seconds(60));
    EXPECT_EQ(send.Wait(), 0) << sent << send.ReadRest(ChildProcess::kErr);
    WaitUntilSettled(client.Process(), client.Recording());
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    *log = client.Process().Output();
    // The client's folder goes with the object: the recording moves out.
    const std::string recording = client.Recording();
    if (recording.empty()) {
        *why = "no recording; " + *log;
        return "";
    }
    static TempDir kept("watchrecordings");
    const std::string path =
        kept.Path() + std::to_string(getpid()) + "_" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".ts";
    std::filesystem::copy_file(recording, path);
    return path;
}

// The client's receive summary of a medium ("Video" or "Audio"), or "".
std::string ReceiveSummary(const std::string& log, const std::string& medium) {
    const size_t at = log.find(medium + " receive summary: ");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// A 3 s clip of one medium: the test pattern (H.264) or a tone (AAC).
std::string OneMediumClip(const TempDir& dir, bool video, std::string* error) {
    const std::string path = dir.Path() + (video ? "pictures.mp4" : "sound.mp4");
    const mediatest::CommandResult made = mediatest::RunCommand(
        std::string("ffmpeg -nostdin -y -v error -f lavfi -i ") +
        (video ? "testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -preset veryfast -g 25 -bf 0 "
                 "-pix_fmt yuv420p"
               : "sine=frequency=440:sample_rate=44100 -t 3 -c:a aac -ac 2") +
        " '" + path + "'");
    *error = made.status == 0 ? "" : made.output;
    return path;
}

// A stream of one medium is recorded as that alone: the sound alone from its
// start for as long as the clip (a recording that begins with the sound, its
// tables listing it alone), the pictures alone without an audio stream that
// no reader can open.
TEST(WatchFileOneMedium, IsRecordedAsThatAlone) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    TempDir dir("onemedium");
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "pictures alone" : "sound alone");
        std::string why;
        const std::string clip = OneMediumClip(dir, video, &why);
        ASSERT_EQ(why, "");
        std::string log;
        const std::string recording = RecordRun({"--copy", clip}, &why, &log);
        ASSERT_FALSE(recording.empty()) << why;
        EXPECT_NE(log.find(video ? "holds pictures only" : "holds sound only"), std::string::npos)
            << log;

        std::string said;
        const std::vector<mediatest::ProbedStream> streams =
            mediatest::ProbeStreams(recording, &said);
        EXPECT_EQ(said.find("Could not find codec parameters"), std::string::npos) << said;
        ASSERT_EQ(streams.size(), 1u) << said;
        EXPECT_EQ(streams[0].codec, video ? "h264" : "aac");
        ASSERT_FALSE(streams[0].pts.empty());
        const double seconds =
            streams[0].pts.back() - streams[0].pts.front() + (video ? 1.0 / 25 : kAacFrameS);
        EXPECT_NEAR(seconds, 3.0, 0.1);
        const mediatest::CommandResult decoded = mediatest::DecodeAll(recording);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, "");
    }
}

// The times (s, the file's own) at which the pictures turn bright, and at
// which the sound rises above -20 dBFS after half a second of quiet, read by
// ffprobe through FFmpeg's filters.
std::vector<double> FlashTimes(const std::string& path) {
    const mediatest::CommandResult probed = mediatest::RunCommand(
        "ffprobe -v error -f lavfi -i 'movie=" + path +
        ",signalstats' -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG "
        "-of csv=p=0");
    std::vector<double> times;
    double last = 0.0;
    std::istringstream lines(probed.output);
    for (std::string line; std::getline(lines, line);) {
        double at = 0.0;
        double luma = 0.0;
        if (sscanf(line.c_str(), "%lf,%lf", &at, &luma) == 2) {
            if (luma > 128.0 && last <= 128.0) {
                times.push_back(at);
            }
            last = luma;
        }
    }
    return times;
}

std::vector<double> BeepTimes(const std::string& path) {
    const mediatest::CommandResult probed = mediatest::RunCommand(
        "ffprobe -v error -f lavfi -i 'amovie=" + path +
        ",asetnsamples=n=64:p=0,astats=metadata=1:reset=1' -show_entries "
        "frame=pts_time:frame_tags=lavfi.astats.Overall.Peak_level -of csv=p=0");
    std::vector<double> times;
    double lastLoud = -1e9;
    std::istringstream lines(probed.output);
    for (std::string line; std::getline(lines, line);) {
        double at = 0.0;
        double peak = 0.0;
        if (sscanf(line.c_str(), "%lf,%lf", &at, &peak) == 2 && peak > -20.0) {
            if (at - lastLoud > 0.5) {
                times.push_back(at);
            }
            lastLoud = at;
        }
    }
    return times;
}

// The sync clip: black pictures with one white picture at 1 s and at 2 s,
// and silence with a 40 ms beep at the same instants, its sound AAC at
// `sampleRate`.
mediatest::CommandResult MakeFlashClip(const std::string& clip, int sampleRate) {
    const std::string beep = "if(gte(t,0.5)*lt(mod(t+0.00001,1),0.04),0.5*sin(2*PI*1000*t),0)";
    return mediatest::RunCommand(
        "ffmpeg -nostdin -y -v error -f lavfi -i \"color=c=black:s=320x240:r=25,drawbox=c=white:"
        "t=fill:enable='gte(t,0.5)*lt(mod(t+0.001,1),0.04)'\" -f lavfi -i \"aevalsrc=exprs='" +
        beep + "|" + beep + "':s=" + std::to_string(sampleRate) +
        "\" -t 3 -c:v libx264 -preset veryfast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac "
        "-b:a 128k '" +
        clip + "'");
}

// Encode mode re-encodes both media and its encoders give them out at their
// own pace: in the recording each beep still lies within one AAC frame of
// its flash. The clip: black pictures with one white picture at 1 s and at
// 2 s, and silence with a 40 ms beep at the same instants, its sound at
// 48 kHz (encoded again by any path).
TEST(WatchFileSync, EncodeModeKeepsSoundWithThePicture) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    TempDir dir("sync");
    const std::string clip = dir.Path() + "flash.mp4";
    const mediatest::CommandResult made = MakeFlashClip(clip, 48000);
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_EQ(FlashTimes(clip), (std::vector<double>{1.0, 2.0}));

    std::string why;
    std::string log;
    const std::string recording = RecordRun({clip}, &why, &log);
    ASSERT_FALSE(recording.empty()) << why;
    const std::vector<double> flashes = FlashTimes(recording);
    const std::vector<double> beeps = BeepTimes(recording);
    ASSERT_EQ(flashes.size(), 2u);
    ASSERT_EQ(beeps.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(beeps[i], flashes[i], kAacFrameS) << "flash and beep " << i;
    }
}

// --copy sends the file's own AAC frames: in the recording each beep lies
// where the source has it beside its flash, to within 5 ms (an mp4's AAC
// begins with the coder's priming frame, stamped before the start, which
// must not shift the sound by a frame). The clip as above, its sound AAC-LC
// at 44,100 Hz stereo, which --copy sends as it is.
TEST(WatchFileSync, CopyModeKeepsSoundWhereTheSourceHasIt) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    TempDir dir("copysync");
    const std::string clip = dir.Path() + "flash.mp4";
    const mediatest::CommandResult made = MakeFlashClip(clip, 44100);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::vector<double> sourceFlashes = FlashTimes(clip);
    const std::vector<double> sourceBeeps = BeepTimes(clip);
    ASSERT_EQ(sourceFlashes, (std::vector<double>{1.0, 2.0}));
    ASSERT_EQ(sourceBeeps.size(), 2u);

    std::string why;
    std::string log;
    const std::string recording = RecordRun({"--copy", clip}, &why, &log);
    ASSERT_FALSE(recording.empty()) << why;
    const std::vector<double> flashes = FlashTimes(recording);
    const std::vector<double> beeps = BeepTimes(recording);
    ASSERT_EQ(flashes.size(), 2u);
    ASSERT_EQ(beeps.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const double sourceOffset = sourceBeeps[i] - sourceFlashes[i];
        const double offset = beeps[i] - flashes[i];
        printf("flash and beep %zu: %+.1f ms in the source, %+.1f ms recorded\n", i,
               sourceOffset * 1000.0, offset * 1000.0);
        EXPECT_NEAR(offset, sourceOffset, 0.005) << "flash and beep " << i;
    }
    // Each sound frame a frame after the one before: none squeezed in where
    // the wire's rising stamps would move a frame stamped too early.
    for (const mediatest::ProbedStream& stream : mediatest::ProbeStreams(recording)) {
        if (stream.type != "audio") {
            continue;
        }
        ASSERT_GT(stream.pts.size(), 100u);
        for (size_t i = 1; i < stream.pts.size(); ++i) {
            EXPECT_NEAR(stream.pts[i] - stream.pts[i - 1], kAacFrameS, 0.0015) << "frame " << i;
        }
    }
}

// Two clips, one right after the other, each sent by its own quorvel-send
// --copy (so from new ports) straight to the client: the second sender is
// taken in once the first has been silent a few frame intervals, with what
// it sent meanwhile, so the recording holds every picture of both as sent,
// the second clip's from its first.
TEST(WatchFileSenders, ASecondClipRightAfterTheFirstIsWholeFromItsFirstPicture) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& first = Clip::Get(ClipKind::kTwoSeconds);
    const Clip& second = Clip::Get(ClipKind::kTwoSecondsNegated);
    ASSERT_TRUE(first.error.empty()) << first.error;
    ASSERT_TRUE(second.error.empty()) << second.error;

    RecordingClient client(0);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;
    for (const Clip* clip : {&first, &second}) {
        ChildProcess send;
        ASSERT_TRUE(send.Start({QUORVEL_SEND_PROGRAM, "--quiet", "--copy", clip->path,
                                "127.0.0.1:" + std::to_string(client.Port())}));
        const std::string sendLog = send.ReadRest(ChildProcess::kOut, std::chrono::seconds(60));
        EXPECT_EQ(send.Wait(), 0) << sendLog << send.ReadRest(ChildProcess::kErr);
    }
    WaitUntilSettled(client.Process(), client.Recording());
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    const std::string log = client.Process().Output();
    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << log;

    std::vector<std::string> sent = mediatest::PictureHashes(first.path);
    const std::vector<std::string> sentSecond = mediatest::PictureHashes(second.path);
    ASSERT_EQ(sent.size(), static_cast<size_t>(first.videoFrames));
    ASSERT_EQ(sentSecond.size(), static_cast<size_t>(second.videoFrames));
    sent.insert(sent.end(), sentSecond.begin(), sentSecond.end());
    const std::vector<std::string> recorded = mediatest::PictureHashes(recording);
    size_t same = 0;
    while (same < sent.size() && same < recorded.size() && sent[same] == recorded[same]) {
        ++same;
    }
    EXPECT_EQ(recorded.size(), sent.size()) << log;
    EXPECT_EQ(same, sent.size()) << "pictures recorded as sent before the first that differs "
                                 << "(or is missing); the second clip begins at "
                                 << first.videoFrames << "\n"
                                 << log;
    EXPECT_NE(log.find("Take in video stream from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("silent for"), std::string::npos)
        << "the second taken in after the first" << log;
    // The numbers between the two senders were never sent: nothing lost.
    const std::string summary = ReceiveSummary(log, "Video");
    EXPECT_NE(summary.find(" 0 missing in turn, "), std::string::npos) << log;
    EXPECT_NE(summary.find(", 0 lost, "), std::string::npos) << log;
}

// A sender restarted at once behind the same relay, which the client sees
// as one source (as behind a NAT): the second run stamps from 0 again, and
// the recording must hold every picture of both runs, each the clip's own,
// the second run's whole from its first picture (its first datagram carries
// the key frame's head), and none dropped as out of the stream's time line.
TEST(WatchFileRestart, SenderRestartedAtOnceIsWholeFromItsFirstPicture) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kShort);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    RecordingClient client(0);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;
    int relayBase = 0;
    const std::unique_ptr<ChildProcess> relay = StartRelay(kClean, client.Port(), &relayBase, &why);
    ASSERT_NE(relay, nullptr) << why;
    SendFile(SendMode::kCopy, clip, relayBase);
    SendFile(SendMode::kCopy, clip, relayBase);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    WaitUntilSettled(client.Process(), client.Recording());
    std::string stats;
    const std::string log = EndRun(client, *relay, &stats);

    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << log;
    EXPECT_EQ(mediatest::DecodeAll(recording).output, "");
    const std::vector<std::string> sent = mediatest::PictureHashes(clip.path);
    ASSERT_EQ(sent.size(), static_cast<size_t>(clip.videoFrames));
    std::vector<std::string> twice = sent;
    twice.insert(twice.end(), sent.begin(), sent.end());
    const std::vector<std::string> recorded = mediatest::PictureHashes(recording);
    EXPECT_EQ(recorded.size(), twice.size()) << stats;
    EXPECT_EQ(SamePictures(twice, recorded), twice.size())
        << "pictures recorded as sent before the first that differs (the second run begins at "
        << clip.videoFrames << "); " << stats;
    EXPECT_EQ(log.find("out of line"), std::string::npos) << log;
}

// ---- live feeds and hold-ups -------------------------------------------------------

// The ffmpeg program, found on the path.
std::string FfmpegProgram() {
    std::string path = mediatest::RunCommand("command -v ffmpeg").output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
    }
    return path;
}

// The clip as a live feed: the ffmpeg program copies it at its own pace
// (-re) as MPEG-TS into `out`.
bool StartFeed(ChildProcess& feed, const Clip& clip, int out) {
    return feed.Start({FfmpegProgram(), "-nostdin", "-v", "error", "-re", "-i", clip.path, "-c",
                       "copy", "-f", "mpegts", "-"},
                      nullptr, {-1, out});
}

// ffmpeg -re -i clip -c copy -f mpegts - | quorvel-send --copy - ADDRESS, with
// the first byte of the feed timed on its way through this test.
TEST(WatchLiveFeed, APipedFeedShowsItsFirstPictureSoonAndEveryPicture) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kShort);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    RecordingClient client(0);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;

    int feedPipe[2];
    int inputPipe[2];
    ASSERT_EQ(pipe2(feedPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(inputPipe, O_CLOEXEC), 0);
    ChildProcess send;
    ASSERT_TRUE(send.Start(
        {QUORVEL_SEND_PROGRAM, "--copy", "-", "127.0.0.1:" + std::to_string(client.Port())},
        nullptr, {inputPipe[0], -1}));
    close(inputPipe[0]);
    ChildProcess feed;
    ASSERT_TRUE(StartFeed(feed, clip, feedPipe[1]));
    close(feedPipe[1]);
    std::atomic<bool> flowing{false};
    std::chrono::steady_clock::time_point firstByte;
    std::thread pump([&, from = feedPipe[0], to = inputPipe[1]] {
        char buffer[65536];
        for (ssize_t n; (n = read(from, buffer, sizeof(buffer))) > 0;) {
            if (!flowing.load()) {
                firstByte = std::chrono::steady_clock::now();
                flowing = true;
            }
            if (write(to, buffer, static_cast<size_t>(n)) != n) {
                break;
            }
        }
        close(from);
        close(to);
    });
    const bool shown = client.Process().WaitForLine("Remote video window shown", kClientPatience);
    const auto shownAt = std::chrono::steady_clock::now();
    const std::string err = send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
    EXPECT_EQ(send.Wait(), 0) << err;
    EXPECT_EQ(feed.Wait(), 0);
    pump.join();
    ASSERT_TRUE(shown && flowing.load()) << err << client.Process().Output();
    const auto firstPictureMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(shownAt - firstByte).count();
    printf("first picture %lld ms after the feed's first byte\n",
           static_cast<long long>(firstPictureMs));
    ::testing::Test::RecordProperty("first_picture_ms", static_cast<int>(firstPictureMs));
    // A bound for a slow, shared machine; the figure itself is printed.
    EXPECT_LT(firstPictureMs, 10000);
    EXPECT_NE(err.find("quorvel-send: waiting for standard input to begin"), std::string::npos)
        << err;

    WaitUntilSettled(client.Process(), client.Recording());
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << client.Process().Output();
    ExpectClipPictures(clip, recording, true, LastProgressLine(err));
}

struct Stall {
    const char* name;
    bool live;      // the clip as a live feed on standard input, else the file
    ClipKind clip;  // long enough for a live feed to be caught up with
};

void PrintTo(const Stall& stall, std::ostream* out) {
    *out << stall.name;
}

class WatchStallTest : public ::testing::TestWithParam<Stall> {};

// Stopped for 5 s once it has sent a second, then continued.
TEST_P(WatchStallTest, AFiveSecondStallLosesNothingSilently) {
    const Stall& stall = GetParam();
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(stall.clip);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    RecordingClient client(0);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;

    const std::string address = "127.0.0.1:" + std::to_string(client.Port());
    ChildProcess feed;
    ChildProcess send;
    if (stall.live) {
        int feedPipe[2];
        ASSERT_EQ(pipe2(feedPipe, O_CLOEXEC), 0);
        ASSERT_TRUE(StartFeed(feed, clip, feedPipe[1]));
        ASSERT_TRUE(
            send.Start({QUORVEL_SEND_PROGRAM, "--copy", "-", address}, nullptr, {feedPipe[0], -1}));
        close(feedPipe[0]);
        close(feedPipe[1]);
    } else {
        ASSERT_TRUE(send.Start({QUORVEL_SEND_PROGRAM, "--copy", clip.path, address}));
    }
    ASSERT_TRUE(WaitUntilSent(send, 1));
    send.Signal(SIGSTOP);
    client.Process().WaitForLine("never printed", std::chrono::seconds(5));  // the stall
    send.Signal(SIGCONT);
    const std::string err = send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
    EXPECT_EQ(send.Wait(), 0) << err;
    if (stall.live) {
        EXPECT_EQ(feed.Wait(), 0);
    }
    WaitUntilSettled(client.Process(), client.Recording());
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << client.Process().Output();

    // The client found nothing while the sender was stopped: that stop is
    // the sender's own, never said as "nothing arriving".
    EXPECT_EQ(err.find("nothing arriving"), std::string::npos) << err;
    // Loopback: the reports that waited in the stopped sender's socket give
    // no round trip of seconds on any line it drew.
    const std::regex rtt("  rtt (\\d+) ms");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), rtt); it != std::sregex_iterator();
         ++it) {
        EXPECT_LT(std::stol((*it)[1]), 1000) << err;
    }

    const std::string line = LastProgressLine(err);
    std::smatch video;
    ASSERT_TRUE(std::regex_search(line, video, std::regex("  video (\\d+)(, skipped (\\d+))?")))
        << line;
    const long sent = std::stol(video[1]);
    const long skipped = video[3].matched ? std::stol(video[3]) : 0;
    EXPECT_EQ(line.find("not sent"), std::string::npos) << line;
    if (!stall.live) {
        EXPECT_NE(err.find("quorvel-send: held up for "), std::string::npos) << err;
        EXPECT_EQ(sent, clip.videoFrames) << line;
        ExpectClipPictures(clip, recording, true, line);
        return;
    }
    EXPECT_NE(err.find(" behind the live input (held up, or the input paused): to catch up, "
                       "skipped "),
              std::string::npos)
        << err;
    EXPECT_GT(skipped, 0) << line;
    EXPECT_EQ(sent + skipped, clip.videoFrames) << line;
    EXPECT_EQ(static_cast<long>(IntactPictures(clip, recording)), sent)
        << line << client.Process().Output();
}

INSTANTIATE_TEST_SUITE_P(Inputs, WatchStallTest,
                         ::testing::Values(Stall{"File", false, ClipKind::kShort},
                                           Stall{"LiveFeed", true, ClipKind::kPlain}),
                         [](const ::testing::TestParamInfo<Stall>& info) {
                             return std::string(info.param.name);
                         });

// Two senders on one host: the first held up (SIGSTOP) after a second, a
// second sender from the same host taken in meanwhile, then the first going
// on from where it was. It takes its stream back at once, on the ports it
// had, while the second still streams, and its pictures are recorded but
// for those up to its next key frame (each change of source starts the
// stream afresh).
TEST(WatchFileSenders, TheFirstOfTwoSendersOnOneHostTakesItsStreamBackAfterAnOutage) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& first = Clip::Get(ClipKind::kShort);
    const Clip& second = Clip::Get(ClipKind::kTwoSecondsNegated);
    ASSERT_TRUE(first.error.empty()) << first.error;
    ASSERT_TRUE(second.error.empty()) << second.error;
    RecordingClient client(0);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;
    const std::string address = "127.0.0.1:" + std::to_string(client.Port());

    ChildProcess sendFirst;
    ASSERT_TRUE(sendFirst.Start({QUORVEL_SEND_PROGRAM, "--copy", first.path, address}));
    ASSERT_TRUE(WaitUntilSent(sendFirst, 1));
    sendFirst.Signal(SIGSTOP);
    ChildProcess sendSecond;
    ASSERT_TRUE(
        sendSecond.Start({QUORVEL_SEND_PROGRAM, "--quiet", "--copy", second.path, address}));
    const auto patience = std::chrono::seconds(30);
    EXPECT_TRUE(client.Process().WaitForCount("silent for", 2, patience))
        << "the second taken in, both media" << client.Process().Output();
    sendFirst.Signal(SIGCONT);
    EXPECT_TRUE(client.Process().WaitForCount(" back from ", 2, patience))
        << client.Process().Output();
    const std::string whileSecond = client.Process().Output();
    // Held out, the second hears no reports and says so in its exit code.
    sendSecond.ReadRest(ChildProcess::kOut, std::chrono::seconds(60));
    sendSecond.Wait();
    const std::string err = sendFirst.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
    EXPECT_EQ(sendFirst.Wait(), 0) << err;
    WaitUntilSettled(client.Process(), client.Recording());
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    const std::string log = client.Process().Output();

    // The first take-in of each medium names the first sender's port; the
    // take-back names the same.
    for (const std::string medium : {"video", "audio"}) {
        std::smatch firstIn;
        ASSERT_TRUE(std::regex_search(
            log, firstIn,
            std::regex("Take in " + medium + " stream from 127\\.0\\.0\\.1:(\\d+), held")))
            << log;
        std::smatch back;
        ASSERT_TRUE(std::regex_search(
            whileSecond, back,
            std::regex("Take in " + medium + " stream from 127\\.0\\.0\\.1:(\\d+) back from")))
            << whileSecond;
        EXPECT_EQ(back[1].str(), firstIn[1].str()) << log;
    }
    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << log;
    constexpr size_t kKeyFrameInterval = 12;  // of the clips
    EXPECT_GE(IntactPictures(first, recording) + kKeyFrameInterval + 1,
              static_cast<size_t>(first.videoFrames))
        << LastProgressLine(err) << "\n"
        << log;
}

}  // namespace
