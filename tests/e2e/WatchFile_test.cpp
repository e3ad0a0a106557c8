// ctest-needs: display own-network
// A file watched end to end with the real programs only: a clip made by the
// ffmpeg program goes through quorvel-send and the lossy quorvel-relay on
// loopback into the Quorvel client on a virtual X server, which records
// what it receives and plays the sound into a file (SDL's disk driver).
// After SIGTERM the recording must decode without a word from ffmpeg and
// hold nearly all of the clip's frames, the sound must be the clip's tone
// (at its own pitch) for about the clip's length, and with loss the log must
// show the FEC at work. The send mode, the network and the clip are
// parameters; one clip has its sound at 48 kHz, beginning late, which --copy
// must encode again and keep in its place beside the pictures. One run has
// a stranger flood the client's ports beside the stream, from before it
// starts to after it ends, another a stranger's fast flood (random media
// fields among it) that ends as the stream begins: the recording must hold
// every picture, and the stranger must get nothing.
// Two clips sent one right after the other, from new ports, straight to the
// client: the recording must hold every picture of both, each the clip's
// own, the second clip's from its first.
// A stream must also start whole and come through reordering: with only the
// first video datagram lost, with datagrams that overtake each other but
// none lost, and (NACK on) with loss in bursts on a link that reorders at
// once, every picture of the clip must reach the recording as it was sent;
// at loss, with NACK on and off, the clip's last picture must reach it too.
// A stream whose access units begin with a delimiter must reach it whole,
// and so must the stream of a sender restarted at once on the source the
// client knows (its time stamps from 0 again).
// A stream of one medium, sound or pictures alone, is recorded as that
// alone, and in encode mode the recording keeps sound and picture together
// (a flash and a beep at the same instants).
// A live feed (the ffmpeg program writing MPEG-TS at its own pace into a
// pipe, read by quorvel-send --copy -) must show its first picture soon
// after its first byte and reach the recording whole. A sender stopped for
// 5 s (SIGSTOP) must lose nothing silently: a file goes on at its pace and
// every picture is recorded; a live feed is caught up with, and the pictures
// sent and those it says it skipped make the whole clip.
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FfmpegTools.h"
#include "HostileDatagrams.h"
#include "QuorvelClientProcess.h"
#include "SDAVProcessTestSupport.h"
#include "TempDir.h"
#include "Tones.h"

namespace {

using quorvel_client::ClientDir;
using quorvel_client::ClientProcess;
using quorvel_client::kClientPatience;

constexpr double kToneHz = 440.0;
constexpr int kSampleRate = 44100;  // the client's sound
constexpr double kAacFrameS = 1024.0 / kSampleRate;

// Encode: the pictures and the sound are decoded and encoded again by the
// sender's media engine; copy: the file's H.264 and AAC go as they are.
enum class SendMode { kEncode, kCopy };

const char* ModeName(SendMode mode) {
    switch (mode) {
        case SendMode::kEncode:
            return "Encode";
        case SendMode::kCopy:
            return "Copy";
    }
    return "?";
}

std::vector<std::string> ModeArgs(SendMode mode) {
    switch (mode) {
        case SendMode::kEncode:
            return {};
        case SendMode::kCopy:
            return {"--copy"};
    }
    return {};
}

struct Network {
    const char* name;
    std::vector<std::string> relayArgs;  // impairments, both directions unless prefixed
    double minFrameShare;                // of the clip's frames in the recording
    bool lossy;                          // the log must show rebuilt packets
    // Every picture of the clip in the recording, each the clip's own (copy
    // mode); then the FEC log counts only when `lossy`: a datagram that
    // overtaken ones pass may be rebuilt before it comes.
    bool everyPicture = false;
};

// The clips: the test pattern and a 440 Hz tone, H.264 (a key frame every
// 12 pictures, no B frames, as a live source sends) and AAC in mp4. A group
// that FEC cannot rebuild costs the recording the pictures up to the next
// key frame. The plain clip's AAC is what the client plays; the other's is
// at 48 kHz and begins 0.976 s after the pictures. The short clip is the
// plain one cut to 4 s; the delimited one is the short one with an access
// unit delimiter in front of every access unit (as hardware encoders and
// broadcast streams send them; the first unit also has x264's SEI before
// it). The busy one is 8 s of a noisy picture at 4 Mbit/s: a frame's
// twenty-odd datagrams leave together, so that a link that reorders by a
// few milliseconds makes them overtake one another deeply. The two-second
// clips follow one another; the second is the first negated, so that their
// pictures differ.
enum class ClipKind {
    kPlain,
    kLateSound48k,
    kShort,
    kDelimited,
    kBusy,
    kTwoSeconds,
    kTwoSecondsNegated
};

// A stranger's flood: beside the whole stream, or before it only (faster,
// ending as the sender starts).
enum class Stranger { kNone, kBeside, kBefore };

struct Scenario {
    SendMode mode;
    Network network;
    ClipKind clip = ClipKind::kPlain;
    Stranger stranger = Stranger::kNone;
    int nack = 0;              // the client's FecEnableNack
    bool lastPicture = false;  // the clip's last picture must end the recording intact
};

std::string ScenarioText(const Scenario& scenario) {
    return std::string(ModeName(scenario.mode)) + scenario.network.name +
           (scenario.clip == ClipKind::kLateSound48k ? "LateSound48k" : "") +
           (scenario.clip == ClipKind::kDelimited ? "Delimited" : "") +
           (scenario.stranger == Stranger::kBeside   ? "BesideAStrangersFlood"
            : scenario.stranger == Stranger::kBefore ? "AfterAStrangersFlood"
                                                     : "") +
           (scenario.nack != 0 ? "Nack" : "");
}

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << ScenarioText(scenario);
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) {
    return ScenarioText(info.param);
}

