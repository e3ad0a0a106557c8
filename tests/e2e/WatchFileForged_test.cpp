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
#include <set>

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

// How many of the recorded pictures are pictures of the clip as sent.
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
