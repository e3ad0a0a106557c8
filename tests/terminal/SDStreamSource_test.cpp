// ctest-labels: threaded
// Which source a medium takes in, on the fake clock (across its wrap): what
// a stream's datagram looks like and when two confirm one another; the
// candidates' held datagrams and their bounds; and the rule itself, each
// guard beside its honest twin (a sender that starts losing its first
// datagram, pauses, restarts or is followed by another) that must lose
// nothing: every datagram such a sender sends reaches the hub, in order.
#include "SDStreamSource.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "HostileDatagrams.h"
#include "LogCapture.h"
#include "SDAVProcessTestSupport.h"
#include "SDStreamDatagram.h"

namespace {

using namespace avprocess_test;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kElsewhere = htonl(0x0A000001);  // 10.0.0.1
const uint32_t kThird = htonl(0x0A000002);

// The first datagrams of one medium that a sending process sends to a
// socket of ours: its first frames, a frame each 40 ms, with their parity
// and its reports.
std::vector<Bytes> FirstDatagramsOfASender(bool video, size_t count) {
    RecordingProcess sender;
    EXPECT_EQ(sender.Create("", 300, "127.0.0.1", 0, 1, 30, 28), 1);
    const int capture = BindUdp(0);
    const int other = BindUdp(0);
    EXPECT_EQ(sender.SetPeer("127.0.0.1", PortOf(video ? capture : other),
                             PortOf(video ? other : capture)),
              1);
    std::vector<Bytes> datagrams;
    for (int frame = 0; datagrams.size() < count && frame < 200; ++frame) {
        if (video) {
            const Bytes unit(3000, 0x42);
            sender.SendVideoStreamData(static_cast<uint32_t>(unit.size()), unit.data());
        } else {
            const Bytes unit(300, 0x43);
            sender.SendAudioStreamData(static_cast<uint32_t>(unit.size()), unit.data());
        }
        pollfd wait{capture, POLLIN, 0};
        while (datagrams.size() < count && poll(&wait, 1, datagrams.empty() ? 20000 : 40) == 1) {
            Bytes datagram(HostileDatagrams::kMaxDatagram);
            const ssize_t got = recv(capture, datagram.data(), datagram.size(), 0);
            datagram.resize(got > 0 ? static_cast<size_t>(got) : 0);
            datagrams.push_back(datagram);
        }
    }
    close(capture);
    close(other);
    return datagrams;
}

T_StreamDatagram Read(const Bytes& d, bool video) {
    T_StreamDatagram read;
    EXPECT_TRUE(SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), video, &read));
    return read;
}

Bytes WithHeader(bool video, const std::function<void(T_MediaHeader*)>& change, uint16_t seq = 7) {
    SeededRandom rng(3);
    const Bytes payload(200, 0x11);
    T_MediaHeader h;
    h.payloadLen = static_cast<uint32_t>(payload.size());
    h.sliceFlag = video ? 1 : 0;
    h.sliceCount = video ? 3 : 0;
    h.sliceIndex = video ? 2 : 0;
    change(&h);
    return HostileDatagrams::MediaDatagram(rng, video, seq, TerminalPacket(h, payload));
}

TEST(StreamDatagram, ASendersMediaDatagramPassesWhatAStrangerSendsDoesNot) {
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        const std::vector<Bytes> real = FirstDatagramsOfASender(video, 1);
        ASSERT_EQ(real.size(), 1u);
        EXPECT_TRUE(
            SD_IsStreamMediaDatagram(real[0].data(), static_cast<int32_t>(real[0].size()), video));
        EXPECT_FALSE(
            SD_IsStreamMediaDatagram(real[0].data(), static_cast<int32_t>(real[0].size()), !video))
            << "the other medium's payload type";

        const auto none = [](T_MediaHeader*) {};
        const Bytes good = WithHeader(video, none);
        EXPECT_TRUE(
            SD_IsStreamMediaDatagram(good.data(), static_cast<int32_t>(good.size()), video));
        struct Case {
            const char* name;
            Bytes datagram;
            bool stream;  // one of the medium's datagrams, though not media
        };
        std::vector<Case> cases = {
            {"payload length off by one",
             WithHeader(video, [](T_MediaHeader* h) { h->payloadLen += 1; }), false},
            {"marker", WithHeader(video, [](T_MediaHeader* h) { h->marker = 3; }), false},
            {"stream index", WithHeader(video, [](T_MediaHeader* h) { h->streamIndex = 1; }),
             false},
            {"slice flag",
             WithHeader(video, [&](T_MediaHeader* h) { h->sliceFlag = video ? 0 : 1; }), false},
            {"cut short", Bytes(good.begin(), good.end() - 1), false},
            {"header only", Bytes(good.begin(), good.begin() + RTP_SEND_HEADER_LEN), false},
        };
        if (video) {
            cases.push_back(
                {"slice index at the count",
                 WithHeader(true, [](T_MediaHeader* h) { h->sliceIndex = h->sliceCount; }), false});
        }
        Bytes badCrc = good;
        badCrc[RTP_SEND_HEADER_LEN] ^= 1;
        cases.push_back({"check value", badCrc, false});
        Bytes report = good;
        report[RTP_SEND_HEADER_LEN + 4] = static_cast<uint8_t>(NET_REPORT_MAGIC);
        cases.push_back({"report magic in a media datagram", report, false});
        Bytes parity = good;
        parity[1] = RTP_PT_PARITY;
        cases.push_back({"parity", parity, true});
        Bytes retransmitted = good;
        retransmitted[1] = static_cast<uint8_t>(good[1] + RTP_PT_RETRANS_OFFSET);
        cases.push_back({"retransmitted copy", retransmitted, true});
        Bytes otherMedium = good;
        otherMedium[1] = video ? RTP_PT_AUDIO : RTP_PT_VIDEO;
        cases.push_back({"the other medium's", otherMedium, false});
        for (const Case& c : cases) {
            const auto length = static_cast<int32_t>(c.datagram.size());
            T_StreamDatagram read;
            EXPECT_FALSE(SD_IsStreamMediaDatagram(c.datagram.data(), length, video)) << c.name;
            EXPECT_EQ(SD_ReadStreamDatagram(c.datagram.data(), length, video, &read), c.stream)
                << c.name;
        }

        HostileDatagrams flood(SeededRandom::SeedFromEnv(25), video);
        SCOPED_TRACE(flood.Random().Describe());
        for (int i = 0; i < 30000; ++i) {
            const Bytes d = flood.Next(static_cast<HostileKind>(i % 3));
            ASSERT_FALSE(SD_IsStreamMediaDatagram(d.data(), static_cast<int32_t>(d.size()), video))
                << "datagram " << i;
        }
    }
}

// A real sender's first datagrams confirm one another pair by pair (parity
// and reports between them); a pair that differs from them in one field
// does not; and a flood of random media fields never confirms, also when
// its RTP times keep to the clock.
TEST(StreamDatagram, ASendersDatagramsConfirmOneAnotherChanceDoesNot) {
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        const std::vector<Bytes> real = FirstDatagramsOfASender(video, 40);
        ASSERT_GE(real.size(), 20u);
        std::vector<T_StreamDatagram> media;
        for (const Bytes& d : real) {
            const T_StreamDatagram read = Read(d, video);
            if (read.media) {
                media.push_back(read);
            }
        }
        ASSERT_GE(media.size(), 10u);
        ASSERT_LT(media.size(), real.size()) << "parity or a report among them";
        for (size_t i = 1; i < media.size(); ++i) {
            EXPECT_TRUE(SD_StreamDatagramsConfirm(media[i - 1], media[i], 5, video)) << i;
            EXPECT_TRUE(SD_StreamDatagramsConfirm(media[i], media[i - 1], 5, video))
                << "swapped on the way " << i;
        }

        const T_StreamDatagram a = media[0];
        T_StreamDatagram b = media[1];
        b.seq = static_cast<uint16_t>(a.seq + 3);
        b.rtpMs = a.rtpMs + 40;
        b.pts = a.pts + 40;
        b.frameSeq = a.frameSeq + (video ? 1 : 0);
        ASSERT_TRUE(SD_StreamDatagramsConfirm(a, b, 40, video)) << "the next frame";
        struct Case {
            const char* name;
            std::function<void(T_StreamDatagram*)> change;
            uint32_t gapMs;
        };
        const std::vector<Case> cases = {
            {"same sequence number", [&](T_StreamDatagram* d) { d->seq = a.seq; }, 40},
            {"sequence numbers far apart",
             [&](T_StreamDatagram* d) {
                 d->seq = static_cast<uint16_t>(a.seq + STREAM_CONFIRM_SEQ_SPAN + 1);
             },
             40},
            {"RTP time off the arrivals", [](T_StreamDatagram*) {}, 40 + 501},
            {"RTP time from another clock", [&](T_StreamDatagram* d) { d->rtpMs += 100000; }, 40},
            {"media time off the RTP time", [&](T_StreamDatagram* d) { d->pts += 600; }, 40},
            {"frame numbers (video: far apart)",
             [&](T_StreamDatagram* d) {
                 d->frameSeq = a.frameSeq + (video ? STREAM_CONFIRM_FRAME_SPAN + 1 : 1);
             },
             40},
            {"slice fields (video: of the same frame)",
             [&](T_StreamDatagram* d) {
                 d->frameSeq = a.frameSeq;
                 d->pts = a.pts;
                 d->sliceCount ^= 1;
             },
             40},
            {"not media", [](T_StreamDatagram* d) { d->media = false; }, 40},
        };
        for (const Case& c : cases) {
            T_StreamDatagram changed = b;
            c.change(&changed);
            EXPECT_FALSE(SD_StreamDatagramsConfirm(a, changed, c.gapMs, video)) << c.name;
        }

        // Random media fields, 70 datagrams a millisecond: their RTP times
        // random, or the sender's clock.
        HostileDatagrams flood(SeededRandom::SeedFromEnv(26), video);
        SCOPED_TRACE(flood.Random().Describe());
        for (const bool clocked : {false, true}) {
            T_StreamDatagram last{};
            for (int i = 0; i < 30000; ++i) {
                const Bytes d = flood.Next(HostileKind::kMediaFields);
                T_StreamDatagram read;
                if (!SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), video,
                                           &read)) {
                    continue;
                }
                ASSERT_TRUE(read.media);
                if (clocked) {
                    read.rtpMs = static_cast<uint32_t>(i / 70);
                    read.seq = static_cast<uint16_t>(i);
                }
                ASSERT_FALSE(
                    SD_StreamDatagramsConfirm(last, read, clocked ? (i % 70 == 0) : 0, video))
                    << "datagram " << i;
                last = read;
            }
        }
    }
}

