// Inputs that are more than one plain stream, as the sending tool meets
// them: parts joined into one file or feed (`cat a.ts b.ts c.ts`, each
// part's time starting again), a part further on whose pictures are larger
// than the client shows, and a file of several audio tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

constexpr int kPartPictures = 25;  // 1 s at 25 pictures a second

struct Inputs {
    TempDir dir{"sendparts"};
    std::string joined;          // three parts of 1 s joined: the time starts again twice
    std::string grown;           // as `joined`, the middle part 3840x2160 (0.5 s)
    std::string tracks;          // two audio tracks, the second one named
    size_t partSoundFrames = 0;  // of each 1 s part, its coder's priming included
    std::string error;
};

const Inputs& TestInputs() {
    static const Inputs* inputs = [] {
        auto* made = new Inputs;
        const std::string at = made->dir.Path();
        mediatest::ClipOptions part;
        part.seconds = 1.0;
        mediatest::ClipOptions large = part;
        large.width = 3840;
        large.height = 2160;
        large.fps = 10;
        large.gop = 10;
        large.seconds = 0.5;
        large.videoArgs = "-preset ultrafast";
        const mediatest::CommandResult results[] = {
            mediatest::MakeClip(at + "a.ts", part),
            mediatest::MakeClip(at + "b.ts", part),
            mediatest::MakeClip(at + "large.ts", large),
            mediatest::RunCommand("cd '" + at + "' && cat a.ts b.ts a.ts > joined.ts && " +
                                  "cat a.ts large.ts b.ts > grown.ts"),
            mediatest::RunCommand(
                "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi "
                "-i sine=frequency=440:sample_rate=44100 -f lavfi -i "
                "sine=frequency=880:sample_rate=44100 -t 1 -map 0 -map 1 -map 2 -c:v libx264 "
                "-pix_fmt yuv420p -bf 0 -c:a aac -ac 2 -metadata:s:a:0 language=eng "
                "-metadata:s:a:1 language=fre -metadata:s:a:1 title=Commentary '" +
                at + "tracks.mkv'"),
        };
        for (const auto& result : results) {
            if (result.status != 0) {
                made->error += result.output;
            }
        }
        for (const mediatest::ProbedStream& stream : mediatest::ProbeStreams(at + "a.ts")) {
            if (stream.type == "audio") {
                made->partSoundFrames = stream.pts.size();
            }
        }
        made->joined = at + "joined.ts";
        made->grown = at + "grown.ts";
        made->tracks = at + "tracks.mkv";
        return made;
    }();
    return *inputs;
}

class SendInputPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TestInputs().error, "") << "ffmpeg failed";
        waiter.MoveClockOnSleep();
    }

    bool Run(bool copy, const std::string& input, std::string* error) {
        sink = RecordingSink(&clock);
        SendOptions options;
        options.copy = copy;
        options.input = input;
        options.peerAddress = "127.0.0.1";
        options.peerPort = 4000;
        CSendSession session(options, &sink, &clock, &waiter, &stop, nullptr);
        const bool ok = session.Run(error);
        notes = session.Notes();
        return ok;
    }

    FakeClock clock{0xFFFFF000u};
    FakeWaiter waiter{clock};
    std::atomic<bool> stop{false};
    RecordingSink sink{&clock};
    std::vector<std::string> notes;
};

