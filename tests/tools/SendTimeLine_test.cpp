// The time line the sending tool puts an input's packets on: the sound of a
// live MPEG-TS feed stamped frame by frame as the same file's (FFmpeg stamps
// only the first AAC frame of each PES of a piped input that it has only
// glanced at), and a medium whose time steps back alone leaving the other
// medium's stamps as they are (no join, nothing shifted).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "../codecs/support/FfmpegTools.h"
#include "../codecs/support/MediaFiles.h"
#include "FakeWaiter.h"
#include "PipeFeed.h"
#include "SendSession.h"
#include "SendTestSupport.h"
#include "TempDir.h"

namespace {

using Item = RecordingSink::Item;
using mediatest::Bytes;

constexpr int64_t kStepBackMs = 300;
constexpr int64_t kStepFromMs = 1000;  // of the clip's own time

struct Inputs {
    TempDir dir{"sendtimeline"};
    std::string mp4;  // 30 pictures a second, a tone with a beep each second, AAC 44.1 kHz
    std::string ts;   // the same as MPEG-TS, as `ffmpeg -i clip -c copy -f mpegts` gives it
    std::string error;
};

const Inputs& TestInputs() {
    static const Inputs* inputs = [] {
        auto* made = new Inputs;
        made->mp4 = made->dir.Path() + "clip.mp4";
        made->ts = made->dir.Path() + "clip.ts";
        const std::string sound =
            "0.05*sin(2*PI*440*t)+if(lt(mod(t,1),0.04),0.5*sin(2*PI*1000*t),0)";
        const mediatest::CommandResult results[] = {
            mediatest::RunCommand(
                "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi "
                "-i \"aevalsrc=exprs='" +
                sound + "|" + sound +
                "':s=44100\" -t 2 -c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p "
                "-c:a aac -b:a 128k '" +
                made->mp4 + "'"),
            mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + made->mp4 +
                                  "' -c copy -f mpegts '" + made->ts + "'"),
        };
        for (const auto& result : results) {
            if (result.status != 0) {
                made->error += result.output;
            }
        }
        return made;
    }();
    return *inputs;
}

// The 33-bit time stamp at `at` (a PES header's PTS or DTS field), and
// written back with its marker bits.
int64_t ReadStamp(const uint8_t* at) {
    return int64_t{(at[0] >> 1) & 7} << 30 | int64_t{at[1]} << 22 | int64_t{at[2] >> 1} << 15 |
           int64_t{at[3]} << 7 | int64_t{at[4] >> 1};
}

void WriteStamp(uint8_t* at, int64_t stamp) {
    at[0] = static_cast<uint8_t>((at[0] & 0xF1) | ((stamp >> 29) & 0x0E));
    at[1] = static_cast<uint8_t>(stamp >> 22);
    at[2] = static_cast<uint8_t>(((stamp >> 14) & 0xFE) | 1);
    at[3] = static_cast<uint8_t>(stamp >> 7);
    at[4] = static_cast<uint8_t>(((stamp << 1) & 0xFE) | 1);
}

// The MPEG-TS with the time of one medium's PES headers (audio: stream ids
// 0xC0 to 0xDF, else video) set back by kStepBackMs from kStepFromMs after
// that medium's first on: a clock that steps back once.
Bytes StepBack(const Bytes& ts, bool audio) {
    Bytes out = ts;
    int64_t first = -1;
    for (size_t packet = 0; packet + 188 <= out.size(); packet += 188) {
        uint8_t* p = out.data() + packet;
        const bool unitStart = (p[1] & 0x40) != 0;
        const int adaptation = (p[3] >> 4) & 3;
        size_t at = 4 + ((adaptation & 2) != 0 ? 1u + p[4] : 0u);
        if (!unitStart || (adaptation & 1) == 0 || at + 19 > 188 || p[at] != 0 || p[at + 1] != 0 ||
            p[at + 2] != 1) {
            continue;
        }
        const uint8_t id = p[at + 3];
        const bool isAudio = id >= 0xC0 && id <= 0xDF;
        const int stamps = p[at + 7] >> 6;  // 2: PTS, 3: PTS and DTS
        if ((!isAudio && (id & 0xF0) != 0xE0) || isAudio != audio || stamps < 2) {
            continue;
        }
        uint8_t* pts = p + at + 9;
        first = first < 0 ? ReadStamp(pts) : first;
        if (ReadStamp(pts) - first < kStepFromMs * 90) {
            continue;
        }
        WriteStamp(pts, ReadStamp(pts) - kStepBackMs * 90);
        if (stamps == 3) {
            WriteStamp(pts + 5, ReadStamp(pts + 5) - kStepBackMs * 90);
        }
    }
    return out;
}

class SendTimeLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TestInputs().error, "") << "ffmpeg failed";
        waiter.MoveClockOnSleep();
    }

    // The sink of a whole run of the input.
    RecordingSink Run(bool copy, const std::string& input) {
        RecordingSink sink(&clock);
        SendOptions options;
        options.copy = copy;
        options.input = input;
        options.peerAddress = "127.0.0.1";
        options.peerPort = 4000;
        CSendSession session(options, &sink, &clock, &waiter, &stop, nullptr);
        std::string error;
        EXPECT_TRUE(session.Run(&error)) << error;
        return sink;
    }

    FakeClock clock{0xFFFFF000u};
    FakeWaiter waiter{clock};
    std::atomic<bool> stop{false};
};

// The sound frames' times from the first picture's.
std::vector<int64_t> SoundFromFirstPicture(const RecordingSink& sink) {
    std::vector<int64_t> times;
    const std::vector<Item> pictures = sink.Of(Item::kAccessUnit);
    if (pictures.empty()) {
        return times;
    }
    for (const Item& frame : sink.Of(Item::kAdts)) {
        times.push_back(frame.timeMs - pictures.front().timeMs);
    }
    return times;
}

// A live feed (the clip's MPEG-TS on a pipe, read with a live input's short
// first look) and the same clip as a file: every sound frame stamped alike
// from the first picture, from the first frame on, frames 23.2 ms apart.
TEST_F(SendTimeLineTest, ALiveFeedsSoundIsStampedFrameByFrameAsTheFilesIs) {
    const RecordingSink file = Run(true, TestInputs().mp4);
    PipeFeed feed(TestInputs().ts);
    const RecordingSink live = Run(true, feed.Input());
    const std::vector<int64_t> fromFile = SoundFromFirstPicture(file);
    const std::vector<int64_t> fromLive = SoundFromFirstPicture(live);
    ASSERT_GT(fromFile.size(), 80u);
    ASSERT_EQ(fromLive.size(), fromFile.size());
    for (size_t i = 0; i < fromFile.size(); ++i) {
        EXPECT_NEAR(fromLive[i], fromFile[i], 1) << "sound frame " << i;
        EXPECT_NEAR(fromLive[i], fromLive[0] + i * 1024 * 1000.0 / 44100, 1.0)
            << "sound frame " << i;
    }
}

// One medium's time steps back alone, once (a capture whose clock slips): no
// join. The other medium goes out stamped as without the slip, and the
// slipping one as the input has it, from the slip on kStepBackMs earlier.
TEST_F(SendTimeLineTest, OneMediumSteppingBackLeavesTheOthersStampsAsTheyAre) {
    struct Case {
        const char* name;
        bool copy;
        bool audio;  // the medium that steps back
    };
    TempDir dir("sendstepback");
    const Bytes ts = mediatest::ReadFileBytes(TestInputs().ts);
    const RecordingSink plain[2] = {Run(false, TestInputs().ts), Run(true, TestInputs().ts)};
    for (const Case& c : {Case{"copy, sound", true, true}, Case{"copy, pictures", true, false},
                          Case{"encode, sound", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string stepped = dir.Path() + c.name + ".ts";
        ASSERT_TRUE(mediatest::WriteFileBytes(stepped, StepBack(ts, c.audio)));
        const RecordingSink sink = Run(c.copy, stepped);
        const RecordingSink& reference = plain[c.copy ? 1 : 0];
        const Item::Kind pictures = c.copy ? Item::kAccessUnit : Item::kPicture;
        const std::vector<Item> same = sink.Of(c.audio ? pictures : Item::kAdts);
        const std::vector<Item> sameBefore = reference.Of(c.audio ? pictures : Item::kAdts);
        ASSERT_EQ(same.size(), sameBefore.size());
        for (size_t i = 0; i < same.size(); ++i) {
            EXPECT_EQ(same[i].timeMs, sameBefore[i].timeMs) << "unit " << i;
        }
        const std::vector<Item> moved = sink.Of(c.audio ? Item::kAdts : pictures);
        const std::vector<Item> movedBefore = reference.Of(c.audio ? Item::kAdts : pictures);
        ASSERT_FALSE(movedBefore.empty());
        const auto sentNear = [&moved](int64_t timeMs) {
            return std::any_of(moved.begin(), moved.end(), [timeMs](const Item& item) {
                return std::llabs(item.timeMs - timeMs) <= 2;
            });
        };
        const int64_t slipMs = movedBefore.front().timeMs + kStepFromMs;
        size_t slipped = 0;
        for (const Item& item : movedBefore) {
            if (item.timeMs >= slipMs + 30) {
                EXPECT_TRUE(sentNear(item.timeMs - kStepBackMs)) << item.timeMs;
                ++slipped;
            } else if (item.timeMs < slipMs - 30) {
                EXPECT_TRUE(sentNear(item.timeMs)) << item.timeMs;
            }
        }
        EXPECT_GT(slipped, 10u);
    }
}

}  // namespace