// Where a stream can start: a video frame's first slice whose access unit
// is a key frame (parameter sets in front, or an IDR slice); every sound
// frame.
TEST(StreamDatagram, AKeyFramesFirstSliceIsWhereAStreamCanStart) {
    struct Case {
        const char* name;
        bool video;
        Bytes payload;
        uint16_t sliceIndex;
        bool keyStart;
    };
    const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
    const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C};
    const Bytes slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03, 0x04};
    const std::vector<Case> cases = {
        {"an IDR slice", true, idr, 0, true},
        {"parameter sets first", true, sps, 0, true},
        {"another slice", true, slice, 0, false},
        {"an IDR slice's bytes in a later slice", true, idr, 1, false},
        {"no start code", true, Bytes(20, 0x65), 0, false},
        {"a sound frame", false, Bytes(20, 0x11), 0, true},
    };
    for (const Case& c : cases) {
        T_MediaHeader h;
        h.payloadLen = static_cast<uint32_t>(c.payload.size());
        h.sliceFlag = c.video ? 1 : 0;
        h.sliceCount = c.video ? 3 : 0;
        h.sliceIndex = c.video ? c.sliceIndex : 0;
        SeededRandom rng(3);
        const Bytes built =
            HostileDatagrams::MediaDatagram(rng, c.video, 7, TerminalPacket(h, c.payload));
        T_StreamDatagram read;
        ASSERT_TRUE(
            SD_ReadStreamDatagram(built.data(), static_cast<int32_t>(built.size()), c.video, &read))
            << c.name;
        EXPECT_TRUE(read.media) << c.name;
        EXPECT_EQ(read.keyStart, c.keyStart) << c.name;
    }
}

// ---- the candidates' held datagrams ---------------------------------------------------------

struct Handed {
    std::vector<Bytes> datagrams;
    static bool Take(void* user, uint8_t* datagram, int32_t length) {
        static_cast<Handed*>(user)->datagrams.emplace_back(datagram, datagram + length);
        return true;
    }
};

// The shape of one medium of an honest sender: a frame each intervalMs of
// `slices` slices (video; audio frames are one datagram), a key frame each
// keyEvery frames (video).
struct MediumShape {
    uint32_t intervalMs = 0;  // 0: 40 ms for video, 23 for audio
    uint16_t slices = 3;
    uint32_t keyEvery = 25;
};

// One medium of an honest sender, as datagrams: video frames (by default of
// three slices every 40 ms, the first slice of each H.264 access unit
// telling whether it is a key frame), audio frames (by default every 23 ms),
// a parity datagram after every eight media datagrams, a report every
// 500 ms; RTP times from the sender's clock, media times from its first
// frame. Each payload names its sender and its number, so that what the
// rule hands on can be compared with what was sent.
class SenderMedium {
public:
    SenderMedium(bool video, uint8_t id, uint16_t firstSeq, uint32_t clockMs,
                 MediumShape shape = {})
        : m_video(video), m_id(id), m_seq(firstSeq), m_clockMs(clockMs), m_shape(shape) {
        if (m_shape.intervalMs == 0) {
            m_shape.intervalMs = video ? 40 : 23;
        }
        if (!video) {
            m_shape.slices = 1;
        }
    }

    // What it sends at ms t of its stream (called for each t in turn);
    // without media it sends its reports only, and its media time runs on.
    std::vector<Bytes> At(uint32_t t, bool media) {
        std::vector<Bytes> out;
        const uint32_t rtp = m_clockMs + t;
        if (t >= m_nextFrameMs) {
            const bool key = m_frame % m_shape.keyEvery == 0;
            for (uint16_t s = 0; media && s < m_shape.slices; ++s) {
                const Bytes payload = Payload(m_video && s == 0, key);
                T_MediaHeader h;
                h.payloadLen = static_cast<uint32_t>(payload.size());
                h.timestamp = h.timestampCopy = m_nextFrameMs;
                if (m_video) {
                    h.frameSeq = m_frame;
                    h.sliceCount = m_shape.slices;
                    h.sliceIndex = s;
                    h.sliceFlag = 1;
                }
                const RtpHeaderFields f{m_video ? RTP_PT_VIDEO : RTP_PT_AUDIO,
                                        m_seq++,
                                        rtp,
                                        77,
                                        {1, 8, static_cast<uint8_t>(m_inGroup), 4}};
                out.push_back(HostileDatagrams::MediaDatagram(f, 5, TerminalPacket(h, payload)));
                if (++m_inGroup == 8) {
                    m_inGroup = 0;
                    out.push_back(MakeRtpDatagram({RTP_PT_PARITY, m_seq++, rtp, 77, {1, 4, 0, 4}},
                                                  Payload(false, false)));
                }
            }
            ++m_frame;
            m_nextFrameMs += m_shape.intervalMs;
        }
        if (t >= m_nextReportMs) {
            out.push_back(
                MakeRtpDatagram({RTP_PT_REPORT, m_seq, rtp, 77, {}}, Payload(false, false)));
            m_nextReportMs += 500;
        }
        return out;
    }

private:
    // A frame's first slice begins with its first NAL unit: an IDR slice for
    // a key frame, else another slice.
    Bytes Payload(bool firstSlice, bool key) {
        Bytes payload(100, 0x5C);
        size_t at = 0;
        if (firstSlice) {
            const uint8_t nal[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
            std::memcpy(payload.data(), nal, sizeof(nal));
            at = sizeof(nal);
        }
        payload[at] = m_id;
        std::memcpy(payload.data() + at + 1, &m_count, 4);
        ++m_count;
        return payload;
    }

    const bool m_video;
    const uint8_t m_id;
    uint16_t m_seq;
    const uint32_t m_clockMs;
    MediumShape m_shape;
    uint32_t m_frame = 0;
    uint32_t m_nextFrameMs = 0;
    uint32_t m_nextReportMs = 0;
    uint32_t m_inGroup = 0;
    uint32_t m_count = 0;
};

bool IsKeyStart(const Bytes& d, bool video) {
    T_StreamDatagram read;
    return SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), video, &read) &&
           read.media && read.keyStart;
}

// Whether two runs of datagrams are the same, told by their sizes and the
// first place they differ.
::testing::AssertionResult SameDatagrams(const std::vector<Bytes>& got,
                                         const std::vector<Bytes>& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << got.size() << " datagrams where " << want.size()
                                         << " were wanted, differing from " << at << " on";
}

// Whether `handed` is what `sent` ends with, without a hole: all of it, or
// (video) its newest from a key frame's first slice on.
::testing::AssertionResult NewestWhole(const std::vector<Bytes>& handed,
                                       const std::vector<Bytes>& sent, bool video) {
    if (handed.size() > sent.size() ||
        !std::equal(handed.begin(), handed.end(), sent.end() - handed.size())) {
        return ::testing::AssertionFailure()
               << handed.size() << " of " << sent.size() << " handed on, not its newest in order";
    }
    if (video && handed.size() < sent.size() && !handed.empty() &&
        !IsKeyStart(handed.front(), true)) {
        return ::testing::AssertionFailure()
               << "the newest " << handed.size() << " of " << sent.size()
               << " start elsewhere than at a key frame";
    }
    return ::testing::AssertionSuccess();
}

// The pace of a stream: a run goes on across gaps up to twice its pace, and
// across longer ones where the next datagram continues its line (a slow
// sender's first frames, a pause); a fresh line after a gap, or a gap past
// STREAM_PACE_LINE_GAP_MS, begins a new run. The pace wears down after a
// pause, and a silence counts after twice the pace.
TEST(StreamPace, AStreamIsMeasuredAgainstItsOwnPace) {
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        const auto feed = [video](CSDStreamPace& pace, SenderMedium& medium, uint32_t from,
                                  uint32_t to, uint32_t clock0) {
            for (uint32_t t = from; t < to; ++t) {
                for (const Bytes& d : medium.At(t, true)) {
                    T_StreamDatagram read;
                    if (SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), video,
                                              &read) &&
                        read.media) {
                        pace.OnMedia(read, clock0 + t, video);
                    }
                }
            }
        };
        const uint32_t clock0 = 0xFFFFF000;
        // Two frames a second: the run goes on from its first frame.
        CSDStreamPace slow;
        SenderMedium slowMedium(video, 1, 10, 0, MediumShape{500, 3, 2});
        feed(slow, slowMedium, 0, 3001, clock0);
        EXPECT_EQ(slow.RunMs(), 3000u);
        EXPECT_EQ(slow.PaceMs(), 500u);
        EXPECT_EQ(slow.SilenceMs(STREAM_SOURCE_RESTART_MS), 1000u);
        EXPECT_EQ(slow.SilenceMs(1500), 1500u);

        // A steady stream that pauses 600 ms: its line goes on, and the
        // pause wears off after twice its length of streaming.
        CSDStreamPace steady;
        SenderMedium steadyMedium(video, 2, 10, 0);
        feed(steady, steadyMedium, 0, 1000, clock0);
        const uint32_t interval = video ? 40 : 23;
        EXPECT_LE(steady.PaceMs(), interval);
        EXPECT_EQ(steady.RunGapMs(), STREAM_PACE_FLOOR_MS);
        SenderMedium paused = steadyMedium;
        for (uint32_t t = 1000; t < 1600; ++t) {
            paused.At(t, false);
        }
        feed(steady, paused, 1600, 1600 + interval, clock0);
        EXPECT_GE(steady.PaceMs(), 600u);
        feed(steady, paused, 1600 + interval, 3000, clock0);
        EXPECT_GE(steady.RunMs(), 2900u) << "the line went on";
        EXPECT_LE(steady.PaceMs(), 2 * interval) << "the pause worn off";
        EXPECT_TRUE(steady.StreamsFor(clock0 + 3000, 2900));

        // A fresh pair every 512 ms never streams.
        CSDStreamPace pairs;
        for (uint32_t turn = 0; turn < 6; ++turn) {
            SenderMedium pair(video, 3, static_cast<uint16_t>(turn * 1000), turn * 100000);
            feed(pairs, pair, 0, 2 * interval, clock0 + turn * 512);
        }
        EXPECT_LT(pairs.RunMs(), 2 * interval);

        // A gap past STREAM_PACE_LINE_GAP_MS begins a new run, even on the
        // same line.
        SenderMedium gone = slowMedium;
        for (uint32_t t = 3001; t < 3001 + STREAM_PACE_LINE_GAP_MS; ++t) {
            gone.At(t, false);
        }
        feed(slow, gone, 3001 + STREAM_PACE_LINE_GAP_MS, 3002 + STREAM_PACE_LINE_GAP_MS + 500,
             clock0);
        EXPECT_LE(slow.RunMs(), 500u);
    }
}