// A stranger on the same machine sends the four kinds of hostile datagrams
// to both of the client's ports, from a port of its own, until stopped or
// quiet; it counts whatever comes back until stopped. Between bursts it
// waits a millisecond for such an answer; bursts of 10 keep the flood at a
// rate the loopback carries beside the stream (a flood that fills the
// socket buffers would cost the stream datagrams before the client ever
// sees them).
class StrangerFlood {
public:
    StrangerFlood(int clientPort, uint64_t seed, int burst = 10)
        : m_fd(avprocess_test::BindUdp(0)), m_video(seed, true), m_audio(seed + 1, false) {
        m_thread = std::thread([this, clientPort, burst] { Run(clientPort, burst); });
    }
    // Sends no more, and still counts answers.
    void Quiet() { m_quiet = true; }
    ~StrangerFlood() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    uint64_t Sent() const { return m_sent; }
    uint64_t Answers() const { return m_answers; }

private:
    void Run(int clientPort, int burst) {
        uint8_t answer[HostileDatagrams::kMaxDatagram];
        while (!m_stop) {
            for (int i = 0; i < burst && !m_quiet; ++i) {
                const bool video = i % 2 == 0;
                const std::vector<uint8_t> d = (video ? m_video : m_audio).Next();
                avprocess_test::SendTo(m_fd, static_cast<uint16_t>(clientPort + (video ? 2 : 0)),
                                       d.data(), d.size());
                ++m_sent;
            }
            pollfd wait{m_fd, POLLIN, 0};
            if (poll(&wait, 1, 1) == 1 && recv(m_fd, answer, sizeof(answer), 0) >= 0) {
                ++m_answers;
            }
        }
        while (recv(m_fd, answer, sizeof(answer), MSG_DONTWAIT) >= 0) {
            ++m_answers;
        }
    }

