// ctest-labels: threaded
// The hub's housekeeping lets held packets out at the end of a stream: no
// datagram follows the last group, yet every payload that arrived, or that
// its parity can rebuild, reaches the RecvFunc.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "DatagramSink.h"
#include "FakeClock.h"
#include "SDHubTestSupport.h"

namespace {

using namespace hub_test;

constexpr uint32_t kNoThreadPasses = 3600000;  // the test drives every pass itself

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
    end.PresetLikeTheTerminal(c.nack);
    end.hub.SetDirectDeliver(1);
    end.hub.SetHousekeepingWaitMs(kNoThreadPasses);
    ASSERT_EQ(end.Create(), 1);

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

}  // namespace