// A small pool to show each bound at work, for each medium.
TEST(StreamCandidates, HeldDatagramsAreBoundedAndTheNewestAreKeptWhole) {
    constexpr uint32_t kSlots = 64;
    constexpr uint32_t kShare = 24;
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        CSDStreamCandidates candidates(video, kSlots, kShare);
        const T_StreamPeer quiet{kLoopback, 1000};  // parity and reports only: never confirms
        const T_StreamPeer junk{kLoopback, 2000};   // random media fields
        const T_StreamPeer sender{kLoopback, 3000};
        uint32_t now = 0xFFFFFF00;
        const auto offer = [&](const T_StreamPeer& from, const Bytes& d) {
            T_StreamDatagram read;
            EXPECT_TRUE(
                SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), video, &read));
            return candidates.Offer(from, d.data(), static_cast<int32_t>(d.size()), read, now);
        };

        // An unconfirmed source holds at most STREAM_HOLD_UNCONFIRMED (and
        // its share); past that its oldest go, and for video those up to a
        // key frame too: with none among them it holds nothing more until
        // one comes.
        const uint32_t unconfirmed = std::min(STREAM_HOLD_UNCONFIRMED, kShare);
        for (uint16_t i = 0; i < 40; ++i) {
            const CSDStreamCandidates::T_View v =
                offer(quiet, MakeRtpDatagram({RTP_PT_PARITY, i, now, 1, {}}, Bytes(50, 1)));
            EXPECT_EQ(v.held, !video || i < unconfirmed) << i;
            EXPECT_FALSE(v.confirmed || v.junk);
        }
        EXPECT_EQ(candidates.HeldNow(), video ? 0 : unconfirmed);
        EXPECT_EQ(candidates.GivenUp(), video ? 40 : 40 - unconfirmed);
        const uint32_t givenUpBefore = candidates.GivenUp();

        // Random media fields: junk after STREAM_CONFIRM_TRIES, holding nothing.
        HostileDatagrams flood(SeededRandom::SeedFromEnv(27), video);
        CSDStreamCandidates::T_View v;
        uint32_t junkHeld = 0;
        for (uint32_t i = 0; i <= STREAM_CONFIRM_TRIES;) {
            const Bytes d = flood.Next(HostileKind::kMediaFields);
            if (SD_IsStreamMediaDatagram(d.data(), static_cast<int32_t>(d.size()), video)) {
                v = offer(junk, d);
                junkHeld += v.held ? 1 : 0;
                ++i;
            }
        }
        EXPECT_TRUE(v.junk && !v.held);

        // A sender confirms with its second datagram and takes what is
        // free, but for the slots left to unconfirmed sources, then the
        // unconfirmed source's (past its pairing time), up to its share;
        // then its own oldest go: it keeps its newest, whole, from a key
        // frame on.
        now += STREAM_CANDIDATE_PAIRING_MS;
        SenderMedium medium(video, 9, 100, now, MediumShape{0, 3, 4});
        std::vector<Bytes> sent;
        for (uint32_t t = 0; sent.size() < 100; ++t) {
            for (const Bytes& d : medium.At(t, true)) {
                sent.push_back(d);
                v = offer(sender, d);
                EXPECT_TRUE(v.held || video) << sent.size();
            }
            ++now;
        }
        EXPECT_TRUE(v.confirmed);
        EXPECT_LE(candidates.HeldNow(), (video ? 0 : unconfirmed) + kShare);

        // New sources take places; the sender's datagrams are kept.
        for (uint16_t port = 4000; port < 4002; ++port) {
            EXPECT_TRUE(offer(T_StreamPeer{kLoopback, port},
                              MakeRtpDatagram({RTP_PT_REPORT, 1, now, 1, {}}))
                            .placed);
        }

        Handed handed;
        const CSDStreamCandidates::T_Released released =
            candidates.Release(sender, &Handed::Take, &handed);
        EXPECT_EQ(released.handed, handed.datagrams.size());
        EXPECT_FALSE(released.awaitsKey);
        EXPECT_LE(handed.datagrams.size(), kShare);
        // Video: less a key frame's distance at most.
        EXPECT_GE(handed.datagrams.size(), video ? kShare - 15 : kShare);
        EXPECT_TRUE(NewestWhole(handed.datagrams, sent, video));
        EXPECT_GE(candidates.GivenUp(),
                  givenUpBefore + junkHeld + (sent.size() - handed.datagrams.size()));
        EXPECT_EQ(candidates.Release(sender, &Handed::Take, &handed).handed, 0u) << "forgotten";

        // What is held goes once it is STREAM_HOLD_MAX_AGE_MS old.
        const T_StreamPeer late{kLoopback, 5000};
        offer(late, MakeRtpDatagram({RTP_PT_REPORT, 1, now, 1, {}}));
        now += STREAM_HOLD_MAX_AGE_MS - 1;
        offer(late, MakeRtpDatagram({RTP_PT_REPORT, 2, now, 1, {}}));
        now += 1;
        offer(late, MakeRtpDatagram({RTP_PT_REPORT, 3, now, 1, {}}));
        handed.datagrams.clear();
        EXPECT_EQ(candidates.Release(late, &Handed::Take, &handed).handed, video ? 0u : 2u)
            << "video: the oldest went, and with no key frame after it all of it";
        candidates.Clear();
        EXPECT_EQ(candidates.HeldNow(), 0u);
    }
}

// A video hold that had to let its oldest go with no key frame after them
// holds nothing until the next key frame, and says so when it is released
// before one came.
TEST(StreamCandidates, AHoldThatLostItsKeyFrameStartsAtTheNext) {
    constexpr uint32_t kShare = 24;
    CSDStreamCandidates candidates(true, 64, kShare);
    const T_StreamPeer sender{kLoopback, 3000};
    uint32_t now = 0xFFFFFFF0;
    SenderMedium medium(true, 9, 100, now, MediumShape{40, 4, 10});
    std::vector<Bytes> sent;
    std::vector<bool> held;
    for (uint32_t t = 0; t < 14 * 40; ++t, ++now) {
        for (const Bytes& d : medium.At(t, true)) {
            T_StreamDatagram read;
            ASSERT_TRUE(
                SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), true, &read));
            sent.push_back(d);
            held.push_back(
                candidates.Offer(sender, d.data(), static_cast<int32_t>(d.size()), read, now).held);
        }
        if (t == 8 * 40) {
            // Past its share within the first ten frames: all of it went.
            EXPECT_EQ(candidates.HeldNow(), 0u);
            ASSERT_FALSE(held.back());
        }
    }
    // Frame 10 is the next key frame: from its first slice on, all is held.
    const auto key = std::find_if(sent.begin() + 1, sent.end(),
                                  [](const Bytes& d) { return IsKeyStart(d, true); });
    ASSERT_NE(key, sent.end());
    const auto keyAt = static_cast<size_t>(key - sent.begin());
    for (size_t i = keyAt; i < held.size(); ++i) {
        EXPECT_TRUE(held[i]) << i;
    }
    Handed handed;
    const CSDStreamCandidates::T_Released released =
        candidates.Release(sender, &Handed::Take, &handed);
    EXPECT_FALSE(released.awaitsKey);
    EXPECT_EQ(handed.datagrams, std::vector<Bytes>(key, sent.end()));

    // Released before the next key frame came: the source waits for it.
    SenderMedium again(true, 10, 100, now, MediumShape{40, 4, 1000});
    for (uint32_t t = 0; t < 10 * 40; ++t, ++now) {
        for (const Bytes& d : again.At(t, true)) {
            T_StreamDatagram read;
            ASSERT_TRUE(
                SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), true, &read));
            candidates.Offer(sender, d.data(), static_cast<int32_t>(d.size()), read, now);
        }
    }
    handed.datagrams.clear();
    const CSDStreamCandidates::T_Released waiting =
        candidates.Release(sender, &Handed::Take, &handed);
    EXPECT_TRUE(waiting.awaitsKey);
    EXPECT_EQ(waiting.handed, 0u);
}

