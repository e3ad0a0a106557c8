// The sending tool's input half on generated clips, on a fake clock: copy
// mode hands the file's access units and AAC frames byte-exact and in order
// (other sound encoded again as AAC-LC at 44,100 Hz stereo, in its place
// beside the pictures), encode mode hands every picture in the wanted format
// and its sound encoded again, at the tool's rate and in its place beside
// the pictures, everything at the file's pace, with --loop, --duration,
// --fps, a stop and the refusals. A live input (a pipe) is sent from its
// first look on, once, and after a hold-up a file's backlog is paced on
// while a live input is caught up with, what was skipped said and counted.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "../codecs/support/AnnexB.h"
#include "../codecs/support/FfmpegTools.h"
#include "../codecs/support/MediaFiles.h"
#include "../codecs/support/Tones.h"
#include "../codecs/support/TsReader.h"
#include "FakeWaiter.h"
#include "PipeFeed.h"
#include "SendAudioReencode.h"
#include "SendSession.h"
#include "SendTestSupport.h"
#include "TempDir.h"

namespace {

using mediatest::Bytes;
using Item = RecordingSink::Item;

constexpr int kSeconds = 2;
constexpr int kFps = 25;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The sound of the clips that begin it late.
constexpr double kLateSoundS = 0.976;
constexpr double kAacFrameMs = 1024 * 1000.0 / 44100;

struct Clips {
    TempDir dir{"sendclips"};
    std::string mp4;          // H.264 with B frames + AAC (mono, 48 kHz, 1 kHz tone)
    std::string fitting;      // H.264 without B frames + AAC-LC 44,100 Hz stereo: copied as is
    std::string annexB;       // raw H.264 without B frames
    std::string annexBWithB;  // raw H.264 with B frames (no time stamps to tell)
    std::string mpeg4;        // MPEG-4 Visual video: no H.264 to copy
    std::string late;         // as `fitting`, the sound beginning kLateSoundS after the pictures
    std::string late48k;      // as `late`, the sound at 48 kHz mono
    std::string liveTs;       // MPEG-TS, 3 s, a key frame every 10 pictures: a live feed
    std::string bFramesTs;    // MPEG-TS with B-frames
    std::string longGopTs;    // MPEG-TS, 3 s, one key frame at the start
    std::string error;
};

const Clips& TestClips() {
    static const Clips* clips = [] {
        auto* made = new Clips;
        const std::string at = made->dir.Path();
        made->mp4 = at + "clip.mp4";
        made->fitting = at + "fitting.mp4";
        made->annexB = at + "clip.h264";
        made->annexBWithB = at + "bframes.h264";
        made->mpeg4 = at + "clip.mkv";
        made->late = at + "late.mp4";
        made->late48k = at + "late48k.mp4";
        made->liveTs = at + "live.ts";
        made->bFramesTs = at + "bframes.ts";
        made->longGopTs = at + "longgop.ts";
        const std::string source = "-f lavfi -i testsrc=size=320x240:rate=25 ";
        mediatest::ClipOptions fitting;
        fitting.width = kWidth;
        fitting.height = kHeight;
        fitting.seconds = kSeconds;
        fitting.toneHz = 1000;
        mediatest::ClipOptions late = fitting;
        late.soundStartS = kLateSoundS;
        mediatest::ClipOptions late48k = late;
        late48k.sampleRate = 48000;
        late48k.channels = 1;
        mediatest::ClipOptions live = fitting;
        live.seconds = 3;
        live.gop = 10;
        mediatest::ClipOptions longGop = live;
        longGop.gop = 250;
        const mediatest::CommandResult results[] = {
            mediatest::RunCommand("ffmpeg -nostdin -y -v error " + source +
                                  "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 2 "
                                  "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p "
                                  "-c:a aac -ac 1 '" +
                                  made->mp4 + "'"),
            mediatest::MakeClip(made->fitting, fitting),
            mediatest::MakeH264Clip(made->annexB, kWidth, kHeight, kSeconds, kFps, 10),
            mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + made->mp4 +
                                  "' -an -c copy -bsf:v h264_mp4toannexb -f h264 '" +
                                  made->annexBWithB + "'"),
            mediatest::RunCommand("ffmpeg -nostdin -y -v error " + source + "-t 1 -c:v mpeg4 '" +
                                  made->mpeg4 + "'"),
            mediatest::MakeClip(made->late, late),
            mediatest::MakeClip(made->late48k, late48k),
            mediatest::MakeClip(made->liveTs, live),
            mediatest::MakeClip(made->longGopTs, longGop),
            mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + made->mp4 +
                                  "' -c copy -f mpegts '" + made->bFramesTs + "'"),
        };
        for (const auto& result : results) {
            if (result.status != 0) {
                made->error += result.output;
            }
        }
        return made;
    }();
    return *clips;
}

class SendSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TestClips().error, "") << "ffmpeg failed";
        waiter.MoveClockOnSleep();
    }

    // Runs the tool's session over `input` on the fake clock.
    bool Run(SendOptions options, const std::string& input, std::string* error = nullptr) {
        options.input = input;
        options.peerAddress = "127.0.0.1";
        options.peerPort = 4000;
        CSendSession session(options, &sink, &clock, &waiter, &stop, nullptr);
        std::string ignored;
        const bool ok = session.Run(error != nullptr ? error : &ignored);
        totals = session.Totals();
        notes = session.Notes();
        return ok;
    }

    FakeClock clock{0xFFFFF000u};  // the run crosses the clock's wrap
    FakeWaiter waiter{clock};
    std::atomic<bool> stop{false};
    RecordingSink sink{&clock};
    SendTotals totals;
    std::vector<std::string> notes;
};

TEST_F(SendSessionTest, CopyHandsAnnexBAccessUnitsByteExactAndInOrder) {
    SendOptions options;
    options.copy = true;
    ASSERT_TRUE(Run(options, TestClips().annexB));

    const std::vector<Bytes> expected =
        mediatest::SplitAccessUnits(mediatest::ReadFileBytes(TestClips().annexB));
    const std::vector<Item> units = sink.Of(Item::kAccessUnit);
    ASSERT_EQ(units.size(), expected.size());
    ASSERT_EQ(units.size(), static_cast<size_t>(kSeconds * kFps));
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].bytes, expected[i]) << "access unit " << i;
        EXPECT_EQ(units[i].keyFrame, i % 10 == 0) << "access unit " << i;
        EXPECT_EQ(mediatest::LeadingNalType(units[i].bytes) == 7, i % 10 == 0);
    }
    EXPECT_TRUE(sink.info.copy);
    EXPECT_TRUE(sink.info.hasVideo);
    EXPECT_FALSE(sink.info.hasAudio);
    EXPECT_EQ(sink.info.width, kWidth);
    EXPECT_EQ(sink.closes, 1);
}

TEST_F(SendSessionTest, CopyFromMp4MatchesFfmpegsOwnAnnexBAndAdts) {
    SendOptions options;
    options.copy = true;
    ASSERT_TRUE(Run(options, TestClips().fitting));

    TempDir dir("sendref");
    const std::string h264 = dir.Path() + "ref.h264";
    const std::string adts = dir.Path() + "ref.aac";
    ASSERT_EQ(mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + TestClips().fitting +
                                    "' -an -c copy -bsf:v h264_mp4toannexb -f h264 '" + h264 +
                                    "' -vn -c copy -f adts '" + adts + "'")
                  .status,
              0);
    EXPECT_EQ(sink.Joined(Item::kAccessUnit), mediatest::ReadFileBytes(h264));
    // All but the coder's priming, the frame before the start that players
    // throw away: the sound starts with its pictures, at 0, as the wire's
    // rising stamps can carry it.
    const Bytes reference = mediatest::ReadFileBytes(adts);
    ASSERT_GE(reference.size(), 7u);
    const size_t priming = (reference[3] & 0x3u) << 11 | reference[4] << 3 | reference[5] >> 5;
    EXPECT_EQ(sink.Joined(Item::kAdts), Bytes(reference.begin() + priming, reference.end()));
    ASSERT_FALSE(sink.Of(Item::kAdts).empty());
    EXPECT_EQ(sink.Of(Item::kAdts).front().timeMs, 0);
    // Each frame is one whole ADTS frame: its header's length is its size.
    for (const Item& frame : sink.Of(Item::kAdts)) {
        ASSERT_GE(frame.bytes.size(), 7u);
        const size_t length =
            (frame.bytes[3] & 0x3u) << 11 | frame.bytes[4] << 3 | frame.bytes[5] >> 5;
        EXPECT_EQ(length, frame.bytes.size());
    }
    // A file that is ADTS already passes frame by frame, unchanged, but for
    // the same priming where its sound begins.
    RecordingSink adtsSink(&clock);
    SendOptions adtsOptions = options;
    adtsOptions.input = adts;
    CSendSession adtsRun(adtsOptions, &adtsSink, &clock, &waiter, &stop, nullptr);
    std::string error;
    ASSERT_TRUE(adtsRun.Run(&error)) << error;
    EXPECT_EQ(adtsSink.Joined(Item::kAdts), Bytes(reference.begin() + priming, reference.end()));
    EXPECT_EQ(adtsSink.Of(Item::kAdts).size(), sink.Of(Item::kAdts).size());

    // The units go at the pictures' own times, from the first at 0.
    const std::vector<Item> units = sink.Of(Item::kAccessUnit);
    ASSERT_EQ(units.size(), static_cast<size_t>(kSeconds * kFps));
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].timeMs, static_cast<int64_t>(i) * 40) << "unit " << i;
    }
    EXPECT_TRUE(adtsRun.Notes().empty());
}

