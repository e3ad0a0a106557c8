// ctest-labels: threaded
// The terminal calls and the hand-over of received frames: transport
// parameters, online and offline, offline statistics, the key-frame and
// picture-size sniffing of access units, the damaged flag, and hostile
// sequence parameter sets.
#include "SDTerminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AnnexB.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "TestPictures.h"
#include "LogCapture.h"
#include "SDAVProcessTestSupport.h"
#include "SDH264Sniff.h"
#include "FfmpegTools.h"
#include "MediaFiles.h"
#include "Tones.h"
#include "TsReader.h"
#include "SDTerminalTestSupport.h"

namespace {

using avprocess_test::FreeBasePort;
using terminal_test::Bytes;
using terminal_test::RecordingOwner;

// The warning logged at level 4 while frames are dropped for want of a picture size; the test
// below gets it twice from 800 drops (the 400th and the 800th), and none from 399 drops after
// going online again.
constexpr const char kNoSizeLine[] = "Cannot recv idr frame for a long time!";

// One generated 320x240 access unit led by SPS and PPS, and a P picture.
struct Clip {
    Bytes key;
    Bytes predicted;
};

// Encoded once, on the first call, through the static local's initializer and shared by every test
// after that; at(0) and at(1) throw if the encoder gave fewer than two units.
const Clip& TestClip() {
    static const Clip clip = [] {
        mediatest::StreamOptions options;
        options.frames = 2;
        const mediatest::Stream stream = mediatest::Encode(options);
        return Clip{stream.units.at(0), stream.units.at(1)};
    }();
    return clip;
}

// Prefixes an Annex B start code, for example {0x65} becomes {0, 0, 0, 1, 0x65}, or {0, 0, 1,
// 0x65} with the three-byte form, so the sniffer is tried on both prefixes.
Bytes WithStartCode(const Bytes& unit, bool fourBytes = true) {
    Bytes out = fourBytes ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// The unit behind the first start code (the SPS of a key access unit).
Bytes FirstUnit(const Bytes& accessUnit) {
    // at(0) throws when no start code is found; the bytes from the header offset to the end offset
    // are the unit without its start code, which WithStartCode can put back in either form.
    const mediatest::NalUnit first =
        mediatest::FindNalUnits(accessUnit.data(), accessUnit.size()).at(0);
    return Bytes(accessUnit.begin() + static_cast<long>(first.header),
                 accessUnit.begin() + static_cast<long>(first.end));
}

class TerminalTest : public ::testing::Test {
protected:
    // Hands a frame to the terminal as if it had been received, always with pts 40 (the
    // received-frames test expects that 40 back); complete 1 and gap 0 describe an intact frame.
    void Deliver(const Bytes& frame, int32_t complete = 1, int32_t gap = 0) {
        terminal->OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()), 40, complete,
                               gap);
    }
    // A fresh base port each time, kept in `port` so tests can check that audio binds to it and
    // video to port + 2.
    int GoOnline(const char* address = "127.0.0.1") {
        port = FreeBasePort();
        return terminal->IFace_OnlineUser(address, port);
    }

    // Declared before the terminal, which is built with its address: members are destroyed in
    // reverse order, so the terminal goes first and never outlives the owner it calls.
    RecordingOwner owner;
    std::unique_ptr<CSDTerminal> terminal = std::make_unique<CSDTerminal>(&owner);
    uint16_t port = 0;
};

// ---- calls ----------------------------------------------------------------------------------

TEST_F(TerminalTest, TransParamsCapTheJitterAndAlwaysUseTheFixedFec) {
    LogCapture logs;
    // 800 ms is above the cap, so the jitter is stored as 600 and a warning goes out; the second
    // argument turns up as the log's nack field, while fec method 1, ratio 30 and group 28 stay
    // the same on both calls.
    terminal->IFace_SetTransParams(800, 0);
    EXPECT_EQ(terminal->GetJitterMs(), 600u);
    EXPECT_EQ(logs.CountAtLevel(4, "IFace_SetTransParams with invald jitter buff:800 ms!"), 1);
    EXPECT_EQ(logs.CountAtLevel(
                  2, "IFace_SetTransParams with buff:800  fec method:1 ratio:30 group:28 nack:0!"),
              1);
    terminal->IFace_SetTransParams(300, 1);
    EXPECT_EQ(terminal->GetJitterMs(), 300u);
    EXPECT_TRUE(logs.Contains(
        "IFace_SetTransParams with buff:300  fec method:1 ratio:30 group:28 nack:1!"));
    // The 300 ms call is in range, so the warning count stays at one.
    EXPECT_EQ(logs.Count("invald jitter"), 1);
}