// A confirmed candidate that sends more than it may hold keeps its newest;
// a sender that begins after it (restarted meanwhile) takes the slots of
// the one that began first, and all its start is kept.
TEST(StreamCandidates, ASendersStartFitsBesideOnesThatWait) {
    constexpr uint32_t kSlots = 64;
    CSDStreamCandidates candidates(true, kSlots, kSlots / 2);
    uint32_t now = 0xFFFFFF80;
    const auto offer = [&](const T_StreamPeer& from, const Bytes& d) {
        T_StreamDatagram read;
        EXPECT_TRUE(SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), true, &read));
        return candidates.Offer(from, d.data(), static_cast<int32_t>(d.size()), read, now);
    };
    struct Party {
        T_StreamPeer peer;
        SenderMedium medium;
        std::vector<Bytes> sent;
        uint32_t held = 0;
    };
    std::deque<Party> parties;
    const auto send = [&](Party& p, size_t count) {
        for (uint32_t t = 0; count > 0; ++t) {
            for (const Bytes& d : p.medium.At(static_cast<uint32_t>(p.sent.size()) + t, true)) {
                if (count > 0) {
                    p.sent.push_back(d);
                    p.held += offer(p.peer, d).held ? 1 : 0;
                    --count;
                }
            }
        }
        ++now;
    };
    const MediumShape shape{0, 3, 2};
    Party& first =
        parties.emplace_back(Party{{kLoopback, 5002}, {true, 1, 100, now, shape}, {}, 0});
    send(first, 200);
    EXPECT_LE(candidates.HeldNow(), kSlots / 2) << "its share";
    Party& restart =
        parties.emplace_back(Party{{kLoopback, 6002}, {true, 3, 7, now, shape}, {}, 0});
    send(restart, 30);
    EXPECT_EQ(restart.held, 30u) << "the first one's slots";
    send(first, 10);

    Handed handed;
    candidates.Release(restart.peer, &Handed::Take, &handed);
    EXPECT_EQ(handed.datagrams, restart.sent) << "its start, in order";
    handed.datagrams.clear();
    candidates.Release(first.peer, &Handed::Take, &handed);
    EXPECT_TRUE(NewestWhole(handed.datagrams, first.sent, true));
}

// Places: a new source takes none while every place holds one that is about
// to confirm; one past its pairing time gives its place up.
TEST(StreamCandidates, PlacesGoOnlyToThoseThatHadTheirChance) {
    CSDStreamCandidates candidates(false, 16, 8);
    uint32_t now = 0xFFFFFFF0;
    const auto offer = [&](uint16_t port) {
        const Bytes d = MakeRtpDatagram({RTP_PT_PARITY, port, now, 1, {}});
        T_StreamDatagram read;
        EXPECT_TRUE(SD_ReadStreamDatagram(d.data(), static_cast<int32_t>(d.size()), false, &read));
        return candidates.Offer({kLoopback, port}, d.data(), static_cast<int32_t>(d.size()), read,
                                now);
    };
    for (int i = 0; i < STREAM_CANDIDATES; ++i) {
        ASSERT_TRUE(offer(static_cast<uint16_t>(1000 + i)).placed) << i;
        if (i == 0) {
            now += 1;  // the first is the one heard from least recently
        }
    }
    EXPECT_FALSE(offer(2000).placed);
    now += STREAM_CANDIDATE_PAIRING_MS - 2;
    EXPECT_FALSE(offer(2000).placed);
    now += 1;
    EXPECT_TRUE(offer(2000).placed) << "the first had its chance";
    EXPECT_FALSE(offer(2001).placed);
    now += 1;
    EXPECT_TRUE(offer(2001).placed);
}

// ---- the rule -----------------------------------------------------------------------------

// A scene on the fake clock, one millisecond a step: senders (each one
// medium of a sender, from a source, between two times, perhaps pausing its
// media or losing its first datagrams on the way), strangers' floods, and
// what the rule hands on.
class StreamSourceScene {
public:
    struct Party {
        T_StreamPeer peer;
        uint32_t startMs;
        uint32_t stopMs;
        uint32_t pauseFromMs = 0;  // media paused (reports go on) from..to
        uint32_t pauseToMs = 0;
        uint32_t outageFromMs = 0;  // and again from..to
        uint32_t outageToMs = 0;
        uint32_t loseFirst = 0;  // datagrams lost on the way at its start
        // From here on its datagrams come from another port (a NAT's new
        // one), its stream going on; 0: never.
        uint32_t rebindAtMs = 0;
        uint16_t rebindPort = 0;
        std::vector<Bytes> arrived;
        uint32_t lastMediaMs = 0;  // of the scene
    };
    struct Flood {
        T_StreamPeer peer;
        uint32_t startMs;
        uint32_t stopMs;
        uint32_t perMs;
        std::function<Bytes()> next;
    };
    struct TakeIn {
        uint32_t atMs;
        T_StreamPeer peer;
    };

    StreamSourceScene(bool video, uint32_t clockStart)
        : clock(clockStart), source(video, &clock), m_video(video) {}

    Party& AddSender(const T_StreamPeer& peer, uint32_t startMs, uint32_t stopMs,
                     MediumShape shape = {}) {
        m_parties.push_back(Party{peer, startMs, stopMs, 0, 0, 0, 0, 0, 0, 0, {}, 0});
        m_media.emplace_back(m_video, static_cast<uint8_t>(m_parties.size()),
                             static_cast<uint16_t>(1000 * m_parties.size()),
                             0x10000000u * static_cast<uint32_t>(m_parties.size()), shape);
        return m_parties.back();
    }
    void AddFlood(const Flood& flood) { m_floods.push_back(flood); }

    void RunUntil(uint32_t endMs) {
        for (; m_t < endMs; ++m_t) {
            for (Flood& f : m_floods) {
                for (uint32_t i = 0; m_t >= f.startMs && m_t < f.stopMs && i < f.perMs; ++i) {
                    Bytes d = f.next();
                    Offer(f.peer, d);
                }
            }
            for (size_t i = 0; i < m_parties.size(); ++i) {
                Party& p = m_parties[i];
                if (m_t < p.startMs || m_t >= p.stopMs) {
                    continue;
                }
                const bool media = (m_t < p.pauseFromMs || m_t >= p.pauseToMs) &&
                                   (m_t < p.outageFromMs || m_t >= p.outageToMs);
                for (Bytes& d : m_media[i].At(m_t - p.startMs, media)) {
                    if (p.loseFirst > 0) {
                        --p.loseFirst;
                        continue;
                    }
                    if (SD_CarriesStreamMedia(d.data(), static_cast<int32_t>(d.size()), m_video)) {
                        p.lastMediaMs = m_t;
                    }
                    p.arrived.push_back(d);
                    const bool rebound = p.rebindAtMs != 0 && m_t >= p.rebindAtMs;
                    Offer(rebound ? T_StreamPeer{p.peer.address, p.rebindPort} : p.peer, d);
                }
            }
            clock.Advance(1);
        }
    }

    // What a party's datagrams that reached the hub were, in order.
    std::vector<Bytes> HandedOf(const Party& p) const {
        std::vector<Bytes> of;
        for (const Bytes& d : handed.datagrams) {
            if (Owner(d) == &p) {
                of.push_back(d);
            }
        }
        return of;
    }

    FakeClock clock;
    CSDStreamSource source;
    Handed handed;
    std::vector<TakeIn> takeIns;
    uint32_t Now() const { return m_t; }

private:
    void Offer(const T_StreamPeer& from, Bytes& d) {
        const size_t before = handed.datagrams.size();
        source.Receive(from, d.data(), static_cast<int32_t>(d.size()), &Handed::Take, &handed);
        // A flood's datagram must never go on.
        for (size_t i = before; i < handed.datagrams.size(); ++i) {
            EXPECT_NE(Owner(handed.datagrams[i]), nullptr) << "a stranger's datagram went on";
        }
        const T_StreamPeer current = source.Current();
        if (current.port != 0 && (takeIns.empty() || !SD_SamePeer(takeIns.back().peer, current))) {
            takeIns.push_back(TakeIn{m_t, current});
        }
    }
    const Party* Owner(const Bytes& d) const {
        for (const Party& p : m_parties) {
            for (const Bytes& a : p.arrived) {
                if (a == d) {
                    return &p;
                }
            }
        }
        return nullptr;
    }

    const bool m_video;
    std::deque<Party> m_parties;  // parties keep their place as others come
    std::vector<SenderMedium> m_media;
    std::vector<Flood> m_floods;
    uint32_t m_t = 0;
};

// A flood before the stream and beside its start (random media fields,
// the other hostile kinds, reports only) never confirms: the sender that
// comes is taken in with its second datagram and every datagram it sent
// goes on; nothing of the flood does, and the log keeps to a few lines.
TEST(StreamSource, AFloodNeverBecomesTheSourceAndTheSenderLosesNothing) {
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        LogCapture logs;
        StreamSourceScene scene(video, 0xFFFFF000);
        HostileDatagrams fields(SeededRandom::SeedFromEnv(2525), video);
        HostileDatagrams kinds(SeededRandom::SeedFromEnv(2526), video);
        SCOPED_TRACE(fields.Random().Describe());
        uint16_t reportSeq = 0;
        scene.AddFlood({{kLoopback, 7002}, 0, 3500, 20, [&] {
                            return fields.Next(HostileKind::kMediaFields);
                        }});
        scene.AddFlood({{kLoopback, 7004}, 0, 3500, 5, [&] { return kinds.Next(); }});
        scene.AddFlood({{kLoopback, 7006}, 0, 5000, 1, [&] {
                            return MakeRtpDatagram(
                                {RTP_PT_REPORT, reportSeq++, scene.clock.NowMs(), 3, {}},
                                Bytes(40, 0));
                        }});
        const uint32_t epoch = scene.source.Epoch();
        StreamSourceScene::Party& sender = scene.AddSender({kLoopback, 5002}, 3000, 5000);
        scene.RunUntil(3000);
        EXPECT_EQ(scene.source.Current().port, 0);
        EXPECT_EQ(scene.source.Epoch(), epoch);
        EXPECT_GT(scene.source.Refused(), 60000u);
        scene.RunUntil(5000);

        ASSERT_EQ(scene.takeIns.size(), 1u);
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[0].peer, sender.peer));
        EXPECT_LE(scene.takeIns[0].atMs, 3000u + (video ? 0 : 23)) << "its second datagram";
        EXPECT_EQ(scene.HandedOf(sender), sender.arrived);
        EXPECT_EQ(scene.handed.datagrams.size(), sender.arrived.size());
        EXPECT_EQ(scene.source.Epoch(), epoch + 1);
        const std::string medium = video ? "video" : "audio";
        EXPECT_TRUE(logs.Contains("Take in " + medium + " stream from 127.0.0.1:5002, held:"))
            << logs.Dump();
        EXPECT_TRUE(logs.Contains("Refuse " + medium +
                                  " datagram from 127.0.0.1:7002, its datagrams do not confirm"));
        // Five seconds: two lines a second at most of each kind.
        EXPECT_LE(logs.Count("Refuse " + medium + " datagram"), 2 * 2 * 6) << logs.Dump();
    }
}