    int m_fd;
    HostileDatagrams m_video;
    HostileDatagrams m_audio;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_quiet{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_answers{0};
    std::thread m_thread;
};

class Clip {
public:
    static const Clip& Get(ClipKind kind) {
        if (kind == ClipKind::kPlain) {
            static const Clip plain(PlainOptions());
            return plain;
        }
        if (kind == ClipKind::kShort) {
            static const Clip brief(ShortOptions());
            return brief;
        }
        if (kind == ClipKind::kDelimited) {
            static const Clip delimited(DelimitedOptions());
            return delimited;
        }
        if (kind == ClipKind::kBusy) {
            static const Clip busy(BusyOptions());
            return busy;
        }
        if (kind == ClipKind::kTwoSeconds) {
            static const Clip two(TwoSecondOptions(false));
            return two;
        }
        if (kind == ClipKind::kTwoSecondsNegated) {
            static const Clip negated(TwoSecondOptions(true));
            return negated;
        }
        static const Clip late(LateSoundOptions());
        return late;
    }
    std::string path;
    double seconds = 0.0;
    double soundSeconds = 0.0;  // from the sound's start to the end
    long videoFrames = 0;
    double soundStartS = 0.0;  // of the first sound packet, from the first picture's
    std::string error;

private:
    static mediatest::ClipOptions PlainOptions() {
        mediatest::ClipOptions o;
        o.width = 640;
        o.height = 480;
        o.seconds = 10.0;
        o.gop = 12;
        o.videoArgs = "-b:v 1500k";
        return o;
    }
    static mediatest::ClipOptions ShortOptions() {
        mediatest::ClipOptions o = PlainOptions();
        o.seconds = 4.0;
        return o;
    }
    static mediatest::ClipOptions DelimitedOptions() {
        mediatest::ClipOptions o = ShortOptions();
        o.videoArgs += " -x264-params aud=1";
        return o;
    }
    static mediatest::ClipOptions BusyOptions() {
        mediatest::ClipOptions o = PlainOptions();
        o.seconds = 8.0;
        o.videoArgs = "-vf noise=alls=8:allf=t -b:v 4000k -maxrate 4000k -bufsize 4000k";
        return o;
    }
    static mediatest::ClipOptions TwoSecondOptions(bool negated) {
        mediatest::ClipOptions o = PlainOptions();
        o.seconds = 2.0;
        o.videoArgs = negated ? "-vf negate -b:v 1500k" : o.videoArgs;
        return o;
    }
    static mediatest::ClipOptions LateSoundOptions() {
        mediatest::ClipOptions o = PlainOptions();
        o.seconds = 4.0;
        o.sampleRate = 48000;
        o.soundStartS = 0.976;
        return o;
    }

    explicit Clip(const mediatest::ClipOptions& options) {
        path = m_dir.Path() + "clip.mp4";
        seconds = options.seconds;
        soundSeconds = options.seconds - options.soundStartS;
        const mediatest::CommandResult made = mediatest::MakeClip(path, options);
        if (made.status != 0) {
            error = made.output;
            return;
        }
        std::string diagnostics;
        std::optional<double> videoStartS;
        std::optional<double> soundStartAtS;
        for (const mediatest::ProbedStream& stream : mediatest::ProbeStreams(path, &diagnostics)) {
            if (stream.type == "video") {
                videoFrames = stream.frames;
            }
            if (!stream.pts.empty()) {
                (stream.type == "video" ? videoStartS : soundStartAtS) = stream.pts.front();
            }
        }
        if (videoFrames <= 0 || !videoStartS || !soundStartAtS) {
            error = diagnostics;
            return;
        }
        soundStartS = *soundStartAtS - *videoStartS;
    }
    TempDir m_dir{"watchfile"};
};

// The client with recording on and its sound into a file. Two clients that
// start at once may pick the same base port (the port search is a
// snapshot); the one that cannot go online is ended and started again.
class RecordingClient {
public:
    explicit RecordingClient(int nack)
        : m_dir(
              "[Config]\nBufferTime=300\nCaptureDownStream=1\nProbeHost=127.0.0.1\n"
              "FecEnableNack=" +
              std::to_string(nack) + "\n[Debug]\nlevel=info\noutfile=0\n") {}

    bool Start(std::string* why) {
        const std::vector<std::string> environment = quorvel_client::ClientEnvironment(
            true, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + SoundFile()});
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_process = std::make_unique<ClientProcess>(m_dir.Binary(), environment);
            if (!m_process->WaitForLine("Quorvel receives on", kClientPatience)) {
                *why = m_process->Output();
                return false;
            }
            const std::string output = m_process->Output();
            if (output.find("IFace_OnlineUser success") != std::string::npos) {
                m_port = quorvel_client::ReceivePort(output);
                return m_port > 0;
            }
            kill(m_process->Pid(), SIGTERM);
            m_process->WaitForEof(kClientPatience);
            m_process->Wait();
            *why = output;
        }
        return false;
    }

    ClientProcess& Process() { return *m_process; }
    int Port() const { return m_port; }
    std::string SoundFile() const { return m_dir.Path() + "sound.raw"; }
    // The one recording in ts/ beside the binary, or "".
    std::string Recording() const {
        std::vector<std::string> files;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(m_dir.Path() + "ts", ignored)) {
            if (entry.path().extension() == ".ts") {
                files.push_back(entry.path());
            }
        }
        return files.size() == 1 ? files[0] : "";
    }