// The sound's first time as the file gives it, in milliseconds.
int64_t FirstSoundMs(const std::string& path) {
    for (const mediatest::ProbedStream& stream : mediatest::ProbeStreams(path)) {
        if (stream.type == "audio" && !stream.pts.empty()) {
            return std::llround(stream.pts.front() * 1000.0);
        }
    }
    return -1;
}

// The AAC frames decoded by the ffmpeg program (a reference without a
// decoder delay of its own): where the tone begins, in milliseconds of the
// frames' stamps, and the sound's strongest frequency, at 44,100 Hz stereo.
struct Decoded {
    double onsetMs = -1.0;
    double hz = 0.0;
    double rightRms = 0.0;  // the right channel's level
};

Decoded Decode(const std::vector<Item>& frames) {
    TempDir dir("senddecode");
    mediatest::Bytes adts;
    for (const Item& frame : frames) {
        adts.insert(adts.end(), frame.bytes.begin(), frame.bytes.end());
    }
    EXPECT_TRUE(mediatest::WriteFileBytes(dir.Path() + "sound.aac", adts));
    const mediatest::CommandResult decoded =
        mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + dir.Path() +
                              "sound.aac' -f s16le -ar 44100 -ac 2 '" + dir.Path() + "sound.pcm'");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    const mediatest::Bytes bytes = mediatest::ReadFileBytes(dir.Path() + "sound.pcm");
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    Decoded result;
    for (size_t i = 0; i < pcm.size(); i += 2) {
        if (std::abs(pcm[i]) > 1500) {
            result.onsetMs = static_cast<double>(frames.front().timeMs) + (i / 2) * 1000.0 / 44100;
            break;
        }
    }
    result.hz = mediatest::DominantFrequency(pcm.data(), pcm.size() / 2, 2, 0);
    result.rightRms = mediatest::RmsLevel(pcm.data(), pcm.size() / 2, 2, 1);
    return result;
}