// The honest twins of the guards: a sender that loses its first datagrams,
// restarts on new ports, pauses, or is followed by another. Each loses
// nothing: every datagram that reaches the receiver goes on, in order, and
// a new sender is taken in within the stated time after the old one's last
// media (a few frame intervals from the same address, a second from another).
struct TwinCase {
    const char* name;
    uint32_t address;    // of the second sender; 0: none
    uint16_t port;       // of the second sender
    uint32_t startMs;    // the second sender's start
    uint32_t loseFirst;  // of the second (or the only) sender
    uint32_t pauseFrom;  // the first sender's media pause
    uint32_t pauseTo;
    uint32_t takeInWithinMs;  // after the first's last media (or the second's start)
};

class StreamSourceTwinTest : public ::testing::TestWithParam<TwinCase> {};

TEST_P(StreamSourceTwinTest, AnHonestSenderLosesNothing) {
    const TwinCase& c = GetParam();
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        LogCapture logs;
        StreamSourceScene scene(video, 0xFFFFF800);
        HostileDatagrams fields(SeededRandom::SeedFromEnv(2527), video);
        // A stranger knocks all along, with random media fields.
        scene.AddFlood(
            {{kThird, 7002}, 0, 5000, 2, [&] { return fields.Next(HostileKind::kMediaFields); }});
        const uint32_t firstStop = c.address != 0 ? 2000 : 5000;
        StreamSourceScene::Party& first = scene.AddSender({kLoopback, 5002}, 0, firstStop);
        first.pauseFromMs = c.pauseFrom;
        first.pauseToMs = c.pauseTo;
        if (c.address == 0) {
            first.loseFirst = c.loseFirst;
        }
        StreamSourceScene::Party* second = nullptr;
        if (c.address != 0) {
            second = &scene.AddSender({c.address, c.port}, c.startMs, 5000);
            second->loseFirst = c.loseFirst;
        }
        scene.RunUntil(5000);

        EXPECT_EQ(scene.HandedOf(first), first.arrived);
        std::vector<Bytes> all = first.arrived;
        if (second != nullptr) {
            EXPECT_EQ(scene.HandedOf(*second), second->arrived);
            all.insert(all.end(), second->arrived.begin(), second->arrived.end());
            if (SD_SamePeer(second->peer, first.peer)) {
                EXPECT_EQ(scene.takeIns.size(), 1u) << "its own source all along";
            } else {
                ASSERT_EQ(scene.takeIns.size(), 2u);
                const uint32_t from = std::max(first.lastMediaMs, c.startMs);
                EXPECT_LE(scene.takeIns[1].atMs - from, c.takeInWithinMs + (video ? 40 : 23));
            }
        } else {
            EXPECT_EQ(scene.takeIns.size(), 1u);
        }
        EXPECT_EQ(scene.handed.datagrams, all) << "in order, nothing else";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Twins, StreamSourceTwinTest,
    ::testing::Values(TwinCase{"LosesItsFirstDatagram", 0, 0, 0, 1, 0, 0, 0},
                      TwinCase{"LosesItsFirstThree", 0, 0, 0, 3, 0, 0, 0},
                      TwinCase{"PausesTwoSecondsWhileAStrangerKnocks", 0, 0, 0, 0, 1000, 3000, 0},
                      TwinCase{"RestartsOnItsOwnPorts", kLoopback, 5002, 2000, 0, 0, 0, 0},
                      TwinCase{"RestartsOnNewPortsAtOnce", kLoopback, 6002, 2000, 0, 0, 0,
                               STREAM_PACE_FLOOR_MS},
                      TwinCase{"RestartsOnNewPortsLosingItsFirst", kLoopback, 6002, 2000, 2, 0, 0,
                               STREAM_PACE_FLOOR_MS},
                      TwinCase{"RestartsOnNewPortsAfterAPause", kLoopback, 6002, 2500, 0, 0, 0, 0},
                      TwinCase{"RestartsOnNewPortsOverlappingTheOld", kLoopback, 6002, 1900, 0, 0,
                               0, STREAM_PACE_FLOOR_MS},
                      TwinCase{"FollowedByAnotherAddress", kElsewhere, 6002, 2000, 0, 0, 0,
                               STREAM_SOURCE_SILENCE_MS},
                      TwinCase{"FollowedByAnotherAddressLosingItsFirst", kElsewhere, 6002, 2000, 1,
                               0, 0, STREAM_SOURCE_SILENCE_MS}),
    [](const ::testing::TestParamInfo<TwinCase>& info) { return info.param.name; });

// A source that sends only reports holds the stream against nobody who
// sends media; a live one holds it against everybody.
TEST(StreamSource, OnlyMediaHoldsTheStream) {
    StreamSourceScene scene(true, 0xFFFFFC00);
    StreamSourceScene::Party& first = scene.AddSender({kLoopback, 5002}, 0, 6000);
    first.pauseFromMs = 1000;  // from here on only its reports
    first.pauseToMs = 6000;
    StreamSourceScene::Party& live = scene.AddSender({kElsewhere, 6002}, 600, 6000);
    scene.RunUntil(6000);
    ASSERT_EQ(scene.takeIns.size(), 2u);
    // At its first datagram once the first sender's media (reports do not
    // count) is a second old.
    EXPECT_GE(scene.takeIns[1].atMs, first.lastMediaMs + STREAM_SOURCE_SILENCE_MS);
    EXPECT_LT(scene.takeIns[1].atMs, first.lastMediaMs + STREAM_SOURCE_SILENCE_MS + 40);
    EXPECT_TRUE(SD_SamePeer(scene.takeIns[1].peer, live.peer));
    // It waited less than STREAM_HOLD_MAX_AGE_MS: all of it, from its first.
    EXPECT_EQ(scene.HandedOf(live), live.arrived);
}

// The sender whose outage let another address in takes its stream back at
// once, from any port of its address; the other gets no such claim.
TEST(StreamSource, TheReturningSenderWinsBack) {
    LogCapture logs;
    StreamSourceScene scene(true, 0xFFFFF000);
    StreamSourceScene::Party& sender = scene.AddSender({kLoopback, 5002}, 0, 1000);
    StreamSourceScene::Party& other = scene.AddSender({kElsewhere, 6002}, 1500, 8000);
    StreamSourceScene::Party& back = scene.AddSender({kLoopback, 5004}, 3000, 4500);
    scene.RunUntil(8000);
    ASSERT_EQ(scene.takeIns.size(), 4u);
    EXPECT_TRUE(SD_SamePeer(scene.takeIns[1].peer, other.peer));
    EXPECT_EQ(scene.takeIns[1].atMs, 1980u) << "the sender silent for a second";
    EXPECT_TRUE(SD_SamePeer(scene.takeIns[2].peer, back.peer));
    EXPECT_EQ(scene.takeIns[2].atMs, 3000u) << "back at once";
    EXPECT_TRUE(SD_SamePeer(scene.takeIns[3].peer, other.peer));
    EXPECT_EQ(scene.takeIns[3].atMs, back.lastMediaMs + STREAM_SOURCE_SILENCE_MS + 20)
        << "no claim of its own: a second";
    EXPECT_EQ(scene.HandedOf(sender), sender.arrived);
    EXPECT_EQ(scene.HandedOf(back), back.arrived);
    EXPECT_TRUE(logs.Contains("Take in video stream from 127.0.0.1:5004 back from 10.0.0.1:6002"))
        << logs.Dump();
}

// A sender's outage lets a second sender in (which streamed beside it, so
// a second after its last media, whatever its address); the first, back,
// takes its stream back at once where the rule can tell it from the second:
// on any port of its address when the second came from another address, on
// its own port when the second shares its address (another program on the
// host, or behind the same NAT). From another port of a shared address it
// is no more than a third sender, and waits.
struct ReturnCase {
    const char* name;
    T_StreamPeer second;
    uint16_t backPort;
    uint32_t secondWaitsMs;  // after the first's last media
    bool backAtOnce;
};

class StreamSourceReturnTest : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(StreamSourceReturnTest, TheFirstSenderBackTakesItsStreamBack) {
    const ReturnCase& c = GetParam();
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        StreamSourceScene scene(video, 0xFFFFF000);
        StreamSourceScene::Party& first = scene.AddSender({kLoopback, 5002}, 0, 1000);
        StreamSourceScene::Party& second = scene.AddSender(c.second, 300, 6000);
        StreamSourceScene::Party& back = scene.AddSender({kLoopback, c.backPort}, 2500, 6000);
        scene.RunUntil(6000);
        ASSERT_GE(scene.takeIns.size(), 2u);
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[0].peer, first.peer));
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[1].peer, second.peer));
        EXPECT_GE(scene.takeIns[1].atMs, first.lastMediaMs + c.secondWaitsMs);
        EXPECT_LE(scene.takeIns[1].atMs, first.lastMediaMs + c.secondWaitsMs + (video ? 40 : 23));
        if (!c.backAtOnce) {
            EXPECT_EQ(scene.takeIns.size(), 2u) << "the second streams on";
            continue;
        }
        ASSERT_EQ(scene.takeIns.size(), 3u) << "once, and no claim for the second";
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[2].peer, back.peer));
        EXPECT_LE(scene.takeIns[2].atMs, 2500u + (video ? 0 : 23)) << "its second datagram";
        EXPECT_EQ(scene.HandedOf(back), back.arrived) << "all of it, in order";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Returns, StreamSourceReturnTest,
    ::testing::Values(
        ReturnCase{
            "SameHostBackOnItsPort", {kLoopback, 6002}, 5002, STREAM_SOURCE_SILENCE_MS, true},
        ReturnCase{
            "SameHostBackOnAnotherPort", {kLoopback, 6002}, 7002, STREAM_SOURCE_SILENCE_MS, false},
        ReturnCase{
            "OtherHostBackOnAnyPort", {kElsewhere, 6002}, 7002, STREAM_SOURCE_SILENCE_MS, true}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return info.param.name; });