private:
    ClientDir m_dir;
    std::unique_ptr<ClientProcess> m_process;
    int m_port = 0;
};

// The relay on a free base port of its own, impairing both ways.
std::unique_ptr<ChildProcess> StartRelay(const Network& network, int clientPort, int* listenBase,
                                         std::string* why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto relay = std::make_unique<ChildProcess>();
        *listenBase = avprocess_test::FreeBasePort();
        std::vector<std::string> args = {QUORVEL_RELAY_PROGRAM};
        args.insert(args.end(), network.relayArgs.begin(), network.relayArgs.end());
        args.push_back(std::to_string(*listenBase));
        args.push_back("127.0.0.1:" + std::to_string(clientPort));
        if (relay->Start(args) && relay->WaitForLine(ChildProcess::kOut, "relay-ready")) {
            return relay;
        }
        *why = relay->ReadRest(ChildProcess::kErr);
        relay->Wait();
    }
    return nullptr;
}

// Ends the relay (its figures into *stats) and the client; the client's log.
std::string EndRun(RecordingClient& client, ChildProcess& relay, std::string* stats) {
    relay.Signal(SIGTERM);
    EXPECT_TRUE(relay.WaitForLine(ChildProcess::kOut, "relay-stats", stats));
    EXPECT_EQ(relay.Wait(), 0);
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    return client.Process().Output();
}

// quorvel-send sends the clip through the relay and ends.
void SendFile(SendMode mode, const Clip& clip, int relayBase) {
    ChildProcess send;
    std::vector<std::string> args = {QUORVEL_SEND_PROGRAM, "--quiet"};
    const std::vector<std::string> modeArgs = ModeArgs(mode);
    args.insert(args.end(), modeArgs.begin(), modeArgs.end());
    args.push_back(clip.path);
    args.push_back("127.0.0.1:" + std::to_string(relayBase));
    ASSERT_TRUE(send.Start(args));
    const std::string sendLog = send.ReadRest(ChildProcess::kOut, std::chrono::seconds(120));
    EXPECT_EQ(send.Wait(), 0) << sendLog << send.ReadRest(ChildProcess::kErr);
}

// Waits until a file has stopped growing for a while: the client has played
// and recorded what reached it (a bound, not a timing check).
void WaitUntilSettled(ClientProcess& client, const std::string& path) {
    uintmax_t last = 0;
    int still = 0;
    for (int step = 0; step < 200 && still < 10; ++step) {
        client.WaitForLine("never printed", std::chrono::milliseconds(100));
        std::error_code ignored;
        const uintmax_t size = std::filesystem::file_size(path, ignored);
        still = size == last ? still + 1 : 0;
        last = size;
    }
}

struct Sound {
    double audibleSeconds = 0.0;  // blocks of 50 ms above a small level
    int toneBlocks = 0;           // audible blocks whose strongest frequency is the tone's
    int audibleBlocks = 0;
    double pitchHz = 0.0;  // the strongest frequency of the first audible second
};

// The disk driver's file: 44,100 Hz stereo 16-bit, silence while nothing plays.
Sound ReadSound(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    Sound sound;
    constexpr size_t kBlock = kSampleRate / 20;
    size_t audibleFrom = 0;  // where the run of audible blocks began
    int audibleRun = 0;
    for (size_t at = 0; (at + kBlock) * 2 <= pcm.size(); at += kBlock) {
        const int16_t* block = pcm.data() + at * 2;
        if (mediatest::RmsLevel(block, kBlock, 2, 0) < 500.0) {
            audibleRun = 0;
            continue;
        }
        audibleFrom = audibleRun++ == 0 ? at : audibleFrom;
        if (audibleRun == 20 && sound.pitchHz == 0.0) {
            // A second long: to within a fraction of a hertz.
            sound.pitchHz = mediatest::DominantFrequency(pcm.data() + audibleFrom * 2, 20 * kBlock,
                                                         2, 0, kSampleRate);
        }
        ++sound.audibleBlocks;
        const double hz = mediatest::DominantFrequency(block, kBlock, 2, 0, kSampleRate);
        if (std::abs(hz - kToneHz) < kToneHz * 0.02) {
            ++sound.toneBlocks;
        }
    }
    sound.audibleSeconds = sound.audibleBlocks / 20.0;
    return sound;
}

