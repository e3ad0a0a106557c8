// ctest-needs: display own-network
// Datagrams forged with the sender's own address and port, end to end with
// the real programs: quorvel-send streams a short clip (--copy) to the client
// through a forger on its path (ForgingProxy.h), which mixes forged pairs of
// each medium into the stream: numbered just ahead of it with a time line an
// hour ahead (1 and 10 pairs a second) or 20 s back, with numbers, groups and
// times at random (100 pairs a second), or with framing blocks the channel
// refuses. The real stream runs on beside them, so none of them may be taken
// for a jump of its time line or a new stream: at least 97 % of the clip's
// pictures reach the recording as they were sent, and the sound plays on.
// And a forger's whole second line (a second quorvel-send behind the same
// address and ports) through a short pause of the sender (SIGSTOP): none
// of its pictures is recorded while the sender streams (nor shown: the
// recording takes every frame that goes to the decoder), and the sender's
// pictures go on when it is back, within one key-frame interval.
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "ForgingProxy.h"
#include "WatchFileHarness.h"

namespace {

using namespace watchfile;

struct ForgedCase {
    const char* name;
    Forgery forgery;
    int pairsPerSecond;
};

void PrintTo(const ForgedCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchFileForgedTest : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(WatchFileForgedTest, TheLiveStreamKeepsItsPictures) {
    const ForgedCase& c = GetParam();
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kShort);
    ASSERT_TRUE(clip.error.empty()) << clip.error;

    RecordingClient client(0);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;
    ForgingProxy proxy(client.Port(), c.forgery, c.pairsPerSecond, 3535);
    ASSERT_TRUE(proxy.Open());

    SendFile(SendMode::kCopy, clip, proxy.Base());
    ASSERT_FALSE(HasFatalFailure());
    proxy.Quiet();
    WaitUntilSettled(client.Process(), client.Recording());
    proxy.Stop();
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    const std::string log = client.Process().Output();
    const std::string stats = "forged " + std::to_string(proxy.Forged()) + ", forwarded " +
                              std::to_string(proxy.Forwarded());
    EXPECT_GT(proxy.Forged(), 2u * c.pairsPerSecond * (clip.seconds - 1.0) * 0.5) << stats;

    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << log;
    const std::vector<std::string> sent = mediatest::PictureHashes(clip.path);
    const std::vector<std::string> recorded = mediatest::PictureHashes(recording);
    const size_t intact = IntactPictures(sent, recorded);
    std::printf("[ forged   ] %s: %zu of %zu pictures intact, %zu recorded; %s\n", c.name, intact,
                sent.size(), recorded.size(), stats.c_str());
    EXPECT_GE(intact, static_cast<size_t>(0.97 * static_cast<double>(sent.size())))
        << stats << "\n"
        << log.substr(0, 20000);

    const Sound sound = ReadSound(client.SoundFile());
    EXPECT_GT(sound.audibleSeconds, clip.soundSeconds * 0.97 - 1.0);
    EXPECT_LT(sound.audibleSeconds, clip.soundSeconds + 1.0);
}

struct ForgedPictures {
    size_t whileSending = 0;
    size_t afterTheEnd = 0;
};

// The forger's pictures in the recording, before and after the sender's last
// one. Once the sender has ended, a forged line that goes on is followed as
// the next clip would be (nothing tells them apart), and the forger here is
// stopped only after the sender has exited: how much of it comes after
// depends on how fast the machine ends a process.
ForgedPictures CountForged(const std::vector<std::string>& sent,
                           const std::vector<std::string>& forged,
                           const std::vector<std::string>& recorded) {
    const std::set<std::string> real(sent.begin(), sent.end());
    const std::set<std::string> fake(forged.begin(), forged.end());
    size_t lastReal = 0;
    for (size_t i = 0; i < recorded.size(); ++i) {
        if (real.count(recorded[i]) != 0) {
            lastReal = i;
        }
    }
    ForgedPictures count;
    for (size_t i = 0; i < recorded.size(); ++i) {
        if (fake.count(recorded[i]) != 0) {
            ++(i < lastReal ? count.whileSending : count.afterTheEnd);
        }
    }
    return count;
}

// The sender is held up 2.5 s into its clip for 0.3 s (a Wi-Fi hiccup, a
// busy machine) while a forger streams a whole second line, the negated
// clip looped, from 1 s on from the sender's own address and ports.
TEST(WatchFileForgedLine, NoForgedPictureThroughAShortPauseOfTheSender) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    const Clip& clip = Clip::Get(ClipKind::kShort);
    const Clip& forged = Clip::Get(ClipKind::kTwoSecondsNegated);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    ASSERT_TRUE(forged.error.empty()) << forged.error;

