// ctest-labels: threaded
// The transport hub: two hubs joined in one process exchange audio and video
// with FEC, NACK, loss reports and key-frame requests; create and close under
// load.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeWaiter.h"
#include "LogCapture.h"
#include "SDCommon.h"
#include "LossyLink.h"
#include "SDNackRequest.h"
#include "SDHubTestSupport.h"
#include "SDRTPCommTestSupport.h"
#include "SeededRandom.h"

namespace {

using namespace rtpcomm_test;
using namespace hub_test;

// Two hubs on one fake clock, joined by four seeded links (audio and video in
// each direction) that deliver only when the test pumps them.
class HubPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* link : {&m_abVideo, &m_abAudio, &m_baVideo, &m_baAudio}) {
            *link = std::make_unique<LossyLink>(1, LossyLinkConfig{}, &m_clock);
        }
        Join(m_a, m_b, *m_abVideo, *m_abAudio);
        Join(m_b, m_a, *m_baVideo, *m_baAudio);
    }
    void TearDown() override {
        m_b.hub.Close();
        m_a.hub.Close();
    }

    static void Join(Endpoint& from, Endpoint& to, LossyLink& video, LossyLink& audio) {
        from.videoOut.SetForward(
            [&video](const uint8_t* d, size_t n, int32_t) { video.Push(d, n); });
        from.audioOut.SetForward(
            [&audio](const uint8_t* d, size_t n, int32_t) { audio.Push(d, n); });
        video.SetReceiver([&to](const uint8_t* d, size_t n) { RecvInto(to.hub, true, d, n); });
        audio.SetReceiver([&to](const uint8_t* d, size_t n) { RecvInto(to.hub, false, d, n); });
    }
    void PumpAToB() {
        m_abVideo->DeliverDue();
        m_abAudio->DeliverDue();
    }
    void PumpBToA() {
        m_baVideo->DeliverDue();
        m_baAudio->DeliverDue();
    }
    void Pump() {
        PumpAToB();
        PumpBToA();
    }

    FakeClock m_clock{50'000};
    FakeWaiter m_waiter{m_clock};  // the housekeeping waits run on the clock
    std::unique_ptr<LossyLink> m_abVideo, m_abAudio, m_baVideo, m_baAudio;
    Endpoint m_a{&m_clock, &m_waiter};
    Endpoint m_b{&m_clock, &m_waiter};
};

TEST_F(HubPairTest, DatagramsCountOnlyForAnOpenHubAndAStartedStream) {
    ASSERT_EQ(m_a.Create(), 1);
    const Bytes payload(100, 3);
    ASSERT_EQ(m_a.hub.SendVideo(100, payload.data()), 1);
    ASSERT_EQ(m_a.hub.SendAudio(100, payload.data()), 1);
    const Bytes video = OfType(m_a.videoOut, kPtVideo).at(0).bytes;
    const Bytes audio = OfType(m_a.audioOut, kPtAudio).at(0).bytes;
    const Bytes emptyVideo(video.begin(), video.begin() + 20);  // header only

    EXPECT_EQ(RecvInto(m_b.hub, true, video.data(), video.size()), 0);  // before Create
    EXPECT_EQ(m_b.hub.SendVideo(100, payload.data()), 0);
    ASSERT_EQ(m_b.Create(1, 30, false), 1);
    EXPECT_EQ(RecvInto(m_b.hub, false, audio.data(), audio.size()), 0);  // audio not started
    EXPECT_EQ(m_b.hub.SendAudio(100, payload.data()), 0);
    EXPECT_EQ(RecvInto(m_b.hub, true, video.data(), video.size()), 1);
    EXPECT_EQ(RecvInto(m_b.hub, true, video.data(), video.size()), 1);  // duplicate: taken
    EXPECT_EQ(RecvInto(m_b.hub, true, emptyVideo.data(), emptyVideo.size()), 1);
    EXPECT_EQ(RecvInto(m_b.hub, true, audio.data(), 5), 0);  // not an RTP packet
    ASSERT_TRUE(m_b.videoIn.WaitForCount(1));

    m_b.hub.Close();
    m_b.hub.Close();  // harmless
    EXPECT_EQ(RecvInto(m_b.hub, true, video.data(), video.size()), 0);
    EXPECT_EQ(m_b.hub.SendVideo(100, payload.data()), 0);
    EXPECT_EQ(m_b.videoIn.Count(), 1u);
}

struct FecCase {
    int32_t ratio;
    size_t videoParity;  // after 28 video payloads
    size_t audioParity;  // after 8 audio payloads
};

class HubFecTest : public HubPairTest, public ::testing::WithParamInterface<FecCase> {};

TEST_P(HubFecTest, VideoTakesTheRatioAudioKeepsHalf) {
    ASSERT_EQ(m_a.Create(1, GetParam().ratio), 1);
    const Bytes payload(300, 9);
    for (int i = 0; i < 28; ++i) {
        ASSERT_EQ(m_a.hub.SendVideo(300, payload.data()), 1);
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(m_a.hub.SendAudio(300, payload.data()), 1);
    }
    EXPECT_EQ(CountType(m_a.videoOut, kPtParity), GetParam().videoParity);
    EXPECT_EQ(CountType(m_a.audioOut, kPtParity), GetParam().audioParity);
}