// How many pictures, from the first, the recording holds as they were sent.
size_t SamePictures(const std::vector<std::string>& sent,
                    const std::vector<std::string>& recorded) {
    size_t same = 0;
    while (same < sent.size() && same < recorded.size() && sent[same] == recorded[same]) {
        ++same;
    }
    return same;
}

// The recording's pictures against the clip's, decoded alike (copy mode
// sends the clip's own H.264): all of them in order, or at least the last.
void ExpectClipPictures(const Clip& clip, const std::string& recording, bool every,
                        const std::string& stats) {
    const std::vector<std::string> sent = mediatest::PictureHashes(clip.path);
    const std::vector<std::string> recorded = mediatest::PictureHashes(recording);
    ASSERT_EQ(sent.size(), static_cast<size_t>(clip.videoFrames));
    if (every) {
        EXPECT_EQ(recorded.size(), sent.size()) << stats;
        EXPECT_EQ(SamePictures(sent, recorded), sent.size())
            << "pictures recorded as sent before the first that differs (or is missing); " << stats;
    }
    ASSERT_FALSE(recorded.empty()) << stats;
    const auto lastSent = std::find(sent.begin(), sent.end(), recorded.back());
    EXPECT_EQ(recorded.back(), sent.back())
        << "the clip's last picture; the recording's " << recorded.size() << " pictures end with "
        << (lastSent == sent.end()
                ? "a damaged one"
                : "the clip's picture " + std::to_string(lastSent - sent.begin()))
        << " of " << sent.size() << "; " << stats;
}

class WatchFileTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(WatchFileTest, RecordsAndPlaysTheClip) {
    const Scenario& scenario = GetParam();
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(scenario.clip);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    ASSERT_GT(clip.videoFrames, 0);

    RecordingClient client(scenario.nack);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;
    std::unique_ptr<StrangerFlood> flood;
    if (scenario.stranger != Stranger::kNone) {
        const bool before = scenario.stranger == Stranger::kBefore;
        flood = std::make_unique<StrangerFlood>(client.Port(), 2525, before ? 100 : 10);
        // The flood is the first traffic the client sees.
        while (flood->Sent() < (before ? 50000u : 2000u)) {
            client.Process().WaitForLine("never printed", std::chrono::milliseconds(10));
        }
        if (before) {
            flood->Quiet();
        }
    }
    int relayBase = 0;
    const std::unique_ptr<ChildProcess> relay =
        StartRelay(scenario.network, client.Port(), &relayBase, &why);
    ASSERT_NE(relay, nullptr) << why;

    SendFile(scenario.mode, clip, relayBase);
    ASSERT_FALSE(HasFatalFailure());