// The sound in both modes: where the file has it beside the pictures, as
// AAC frames of 1,024 samples at 44,100 Hz, each stamped with the time of
// the sound it holds (the coder's delay taken out when encoded again), and
// when encoded again at the tool's rate. The sound begins late, so its first
// frame is the coder's priming, which is left out as at a file's start: the
// first frame sent is where the sound itself begins. A decoder that begins with that
// frame, without the one before, rebuilds its first milliseconds only in
// part: the tone shows up to half a frame after its start.
TEST_F(SendSessionTest, SoundKeepsItsPlaceAndIsEncodedAgainAtTheToolsRate) {
    struct Case {
        const char* name;
        bool copy;
        std::string input;
        bool encodedAgain;
    };
    for (const Case& c : {Case{"copy, AAC-LC 44.1 kHz stereo", true, TestClips().late, false},
                          Case{"copy, AAC 48 kHz mono", true, TestClips().late48k, true},
                          Case{"encode, AAC-LC 44.1 kHz stereo", false, TestClips().late, true},
                          Case{"encode, AAC 48 kHz mono", false, TestClips().late48k, true}}) {
        SCOPED_TRACE(c.name);
        sink = RecordingSink(&clock);
        SendOptions options;
        options.copy = c.copy;
        options.input = c.input;
        CSendSession run(options, &sink, &clock, &waiter, &stop, nullptr);
        std::string error;
        ASSERT_TRUE(run.Run(&error)) << error;

        // Both media count from the file's one start: the pictures from 0,
        // the sound from where the file has it.
        const std::vector<Item> pictures = sink.Of(c.copy ? Item::kAccessUnit : Item::kPicture);
        const std::vector<Item> frames = sink.Of(Item::kAdts);
        ASSERT_EQ(pictures.size(), static_cast<size_t>(kSeconds * kFps));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(pictures.front().timeMs, 0);
        EXPECT_GT(frames.front().timeMs, FirstSoundMs(c.input));
        EXPECT_NEAR(frames.front().timeMs, kLateSoundS * 1000.0, 1.5);
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_NEAR(frames[i].timeMs - frames.front().timeMs, i * 1024 * 1000.0 / 44100, 1.0)
                << "frame " << i;
        }
        // The tone at its pitch, on both sides, beginning where the file
        // begins it.
        const Decoded decoded = Decode(frames);
        EXPECT_GE(decoded.onsetMs, kLateSoundS * 1000.0 - 1.0);
        EXPECT_LE(decoded.onsetMs, kLateSoundS * 1000.0 + kAacFrameMs / 2);
        EXPECT_NEAR(decoded.hz, 1000.0, 2.0);
        EXPECT_GT(decoded.rightRms, 1000.0);
        EXPECT_NEAR(static_cast<double>(frames.size()), (kSeconds - kLateSoundS) * 44100 / 1024,
                    3.0);
        if (c.encodedAgain) {
            // Constant bit rate: the frames fill the rate asked for.
            size_t bytes = 0;
            for (const Item& frame : frames) {
                bytes += frame.bytes.size();
            }
            const double bitRate = bytes * 8.0 * 44100 / 1024 / static_cast<double>(frames.size());
            EXPECT_NEAR(bitRate, kSendAacBitRate, kSendAacBitRate * 0.05);
        }
        ASSERT_EQ(run.Notes().size(), c.copy && c.encodedAgain ? 1u : 0u);
        if (c.copy && c.encodedAgain) {
            EXPECT_EQ(run.Notes()[0],
                      "the audio (aac LC, 48000 Hz, 1 channel) is encoded again as AAC-LC at "
                      "44,100 Hz stereo, the one format the client plays");
        }
    }
}

TEST_F(SendSessionTest, DecodeHandsEveryPictureInTheWantedFormat) {
    TempDir dir("sendraw");
    const std::string i420 = dir.Path() + "ref.yuv";
    const std::string bgr = dir.Path() + "ref.bgr";
    ASSERT_EQ(
        mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + TestClips().mp4 +
                              "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + i420 +
                              "' -fps_mode passthrough -f rawvideo -pix_fmt bgr24 '" + bgr + "'")
            .status,
        0);
    struct Case {
        AVPixelFormat format;
        std::string reference;
        double tolerance;  // mean difference per byte from ffmpeg's own conversion
    };
    for (const Case& c : {Case{AV_PIX_FMT_YUV420P, i420, 0.0}, Case{AV_PIX_FMT_BGR24, bgr, 3.0}}) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format));
        sink.items.clear();
        SendOptions options;
        options.pixelFormat = c.format;
        ASSERT_TRUE(Run(options, TestClips().mp4));
        EXPECT_EQ(sink.info.pixelFormat, c.format);
        const std::vector<Item> pictures = sink.Of(Item::kPicture);
        ASSERT_EQ(pictures.size(), static_cast<size_t>(kSeconds * kFps));
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].width, kWidth);
            EXPECT_EQ(pictures[i].height, kHeight);
            EXPECT_EQ(pictures[i].format, c.format);
            EXPECT_EQ(pictures[i].timeMs, static_cast<int64_t>(i) * 40) << "picture " << i;
        }
        if (c.format == AV_PIX_FMT_BGR24) {
            EXPECT_EQ(pictures[0].linesize0, kWidth * 3) << "packed rows";
        }
        const Bytes got = sink.Joined(Item::kPicture);
        const Bytes want = mediatest::ReadFileBytes(c.reference);
        ASSERT_EQ(got.size(), want.size());
        double difference = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            difference += std::abs(static_cast<int>(got[i]) - static_cast<int>(want[i]));
        }
        EXPECT_LE(difference / static_cast<double>(got.size()), c.tolerance);
    }
}