INSTANTIATE_TEST_SUITE_P(Ratios, HubFecTest,
                         ::testing::Values(FecCase{30, 8, 4}, FecCase{0, 0, 0}));

// The housekeeping thread waits through the hub's waiter: reports leave
// exactly every 500 ms of the clock, one per started channel, once traffic
// has begun. WaitIdle returns once the thread waits again, its pass done.
TEST_F(HubPairTest, ReportsEveryHalfSecondFromTheFirstTraffic) {
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_TRUE(m_waiter.WaitIdle(1));
    m_clock.Advance(500);
    ASSERT_TRUE(m_waiter.WaitIdle(1));
    EXPECT_EQ(m_a.videoOut.Count() + m_a.audioOut.Count(), 0u);  // no traffic yet

    const Bytes payload(10, 1);
    ASSERT_EQ(m_a.hub.SendAudio(10, payload.data()), 1);
    for (uint32_t pass = 1; pass <= 3; ++pass) {
        m_clock.Advance(499);
        ASSERT_TRUE(m_waiter.WaitIdle(1));  // still waiting: not yet due
        EXPECT_EQ(CountType(m_a.videoOut, kPtReport), pass - 1);
        m_clock.Advance(1);
        ASSERT_TRUE(m_waiter.WaitIdle(1));
        EXPECT_EQ(CountType(m_a.videoOut, kPtReport), pass);
        EXPECT_EQ(CountType(m_a.audioOut, kPtReport), pass);
    }
    EXPECT_EQ(OfType(m_a.videoOut, kPtReport).at(0).arg, 1);
}

// Create applies the request mode both ways: after a create with in-band
// requests and a close, a create with NackMuxMode 0 carries none in-band.
TEST_F(HubPairTest, CreateSetsTheRequestModeBothWays) {
    const Bytes request(20, 0);
    for (int32_t mode : {1, 0, 1}) {
        m_a.hub.NackMuxMode = mode;
        ASSERT_EQ(m_a.Create(), 1);
        for (CSDRTPSliceCommn* channel : {&m_a.hub.AudioChannel(), &m_a.hub.VideoChannel()}) {
            EXPECT_EQ(channel->IsInbandNack(), mode) << channel->GetChannelName();
            // Only an in-band request shares its number with the next packet.
            const uint16_t next = channel->GetNextSeq();
            ASSERT_EQ(channel->SendPacket(RTP_PT_REQUEST, 20, request.data(), 1, 0, 0), 1);
            EXPECT_EQ(channel->GetNextSeq(), static_cast<uint16_t>(next + 1 - mode));
        }
        m_a.hub.Close();
    }
}

// The clock moves less than a housekeeping period: the test makes the passes.
TEST_F(HubPairTest, RoundTripAverageAndNetState) {
    for (Endpoint* e : {&m_a, &m_b}) {
        ASSERT_EQ(e->Create(), 1);
    }
    int32_t state[3] = {};
    EXPECT_EQ(m_a.hub.GetNetState(state), 0);

    const Bytes payload(50, 2);
    ASSERT_EQ(m_a.hub.SendAudio(50, payload.data()), 1);  // traffic, but no video
    m_a.hub.HousekeepingPass();
    PumpAToB();
    m_clock.Advance(10);  // the peer holds our report for 10 ms
    m_b.hub.HousekeepingPass();
    m_clock.Advance(90);
    PumpBToA();
    ASSERT_EQ(m_a.hub.GetVideoRtt(), 90u);
    EXPECT_EQ(m_a.hub.GetNetState(state), 0);  // no video sent in that pass

    ASSERT_EQ(m_a.hub.SendVideo(50, payload.data()), 1);
    m_a.hub.HousekeepingPass();
    ASSERT_EQ(m_a.hub.GetNetState(state), 1);
    EXPECT_EQ(state[0], 30);  // 90 x 5/15, the four older slots still empty
    EXPECT_EQ(state[1], 0);
    EXPECT_EQ(state[2], 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(m_a.hub.SendVideo(50, payload.data()), 1);
        m_a.hub.HousekeepingPass();
    }
    EXPECT_GE(m_a.hub.GetRttAverage(), 89);  // five equal samples, single precision
    EXPECT_LE(m_a.hub.GetRttAverage(), 90);
    m_a.hub.HousekeepingPass();
    EXPECT_EQ(m_a.hub.GetNetState(state), 0);
}