TEST_F(TerminalTest, OnlineRefusesPortZeroAndOverlongAddresses) {
    LogCapture logs;
    // Port zero is refused with its own message before the address is looked at; the 64-character
    // address is one more than the 63 the message allows, and an unresolvable name fails with the
    // port in the line.
    EXPECT_EQ(terminal->IFace_OnlineUser("127.0.0.1", 0), -1);
    EXPECT_TRUE(
        logs.Contains("CSDQuorvel::Create failed, Local port and Remote port is all zero!"));
    const std::string longAddress(64, '1');
    EXPECT_EQ(terminal->IFace_OnlineUser(longAddress.c_str(), 4000), -1);
    EXPECT_TRUE(logs.Contains("CSDQuorvel::Create failed, Local ip longer than 63 characters!"));
    EXPECT_EQ(terminal->IFace_OnlineUser("no.such.address", FreeBasePort()), -1);
    EXPECT_TRUE(logs.Contains("CSDQuorvel::Create failed Local ip:no.such.address port:"));
    EXPECT_FALSE(terminal->IsOnline());
    EXPECT_FALSE(terminal->IsOpen());
}

TEST_F(TerminalTest, ANullAddressBindsToAnyAddress) {
    LogCapture logs;
    ASSERT_EQ(GoOnline(nullptr), 0);
    EXPECT_TRUE(terminal->IsOnline());
    // With no address the terminal binds to any address, which it reports as 0, and the remote
    // side stays empty with port 0.
    EXPECT_EQ(terminal->GetBoundAddress(), 0u);
    EXPECT_EQ(terminal->GetBoundAudioPort(), port);
    EXPECT_EQ(terminal->GetBoundVideoPort(), port + 2);
    EXPECT_TRUE(logs.Contains("CSDQuorvel::Create success with Local ip: port:" +
                              std::to_string(port) + "  Remote ip: port:0"));
    terminal->IFace_OfflineUser();
    terminal->IFace_OfflineUser();  // offline already: nothing
    EXPECT_FALSE(terminal->IsOpen());
}

TEST_F(TerminalTest, OnlineWhileOnlineGoesOfflineFirstAndForgetsThePictureSize) {
    LogCapture logs;
    ASSERT_EQ(GoOnline(), 0);
    Deliver(TestClip().key);
    ASSERT_EQ(owner.Video().size(), 1u);
    // The second call takes a new base port from GoOnline, goes offline first, then binds again,
    // so the audio port matches the new `port`.
    ASSERT_EQ(GoOnline(), 0);
    EXPECT_TRUE(
        logs.Contains("user is still online when call IFace_OnlineUser, will offline first!"));
    EXPECT_TRUE(terminal->IsOnline());
    EXPECT_EQ(terminal->GetBoundAudioPort(), port);
    Deliver(TestClip().predicted);  // no size since going online again
    EXPECT_EQ(owner.Video().size(), 1u);
}

TEST_F(TerminalTest, OfflineStatisticsAndSendsDoNothing) {
    float loss[4] = {0, 0, 0, 0};
    // The slots start at 0 and rates at -1 so that each one is seen to be written: offline, loss
    // reads 100 and rates read 0.
    terminal->IFace_GetLossPercent(&loss[0], &loss[1], &loss[2], &loss[3]);
    for (float v : loss) {
        EXPECT_EQ(v, 100.0f);
    }
    float rates[4] = {-1, -1, -1, -1};
    terminal->IFace_GetBitrates(&rates[0], &rates[1], &rates[2], &rates[3]);
    for (float v : rates) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(terminal->IFace_GetRtt(), 0);
    const Bytes frame(100, 1);
    // Sends while offline must return without effect; nothing reaches the owner here.
    terminal->IFace_SendVideoStream(frame.data(), 100);
    terminal->IFace_SendAudioStream(frame.data(), 100);
    EXPECT_EQ(CSDTerminal::IFace_GetVersion(), 2018122801);
}