// A flood of many ports sending self-consistent media: every port streams
// (each confirms and keeps sending), or each sends a confirming pair in
// turn. A flood that streams before the sender holds it out while it
// streams (nothing tells the sender from its first port), no longer: the
// sender is taken in a second after the flood's end and hands on its
// newest, whole. Pairs hold it out only until the stream it carries has
// streamed for a moment. Once taken in, the sender keeps its stream, and a
// flood that begins after it costs it nothing.
struct FloodCase {
    const char* name;
    int ports;
    uint32_t address;  // the flood's
    uint32_t fromMs;   // the flood's start, for 4 s; the sender's is 1000
    bool pairs;        // each port a confirming pair in turn, else all stream
};

class StreamSourceFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(StreamSourceFloodTest, TheSenderIsTakenInAndKeepsItsStream) {
    const FloodCase& c = GetParam();
    constexpr uint32_t kSenderFromMs = 1000;
    constexpr uint32_t kFloodMs = 4000;
    constexpr uint32_t kEndMs = 7000;
    const T_StreamPeer sender{kLoopback, 5002};
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        FakeClock clock(0xFFFFF000);
        CSDStreamSource source(video, &clock);
        Handed handed;
        SenderMedium medium(video, 250, 4242, 0x77000000);
        std::vector<Bytes> sent;
        size_t sentBeforeTakeIn = 0;
        std::vector<SenderMedium> flood;
        for (int k = 0; k < c.ports; ++k) {
            flood.emplace_back(video, static_cast<uint8_t>(k % 200), static_cast<uint16_t>(k * 97),
                               0x01000000u * static_cast<uint32_t>(k));
        }
        uint32_t takenInMs = 0;
        bool lostIt = false;
        const auto offer = [&](const T_StreamPeer& from, Bytes& d, uint32_t t) {
            source.Receive(from, d.data(), static_cast<int32_t>(d.size()), &Handed::Take, &handed);
            const bool current = SD_SamePeer(source.Current(), sender);
            if (current && takenInMs == 0) {
                takenInMs = t;
                sentBeforeTakeIn = sent.size();
            }
            lostIt = lostIt || (takenInMs != 0 && !current);
        };
        for (uint32_t t = 0; t < kEndMs; ++t) {
            if (t >= c.fromMs && t < c.fromMs + kFloodMs) {
                const uint32_t ft = t - c.fromMs;
                for (int k = 0; k < c.ports; ++k) {
                    const T_StreamPeer port{c.address, static_cast<uint16_t>(10000 + k)};
                    std::vector<Bytes> out;
                    if (!c.pairs) {
                        out = flood[k].At(ft, true);
                    } else if (ft % (2 * c.ports) == 2 * static_cast<uint32_t>(k)) {
                        // A fresh stream each turn: its first two frames.
                        SenderMedium pair(video, 7, static_cast<uint16_t>(ft), ft * 1000);
                        out = pair.At(0, true);
                        for (Bytes& d : pair.At(23, true)) {
                            out.push_back(d);
                        }
                    }
                    for (Bytes& d : out) {
                        offer(port, d, t);
                    }
                }
            }
            if (t >= kSenderFromMs) {
                for (Bytes& d : medium.At(t - kSenderFromMs, true)) {
                    sent.push_back(d);
                    offer(sender, d, t);
                }
            }
            clock.Advance(1);
        }
        ASSERT_NE(takenInMs, 0u);
        const bool heldOut = c.fromMs < kSenderFromMs && !c.pairs;
        if (heldOut) {
            EXPECT_GE(takenInMs, c.fromMs + kFloodMs);
            EXPECT_LE(takenInMs, c.fromMs + kFloodMs + STREAM_SOURCE_SILENCE_MS + 40);
        } else {
            const uint32_t within = c.fromMs < kSenderFromMs ? 500 : (video ? 0 : 23);
            EXPECT_LE(takenInMs, kSenderFromMs + within);
        }
        EXPECT_FALSE(lostIt) << "kept to the end";
        const std::set<Bytes> ours(sent.begin(), sent.end());
        std::vector<Bytes> got;
        for (const Bytes& d : handed.datagrams) {
            if (ours.count(d) != 0) {
                got.push_back(d);
            }
        }
        // What it sent while held out: its newest, whole; all it sent since.
        const std::vector<Bytes> waited(sent.begin(), sent.begin() + sentBeforeTakeIn);
        const size_t since = sent.size() - sentBeforeTakeIn;
        ASSERT_GE(got.size(), since);
        EXPECT_TRUE(std::equal(got.end() - since, got.end(), sent.begin() + sentBeforeTakeIn))
            << "all it sent once taken in, in order";
        const std::vector<Bytes> fromHold(got.begin(), got.end() - since);
        EXPECT_TRUE(NewestWhole(fromHold, waited, video));
        if (!heldOut) {
            EXPECT_EQ(got, sent) << "all it sent, in order";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Floods, StreamSourceFloodTest,
    ::testing::Values(FloodCase{"Of64PortsOfItsAddressBeforeIt", 64, kLoopback, 0, false},
                      FloodCase{"Of256PortsOfItsAddressBeforeIt", 256, kLoopback, 0, false},
                      FloodCase{"Of64PortsOfAnotherAddressBeforeIt", 64, kElsewhere, 0, false},
                      FloodCase{"Of256PortsInPairsOfItsAddress", 256, kLoopback, 0, true},
                      FloodCase{"Of256PortsInPairsOfAnotherAddress", 256, kElsewhere, 0, true},
                      FloodCase{"Of64PortsOfItsAddressAfterIt", 64, kLoopback, 2000, false},
                      FloodCase{"Of64PortsOfAnotherAddressAfterIt", 64, kElsewhere, 2000, false}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// A crowd of stranger ports streaming beside a sender, of its own address
// or another: three from half a second into its stream, three more after it
// restarts on new ports (or a NAT gives it a new port, its stream going on
// without a gap), the first of them 300 ms after. However many stream, none
// takes the stream: the sender's new port follows it a run's end after its
// last media, and keeps it. The twin, without strangers, loses nothing
// either.
enum class Move { kNone, kRestart, kRebind };

struct CrowdCase {
    const char* name;
    uint32_t strangers;  // their address; 0: none
    Move move;
};

class StreamSourceCrowdTest : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(StreamSourceCrowdTest, ASenderKeepsItsStreamHoweverManyStreamBesideIt) {
    const CrowdCase& c = GetParam();
    constexpr uint32_t kMoveMs = 2000;
    constexpr uint32_t kEndMs = 6000;
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        StreamSourceScene scene(video, 0xFFFFF400);
        StreamSourceScene::Party& sender =
            scene.AddSender({kLoopback, 5002}, 0, c.move == Move::kRestart ? kMoveMs : kEndMs);
        if (c.move == Move::kRebind) {
            sender.rebindAtMs = kMoveMs;
            sender.rebindPort = 6002;
        }
        StreamSourceScene::Party* restarted =
            c.move == Move::kRestart ? &scene.AddSender({kLoopback, 6002}, kMoveMs, kEndMs)
                                     : nullptr;
        std::vector<StreamSourceScene::Party*> strangers;
        if (c.strangers != 0) {
            for (const uint32_t from :
                 {500u, 500u, 500u, kMoveMs + 300, kMoveMs + 600, kMoveMs + 1500}) {
                const auto port = static_cast<uint16_t>(7002 + 2 * strangers.size());
                strangers.push_back(&scene.AddSender({c.strangers, port}, from, kEndMs));
            }
        }
        scene.RunUntil(kEndMs);

        for (const StreamSourceScene::Party* stranger : strangers) {
            EXPECT_TRUE(scene.HandedOf(*stranger).empty()) << "a stranger's datagram went on";
        }
        EXPECT_TRUE(SameDatagrams(scene.HandedOf(sender), sender.arrived));
        ASSERT_EQ(scene.takeIns.size(), c.move == Move::kNone ? 1u : 2u);
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[0].peer, sender.peer));
        if (c.move == Move::kNone) {
            continue;
        }
        EXPECT_EQ(scene.takeIns[1].peer.port, 6002);
        EXPECT_LE(scene.takeIns[1].atMs, sender.lastMediaMs + STREAM_PACE_FLOOR_MS + 40);
        if (restarted != nullptr) {
            EXPECT_LE(sender.lastMediaMs, kMoveMs);
            EXPECT_TRUE(SameDatagrams(scene.HandedOf(*restarted), restarted->arrived));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, StreamSourceCrowdTest,
    ::testing::Values(CrowdCase{"OfItsAddress", kLoopback, Move::kNone},
                      CrowdCase{"OfAnotherAddress", kElsewhere, Move::kNone},
                      CrowdCase{"OfItsAddressAsItRestarts", kLoopback, Move::kRestart},
                      CrowdCase{"OfAnotherAddressAsItRestarts", kElsewhere, Move::kRestart},
                      CrowdCase{"OfItsAddressAsItsNatRebinds", kLoopback, Move::kRebind},
                      CrowdCase{"OfAnotherAddressAsItsNatRebinds", kElsewhere, Move::kRebind},
                      CrowdCase{"NoneAsItRestarts", 0, Move::kRestart},
                      CrowdCase{"NoneAsItsNatRebinds", 0, Move::kRebind}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return info.param.name; });

// A stream measured against its own pace: a sender of 2 pictures a second,
// or one that pauses 200 ms within its first half second, streams. Beside a
// stranger that streams (from its own host or another, begun after it) it
// keeps its stream; through an outage that lets the stranger in it has
// earned its claim, and takes its stream back with its first media after.
// Nothing of it is lost.
struct PaceCase {
    const char* name;
    bool videoOnly;  // a slow picture rate
    MediumShape shape;
    uint32_t pauseFromMs;  // the sender's media pauses (its reports go on)
    uint32_t pauseToMs;
    uint32_t outageFromMs;
    uint32_t outageToMs;
    uint32_t stranger;  // its address
    uint32_t strangerFromMs;
};

class StreamSourcePaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(StreamSourcePaceTest, ASenderAtItsOwnPaceKeepsItsStream) {
    const PaceCase& c = GetParam();
    constexpr uint32_t kEndMs = 9000;
    for (const bool video : {true, false}) {
        if (c.videoOnly && !video) {
            continue;
        }
        SCOPED_TRACE(video ? "video" : "audio");
        StreamSourceScene scene(video, 0xFFFFF800);
        StreamSourceScene::Party& sender = scene.AddSender({kLoopback, 5002}, 0, kEndMs, c.shape);
        sender.pauseFromMs = c.pauseFromMs;
        sender.pauseToMs = c.pauseToMs;
        sender.outageFromMs = c.outageFromMs;
        sender.outageToMs = c.outageToMs;
        StreamSourceScene::Party& stranger =
            scene.AddSender({c.stranger, 6002}, c.strangerFromMs, kEndMs);
        scene.RunUntil(kEndMs);

        EXPECT_TRUE(SameDatagrams(scene.HandedOf(sender), sender.arrived));
        if (c.outageToMs == 0) {
            EXPECT_EQ(scene.takeIns.size(), 1u);
            EXPECT_TRUE(scene.HandedOf(stranger).empty());
            continue;
        }
        ASSERT_EQ(scene.takeIns.size(), 3u);
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[1].peer, stranger.peer));
        EXPECT_GE(scene.takeIns[1].atMs, sender.lastMediaMs > c.outageToMs
                                             ? c.outageFromMs + STREAM_SOURCE_SILENCE_MS - 500
                                             : 0);
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[2].peer, sender.peer));
        // With its second datagram after the outage (sound: its second frame).
        EXPECT_LE(scene.takeIns[2].atMs, c.outageToMs + (video ? 0 : 2 * 23)) << "back at once";
    }
}