TEST_F(HubPairTest, PeerKeyFrameRequestReachesIdrRequestFuncOnce) {
    std::atomic<int> idrCalls{0};
    m_a.PresetLikeTheTerminal(true);
    m_b.PresetLikeTheTerminal(true);
    m_a.hub.SetRemoteIdrCallback([](void* calls) { ++*static_cast<std::atomic<int>*>(calls); },
                                 &idrCalls);
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_EQ(m_b.Create(), 1);

    m_b.hub.VideoChannel().SendIdrRequest();
    ASSERT_TRUE(WaitForType(m_b.videoOut, kPtRequest, 3));
    PumpBToA();
    EXPECT_EQ(idrCalls, 1);  // sent three times, reported once
    // The request woke the housekeeping thread for a report pass at once.
    EXPECT_TRUE(WaitForType(m_a.videoOut, kPtReport, 1));

    // The key-frame request is counted for the network state; a pass of the
    // housekeeping thread may take the "video sent" mark first, so repeat.
    const Bytes payload(50, 2);
    int32_t state[3] = {};
    int tries = 0;
    do {
        ASSERT_EQ(m_a.hub.SendVideo(50, payload.data()), 1);
        m_a.hub.HousekeepingPass();
    } while (m_a.hub.GetNetState(state) == 0 && ++tries < 100);
    EXPECT_EQ(state[1], 0);
    EXPECT_EQ(state[2], 1);
}

// Without in-band requests a lost group reaches the hub's own key-frame path,
// whose request channel Create never starts: nothing goes out, and nothing
// is claimed to.
TEST_F(HubPairTest, WithoutARequestChannelNoKeyFrameRequestIsClaimed) {
    ASSERT_EQ(m_a.Create(), 1);  // NackMuxMode 0
    LogCapture logs;
    m_a.hub.VideoChannel().OnFecLoss();
    m_clock.Advance(1000);
    m_a.hub.VideoChannel().OnFecLoss();
    EXPECT_FALSE(logs.Contains("Send Idr request to remote!")) << logs.Dump();
    EXPECT_EQ(m_a.videoOut.Count(), 0u);
}

TEST_F(HubPairTest, NackIsServedFromTheStore) {
    m_a.PresetLikeTheTerminal(true);
    m_b.PresetLikeTheTerminal(true);
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_EQ(m_b.Create(), 1);
    SeededRandom rng(11);
    for (int i = 0; i < 10; ++i) {
        const Bytes payload = rng.Bytes(200);
        ASSERT_EQ(m_a.hub.SendVideo(200, payload.data()), 1);
    }
    const auto sent = OfType(m_a.videoOut, kPtVideo);
    ASSERT_EQ(sent.size(), 10u);
    const uint16_t first = SeqOf(sent[3].bytes.data());

    m_b.hub.VideoChannel().SendNackRequest(first, static_cast<uint16_t>(first + 2));
    ASSERT_TRUE(WaitForType(m_b.videoOut, kPtRequest, 3));
    PumpBToA();
    // Served before the next packet that the sender sends, or by the report
    // pass that the request woke.
    const Bytes next(20, 1);
    ASSERT_EQ(m_a.hub.SendVideo(20, next.data()), 1);
    const auto resent = OfType(m_a.videoOut, kPtVideoRetrans);
    ASSERT_EQ(resent.size(), 3u);  // one message, three copies, served once
    for (size_t i = 0; i < resent.size(); ++i) {
        Bytes original = sent[3 + i].bytes;
        original[1] = static_cast<uint8_t>((original[1] & 0x80) | kPtVideoRetrans);
        EXPECT_EQ(resent[i].bytes, original) << "copy " << i;
    }
}

TEST_F(HubPairTest, SliceFramingCarriesWholeFramesAndTheirFlags) {
    ASSERT_EQ(m_a.Create(), 1);  // video in slice framing, as built
    ASSERT_EQ(m_b.Create(), 1);
    SeededRandom rng(3);
    const Bytes frame = rng.Bytes(5000);
    ASSERT_EQ(m_a.hub.SendVideo(5000, frame.data()), 1);
    PumpAToB();
    ASSERT_TRUE(m_b.videoIn.WaitForCount(1));
    const Inbox::Payload got = m_b.videoIn.All()[0];
    EXPECT_EQ(got.bytes, frame);  // the trailer is cut off
    EXPECT_EQ(got.complete, 1);
    EXPECT_EQ(got.prevLost, 0);
}

// ---- hub to hub over a lossy link --------------------------------------------

// Drops are decided by the datagram itself (payload type, and sequence
// number counted from the first video packet), so the pattern does not
// depend on when the housekeeping and request threads send their packets.
// A link owns its copy of the rule: the hubs' threads may still send
// through it after the test body has returned, until the hubs close.
class SeqDropRule {
public:
    SeqDropRule(uint64_t seed, uint32_t percent, std::vector<std::pair<uint32_t, uint32_t>> bursts,
                bool dropRetransmissions)
        : m_seed(seed),
          m_percent(percent),
          m_bursts(std::move(bursts)),
          m_dropRetransmissions(dropRetransmissions) {}

    bool operator()(const uint8_t* d, size_t len) {
        if (len < 20) {
            return false;
        }
        const int type = d[1] & 0x7F;
        if (type == kPtReport || type == kPtRequest) {
            return false;
        }
        if (type > 100) {
            return m_dropRetransmissions;
        }
        const uint16_t seq = SeqOf(d);
        if (!m_started) {
            m_first = seq;
            m_started = true;
        }
        const uint32_t offset = static_cast<uint16_t>(seq - m_first);
        for (const auto& [from, to] : m_bursts) {
            if (offset >= from && offset <= to) {
                return true;
            }
        }
        SeededRandom draw(m_seed * 1'000'003 + offset);
        return draw.Below(100) < m_percent;
    }

private:
    uint64_t m_seed;
    uint32_t m_percent;
    std::vector<std::pair<uint32_t, uint32_t>> m_bursts;
    bool m_dropRetransmissions;
    bool m_started = false;
    uint16_t m_first = 0;
};