TEST_F(TerminalTest, OnlineStatisticsComeFromTheChannels) {
    ASSERT_EQ(GoOnline(), 0);
    // Only slots 0 and 2 are checked: the comment below accounts for those, while slots 1 and 3
    // are left unchecked here.
    float loss[4] = {-1, -1, -1, -1};
    terminal->IFace_GetLossPercent(&loss[0], &loss[1], &loss[2], &loss[3]);
    // Nothing received yet: the peer has reported nothing (100) and the
    // receive side has seen no packet leave for a while (loss 1.0).
    EXPECT_EQ(loss[0], 100.0f);
    EXPECT_EQ(loss[2], 100.0f);
    float rates[4] = {-1, -1, -1, -1};
    terminal->IFace_GetBitrates(&rates[0], &rates[1], &rates[2], &rates[3]);
    for (float v : rates) {
        EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(terminal->IFace_GetRtt(), 0);
}

// ---- received frames --------------------------------------------------------------------------

TEST_F(TerminalTest, FramesAreDroppedUntilTheFirstSequenceParameterSet) {
    LogCapture logs;
    // No SPS has been seen, so every predicted frame is dropped and none reaches the owner.
    for (int i = 0; i < 800; ++i) {
        Deliver(TestClip().predicted);
    }
    EXPECT_EQ(logs.CountAtLevel(4, kNoSizeLine), 2);  // the 400th and the 800th
    EXPECT_TRUE(owner.Video().empty());
    Deliver(TestClip().key);
    Deliver(TestClip().predicted);
    const auto video = owner.Video();
    ASSERT_EQ(video.size(), 2u);
    // The key unit is passed on byte for byte; its SPS gives 320x240, which the following P
    // picture inherits.
    EXPECT_EQ(video[0].bytes, TestClip().key);
    EXPECT_EQ(video[0].pts, 40u);
    EXPECT_EQ(video[0].info.width, 320u);
    EXPECT_EQ(video[0].info.height, 240u);
    EXPECT_EQ(video[0].info.key, 1u);
    EXPECT_EQ(video[1].info.key, 0u);
    EXPECT_EQ(video[1].info.width, 320u);

    // Going online forgets the size and the count: 399 drops log nothing.
    ASSERT_EQ(GoOnline(), 0);
    // 399 stays one below the 400th drop that would log, so the count stays at the 2 from before.
    for (int i = 0; i < 399; ++i) {
        Deliver(TestClip().predicted);
    }
    EXPECT_EQ(logs.Count(kNoSizeLine), 2);
}

// damaged is 1 when the frame is incomplete, or when a gap came before it and it is not a key
// frame; for example {1, 1, true} gives 0 while {1, 1, false} gives 1, and an incomplete key frame
// {0, 0, true} is still damaged.
TEST_F(TerminalTest, DamagedWhenIncompleteOrAfterAGapUnlessKey) {
    struct Case {
        int32_t complete;
        int32_t gap;
        bool key;
        uint32_t damaged;
    };
    const Case cases[] = {{1, 0, false, 0}, {0, 0, false, 1}, {0, 0, true, 1},
                          {1, 1, true, 0},  {1, 1, false, 1}, {0, 1, true, 1}};
    // Without this leading key frame every P case would be dropped for lack of a size, so the
    // owner gets 1 + cases frames.
    Deliver(TestClip().key);  // the size
    for (const Case& c : cases) {
        Deliver(c.key ? TestClip().key : TestClip().predicted, c.complete, c.gap);
    }
    const auto video = owner.Video();
    ASSERT_EQ(video.size(), 1 + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(video[i + 1].info.damaged, cases[i].damaged) << "case " << i;
        EXPECT_EQ(video[i + 1].info.key, cases[i].key ? 1u : 0u) << "case " << i;
    }
}

TEST_F(TerminalTest, AudioFramesGoToTheOwnerWithZeroInfo) {
    // A seven-byte frame handed straight to the audio path; the owner must get the same bytes with
    // all three reserved info fields zero.
    const Bytes frame = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
    terminal->OnAudioFrame(frame.data(), static_cast<uint32_t>(frame.size()), 23);
    ASSERT_EQ(owner.Audio().size(), 1u);
    EXPECT_EQ(owner.Audio()[0], frame);
    EXPECT_TRUE(owner.AudioInfoZero());
}

// Going online and offline while other threads send and read the
// statistics, as the media engine's threads may: the locks keep every call
// off a process that is being torn down (AddressSanitizer, ThreadSanitizer).
// The terminal sends to itself, so that its receive side runs too.
TEST(TerminalLife, OnlineAndOfflineWhileOtherThreadsSendAndRead) {
    RecordingOwner owner;
    CSDTerminal terminal(&owner);
    // Sets a 30 ms jitter buffer for this run.
    terminal.IFace_SetTransParams(30, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        // 30000 bytes is cut into 34 slices of 900, more than one FEC group of 28, so each video
        // send fills several groups.
        const Bytes frame(30000, 1);
        while (!stop) {
            terminal.IFace_SendVideoStream(frame.data(), static_cast<uint32_t>(frame.size()));
        }
    });
    callers.emplace_back([&] {
        const Bytes frame(500, 2);
        while (!stop) {
            terminal.IFace_SendAudioStream(frame.data(), static_cast<uint32_t>(frame.size()));
        }
    });
    callers.emplace_back([&] {
        float v[4];
        while (!stop) {
            terminal.IFace_GetLossPercent(&v[0], &v[1], &v[2], &v[3]);
            terminal.IFace_GetBitrates(&v[0], &v[1], &v[2], &v[3]);
            terminal.IFace_GetRtt();
            terminal.IFace_SetVideoFrameRate(25);
        }
    });
    size_t heard = 0;
    for (int round = 0; round < 20; ++round) {
        // A new base port each round; on even rounds the terminal is still online here, so this
        // call must also go offline first, while another thread is sending.
        ASSERT_EQ(terminal.IFace_OnlineUser("127.0.0.1", FreeBasePort()), 0);
        // The terminal's peer is its own video and audio ports, so what it sends comes back to its
        // own receive side and reaches the owner.
        ASSERT_EQ(terminal.SetPeer("127.0.0.1", terminal.GetBoundVideoPort(),
                                   terminal.GetBoundAudioPort()),
                  1);
        heard += 10;
        // The count is cumulative: each round must add at least ten audio frames on top of those
        // heard before.
        ASSERT_TRUE(owner.WaitAudio(heard)) << "round " << round;
        if (round % 2 == 1) {
            terminal.IFace_OfflineUser();
        }
    }
    stop = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
}

