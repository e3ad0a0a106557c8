// ctest-labels: threaded
// The hub's housekeeping lets held packets out at the end of a stream: no
// datagram follows the last group, yet every payload that arrived, or that
// its parity can rebuild, reaches the RecvFunc; a sender finishes a group
// that its stream ended inside, so that parity follows it too.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "DatagramSink.h"
#include "FakeClock.h"
#include "SDHubTestSupport.h"

namespace {

using namespace hub_test;

// 56 payloads of a video sender (groups of 28, 8 parity), of which the last
// group loses the media positions in [lostFirst, lostEnd) and the parity
// indexes in `lostParity`; every other datagram reaches a hub set up as the
// terminal sets it up.
struct StreamEndCase {
    const char* name;
    bool nack;
    int lostFirst;
    int lostEnd;
    std::vector<int> lostParity;
    size_t delivered;  // in the end
};

class HubStreamEndTest : public ::testing::TestWithParam<StreamEndCase> {};

TEST_P(HubStreamEndTest, TheLastGroupComesOutWithoutAnotherDatagram) {
    const StreamEndCase& c = GetParam();
    FakeClock clock(70000);
    DatagramSink sent;
    CSDRTPSliceCommn sender(900, kPtVideo, "Video", &clock);
    ASSERT_EQ(sender.Create(0, nullptr, nullptr, &DatagramSink::Send, &sent), 1);
    Endpoint end{&clock};
    ASSERT_EQ(end.CreateDrivenByTheTest(c.nack), 1);

    for (int n = 0; n < 56; ++n) {
        const Bytes payload(100, static_cast<uint8_t>(n));
        ASSERT_EQ(sender.SendData(static_cast<int32_t>(payload.size()), payload.data(), 0, 0), 1);
    }
    const std::vector<DatagramSink::Datagram> datagrams = sent.Take();
    ASSERT_EQ(datagrams.size(), 72u);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const int inGroup = static_cast<int>(i) - 36;
        const bool lost = inGroup >= 0 && ((inGroup >= c.lostFirst && inGroup < c.lostEnd) ||
                                           std::find(c.lostParity.begin(), c.lostParity.end(),
                                                     inGroup - 28) != c.lostParity.end());
        if (!lost) {
            RecvInto(end.hub, true, datagrams[i].bytes.data(), datagrams[i].bytes.size());
        }
        clock.Advance(1);
    }
    const size_t before = end.videoIn.Count();
    EXPECT_LT(before, c.delivered);
    // Nothing more arrives; the housekeeping passes come every 500 ms.
    for (int pass = 0; pass < 2; ++pass) {
        clock.Advance(500);
        end.hub.HousekeepingPass();
    }
    const std::vector<Inbox::Payload> got = end.videoIn.All();
    ASSERT_EQ(got.size(), c.delivered);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_LT(got[i - 1].bytes[0], got[i].bytes[0]) << "in order";
    }
    CloseOrAbort(end.hub);
    sender.Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, HubStreamEndTest,
                         ::testing::Values(
                             // The capture of a stream's end: 5 media and 1 parity lost, the rest
                             // of the parity rebuilds them, but the reorder buffer waits on the gap
                             // for the retransmissions.
                             StreamEndCase{"gapTheParityClosesWithNack", true, 20, 25, {3}, 56},
                             // More lost than the parity can rebuild, without NACK: the group
                             // holds what came until the next group, and none follows.
                             StreamEndCase{"groupBeyondRepairWithoutNack", false, 5, 15, {}, 46}),
                         [](const ::testing::TestParamInfo<StreamEndCase>& info) {
                             return info.param.name;
                         });

// A stream that ends inside a group: 40 payloads, a full group of 28 and 12
// more, of which one is lost on the way. The sender finishes the short group
// when its owner stops sending (FlushSendGroups, as going offline does), or
// on its own once it has sent no media for AVCOMM_FEC_FLUSH_IDLE_MS; that
// parity rebuilds the lost payload, and the receiver's next housekeeping
// pass hands everything on, although no datagram follows.
struct ShortEndCase {
    const char* name;
    bool nack;
    bool byHousekeeping;  // else the owner's FlushSendGroups
};

void PrintTo(const ShortEndCase& c, std::ostream* out) {
    *out << c.name;
}

class HubShortEndTest : public ::testing::TestWithParam<ShortEndCase> {};

TEST_P(HubShortEndTest, TheShortLastGroupIsFinishedAndRebuilt) {
    const ShortEndCase& c = GetParam();
    FakeClock clock(0xFFFFFF00);  // across the clock's wrap
    Endpoint sender{&clock};
    sender.PresetLikeTheTerminal(c.nack);
    sender.hub.SetHousekeepingWaitMs(kNoThreadPasses);
    ASSERT_EQ(sender.Create(), 1);
    Endpoint receiver{&clock};
    ASSERT_EQ(receiver.CreateDrivenByTheTest(c.nack), 1);

    for (int n = 0; n < 40; ++n) {
        const Bytes payload(100, static_cast<uint8_t>(n));
        ASSERT_EQ(sender.hub.SendVideo(static_cast<int32_t>(payload.size()), payload.data()), 1);
        clock.Advance(1);
    }
    ASSERT_EQ(CountType(sender.videoOut, kPtParity), 8u) << "the full group's";
    if (c.byHousekeeping) {
        clock.Advance(AVCOMM_FEC_FLUSH_IDLE_MS - 10);
        sender.hub.HousekeepingPass();
        EXPECT_EQ(CountType(sender.videoOut, kPtParity), 8u) << "not paused yet";
        clock.Advance(10);
        sender.hub.HousekeepingPass();
    } else {
        sender.hub.FlushSendGroups();
    }
    const std::vector<DatagramSink::Datagram> parity = OfType(sender.videoOut, kPtParity);
    ASSERT_EQ(parity.size(), 16u);
    EXPECT_EQ(parity.back().bytes[RTP_SEND_HEADER_LEN + 6], 12) << "k' in the parity head";
    sender.hub.FlushSendGroups();
    EXPECT_EQ(CountType(sender.videoOut, kPtParity), 16u) << "nothing left to finish";

    int media = 0;
    for (const DatagramSink::Datagram& d : sender.videoOut.All()) {
        const bool isMedia = PayloadTypeOf(d.bytes) == kPtVideo;
        if (!(isMedia && media++ == 28 + 5)) {
            RecvInto(receiver.hub, true, d.bytes.data(), d.bytes.size());
        }
        clock.Advance(1);
    }
    // A gap's wait that is still running ends with the next pass.
    clock.Advance(500);
    receiver.hub.HousekeepingPass();
    const std::vector<Inbox::Payload> got = receiver.videoIn.All();
    ASSERT_EQ(got.size(), 40u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, Bytes(100, static_cast<uint8_t>(i))) << i;
    }
    CloseOrAbort(receiver.hub);
    CloseOrAbort(sender.hub);
}

INSTANTIATE_TEST_SUITE_P(Cases, HubShortEndTest,
                         ::testing::Values(ShortEndCase{"offlineWithNack", true, false},
                                           ShortEndCase{"offlineWithoutNack", false, false},
                                           ShortEndCase{"pauseWithNack", true, true},
                                           ShortEndCase{"pauseWithoutNack", false, true}),
                         [](const ::testing::TestParamInfo<ShortEndCase>& info) {
                             return info.param.name;
                         });

}  // namespace