Bytes PayloadWithId(SeededRandom& rng, uint32_t id, size_t len) {
    Bytes payload = rng.Bytes(len);
    payload[0] = static_cast<uint8_t>(id);
    payload[1] = static_cast<uint8_t>(id >> 8);
    return payload;
}

uint32_t IdOf(const Bytes& payload) {
    return payload[0] | uint32_t{payload[1]} << 8;
}

class HubLossTest : public HubPairTest {
protected:
    // Sends `measured` video payloads (and an audio one with every fourth),
    // then padding that lets the last groups out; 2 ms of clock per payload.
    // After each step it waits until the receiver's requests decided so far
    // are on the link, so that they arrive in the same step.
    void Exchange(uint32_t measured, LogCapture& logs) {
        SeededRandom rng(SeededRandom::SeedFromEnv(2024));
        const uint32_t padding = 2 * 28;
        for (uint32_t id = 0; id < measured + padding; ++id) {
            const Bytes video = PayloadWithId(rng, id, 200 + rng.Below(737));
            ASSERT_EQ(m_a.hub.SendVideo(static_cast<int32_t>(video.size()), video.data()), 1);
            ASSERT_TRUE(WaitUntilOut(m_a.videoOut, m_a.hub.VideoChannel()));
            if (id < measured) {
                m_sentVideo.push_back(video);
            }
            if (id % 4 == 0) {
                const Bytes audio = PayloadWithId(rng, id / 4, 300);
                ASSERT_EQ(m_a.hub.SendAudio(300, audio.data()), 1);
                ASSERT_TRUE(WaitUntilOut(m_a.audioOut, m_a.hub.AudioChannel()));
                if (id < measured) {
                    m_sentAudio.push_back(audio);
                }
            }
            m_clock.Advance(2);
            PumpAToB();
            const size_t decided = static_cast<size_t>(logs.Count("Lost seq [") +
                                                       logs.Count("Send Idr request to remote!"));
            ASSERT_TRUE(WaitForType(m_b.videoOut, kPtRequest, 3 * decided));
            PumpBToA();
        }
    }

    // The payloads delivered among the measured ones: each intact, in order.
    static size_t CheckDelivered(const Inbox& inbox, const std::vector<Bytes>& sent) {
        uint32_t next = 0;
        size_t delivered = 0;
        for (const Inbox::Payload& p : inbox.All()) {
            const uint32_t id = IdOf(p.bytes);
            if (id >= sent.size()) {
                continue;  // padding
            }
            EXPECT_GE(id, next) << "out of order";
            EXPECT_EQ(p.bytes, sent[id]) << "payload " << id;
            next = id + 1;
            ++delivered;
        }
        return delivered;
    }

    std::vector<Bytes> m_sentVideo;
    std::vector<Bytes> m_sentAudio;
};

class HubTenPercentTest : public HubLossTest, public ::testing::WithParamInterface<bool> {};

// 10 per cent random loss on both media, and 12 video packets of one group
// lost in a row (beyond its 8 parity packets).
TEST_P(HubTenPercentTest, DeliversWithFecAndWithNack) {
    const bool nack = GetParam();
    m_a.PresetLikeTheTerminal(nack);
    m_b.PresetLikeTheTerminal(nack);
    m_b.hub.SetDirectDeliver(1);  // RecvFunc on the receive thread: exact counts
    const uint64_t seed = SeededRandom::SeedFromEnv(2024);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    SeqDropRule videoDrops(seed, 10, {{40, 51}}, false);
    SeqDropRule audioDrops(seed + 1, 10, {}, false);
    m_abVideo->SetDropRule(
        [videoDrops](uint64_t, const uint8_t* d, size_t n) mutable { return videoDrops(d, n); });
    m_abAudio->SetDropRule(
        [audioDrops](uint64_t, const uint8_t* d, size_t n) mutable { return audioDrops(d, n); });
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_EQ(m_b.Create(), 1);
    LogCapture logs;

    const uint32_t measured = 28 * 40;
    Exchange(measured, logs);
    EXPECT_GT(m_abVideo->Stats().dropped, measured / 10);

    const size_t video = CheckDelivered(m_b.videoIn, m_sentVideo);
    const size_t audio = CheckDelivered(m_b.audioIn, m_sentAudio);
    EXPECT_GE(audio, m_sentAudio.size() * 9 / 10);
    if (nack) {
        EXPECT_EQ(video, m_sentVideo.size());
        EXPECT_GT(CountType(m_b.videoOut, kPtRequest), 0u);
        EXPECT_GT(CountType(m_a.videoOut, kPtVideoRetrans), 0u);
    } else {
        EXPECT_LT(video, m_sentVideo.size());  // the burst is beyond FEC
        EXPECT_GE(video, m_sentVideo.size() - 40);
        EXPECT_EQ(CountType(m_b.videoOut, kPtRequest), 0u);
        EXPECT_EQ(logs.Count("Send Idr request to remote!"), 0);
    }
    EXPECT_EQ(CountType(m_b.audioOut, kPtRequest), 0u);  // audio never requests
}