TEST_F(SendSessionTest, EverythingLeavesAtItsTimeOnTheClock) {
    // The decoder gives pictures out some packets late (threads, B frames)
    // and the last ones only at the end of the file: each must still leave
    // at its own time, over a loop as well.
    struct Case {
        bool copy;
        int rounds;
        std::string input;
    };
    for (const Case& c : {Case{false, 2, TestClips().mp4}, Case{true, 1, TestClips().fitting},
                          Case{true, 2, TestClips().late48k}}) {
        SCOPED_TRACE((c.copy ? "copy " : "encode ") + c.input);
        sink.items.clear();
        const uint32_t start = clock.NowMs();
        SendOptions options;
        options.copy = c.copy;
        options.loop = c.rounds > 1;
        options.durationS = c.rounds * kSeconds;
        ASSERT_TRUE(Run(options, c.input));

        // Every picture and more than a second of sound a round.
        ASSERT_GT(sink.items.size(), c.rounds * (kSeconds * kFps + 40u));
        EXPECT_EQ(sink.Of(c.copy ? Item::kAccessUnit : Item::kPicture).size(),
                  static_cast<size_t>(c.rounds * kSeconds * kFps));
        for (const Item& item : sink.items) {
            EXPECT_EQ(static_cast<int64_t>(item.clockMs - start), std::max<int64_t>(item.timeMs, 0))
                << (item.kind == Item::kPicture ? "picture" : "item") << " at " << item.timeMs;
        }
        EXPECT_LE(static_cast<uint32_t>(clock.NowMs() - start), c.rounds * kSeconds * 1000u + 100);
    }
}

TEST_F(SendSessionTest, LoopAndDurationKeepTimeRising) {
    struct Case {
        bool copy;
        Item::Kind video;
    };
    for (const Case c : {Case{false, Item::kPicture}, Case{true, Item::kAccessUnit}}) {
        SCOPED_TRACE(c.copy ? "copy" : "encode");
        sink.items.clear();
        SendOptions options;
        options.copy = c.copy;
        options.loop = true;
        options.durationS = 5.0;
        ASSERT_TRUE(Run(options, TestClips().annexB));

        const std::vector<Item> video = sink.Of(c.video);
        std::string times;
        for (const Item& v : video)
            times += std::to_string(v.timeMs) + " ";
        ASSERT_EQ(video.size(), 5u * kFps) << times;
        for (size_t i = 0; i < video.size(); ++i) {
            EXPECT_EQ(video[i].timeMs, static_cast<int64_t>(i) * 40) << "frame " << i;
        }
        EXPECT_EQ(totals.rounds, 3);
        if (c.copy) {
            // Each round starts on the file's first key frame again.
            EXPECT_TRUE(video[50].keyFrame);
            EXPECT_EQ(video[50].bytes, video[0].bytes);
        }
    }
}

TEST_F(SendSessionTest, FpsKeepsAsManyPicturesAsAsked) {
    SendOptions options;
    options.fps = 10;
    ASSERT_TRUE(Run(options, TestClips().annexB));

    const std::vector<Item> pictures = sink.Of(Item::kPicture);
    EXPECT_EQ(pictures.size(), static_cast<size_t>(kSeconds * 10));
    EXPECT_EQ(sink.info.frameRate, 10.0);
    for (size_t i = 1; i < pictures.size(); ++i) {
        const int64_t step = pictures[i].timeMs - pictures[i - 1].timeMs;
        EXPECT_TRUE(step == 80 || step == 120) << "step " << step;
    }
}

TEST_F(SendSessionTest, StopEndsTheRunCleanly) {
    sink.onItem = [&](const Item& item) {
        if (item.kind == Item::kPicture && item.timeMs >= 400) {
            stop = true;
        }
    };
    SendOptions options;
    options.loop = true;  // would never end by itself
    ASSERT_TRUE(Run(options, TestClips().mp4));

    EXPECT_EQ(sink.Of(Item::kPicture).size(), 11u);
    EXPECT_EQ(sink.opens, 1);
    EXPECT_EQ(sink.closes, 1);
}