// Decoding time that goes back is a join, not B-frames: the parts go out
// whole, each going on a frame after the one before, on one time line that
// rises for both media, from a file and from a pipe, in both modes. Each
// part's sound begins as the first part's does beside its pictures: its
// coder's priming frame is left out, as at the start, and the part goes on
// after the end of both media's part before it.
TEST_F(SendInputPartsTest, JoinedPartsGoOutWholeOnOneRisingTimeLine) {
    struct Case {
        const char* name;
        bool copy;
        bool pipe;
    };
    for (const Case& c : {Case{"copy, file", true, false}, Case{"copy, pipe", true, true},
                          Case{"encode, file", false, false}}) {
        SCOPED_TRACE(c.name);
        PipeFeed feed(TestInputs().joined);
        std::string error;
        ASSERT_TRUE(Run(c.copy, c.pipe ? feed.Input() : TestInputs().joined, &error)) << error;
        const std::vector<Item> pictures = sink.Of(c.copy ? Item::kAccessUnit : Item::kPicture);
        const std::vector<Item> sound = sink.Of(Item::kAdts);
        ASSERT_EQ(pictures.size(), 3u * kPartPictures);
        EXPECT_GE(sound.size(), 3u * 43);
        for (size_t i = 1; i < pictures.size(); ++i) {
            const int64_t step = pictures[i].timeMs - pictures[i - 1].timeMs;
            EXPECT_GT(step, 0) << "picture " << i;
            // A join adds at most the sound's tail after the last picture
            // and its lead before the next part's first to the frame's 40 ms.
            EXPECT_LE(step, 90) << "picture " << i;
        }
        if (c.copy) {
            const size_t partFrames = TestInputs().partSoundFrames - 1;  // less the priming
            ASSERT_EQ(sound.size(), 3 * partFrames);
            for (size_t part = 1; part < 3; ++part) {
                EXPECT_NEAR(sound[part * partFrames].timeMs - pictures[part * kPartPictures].timeMs,
                            sound[0].timeMs - pictures[0].timeMs, 1.0)
                    << "part " << part;
            }
        }
        for (size_t i = 1; i < sound.size(); ++i) {
            EXPECT_GE(sound[i].timeMs, sound[i - 1].timeMs) << "sound frame " << i;
            EXPECT_LE(sound[i].timeMs - sound[i - 1].timeMs, 50) << "sound frame " << i;
        }
        // Sound and pictures stay together across the joins.
        EXPECT_NEAR(static_cast<double>(sound.back().timeMs),
                    static_cast<double>(pictures.back().timeMs), 100.0);
        for (const std::string& note : notes) {
            EXPECT_EQ(note.find("B-frames"), std::string::npos) << note;
        }
    }
}

// A part whose pictures the client cannot show is refused where it begins
// (its time goes on from the first part's end, 1.05 s, with its own lead),
// as a start of that size is, with the command that scales it; nothing of it
// goes out. Encode mode fits every picture into its own size and sends all.
TEST_F(SendInputPartsTest, APartTooLargeForTheClientIsRefusedWhereItBegins) {
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        PipeFeed feed(TestInputs().grown);
        std::string error;
        EXPECT_FALSE(Run(true, pipe ? feed.Input() : TestInputs().grown, &error));
        EXPECT_EQ(error.rfind("from 1.1 s on the pictures are 3840x2160, more than the client "
                              "shows (1920x1080 or as many pixels). Send them without --copy",
                              0),
                  0u)
            << error;
        EXPECT_NE(error.find(": ffmpeg "), std::string::npos) << error;
        EXPECT_NE(error.find(" -vf scale=1920:1080:"), std::string::npos) << error;
        const std::vector<Item> units = sink.Of(Item::kAccessUnit);
        EXPECT_EQ(units.size(), static_cast<size_t>(kPartPictures));
        for (const Item& unit : units) {
            EXPECT_LT(unit.timeMs, 1000);
        }
    }
    std::string error;
    ASSERT_TRUE(Run(false, TestInputs().grown, &error)) << error;
    EXPECT_EQ(sink.Of(Item::kPicture).size(), 2u * kPartPictures + 5);
}

// An honest change of size within the limit goes on unremarked.
TEST_F(SendInputPartsTest, APartOfAnotherSizeThatFitsIsSent) {
    TempDir dir("sendsizes");
    mediatest::ClipOptions small;
    mediatest::ClipOptions hd;
    hd.width = 1920;
    hd.height = 1080;  // coded as 1088 lines, shown as 1080
    hd.seconds = 0.4;
    hd.videoArgs = "-preset ultrafast";
    ASSERT_EQ(mediatest::MakeClip(dir.Path() + "small.ts", small).status, 0);
    ASSERT_EQ(mediatest::MakeClip(dir.Path() + "hd.ts", hd).status, 0);
    ASSERT_EQ(
        mediatest::RunCommand("cd '" + dir.Path() + "' && cat small.ts hd.ts > both.ts").status, 0);
    std::string error;
    ASSERT_TRUE(Run(true, dir.Path() + "both.ts", &error)) << error;
    EXPECT_EQ(sink.Of(Item::kAccessUnit).size(), static_cast<size_t>(kPartPictures + 10));
}

TEST_F(SendInputPartsTest, SeveralAudioTracksSayWhichOneIsSent) {
    std::string error;
    ASSERT_TRUE(Run(true, TestInputs().tracks, &error)) << error;
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0],
              "the input has 2 audio tracks; sending track 1 (aac, eng). For another one, keep "
              "it alone first, e.g. track 2: ffmpeg -i " +
                  TestInputs().tracks + " -map 0:v:0 -map 0:a:1 -c copy " +
                  TestInputs().tracks.substr(0, TestInputs().tracks.size() - 4) + "-a2.mkv");
    EXPECT_FALSE(sink.Of(Item::kAdts).empty());
}

}  // namespace