INSTANTIATE_TEST_SUITE_P(Nack, HubTenPercentTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "nack_on" : "nack_off");
                         });

// A sender that never answers requests (they are lost on the way back),
// with every second media datagram of a group withheld and its parity kept:
// in every other group more than the parity can rebuild (9 of 28), in the
// others just as many as it can (8). The receiver asks for the first kind
// until its hold limit and its requests' cut-off, and hands on what the
// parity rebuilt and what came, in order: everything of the groups the
// parity rebuilds, the rest of the others.
TEST_F(HubLossTest, ASenderThatNeverAnswersCostsOnlyWhatTheParityCannotRebuild) {
    m_a.PresetLikeTheTerminal(true);
    m_b.PresetLikeTheTerminal(true);
    m_b.hub.SetDirectDeliver(1);
    constexpr uint32_t kGroupNumbers = 28 + 8;
    const auto withheld = [](uint32_t offset) {
        const uint32_t position = offset % kGroupNumbers;
        const uint32_t limit = (offset / kGroupNumbers) % 2 == 0 ? 18 : 16;
        return position < limit && position % 2 == 1;
    };
    bool started = false;
    uint16_t first = 0;
    m_abVideo->SetDropRule([=](uint64_t, const uint8_t* d, size_t n) mutable {
        if (n < 20 || (d[1] & 0x7F) != kPtVideo) {
            return false;
        }
        if (!started) {
            started = true;
            first = SeqOf(d);
        }
        return withheld(static_cast<uint16_t>(SeqOf(d) - first));
    });
    m_baVideo->SetDropRule([](uint64_t, const uint8_t* d, size_t n) {
        return n >= 20 && (d[1] & 0x7F) == kPtRequest;
    });
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_EQ(m_b.Create(), 1);
    LogCapture logs;
    Exchange(28 * 240, logs);
    m_b.hub.Close();

    std::vector<uint32_t> expected;
    for (uint32_t id = 0; id < m_sentVideo.size(); ++id) {
        const uint32_t group = id / 28;
        const uint32_t offset = group * kGroupNumbers + id % 28;
        if (group % 2 == 1 || !withheld(offset)) {
            expected.push_back(id);
        }
    }
    std::vector<uint32_t> delivered;
    for (const Inbox::Payload& p : m_b.videoIn.All()) {
        const uint32_t id = IdOf(p.bytes);
        if (id < m_sentVideo.size()) {
            EXPECT_EQ(p.bytes, m_sentVideo[id]) << "payload " << id;
            delivered.push_back(id);
        }
    }
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(m_b.hub.VideoChannel().GetLocalNack(), 0) << "the cut-off stopped the requests";
    EXPECT_TRUE(logs.Contains("is too lower, Stop Local Nack Request!"));
    EXPECT_FALSE(logs.Contains("new stream"));
    EXPECT_FALSE(logs.Contains("queue is full"));
}

// A link that loses in bursts and reorders at once: every video datagram is
// 20 ms late plus up to 5 ms of its own, both ways, and a frame's 14
// datagrams leave together, so that they overtake each other by up to the
// whole frame. Five bursts of 11 lose more than a group's parity. The FEC
// alone cannot rebuild them; with NACK the receiver must ask for exactly
// what is lost (first sendings that are only late come within the gap's
// wait and are never asked for), learn the round trip from the copies and
// wait for them, so that every payload goes on in order.
class HubJitterTest : public HubLossTest, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr uint32_t kFrames = 60;
    static constexpr uint32_t kPerFrame = 14;

    void SetUp() override {
        HubLossTest::SetUp();
        LossyLinkConfig late;
        late.delayMs = 20;
        late.jitterMs = 5;
        for (LossyLink* link :
             {m_abVideo.get(), m_abAudio.get(), m_baVideo.get(), m_baAudio.get()}) {
            link->SetConfig(late);
        }
    }

    // One frame every 33 ms; the clock moves a millisecond at a time, and
    // the receiver's requests decided so far go on the link in that step.
    void Exchange(LogCapture& logs) {
        SeededRandom rng(SeededRandom::SeedFromEnv(29));
        uint32_t id = 0;
        for (uint32_t frame = 0; frame < kFrames + 6; ++frame) {
            for (uint32_t i = 0; i < kPerFrame; ++i, ++id) {
                const Bytes video = PayloadWithId(rng, id, 200 + rng.Below(700));
                ASSERT_EQ(m_a.hub.SendVideo(static_cast<int32_t>(video.size()), video.data()), 1);
                ASSERT_TRUE(WaitUntilOut(m_a.videoOut, m_a.hub.VideoChannel()));
                if (frame < kFrames) {
                    m_sentVideo.push_back(video);
                }
            }
            for (int ms = 0; ms < 33; ++ms) {
                m_clock.Advance(1);
                PumpAToB();
                const size_t decided = static_cast<size_t>(logs.Count("Lost seq ["));
                ASSERT_TRUE(WaitForType(m_b.videoOut, kPtRequest, 3 * decided));
                PumpBToA();
            }
        }
    }
};