    // The sound file grows for as long as the client runs; the recording
    // stops growing once the last frames have left the jitter buffer.
    WaitUntilSettled(client.Process(), client.Recording());
    if (flood != nullptr) {
        flood->Stop();
    }
    std::string stats;
    const std::string log = EndRun(client, *relay, &stats);

    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << log;
    // Both modes carry the file's own times, so the recording's must be
    // regular too: ffmpeg's null output would complain of two frames in one
    // frame slot.
    const mediatest::CommandResult decoded = mediatest::DecodeAll(recording);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "") << stats;
    long videoFrames = 0;
    long audioFrames = 0;
    std::optional<double> videoStartS;
    std::optional<double> audioStartS;
    for (const mediatest::ProbedStream& stream : mediatest::ProbeStreams(recording)) {
        (stream.type == "video" ? videoFrames : audioFrames) = stream.frames;
        if (!stream.pts.empty()) {
            (stream.type == "video" ? videoStartS : audioStartS) = stream.pts.front();
        }
    }
    const double minShare = scenario.network.minFrameShare;
    EXPECT_GE(videoFrames, minShare * clip.videoFrames) << stats;
    EXPECT_LE(videoFrames, clip.videoFrames);
    // The recording's sound begins with its first picture, which an encoder
    // delays a little; it is AAC at the client's rate whatever the file's.
    EXPECT_GE(audioFrames, (minShare - 0.05) * clip.soundSeconds / kAacFrameS) << stats;
    if (scenario.clip == ClipKind::kLateSound48k) {
        // The sound as far behind the first picture as in the file.
        ASSERT_TRUE(videoStartS && audioStartS) << stats;
        EXPECT_NEAR(*audioStartS - *videoStartS, clip.soundStartS, kAacFrameS) << stats;
    }

    const Sound sound = ReadSound(client.SoundFile());
    // Lost sound, and the encoder's start in encode mode, may cost a little.
    EXPECT_GT(sound.audibleSeconds, clip.soundSeconds * minShare - 1.0);
    EXPECT_LT(sound.audibleSeconds, clip.soundSeconds + 1.0);
    EXPECT_GE(sound.toneBlocks, sound.audibleBlocks * 9 / 10);
    EXPECT_NEAR(sound.pitchHz, kToneHz, 2.0);

    if (scenario.network.lossy || !scenario.network.everyPicture) {
        EXPECT_EQ(log.find("FEC recovered") != std::string::npos, scenario.network.lossy) << log;
    }
    if (scenario.mode == SendMode::kCopy &&
        (scenario.network.everyPicture || scenario.lastPicture ||
         scenario.stranger == Stranger::kBefore)) {
        ExpectClipPictures(clip, recording,
                           scenario.network.everyPicture || scenario.stranger == Stranger::kBefore,
                           stats);
    }

    if (flood != nullptr) {
        EXPECT_EQ(videoFrames, clip.videoFrames) << "every picture, flood or not";
        EXPECT_GT(flood->Sent(), 10000u);
        EXPECT_EQ(flood->Answers(), 0u) << "the client answered the stranger";
        EXPECT_NE(log.find("Refuse video datagram from 127.0.0.1:"), std::string::npos) << log;
        // Two lines a second at most for each medium and kind of refusal
        // (three kinds), over the run and the time it takes to end.
        size_t refusals = 0;
        for (size_t at = log.find("Refuse "); at != std::string::npos;
             at = log.find("Refuse ", at + 1)) {
            ++refusals;
        }
        EXPECT_LE(refusals, 2u * 6u * static_cast<size_t>(clip.seconds + 30.0)) << log;
    }
}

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

// Encode mode re-encodes both media and its encoders give them out at their
// own pace: in the recording each beep still lies within one AAC frame of
// its flash. The clip: black pictures with one white picture at 1 s and at
// 2 s, and silence with a 40 ms beep at the same instants, its sound at
// 48 kHz (encoded again by any path).
TEST(WatchFileSync, EncodeModeKeepsSoundWithThePicture) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    TempDir dir("sync");
    const std::string clip = dir.Path() + "flash.mp4";
    const std::string beep = "if(gte(t,0.5)*lt(mod(t+0.00001,1),0.04),0.5*sin(2*PI*1000*t),0)";
    const mediatest::CommandResult made = mediatest::RunCommand(
        "ffmpeg -nostdin -y -v error -f lavfi -i \"color=c=black:s=320x240:r=25,drawbox=c=white:"
        "t=fill:enable='gte(t,0.5)*lt(mod(t+0.001,1),0.04)'\" -f lavfi -i \"aevalsrc=exprs='" +
        beep + "|" + beep +
        "':s=48000\" -t 3 -c:v libx264 -preset veryfast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac "
        "-b:a 128k '" +
        clip + "'");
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

const Network kClean{"Clean", {"--seed", "1", "--delay", "10"}, 0.98, false};
// 5 % independent loss plus 1 % in bursts of about 2, delay, a little
// reordering, both ways. The seed fixes every decision of the relay.
const Network kLossy{"LossAndBursts",
                     {"--seed", "12", "--loss", "5", "--burst-loss", "1", "--burst-length", "2",
                      "--delay", "10", "--reorder", "1", "--reorder-delay", "5"},
                     0.95,
                     true};

