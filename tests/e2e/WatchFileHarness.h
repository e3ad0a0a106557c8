// The harness of the end-to-end suites that watch a file: the real
// programs only (the client Quorvel on a virtual X server, quorvel-send,
// quorvel-relay and the ffmpeg program), clips made at test time, the
// recording client, the relay, a stranger's flood, the checks of what was
// recorded and played.
#pragma once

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
#include <set>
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

namespace watchfile {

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

// How many of the recorded pictures are pictures as sent, each counted once.
size_t IntactPictures(const std::vector<std::string>& sent,
                      const std::vector<std::string>& recorded) {
    std::multiset<std::string> left(sent.begin(), sent.end());
    size_t intact = 0;
    for (const std::string& picture : recorded) {
        const auto at = left.find(picture);
        if (at != left.end()) {
            left.erase(at);
            ++intact;
        }
    }
    return intact;
}

// Pictures of the recording that are pictures of the clip, each counted once.
size_t IntactPictures(const Clip& clip, const std::string& recording) {
    return IntactPictures(mediatest::PictureHashes(clip.path), mediatest::PictureHashes(recording));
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

const Network kClean{"Clean", {"--seed", "1", "--delay", "10"}, 0.98, false};
// 5 % independent loss plus 1 % in bursts of about 2, delay, a little
// reordering, both ways. The seed fixes every decision of the relay.
const Network kLossy{"LossAndBursts",
                     {"--seed", "12", "--loss", "5", "--burst-loss", "1", "--burst-length", "2",
                      "--delay", "10", "--reorder", "1", "--reorder-delay", "5"},
                     0.95,
                     true};

}  // namespace watchfile