TEST_F(SendSessionTest, RefusesWhatItCannotSend) {
    struct Case {
        const char* name;
        std::string input;
        bool copy;
        std::string sinkRefusal;
        std::string error;
        int opens;
    };
    const Case cases[] = {
        {"missing file", TestClips().dir.Path() + "none.mp4", false, "", "cannot open", 0},
        {"not a media file", "/proc/self/status", false, "", "", 0},
        {"copy of MPEG-4 video", TestClips().mpeg4, true, "",
         "--copy sends H.264 video only; the input's video is mpeg4", 0},
        {"copy of B-frames", TestClips().mp4, true, "", "the video has B-frames", 0},
        {"copy of raw B-frames", TestClips().annexBWithB, true, "", "the video has B-frames", 0},
        {"sink refuses", TestClips().annexB, false, "no room", "no room", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink = RecordingSink(&clock);
        sink.refuseOpen = c.sinkRefusal;
        SendOptions options;
        options.copy = c.copy;
        std::string error;
        EXPECT_FALSE(Run(options, c.input, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(sink.opens, c.opens);
        EXPECT_EQ(sink.closes, 0);
        EXPECT_TRUE(sink.items.empty());
    }
}

TEST_F(SendSessionTest, EncodeModeDecodesOtherCodecsToo) {
    ASSERT_TRUE(Run(SendOptions{}, TestClips().mpeg4));
    EXPECT_EQ(sink.Of(Item::kPicture).size(), static_cast<size_t>(kFps));
}

// A live feed on a pipe: sent from its first look on, at once and at its
// pace, every unit once and as from the same stream in a file; --loop cannot
// read it again and says so.
TEST_F(SendSessionTest, CopyOfAPipeSendsItsFirstLookAndTheRestOnce) {
    SendOptions options;
    options.copy = true;
    ASSERT_TRUE(Run(options, TestClips().liveTs));
    const std::vector<Item> fromFile = sink.items;
    EXPECT_TRUE(notes.empty());

    sink = RecordingSink(&clock);
    PipeFeed feed(TestClips().liveTs);
    options.loop = true;
    const uint32_t start = clock.NowMs();
    std::string error;
    ASSERT_TRUE(Run(options, feed.Input(), &error)) << error;
    ASSERT_EQ(sink.items.size(), fromFile.size());
    EXPECT_EQ(sink.Of(Item::kAccessUnit).size(), 75u);
    for (size_t i = 0; i < sink.items.size(); ++i) {
        EXPECT_EQ(sink.items[i].bytes, fromFile[i].bytes) << "item " << i;
        EXPECT_EQ(sink.items[i].timeMs, fromFile[i].timeMs) << "item " << i;
        EXPECT_EQ(static_cast<int64_t>(sink.items[i].clockMs - start),
                  std::max<int64_t>(sink.items[i].timeMs, 0))
            << "item " << i;
    }
    EXPECT_EQ(totals.rounds, 1);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "waiting for " + feed.Input() + " to begin",
                         "--loop: " + feed.Input() + " cannot be read again, so it is sent once",
                         feed.Input() + " ended; sent to its last frame"}));
}

// A first look cannot tell how far apart the key frames are: the run warns
// once it has seen more than 2 s without one, with the command that mends
// the feed.
TEST_F(SendSessionTest, CopyOfAPipeWarnsOfKeyFramesFarApartWhenItSeesThem) {
    PipeFeed feed(TestClips().longGopTs);
    SendOptions options;
    options.copy = true;
    std::string error;
    ASSERT_TRUE(Run(options, feed.Input(), &error)) << error;
    EXPECT_EQ(sink.Of(Item::kAccessUnit).size(), 75u);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1].rfind("warning: key frames are more than 2.0 s apart: ", 0), 0u) << notes[1];
    EXPECT_NE(notes[1].find("-bf 0 -g 25 -c:a copy -f mpegts -"), std::string::npos) << notes[1];
}