TEST(TerminalIdrRequest, IsLoggedAndPassedToTheOwner) {
    // Counts the requests forwarded to it, on top of everything RecordingOwner records.
    struct Owner : RecordingOwner {
        void OnIdrRequest() override { ++requests; }
        int requests = 0;
    } owner;
    LogCapture logs;
    CSDTerminal terminal(&owner);
    terminal.OnIdrRequest();
    EXPECT_EQ(owner.requests, 1);
    EXPECT_TRUE(logs.Contains("Remote IDR request!"));
    EXPECT_EQ(terminal.OnFrameDropInterval(7), 0);  // the interface's default answer
    // With no owner the request neither logs nor calls anything, so the log count stays at one.
    CSDTerminal orphan(nullptr);
    orphan.OnIdrRequest();
    EXPECT_EQ(logs.Count("Remote IDR request!"), 1);
    EXPECT_EQ(orphan.OnFrameDropInterval(7), 0);
}

// ---- sniffing -----------------------------------------------------------------------------------

// Encoders lead their units with delimiters and SEI in any order: the key
// flag and the size come from whatever precedes the first slice.
TEST(SniffH264Frame, KeyFlagAndSizeFromEverythingBeforeTheFirstSlice) {
    // The SPS is cut from the generated key unit, so it parses to 320x240; the other units are
    // short fixed byte strings.
    const Bytes sps = FirstUnit(TestClip().key);
    const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
    const Bytes pps = {0x68, 0xCE, 0x38, 0x80};
    const Bytes aud = {0x09, 0xF0};
    const Bytes sei = {0x06, 0x05, 0x01, 0xAA, 0x80};
    const Bytes slice = {0x41, 0x9A, 0x02, 0x04, 0x80};
    const auto join = [](std::initializer_list<Bytes> units) {
        Bytes out;
        for (const Bytes& unit : units) {
            const Bytes coded = WithStartCode(unit);
            out.insert(out.end(), coded.begin(), coded.end());
        }
        return out;
    };
    Bytes seiThenKey = WithStartCode(sei);
    seiThenKey.insert(seiThenKey.end(), TestClip().key.begin(), TestClip().key.end());
    struct Case {
        const char* name;
        Bytes frame;
        int key;
        bool sized;
    };
    // key is 1 when any of IDR, SPS or PPS comes before the first slice, and sized is true only
    // when an SPS does; units after the first slice are not looked at.
    const Case cases[] = {
        {"generated key access unit", TestClip().key, 1, true},
        {"SPS behind a four-byte start code", WithStartCode(sps), 1, true},
        {"SPS behind a three-byte start code", WithStartCode(sps, false), 1, true},
        {"IDR slice", WithStartCode(idr, false), 1, false},
        {"PPS", WithStartCode(pps), 1, false},
        {"P slice", TestClip().predicted, 0, false},
        {"delimiter before an IDR slice", join({aud, idr}), 1, false},
        {"SEI before SPS, PPS and IDR", seiThenKey, 1, true},
        {"delimiter, SEI, SPS, PPS, IDR", join({aud, sei, sps, pps, idr}), 1, true},
        {"SEI before a delimiter before SPS", join({sei, aud, sps, pps, idr}), 1, true},
        {"delimiter between PPS and IDR", join({sps, pps, aud, idr}), 1, true},
        {"delimiter and SEI before a P slice", join({aud, sei, slice}), 0, false},
        {"SPS behind the first slice", join({aud, slice, sps, pps}), 0, false},
        {"delimiter and SEI only", join({aud, sei}), 0, false},
        {"5 bytes", Bytes{0, 0, 0, 1, 0x65}, 0, false},
        {"6 bytes", Bytes{0, 0, 0, 1, 0x65, 0x88}, 1, false},
        {"no start code", Bytes{0, 0, 2, 0x65, 0x88, 0x84}, 0, false},
    };
    for (const Case& c : cases) {
        // An exact heap copy: AddressSanitizer sees any read past the end.
        auto copy = std::make_unique<uint8_t[]>(c.frame.size());
        std::copy(c.frame.begin(), c.frame.end(), copy.get());
        uint32_t width = 0;
        uint32_t height = 0;
        EXPECT_EQ(
            SD_SniffH264Frame(static_cast<uint32_t>(c.frame.size()), copy.get(), &width, &height),
            c.key)
            << c.name;
        EXPECT_EQ(width, c.sized ? 320u : 0u) << c.name;
        EXPECT_EQ(height, c.sized ? 240u : 0u) << c.name;
    }
    // A known size is kept: later parameter sets are not parsed.
    uint32_t width = 640;
    uint32_t height = 480;
    EXPECT_EQ(SD_SniffH264Frame(static_cast<uint32_t>(TestClip().key.size()), TestClip().key.data(),
                                &width, &height),
              1);
    EXPECT_EQ(width, 640u);
    // An empty frame with a null pointer gives 0 and leaves the size alone.
    EXPECT_EQ(SD_SniffH264Frame(0, nullptr, &width, &height), 0);
}