    RecordingClient client(0);
    std::string why;
    ASSERT_TRUE(client.Start(&why)) << why;
    ForgingProxy proxy(client.Port(), Forgery::kSecondLine, 0, 3535);
    ASSERT_TRUE(proxy.Open());

    ChildProcess sender;
    ASSERT_TRUE(sender.Start({QUORVEL_SEND_PROGRAM, "--quiet", "--copy", clip.path,
                              "127.0.0.1:" + std::to_string(proxy.Base())}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ChildProcess forger;
    ASSERT_TRUE(forger.Start({QUORVEL_SEND_PROGRAM, "--quiet", "--copy", "--loop", forged.path,
                              "127.0.0.1:" + std::to_string(proxy.SecondBase())}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sender.Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sender.Signal(SIGCONT);
    const std::string sendLog = sender.ReadRest(ChildProcess::kOut, std::chrono::seconds(60));
    EXPECT_EQ(sender.Wait(), 0) << sendLog << sender.ReadRest(ChildProcess::kErr);
    forger.Signal(SIGTERM);
    forger.Wait();
    WaitUntilSettled(client.Process(), client.Recording());
    proxy.Stop();
    quorvel_client::ExpectCleanEndOnSigterm(client.Process());
    const std::string log = client.Process().Output();
    const std::string stats = "second line " + std::to_string(proxy.SecondLine()) + ", forwarded " +
                              std::to_string(proxy.Forwarded());
    EXPECT_GT(proxy.SecondLine(), 100u) << stats;

    const std::string recording = client.Recording();
    ASSERT_FALSE(recording.empty()) << log;
    const std::vector<std::string> sent = mediatest::PictureHashes(clip.path);
    const std::vector<std::string> recorded = mediatest::PictureHashes(recording);
    const size_t intact = IntactPictures(sent, recorded);
    const ForgedPictures forgedRecorded =
        CountForged(sent, mediatest::PictureHashes(forged.path), recorded);
    std::printf(
        "[ forged   ] a second line through a 0.3 s pause: %zu of %zu pictures intact, "
        "%zu of the forger's recorded while the sender streamed, %zu after its end; %s\n",
        intact, sent.size(), forgedRecorded.whileSending, forgedRecorded.afterTheEnd,
        stats.c_str());
    EXPECT_EQ(forgedRecorded.whileSending, 0u) << stats << "\n" << log.substr(0, 20000);
    // What the pause may cost: the pictures up to the next key frame (12).
    EXPECT_GE(intact + 12, sent.size()) << stats << "\n" << log.substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(
    Forged, WatchFileForgedTest,
    ::testing::Values(ForgedCase{"PairsAnHourAheadOneASecond", Forgery::kHourAhead, 1},
                      ForgedCase{"PairsAnHourAheadTenASecond", Forgery::kHourAhead, 10},
                      ForgedCase{"PairsTwentySecondsBackTenASecond", Forgery::kTwentySecondsBack,
                                 10},
                      ForgedCase{"PairsAtRandomHundredASecond", Forgery::kRandom, 100},
                      ForgedCase{"PairsWithRefusedBlocksTenASecond", Forgery::kRefusedBlock, 10}),
    [](const ::testing::TestParamInfo<ForgedCase>& info) { return std::string(info.param.name); });

}  // namespace