TEST_F(SendSessionTest, CopyOfAPipeRefusesBFramesFromItsFirstLook) {
    PipeFeed feed(TestClips().bFramesTs);
    SendOptions options;
    options.copy = true;
    std::string error;
    EXPECT_FALSE(Run(options, feed.Input(), &error));
    EXPECT_EQ(error.rfind("the video has B-frames", 0), 0u) << error;
    // The command turns the feed so on its way, for quorvel-send to read.
    EXPECT_NE(
        error.find("ffmpeg -analyzeduration 200000 -i " + feed.Input() +
                   " -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -bf 0 "),
        std::string::npos)
        << error;
    EXPECT_EQ(error.substr(error.size() - 12), " -f mpegts -") << error;
    EXPECT_EQ(sink.opens, 0);
}

// The run is held up 1.5 s at 0.4 s (the clock jumps while a unit is handed
// on): a file goes on at its pace from there, 1.5 s later, nothing skipped;
// a pipe, whose backlog reads at once, is caught up with at the first key
// frame that is live again, what was skipped is counted, and the stamps go
// on without it.
TEST_F(SendSessionTest, AfterAHoldUpAFileIsPacedOnAndALiveInputCaughtUpWith) {
    constexpr uint32_t kHeldUpMs = 1500;
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "pipe" : "file");
        sink = RecordingSink(&clock);
        int64_t heldUpAt = -1;  // the media time handed on as the clock jumped
        sink.onItem = [&](const Item& item) {
            if (heldUpAt < 0 && item.timeMs >= 400) {
                heldUpAt = item.timeMs;
                clock.Advance(kHeldUpMs);
            }
        };
        std::unique_ptr<PipeFeed> feed;
        std::string input = TestClips().liveTs;
        if (live) {
            feed = std::make_unique<PipeFeed>(input);
            input = feed->Input();
        }
        SendOptions options;
        options.copy = true;
        const uint32_t start = clock.NowMs();
        std::string error;
        ASSERT_TRUE(Run(options, input, &error)) << error;

        const std::vector<Item> units = sink.Of(Item::kAccessUnit);
        EXPECT_EQ(units.size() + totals.videoSkipped, 75u) << "every picture handed or counted";
        ASSERT_FALSE(notes.empty());
        if (!live) {
            EXPECT_EQ(units.size(), 75u);
            EXPECT_EQ(totals.audioSkipped, 0u);
            EXPECT_EQ(notes.back(),
                      "held up for 1.5 s: nothing skipped, the rest follows at its own pace from "
                      "here, 1.5 s later");
            for (const Item& item : sink.items) {
                const int64_t late = item.timeMs > heldUpAt ? kHeldUpMs : 0;
                EXPECT_NEAR(static_cast<int64_t>(item.clockMs - start), item.timeMs + late, 40)
                    << "at " << item.timeMs;
            }
            continue;
        }
        // Live again 1.5 s on: the next key frame (one each 0.4 s) that is
        // at most 0.2 s late goes on time, without a rebase, stamped on from
        // the pictures before, without the time skipped.
        const auto resumed = std::find_if(units.begin(), units.end(),
                                          [&](const Item& unit) { return unit.timeMs > heldUpAt; });
        ASSERT_NE(resumed, units.end());
        ASSERT_NE(resumed, units.begin());
        EXPECT_TRUE(resumed->keyFrame);
        const int64_t step = resumed->timeMs - (resumed - 1)->timeMs;
        EXPECT_GT(step, 0);
        EXPECT_LE(step, 40);
        const int64_t liveAt = heldUpAt + kHeldUpMs - CSendCatchUp::kLiveMs;
        const int64_t resumedAt = static_cast<int64_t>(resumed->clockMs - start);
        EXPECT_GE(resumedAt, liveAt);
        EXPECT_LT(resumedAt, liveAt + 400);
        EXPECT_GT(totals.videoSkipped, 30u);
        EXPECT_GT(totals.audioSkipped, 50u);
        ASSERT_GE(notes.size(), 2u);
        EXPECT_EQ(notes.back(), input + " ended; sent to its last frame");
        EXPECT_EQ(notes[notes.size() - 2],
                  "1.5 s behind the live input (held up, or the input paused): to catch up, "
                  "skipped 1.6 s of it (" +
                      std::to_string(totals.videoSkipped) + " pictures, " +
                      std::to_string(totals.audioSkipped) +
                      " sound frames) up to its next key frame");
    }
}

}  // namespace