TEST(ParseSpsSize, TruncatedAndHostileUnitsAreRefusedAndChangeNothing) {
    const Bytes sps = FirstUnit(TestClip().key);
    uint32_t width = 7;
    uint32_t height = 7;
    size_t firstGood = 0;
    // Every prefix of the SPS from empty to whole: once a prefix parses, every longer one must
    // parse too, and each refused prefix leaves the 7s untouched.
    for (size_t len = 0; len <= sps.size(); ++len) {
        auto copy = std::make_unique<uint8_t[]>(len + 1);
        std::copy(sps.begin(), sps.begin() + static_cast<long>(len), copy.get());
        if (SD_ParseSpsSize(copy.get(), static_cast<uint32_t>(len), &width, &height) == 1) {
            // Keeps only the shortest length that parsed.
            firstGood = firstGood == 0 ? len : firstGood;
            EXPECT_EQ(width, 320u);
            continue;
        }
        EXPECT_EQ(firstGood, 0u) << "length " << len;
        EXPECT_EQ(width, 7u) << "length " << len;
    }
    // The header alone is not enough: at least five bytes are needed before a size comes out.
    EXPECT_GT(firstGood, 4u);

    // 2^32 - 2 picture order offsets announced: refused before any is read
    // (the old parser allocated an array of that many).
    const Bytes hostile = mediatest::SpsWithPocCycle(0xFFFFFFFEu, 0);
    // The PPS bytes from the sniffing test: a unit of another type is refused too.
    const Bytes notSps = {0x68, 0xCE, 0x38, 0x80};
    for (const Bytes* unit : {&hostile, &notSps}) {
        width = height = 7;
        EXPECT_EQ(
            SD_ParseSpsSize(unit->data(), static_cast<uint32_t>(unit->size()), &width, &height), 0);
        EXPECT_EQ(width, 7u);
    }
    // Behind a start code, in a frame: no size, so frames stay dropped.
    const Bytes frame = WithStartCode(hostile);
    width = height = 0;
    // The sniffer still calls the frame key, since an SPS leads it, but with no size, so the
    // terminal would go on dropping frames.
    EXPECT_EQ(SD_SniffH264Frame(static_cast<uint32_t>(frame.size()), frame.data(), &width, &height),
              1);
    EXPECT_EQ(width, 0u);
}

}  // namespace