constexpr MediumShape kTwoASecond{500, 3, 2};
constexpr MediumShape kSteady{};

INSTANTIATE_TEST_SUITE_P(
    Paces, StreamSourcePaceTest,
    ::testing::Values(PaceCase{"TwoPicturesASecondBesideAStrangerOfItsHost", true, kTwoASecond, 0,
                               0, 0, 0, kLoopback, 1000},
                      PaceCase{"TwoPicturesASecondBesideAStrangerOfAnotherHost", true, kTwoASecond,
                               0, 0, 0, 0, kElsewhere, 1000},
                      PaceCase{"TwoPicturesASecondThroughAnOutage", true, kTwoASecond, 0, 0, 3000,
                               5000, kElsewhere, 1000},
                      PaceCase{"PausesInItsFirstHalfSecondBesideAStrangerOfItsHost", false, kSteady,
                               100, 300, 0, 0, kLoopback, 50},
                      PaceCase{"PausesInItsFirstHalfSecondBesideAStrangerOfAnotherHost", false,
                               kSteady, 100, 300, 0, 0, kElsewhere, 50},
                      PaceCase{"PausesInItsFirstHalfSecondThenThroughAnOutage", false, kSteady, 100,
                               300, 3000, 5000, kElsewhere, 50}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

// A slow picture rate beside the sound: in its first frame interval the
// pace of its pictures is not yet known, but while its sound goes on from
// the same sender, a stranger of its host that began after it is no
// restart of it, and waits for a second of the pictures' silence. Its real
// restart, both media on new ports, is followed within two of its frame
// intervals.
TEST(StreamSource, ASlowPictureRateBesideItsSoundIsNoSilence) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "it restarts" : "a stranger of its host");
        StreamSourceScene scene(true, 0xFFFFF900);
        CSDStreamSource audio(false, &scene.clock);
        scene.source.Pair(&audio);
        audio.Pair(&scene.source);
        Handed heard;
        SenderMedium sound(false, 60, 1, 0x20000000);
        SenderMedium restartedSound(false, 61, 900, 0x30000000);
        constexpr uint32_t kRestartMs = 3000;
        StreamSourceScene::Party& slow =
            scene.AddSender({kLoopback, 5002}, 0, restart ? kRestartMs : 6000, kTwoASecond);
        StreamSourceScene::Party& other = scene.AddSender(
            {kLoopback, 6002}, restart ? kRestartMs : 50, 6000, restart ? kTwoASecond : kSteady);
        for (uint32_t t = 0; t < 6000; ++t) {
            const bool restarted = restart && t >= kRestartMs;
            SenderMedium& medium = restarted ? restartedSound : sound;
            const uint16_t port = restarted ? 6000 : 5000;
            for (Bytes& d : medium.At(restarted ? t - kRestartMs : t, true)) {
                audio.Receive({kLoopback, port}, d.data(), static_cast<int32_t>(d.size()),
                              &Handed::Take, &heard);
            }
            scene.RunUntil(t + 1);
        }
        EXPECT_TRUE(SameDatagrams(scene.HandedOf(slow), slow.arrived));
        if (!restart) {
            EXPECT_EQ(scene.takeIns.size(), 1u);
            EXPECT_TRUE(scene.HandedOf(other).empty());
            continue;
        }
        ASSERT_EQ(scene.takeIns.size(), 2u);
        EXPECT_LE(scene.takeIns[1].atMs, slow.lastMediaMs + 3 * kTwoASecond.intervalMs);
        EXPECT_TRUE(SameDatagrams(scene.HandedOf(other), other.arrived));
        EXPECT_EQ(audio.Current().port, 6000);
    }
}

// The honest twins of the pace: a slow sender that restarts on new ports,
// or that another sender follows once it has ended, is followed within two
// of its frame intervals (or the second that another address waits), and
// nothing of either is lost.
TEST(StreamSource, ASlowSendersFollowerIsTakenInWithinTwoOfItsFrames) {
    for (const uint32_t follower : {kLoopback, kElsewhere}) {
        SCOPED_TRACE(follower == kLoopback ? "a restart" : "another address");
        StreamSourceScene scene(true, 0xFFFFFA00);
        StreamSourceScene::Party& slow = scene.AddSender({kLoopback, 5002}, 0, 3000, kTwoASecond);
        StreamSourceScene::Party& next = scene.AddSender({follower, 6002}, 3000, 6000, kTwoASecond);
        scene.RunUntil(6000);
        ASSERT_EQ(scene.takeIns.size(), 2u);
        EXPECT_TRUE(SD_SamePeer(scene.takeIns[1].peer, next.peer));
        EXPECT_GE(scene.takeIns[1].atMs, slow.lastMediaMs + 2 * kTwoASecond.intervalMs);
        EXPECT_LE(scene.takeIns[1].atMs,
                  slow.lastMediaMs + 2 * kTwoASecond.intervalMs + kTwoASecond.intervalMs);
        EXPECT_TRUE(SameDatagrams(scene.HandedOf(slow), slow.arrived));
        EXPECT_TRUE(SameDatagrams(scene.HandedOf(next), next.arrived));
    }
}

// A sender held behind another that streams hands on what it held whole:
// all of it when it fits what it may hold (the twin), else its newest, from
// a key frame's first slice on; with no key frame among them, its video
// goes on from its next key frame. Sound is held in the same way, less a
// key frame. Everything it sends once taken in goes on.
struct HeldCase {
    const char* name;
    uint32_t other;        // the address of the one in front
    uint32_t otherStopMs;  // it streams from 0; the sender from 1000
    MediumShape shape;     // of the sender's video
    bool whole;            // all it sent fits
};

class StreamSourceHeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(StreamSourceHeldTest, WhatASenderHeldGoesOnWhole) {
    const HeldCase& c = GetParam();
    constexpr uint32_t kEndMs = 7000;
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        LogCapture logs;
        StreamSourceScene scene(video, 0xFFFFF000);
        scene.AddSender({c.other, 6002}, 0, c.otherStopMs);
        StreamSourceScene::Party& sender =
            scene.AddSender({kLoopback, 5002}, 1000, kEndMs, video ? c.shape : MediumShape{});
        scene.RunUntil(kEndMs);

        ASSERT_EQ(scene.takeIns.size(), 2u);
        const uint32_t takenInMs = scene.takeIns[1].atMs;
        EXPECT_GE(takenInMs, c.otherStopMs + STREAM_SOURCE_SILENCE_MS - 40);
        EXPECT_LE(takenInMs, c.otherStopMs + STREAM_SOURCE_SILENCE_MS + 40);
        const std::vector<Bytes> handed = scene.HandedOf(sender);
        if (c.whole) {
            EXPECT_TRUE(SameDatagrams(handed, sender.arrived)) << "all of it";
            continue;
        }
        ASSERT_FALSE(handed.empty());
        EXPECT_LT(handed.size(), sender.arrived.size());
        EXPECT_TRUE(NewestWhole(handed, sender.arrived, video));
        EXPECT_LE(scene.source.DroppedForKey(), sender.arrived.size() - handed.size());
        if (video && c.shape.keyEvery * c.shape.intervalMs > 2 * STREAM_HOLD_MAX_AGE_MS) {
            EXPECT_GT(scene.source.DroppedForKey(), 0u);
            EXPECT_TRUE(
                logs.Contains("Start video stream from 127.0.0.1:5002 at its next key "
                              "frame"))
                << logs.Dump();
        }
    }
}