TEST_P(HubJitterTest, BurstsBeyondTheParityAreRepairedOnlyByNack) {
    const bool nack = GetParam();
    m_a.PresetLikeTheTerminal(nack);
    m_b.PresetLikeTheTerminal(nack);
    m_b.hub.SetDirectDeliver(1);
    // Groups of 28 media and 8 parity datagrams: each burst lies in one
    // group's media.
    SeqDropRule videoDrops(1, 0, {{40, 50}, {150, 160}, {330, 340}, {510, 520}, {690, 700}}, false);
    m_abVideo->SetDropRule(
        [videoDrops](uint64_t, const uint8_t* d, size_t n) mutable { return videoDrops(d, n); });
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_EQ(m_b.Create(), 1);
    LogCapture logs;
    Exchange(logs);
    m_b.hub.Close();  // its housekeeping thread no longer touches the counts

    const size_t video = CheckDelivered(m_b.videoIn, m_sentVideo);
    const CSDRTPSliceCommn& in = m_b.hub.VideoChannel();
    if (nack) {
        EXPECT_EQ(video, m_sentVideo.size());
        EXPECT_EQ(FecDecode_GetLostCount(&m_b.hub.VideoChannel()), 0u);
        // One request a burst, give or take one whose wait the link outran.
        EXPECT_GE(in.GetNackRounds(), 5u);
        EXPECT_LE(in.GetNackRounds(), 7u);
        EXPECT_LE(in.GetRequestedButCameFirst(), 4u);  // asked for, but only late
        // From the copies: 40 to 50 ms on the links, and up to a frame's
        // interval until the sender's next datagram takes the copies along.
        EXPECT_GE(in.GetLearnedRttAvg(), 40u);
    } else {
        EXPECT_LT(video, m_sentVideo.size());
        EXPECT_EQ(in.GetNackRounds(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Nack, HubJitterTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "nack_on" : "nack_off");
                         });

// A clock reading at or after `from` at which a channel created then starts
// its sequence numbers `before` numbers short of the wrap to 0: a channel
// seeds the common generator with its clock and takes the low 16 bits of
// the next 32-bit draw.
uint32_t ClockForFirstSeq(uint32_t from, uint16_t before) {
    for (uint32_t now = from;; ++now) {
        SD_SRandom(now);
        if (static_cast<uint16_t>(SD_Random32() & 0xFFFF) == static_cast<uint16_t>(0 - before)) {
            return now;
        }
    }
}

// Twelve video packets lost across the wrap from 65535 to 0, more than the
// group's parity can rebuild: the receiver asks for the wrapped range and
// the sender, whose store serves it, resends it.
TEST_F(HubLossTest, GapAcrossTheSequenceWrapIsRequestedAndResent) {
    m_clock.Set(ClockForFirstSeq(m_clock.NowMs(), 45));
    m_a.PresetLikeTheTerminal(true);
    m_b.PresetLikeTheTerminal(true);
    m_b.hub.SetDirectDeliver(1);
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_EQ(m_b.Create(), 1);
    ASSERT_EQ(m_a.hub.VideoChannel().GetNextSeq(), 65536 - 45);
    // The second group's media (offsets 36 to 63) lose 65530 to 5.
    SeqDropRule videoDrops(1, 0, {{39, 50}}, false);
    m_abVideo->SetDropRule(
        [videoDrops](uint64_t, const uint8_t* d, size_t n) mutable { return videoDrops(d, n); });
    LogCapture logs;
    Exchange(28 * 4, logs);
    EXPECT_EQ(CheckDelivered(m_b.videoIn, m_sentVideo), m_sentVideo.size());
    EXPECT_TRUE(logs.Contains("Lost seq [65530-5], need retrans, start NACK!")) << logs.Dump();
    EXPECT_EQ(CountType(m_a.videoOut, kPtVideoRetrans), 12u);
}

class HubKeyFrameTest : public HubLossTest, public ::testing::WithParamInterface<bool> {};

// Groups 2, 3 and 4 lose 12 packets each within a quarter second, group 10
// after more than a second; retransmissions are lost too. Audio loses whole
// groups as well but never asks.
TEST_P(HubKeyFrameTest, OneRequestASecondOnlyFromVideoWithNack) {
    const bool nack = GetParam();
    m_a.PresetLikeTheTerminal(nack);
    m_b.PresetLikeTheTerminal(nack);
    SeqDropRule videoDrops(1, 0, {{40, 51}, {76, 87}, {112, 123}, {364, 375}}, true);
    SeqDropRule audioDrops(2, 0, {{12, 17}, {24, 29}, {60, 65}}, true);
    m_abVideo->SetDropRule(
        [videoDrops](uint64_t, const uint8_t* d, size_t n) mutable { return videoDrops(d, n); });
    m_abAudio->SetDropRule(
        [audioDrops](uint64_t, const uint8_t* d, size_t n) mutable { return audioDrops(d, n); });
    ASSERT_EQ(m_a.Create(), 1);
    ASSERT_EQ(m_b.Create(), 1);
    LogCapture logs;

    // Group 10 (from datagram offset 360) is sent after 280 payloads of 2 ms:
    // move the clock on by a second before it. Six groups without loss
    // follow it, so that its gap has waited out any wait for its copies (a
    // round trip not yet measured by the reports is taken for 100 ms) before
    // the next group begins behind it.
    SeededRandom rng(9);
    for (uint32_t id = 0; id < 28 * 16; ++id) {
        if (id == 28 * 9) {
            m_clock.Advance(1000);
        }
        const Bytes video = PayloadWithId(rng, id, 300);
        ASSERT_EQ(m_a.hub.SendVideo(300, video.data()), 1);
        ASSERT_TRUE(WaitUntilOut(m_a.videoOut, m_a.hub.VideoChannel()));
        if (id % 2 == 0) {
            ASSERT_EQ(m_a.hub.SendAudio(100, video.data()), 1);
            ASSERT_TRUE(WaitUntilOut(m_a.audioOut, m_a.hub.AudioChannel()));
        }
        m_clock.Advance(2);
        PumpAToB();
        PumpBToA();
    }
    EXPECT_EQ(logs.Count("Send Idr request to remote!"), nack ? 2 : 0) << logs.Dump();
    EXPECT_TRUE(logs.Contains("FEC Can not Recovery")) << "video groups were lost";
    EXPECT_EQ(CountType(m_b.audioOut, kPtRequest), 0u);
}

INSTANTIATE_TEST_SUITE_P(Nack, HubKeyFrameTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "nack_on" : "nack_off");
                         });