INSTANTIATE_TEST_SUITE_P(
    Networks, WatchFileTest,
    ::testing::Values(Scenario{SendMode::kEncode, kClean}, Scenario{SendMode::kEncode, kLossy},
                      Scenario{SendMode::kCopy, kClean}, Scenario{SendMode::kCopy, kLossy},
                      Scenario{SendMode::kCopy, kClean, ClipKind::kLateSound48k},
                      Scenario{SendMode::kCopy, kClean, ClipKind::kPlain, Stranger::kBeside},
                      Scenario{SendMode::kCopy, kClean, ClipKind::kShort, Stranger::kBefore}),
    ScenarioName);

// A stream taken up whole and kept in order: the first video datagram lost
// (its group's parity rebuilds it), and each datagram 5 to 15 ms late both
// ways, so that close ones overtake each other, with nothing lost (also with
// NACK on, and for a stream whose access units begin with a delimiter).
const Network kFirstVideoLost{"FirstVideoDatagramLost",
                              {"--seed", "1", "--delay", "10", "--drop-video", "0"},
                              1.0,
                              true,
                              true};
const Network kJitterNoLoss{
    "Jitter5msNoLoss", {"--seed", "1", "--delay", "5", "--jitter", "10"}, 1.0, false, true};

// Loss in bursts (about 2 %, four datagrams a burst on average, often more
// than a group's parity) on a link that reorders at once: 20 ms plus up to
// 5 ms both ways. With NACK the client asks for what the parity cannot
// rebuild, waits for the copies, and every picture arrives as sent.
const Network kBurstsJitter{
    "Bursts2PercentJitter5ms",
    {"--seed", "5", "--ge", "0.5,25,0,100", "--delay", "20", "--jitter", "5"},
    1.0,
    true,
    true};

INSTANTIATE_TEST_SUITE_P(
    StartAndOrder, WatchFileTest,
    ::testing::Values(
        Scenario{SendMode::kCopy, kFirstVideoLost, ClipKind::kShort},
        Scenario{SendMode::kCopy, kJitterNoLoss, ClipKind::kShort},
        Scenario{SendMode::kCopy, kJitterNoLoss, ClipKind::kShort, Stranger::kNone, 1},
        Scenario{SendMode::kCopy, kJitterNoLoss, ClipKind::kDelimited},
        Scenario{SendMode::kCopy, kBurstsJitter, ClipKind::kBusy, Stranger::kNone, 1}),
    ScenarioName);

// The end of a lossy stream, with NACK on and off: the clip's last picture
// must be recorded as sent. The stream ends inside an FEC group; the sender
// finishes that group with parity over what it sent, which rebuilds what the
// group lost (or, with NACK, the sender still answers the requests for it).
INSTANTIATE_TEST_SUITE_P(StreamEnd, WatchFileTest,
                         ::testing::Values(Scenario{SendMode::kCopy, kLossy, ClipKind::kShort,
                                                    Stranger::kNone, 1, true},
                                           Scenario{SendMode::kCopy, kLossy, ClipKind::kShort,
                                                    Stranger::kNone, 0, true}),
                         ScenarioName);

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

// The last progress line quorvel-send drew (its lines are redrawn after "\r").
std::string LastProgressLine(const std::string& err) {
    std::string last;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("sent ", 0) == 0) {
            last = line;
        }
    }
    return last;
}

// Pictures of the recording that are pictures of the clip, each counted once.
size_t IntactPictures(const Clip& clip, const std::string& recording) {
    std::vector<std::string> sent = mediatest::PictureHashes(clip.path);
    size_t intact = 0;
    for (const std::string& hash : mediatest::PictureHashes(recording)) {
        const auto found = std::find(sent.begin(), sent.end(), hash);
        if (found != sent.end()) {
            sent.erase(found);
            ++intact;
        }
    }
    return intact;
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
    ASSERT_TRUE(send.WaitForLine(ChildProcess::kErr, "sent 0:00:01"));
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

}  // namespace