// About 340 video datagrams a second: its share fills in a second and a half.
constexpr MediumShape kHeavy{40, 12, 25};
constexpr MediumShape kHeavyRareKeys{40, 12, 125};

INSTANTIATE_TEST_SUITE_P(
    Held, StreamSourceHeldTest,
    ::testing::Values(
        HeldCase{"BehindOneOfItsHostForAMoment", kLoopback, 1300, kHeavy, true},
        HeldCase{"BehindOneOfAnotherHostForAMoment", kElsewhere, 1300, kHeavy, true},
        HeldCase{"BehindOneOfItsHostForThreeSeconds", kLoopback, 3000, kHeavy, false},
        HeldCase{"BehindOneOfAnotherHostForThreeSeconds", kElsewhere, 3000, kHeavy, false},
        HeldCase{"WithRareKeyFramesForThreeSeconds", kElsewhere, 3000, kHeavyRareKeys, false}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

// One sender for both media, bounded in time: from another address than
// the other medium's live source, the stream is taken in after a second,
// with nothing lost; from that source's address at once.
TEST(StreamSource, TheOtherMediumsAddressIsPreferredForASecondOnly) {
    for (const bool sameComesToo : {false, true}) {
        SCOPED_TRACE(sameComesToo ? "the audio sender's video comes too" : "alone");
        StreamSourceScene scene(true, 0xFFFFFF00);
        CSDStreamSource audio(false, &scene.clock);
        scene.source.Pair(&audio);
        audio.Pair(&scene.source);
        SenderMedium audioMedium(false, 50, 1, 0);
        Handed heard;
        const T_StreamPeer audioPeer{kLoopback, 5000};
        StreamSourceScene::Party& video = scene.AddSender({kElsewhere, 6002}, 100, 3000);
        StreamSourceScene::Party* same =
            sameComesToo ? &scene.AddSender({kLoopback, 5002}, 500, 3000) : nullptr;
        for (uint32_t t = 0; t < 3000; t += 1) {
            for (Bytes& d : audioMedium.At(t, true)) {
                audio.Receive(audioPeer, d.data(), static_cast<int32_t>(d.size()), &Handed::Take,
                              &heard);
            }
            scene.RunUntil(t + 1);
        }
        ASSERT_FALSE(scene.takeIns.empty());
        if (!sameComesToo) {
            ASSERT_EQ(scene.takeIns.size(), 1u);
            EXPECT_EQ(scene.takeIns[0].atMs, 100 + STREAM_SOURCE_SILENCE_MS);
            EXPECT_EQ(scene.HandedOf(video), video.arrived);
        } else {
            ASSERT_EQ(scene.takeIns.size(), 1u);
            EXPECT_TRUE(SD_SamePeer(scene.takeIns[0].peer, same->peer));
            EXPECT_EQ(scene.takeIns[0].atMs, 500u);
            EXPECT_EQ(scene.HandedOf(*same), same->arrived);
            EXPECT_TRUE(scene.HandedOf(video).empty());
        }
    }
}

// The other medium's thread may store a time a moment newer than this
// thread's reading: that source is live, not silent for ever.
TEST(StreamSource, ATimeNewerThanTheReadersClockCountsAsNow) {
    FakeClock clock(0xFFFFFFF0);  // across the wrap
    CSDStreamSource video(true, &clock);
    CSDStreamSource audio(false, &clock);
    video.Pair(&audio);
    audio.Pair(&video);
    Handed handed;
    SenderMedium audioMedium(false, 1, 1, 0);
    for (uint32_t t = 0; t <= 23; ++t) {
        for (Bytes& d : audioMedium.At(t, true)) {
            audio.Receive({kLoopback, 5000}, d.data(), static_cast<int32_t>(d.size()),
                          &Handed::Take, &handed);
        }
        clock.Advance(t < 23 ? 1 : 0);
    }
    ASSERT_EQ(audio.Current().port, 5000) << "taken in with its second frame";

    // The video thread's reading is a millisecond older than the time the
    // audio thread stored.
    clock.Set(clock.NowMs() - 1);
    EXPECT_EQ(audio.HeardAddress(clock.NowMs()), kLoopback);
    SenderMedium videoMedium(true, 2, 1, 0);
    for (Bytes& d : videoMedium.At(0, true)) {
        video.Receive({kElsewhere, 6002}, d.data(), static_cast<int32_t>(d.size()), &Handed::Take,
                      &handed);
    }
    EXPECT_EQ(video.Current().port, 0)
        << "taken in at once beside a live audio source of another address";
}

// A named source is kept however long it is silent; the session's required
// address keeps any other address out.
TEST(StreamSource, ANamedSourceIsKeptAndARequiredAddressHolds) {
    LogCapture logs;
    StreamSourceScene scene(true, 0xFFFFFE00);
    scene.source.Name(kLoopback, 5002);
    StreamSourceScene::Party& other = scene.AddSender({kLoopback, 6002}, 1000, 3000);
    scene.RunUntil(3000);
    EXPECT_TRUE(scene.takeIns.size() == 1 && scene.takeIns[0].peer.port == 5002);
    EXPECT_TRUE(scene.handed.datagrams.empty());
    EXPECT_EQ(scene.source.Refused(), other.arrived.size());
    EXPECT_TRUE(
        logs.Contains("Refuse video datagram from 127.0.0.1:6002, stream source is "
                      "127.0.0.1:5002, refused:1!"))
        << logs.Dump();

    scene.source.Reset(kLoopback);
    EXPECT_EQ(scene.source.Current().port, 0);
    EXPECT_EQ(scene.source.Current().address, kLoopback);
    StreamSourceScene::Party& elsewhere = scene.AddSender({kElsewhere, 5002}, 3000, 4000);
    StreamSourceScene::Party& allowed = scene.AddSender({kLoopback, 7002}, 3500, 4000);
    scene.RunUntil(4000);
    EXPECT_TRUE(scene.HandedOf(elsewhere).empty());
    EXPECT_EQ(scene.HandedOf(allowed), allowed.arrived);
    EXPECT_TRUE(
        logs.Contains("Refuse video datagram from 10.0.0.1:5002, stream sender is "
                      "127.0.0.1"))
        << logs.Dump();
}

// The receive threads judge while the owner names and resets the source and
// the clock moves on: a stranger's junk never goes on, the source's own
// datagrams go on while it is named, and what the owner named last holds.
// The ThreadSanitizer run checks the sharing.
TEST(StreamSource, ReceiveThreadsJudgeWhileTheOwnerNamesAndResets) {
    FakeClock clock(0xFFFFFE00);
    CSDStreamSource video(true, &clock);
    CSDStreamSource audio(false, &clock);
    video.Pair(&audio);
    audio.Pair(&video);
    const T_StreamPeer sender{kLoopback, 5002};
    const T_StreamPeer stranger{kLoopback, 6002};
    const T_StreamPeer audioSender{kLoopback, 5000};
    HostileDatagrams flood(SeededRandom::SeedFromEnv(2528), true);
    const Bytes media = WithHeader(true, [](T_MediaHeader*) {});
    const Bytes audioMedia = WithHeader(false, [](T_MediaHeader*) {});
    const Bytes junk = flood.Next(HostileKind::kRandomBytes);
    constexpr int kOwnerRounds = 2000;
    constexpr int kMinReceives = 2000;

    struct Counting {
        std::atomic<int> junk{0};
        std::atomic<int> media{0};
        Bytes junkBytes;
        static bool Take(void* user, uint8_t* d, int32_t n) {
            auto* self = static_cast<Counting*>(user);
            (Bytes(d, d + n) == self->junkBytes ? self->junk : self->media).fetch_add(1);
            return true;
        }
    } counting;
    counting.junkBytes = junk;
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    std::thread videoThread([&] {
        running.fetch_add(1);
        Bytes m = media;
        Bytes j = junk;
        for (int i = 0; i < kMinReceives || !stop.load(); ++i) {
            video.Receive(sender, m.data(), static_cast<int32_t>(m.size()), &Counting::Take,
                          &counting);
            video.Receive(stranger, j.data(), static_cast<int32_t>(j.size()), &Counting::Take,
                          &counting);
        }
    });
    std::thread audioThread([&] {
        running.fetch_add(1);
        Bytes a = audioMedia;
        for (int i = 0; i < kMinReceives || !stop.load(); ++i) {
            audio.Receive(audioSender, a.data(), static_cast<int32_t>(a.size()), &Counting::Take,
                          &counting);
        }
    });
    while (running.load() < 2) {
        std::this_thread::yield();
    }
    for (int i = 0; i < kOwnerRounds; ++i) {
        if (i % 2 == 0) {
            video.Name(sender.address, sender.port);
            audio.Name(audioSender.address, audioSender.port);
        } else {
            video.Reset(0);
        }
        clock.Advance(STREAM_SOURCE_SILENCE_MS / 4);
        const uint32_t heard = audio.HeardAddress(clock.NowMs());
        EXPECT_TRUE(heard == 0 || heard == kLoopback);
    }
    video.Name(sender.address, sender.port);
    const int before = counting.media.load();
    while (counting.media.load() < before + 10) {
        std::this_thread::yield();
    }
    stop.store(true);
    videoThread.join();
    audioThread.join();

    EXPECT_EQ(counting.junk.load(), 0);
    EXPECT_TRUE(SD_SamePeer(video.Current(), sender));
    EXPECT_TRUE(SD_SamePeer(audio.Current(), audioSender));
    EXPECT_EQ(video.HeardAddress(clock.NowMs() + 10 * STREAM_SOURCE_SILENCE_MS), kLoopback)
        << "named: heard however long it is silent";
}

}  // namespace