// ---- life under load ---------------------------------------------------------

// Direct echo: RecvFunc runs on the receive thread and sends on the same hub.
class HubCloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(HubCloseTest, UnderLoadReturnsWithEveryThreadJoined) {
    const bool directEcho = GetParam();
    const size_t baseline = ThreadCount();
    LogCapture logs;
    {
        Endpoint a{nullptr};
        Endpoint b{nullptr};
        ReceiveThread intoB(b.hub);
        ReceiveThread intoA(a.hub);
        intoB.ListenTo(a);
        intoA.ListenTo(b);
        b.videoIn.SetSlow(1);  // the delivery rings fill up behind a slow consumer
        b.audioIn.SetSlow(1);
        if (directEcho) {
            b.hub.SetDirectDeliver(1);
            b.echo = true;
        }
        ASSERT_EQ(a.Create(), 1);
        ASSERT_EQ(b.Create(), 1);

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sends{0};
        std::thread sender([&] {
            const Bytes video(800, 5);
            const Bytes audio(200, 6);
            while (!stop) {
                a.hub.SendVideo(800, video.data());
                a.hub.SendAudio(200, audio.data());
                ++sends;
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(b.videoIn.WaitForCount(50));

        CloseOrAbort(b.hub);
        EXPECT_FALSE(b.videoIn.InCall());
        EXPECT_FALSE(b.audioIn.InCall());

        // Traffic goes on; nothing more reaches the closed hub's receivers.
        const size_t videoAfterClose = b.videoIn.Count();
        const size_t audioAfterClose = b.audioIn.Count();
        const uint64_t sendsAtClose = sends;
        const SteadyClock::time_point end = SteadyClock::now() + kWait;
        while (sends < sendsAtClose + 500 && SteadyClock::now() < end) {
            std::this_thread::yield();
        }
        EXPECT_GE(sends, sendsAtClose + 500) << "the sender stalled";
        EXPECT_EQ(b.videoIn.Count(), videoAfterClose);
        EXPECT_EQ(b.audioIn.Count(), audioAfterClose);
        stop = true;
        sender.join();
        a.hub.Close();
    }
    // No join gave up on its thread, and every pool was freed full.
    EXPECT_FALSE(logs.Contains("force close")) << logs.Dump();
    EXPECT_FALSE(logs.Contains("still in use")) << logs.Dump();
    EXPECT_TRUE(ThreadCountReturnsTo(baseline)) << ThreadCount() << " threads, " << baseline;
}

INSTANTIATE_TEST_SUITE_P(Delivery, HubCloseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "direct_echo" : "workers");
                         });

// A SendFunc that blocks once armed, until the test releases it.
class BlockingSender {
public:
    static void Send(int32_t, const uint8_t*, void* self, int32_t) {
        static_cast<BlockingSender*>(self)->MaybeBlock();
    }
    void Arm() { m_armed = true; }
    bool WaitBlocked() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kWait, [&] { return m_blocked; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    void MaybeBlock() {
        if (!m_armed) {
            return;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        m_blocked = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }

    std::atomic<bool> m_armed{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_blocked = false;
    bool m_released = false;
};

// A report pass blocked in the owner's SendFunc holds Close up for the stop
// budget only; the hub's destructor waits for the pass.
TEST(HubLifeTest, CloseReturnsWhileASendFuncBlocks) {
    LogCapture logs;
    FakeClock clock;
    FakeWaiter waiter(clock);
    BlockingSender sender;
    {
        CSDAVCommn hub(&clock, &waiter);
        hub.DisableVideoSliceMode();
        ASSERT_EQ(hub.Create(nullptr, nullptr, nullptr, &BlockingSender::Send, nullptr, &sender, 1,
                             30, 28),
                  1);
        ASSERT_TRUE(waiter.WaitIdle(1));
        const Bytes payload(10, 1);
        ASSERT_EQ(hub.SendVideo(10, payload.data()), 1);  // traffic
        sender.Arm();
        clock.Advance(500);  // the pass sends the video report and blocks in it
        ASSERT_TRUE(sender.WaitBlocked());
        CloseOrAbort(hub);
        EXPECT_FALSE(hub.IsOpen());
        EXPECT_TRUE(logs.Contains("Thread:HandleForAvcom force close is call")) << logs.Dump();
        EXPECT_EQ(hub.SendVideo(10, payload.data()), 0);
        sender.Release();
    }
}

// Two hubs joined by synchronous links: a SendFunc hands its datagram to the
// peer's receive call on the sending thread, and a receiver answers every
// question at once on its own hub. Both sides ask at the same time, so each
// thread runs one hub's send inside the other's receive.
class SyncPeer {
public:
    void Join(SyncPeer* peer) { m_peer = peer; }
    int Create() {
        hub.DisableVideoSliceMode();
        hub.SetDirectDeliver(1);
        return hub.Create(&Recv, nullptr, this, &Send, nullptr, this, 1, 30, 28);
    }
    void Ask(int questions) {
        const uint8_t question[8] = {'Q'};
        for (int i = 0; i < questions; ++i) {
            hub.SendVideo(sizeof(question), question);
        }
    }
    int Answers() const { return m_answers; }

    CSDAVCommn hub;

private:
    static void Send(int32_t len, const uint8_t* data, void* self, int32_t /*arg*/) {
        Bytes copy(data, data + len);
        static_cast<SyncPeer*>(self)->m_peer->hub.RecvVideoRtpPacket(len, copy.data());
    }
    static void Recv(int32_t len, const uint8_t* data, int32_t, int32_t, void* self) {
        auto* me = static_cast<SyncPeer*>(self);
        if (len > 0 && data[0] == 'Q') {
            const uint8_t answer[8] = {'A'};
            me->hub.SendVideo(sizeof(answer), answer);
        } else {
            ++me->m_answers;
        }
    }

    SyncPeer* m_peer = nullptr;
    std::atomic<int> m_answers{0};
};

TEST(HubSyncLinkTest, ReceiversThatAnswerAtOnceNeverWaitInACircle) {
    SyncPeer a;
    SyncPeer b;
    a.Join(&b);
    b.Join(&a);
    ASSERT_EQ(a.Create(), 1);
    ASSERT_EQ(b.Create(), 1);
    std::promise<void> aDone;
    std::promise<void> bDone;
    std::future<void> aAsked = aDone.get_future();
    std::future<void> bAsked = bDone.get_future();
    std::thread askA([&] {
        a.Ask(300);
        aDone.set_value();
    });
    std::thread askB([&] {
        b.Ask(300);
        bDone.set_value();
    });
    if (aAsked.wait_for(kWait) != std::future_status::ready ||
        bAsked.wait_for(kWait) != std::future_status::ready) {
        fprintf(stderr, "the two hubs wait for each other's locks\n");
        std::abort();
    }
    askA.join();
    askB.join();
    // The links keep order per thread only: a few answers may be passed over
    // by the reorder buffer, none may be missing for lack of progress. Gaps
    // on a link that reorders are waited out, so the last answers may still
    // wait for their gap's time (the housekeeping lets them out).
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((a.Answers() <= 250 || b.Answers() <= 250) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(a.Answers(), 250);
    EXPECT_GT(b.Answers(), 250);
    CloseOrAbort(a.hub);
    CloseOrAbort(b.hub);
}

TEST(HubLifeTest, HundredCreateCloseCyclesAreClean) {
    const size_t baseline = ThreadCount();
    LogCapture logs;
    Endpoint a{nullptr};
    Endpoint b{nullptr};
    a.PresetLikeTheTerminal(true);
    b.PresetLikeTheTerminal(true);
    auto intoB = std::make_unique<ReceiveThread>(b.hub);
    auto intoA = std::make_unique<ReceiveThread>(a.hub);
    intoB->ListenTo(a);
    intoA->ListenTo(b);
    const Bytes payload(500, 8);
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_EQ(a.Create(), 1) << "cycle " << cycle;
        ASSERT_EQ(b.Create(), 1) << "cycle " << cycle;
        for (int i = 0; i < 30; ++i) {
            a.hub.SendVideo(500, payload.data());
            b.hub.SendAudio(100, payload.data());
        }
        if (cycle == 0) {
            ASSERT_TRUE(b.videoIn.WaitForCount(1));  // the pair does carry payloads
        }
        // A request worker to stop as well, made from this thread while the
        // receive thread may be making requests of its own.
        b.hub.VideoChannel().SendIdrRequest();
        if (cycle % 2 == 0) {
            a.hub.Close();
            b.hub.Close();
        } else {
            b.hub.Close();
            a.hub.Close();
        }
    }
    intoB.reset();
    intoA.reset();
    EXPECT_TRUE(ThreadCountReturnsTo(baseline)) << ThreadCount() << " threads, " << baseline;
    EXPECT_FALSE(logs.Contains("force close"));
    EXPECT_FALSE(logs.Contains("still in use"));
}

}  // namespace
