// Audio frames that reach the receive side a place or a few late (their
// datagrams were overtaken on the way) are handed on in the order of their
// timestamps, none dropped; what the jitter buffer refused before it still
// refuses: a frame whose successor has already been handed on, a lone stamp
// far off the time line; and a stream that starts over is still followed.
// Then the whole audio path on one fake clock: a hub set up as the terminal
// sets it up sends through a seeded link that reorders, a second such hub
// receives, and every frame reaches the owner once, in order.
#include "SDAVProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "DatagramSink.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "LossyLink.h"
#include "SDAVProcessTestSupport.h"
#include "SeededRandom.h"

namespace {

using namespace avprocess_test;

constexpr uint32_t kJitterMs = 300;
constexpr uint32_t kFrameMs = 23;
constexpr uint32_t kFirstPts = 1000;
constexpr uint32_t kFrames = 100;

// One terminal packet as the hub hands it on: when, and its timestamp.
struct Arrival {
    uint32_t atMs;
    uint32_t pts;
};

// A steady stream: frame k stamped firstPts + k * 23 arrives at k * 23 ms.
std::vector<Arrival> SteadyStream(uint32_t firstPts = kFirstPts) {
    std::vector<Arrival> stream;
    for (uint32_t k = 0; k < kFrames; ++k) {
        stream.push_back(Arrival{k * kFrameMs, firstPts + k * kFrameMs});
    }
    return stream;
}

// Frame k arrives `places` places late: right after frame k + places, and
// `extraMs` after it.
std::vector<Arrival> Late(std::vector<Arrival> stream, uint32_t k, uint32_t places,
                          uint32_t extraMs) {
    Arrival frame = stream[k];
    frame.atMs = stream[k + places].atMs + extraMs;
    stream.erase(stream.begin() + k);
    stream.insert(stream.begin() + k + places, frame);
    return stream;
}

// The receive side on the caller's thread, its clock moved a millisecond at
// a time: each packet is handed in at its arrival, in the order given, and
// the audio output step runs every millisecond. The timestamps handed on.
std::vector<uint32_t> HandedOn(const std::vector<Arrival>& arrivals,
                               uint32_t jitterMs = kJitterMs) {
    FakeClock clock(0xFFFFF000);  // across the clock's wrap
    RecordingProcess process(&clock);
    EXPECT_EQ(process.OpenReceiveSide(jitterMs), 1);
    size_t next = 0;
    const uint32_t end = arrivals.back().atMs + 2000;
    for (uint32_t now = 0; now <= end; ++now) {
        for (; next < arrivals.size() && arrivals[next].atMs <= now; ++next) {
            DeliverAudio(process, AudioPacket(Bytes(100, 7), arrivals[next].pts));
        }
        process.RunAudioOutput();
        clock.Advance(1);
    }
    std::vector<uint32_t> out;
    for (const AudioFrame& frame : process.Audio()) {
        out.push_back(frame.timestamp);
    }
    return out;
}

std::vector<uint32_t> TimestampsOf(const std::vector<Arrival>& arrivals) {
    std::vector<uint32_t> out;
    for (const Arrival& a : arrivals) {
        out.push_back(a.pts);
    }
    return out;
}

TEST(AudioOrder, FramesAPlaceOrAFewLateAreHandedOnInTimestampOrder) {
    struct Case {
        const char* name;
        uint32_t firstPts;
        std::vector<Arrival> arrivals;
    };
    // Frame 40 stamped 10 ms before the stamps' wrap, frame 41 13 ms after.
    const uint32_t acrossTheWrap = 0u - 40 * kFrameMs - 10;
    const Case cases[] = {
        {"one place late, a few ms after its successor", kFirstPts, Late(SteadyStream(), 40, 1, 3)},
        {"one place late, in the same ms", kFirstPts, Late(SteadyStream(), 40, 1, 0)},
        {"four places late", kFirstPts, Late(SteadyStream(), 40, 4, 2)},
        {"eight places late", kFirstPts, Late(SteadyStream(), 40, 8, 1)},
        {"several frames late", kFirstPts,
         Late(Late(Late(SteadyStream(), 10, 1, 1), 50, 2, 4), 80, 1, 9)},
        {"one place late across the stamps' wrap", acrossTheWrap,
         Late(SteadyStream(acrossTheWrap), 40, 1, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const std::vector<uint32_t> out = HandedOn(c.arrivals);
        EXPECT_EQ(out, TimestampsOf(SteadyStream(c.firstPts)));
        EXPECT_FALSE(logs.Contains("out of line")) << logs.Dump();
        EXPECT_FALSE(logs.Contains("esync")) << logs.Dump();  // resync and Resync
    }
}

// What the time line refuses it still refuses, and a stream that starts
// over is still followed: its first frame waits aside until the second
// confirms it, and both go on. A lone stamp far ahead stays behind every
// later frame (each passes it), so it is the last head, and is dropped once
// nothing has come behind it for 600 ms.
TEST(AudioOrder, WhatTheJitterBufferRefusedItStillRefuses) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        uint32_t jitterMs;
        std::vector<uint32_t> dropped;
        const char* logged;
        int outOfLine = 1;  // lines
    };
    const uint32_t late = kFirstPts + 40 * kFrameMs;
    std::vector<Arrival> behind = SteadyStream();
    behind.insert(behind.begin() + 41, Arrival{behind[40].atMs, 3});
    std::vector<Arrival> ahead = SteadyStream();
    ahead.insert(ahead.begin() + 41, Arrival{ahead[40].atMs, late + 0x80000000u});
    std::vector<Arrival> over = SteadyStream();
    for (uint32_t k = 60; k < kFrames; ++k) {
        over[k].pts = (k - 60) * kFrameMs;
    }
    // B = 100 ms holds about four frames: frame 40 comes six places late,
    // after frame 41 has left. B = 300 ms holds about eleven: twenty places
    // late is beyond the walk's bound (the frame would pass more than eight).
    const Case cases[] = {
        {"late after its successor was handed on",
         Late(SteadyStream(), 40, 6, 0),
         100,
         {late},
         "Drop audio packet output:0 out of line!"},
        {"late by more places than the bound",
         Late(SteadyStream(), 40, 20, 0),
         300,
         {late},
         "Drop audio packet output:0 out of line!"},
        {"a lone stamp far behind", behind, 300, {3}, "Drop audio packet output:0 out of line!"},
        {"a lone stamp far ahead",
         ahead,
         300,
         {late + 0x80000000u},
         "Drop audio packet output:0 out of line!"},
        {"a stream that starts over", over, 300, {}, "PTS back, resync audio:0 packet output!", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        const std::vector<uint32_t> out = HandedOn(c.arrivals, c.jitterMs);
        std::vector<uint32_t> expected;  // in the order of arrival
        for (const Arrival& a : c.arrivals) {
            if (std::find(c.dropped.begin(), c.dropped.end(), a.pts) == c.dropped.end()) {
                expected.push_back(a.pts);
            }
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(logs.Count("out of line!"), c.outOfLine) << logs.Dump();
        EXPECT_TRUE(logs.Contains(c.logged)) << logs.Dump();
    }
}

// ---- the audio path behind a reordering link ----------------------------------------------

// The transport's order of the frames it hands on, then the receive side.
struct Receiver {
    RecordingProcess* process;
    std::vector<uint32_t> transportOrder;

    static void OnAudio(int32_t len, const uint8_t* data, int32_t complete, int32_t prevLost,
                        void* self) {
        Receiver* r = static_cast<Receiver*>(self);
        T_MediaHeader header;
        if (MediaHeader_Read(data, static_cast<size_t>(len), &header)) {
            r->transportOrder.push_back(header.timestamp);
        }
        CAVProcess::OnAudioMediaPacket(len, data, complete, prevLost, r->process);
    }
};

// As the terminal sets its hub up; the reports wait for the test (none is
// due while it runs), and the receiving hub hands payloads on at once, on
// the thread that brought the datagram.
void PresetLikeTheTerminal(CSDAVCommn& hub) {
    hub.DisableVideoSliceMode();
    hub.EnableDynamicFecGroupSize();
    hub.NackMuxMode = 1;
    hub.SetHousekeepingWaitMs(3600 * 1000);
}

class AudioReorderLinkTest : public ::testing::TestWithParam<uint64_t> {};

// 43 frames a second, sent in batches every 33 ms as a sender's audio
// thread does, through 10 ms of delay and 0 to 10 ms of jitter: the
// transport hands a frame on a place late now and then; the owner still
// gets every frame once, in timestamp order.
TEST_P(AudioReorderLinkTest, EveryAudioFrameReachesTheOwnerInOrder) {
    SeededRandom seeds(SeededRandom::SeedFromEnv(GetParam()));
    SCOPED_TRACE(seeds.Describe());
    LogCapture logs;
    FakeClock clock(50000);
    RecordingProcess process(&clock);
    ASSERT_EQ(process.OpenReceiveSide(kJitterMs), 1);
    Receiver receiver{&process, {}};

    LossyLinkConfig config;
    config.delayMs = 10;
    config.jitterMs = 10;
    LossyLink link(seeds.Next64(), config, &clock);
    DatagramSink back;  // the receiving hub's reports
    CSDAVCommn sending(&clock);
    CSDAVCommn receiving(&clock);
    PresetLikeTheTerminal(sending);
    PresetLikeTheTerminal(receiving);
    receiving.SetDirectDeliver(1);
    ASSERT_EQ(
        sending.Create(nullptr, nullptr, nullptr, nullptr, &LossyLink::SendFunc, &link, 1, 30, 28),
        1);
    ASSERT_EQ(receiving.Create(nullptr, &Receiver::OnAudio, &receiver, &DatagramSink::Send,
                               &DatagramSink::Send, &back, 1, 30, 28),
              1);
    link.SetReceiver([&](const uint8_t* d, size_t n) {
        Bytes datagram(d, d + n);
        receiving.RecvAudioRtpPacket(static_cast<int32_t>(n), datagram.data());
    });

    constexpr uint32_t kAudioFrames = 2000;
    constexpr uint32_t kTickMs = 33;
    const auto ptsOf = [](uint32_t n) { return static_cast<uint32_t>(n * 1024ull * 1000 / 44100); };
    const auto run = [&](uint32_t ms) {
        for (uint32_t t = 0; t < ms; ++t) {
            clock.Advance(1);
            link.DeliverDue();
            process.RunAudioOutput();
        }
    };
    for (uint32_t tick = 1, sent = 0; sent < kAudioFrames; ++tick) {
        for (; sent < std::min(kAudioFrames, tick * 43 / 30); ++sent) {
            const Bytes packet = AudioPacket(Bytes(200, static_cast<uint8_t>(sent)), ptsOf(sent));
            ASSERT_EQ(sending.SendAudio(static_cast<int32_t>(packet.size()), packet.data()), 1);
        }
        run(kTickMs);
    }
    run(2000);  // the last frames through the link and the jitter buffer
    receiving.Close();
    sending.Close();

    EXPECT_EQ(receiver.transportOrder.size(), kAudioFrames);
    EXPECT_FALSE(std::is_sorted(receiver.transportOrder.begin(), receiver.transportOrder.end()))
        << "the link overtook no frame";
    std::vector<uint32_t> expected;
    for (uint32_t n = 0; n < kAudioFrames; ++n) {
        expected.push_back(ptsOf(n));
    }
    std::vector<uint32_t> heard;
    for (const AudioFrame& frame : process.Audio()) {
        heard.push_back(frame.timestamp);
    }
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(logs.Contains("out of line")) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Seeds, AudioReorderLinkTest,
                         ::testing::Values(uint64_t{24}, uint64_t{25}, uint64_t{26}));

}  // namespace
