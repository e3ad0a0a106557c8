// ctest-labels: threaded
// Settings that the owner may change while the hub runs, changed on the
// owner's thread while two hubs exchange traffic in both directions: the
// loss simulator, the NACK switch, the redundancy offset and the FEC switch.
// ThreadSanitizer runs this suite: every change must be free of races, and
// the traffic must go on.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FakeClock.h"
#include "FakeWaiter.h"
#include "SDHubTestSupport.h"

namespace {

using namespace rtpcomm_test;
using namespace hub_test;

// Sends video and audio from one end until told to stop.
class Traffic {
public:
    explicit Traffic(Endpoint& from)
        : m_thread([this, &from] {
              const Bytes video(700, 1);
              const Bytes audio(200, 2);
              while (!m_stop) {
                  from.hub.SendVideo(static_cast<int32_t>(video.size()), video.data());
                  from.hub.SendAudio(static_cast<int32_t>(audio.size()), audio.data());
                  std::this_thread::yield();
              }
          }) {}
    ~Traffic() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Moves the clock on until both ends have delivered more than they had: a
// gap that a receiver holds ends only on the clock (its lost-packet wait or
// its wait for a retransmission).
bool TrafficMovedBothWays(FakeClock& clock, Endpoint& a, Endpoint& b) {
    const size_t inA = a.videoIn.Count();
    const size_t inB = b.videoIn.Count();
    for (int step = 0; step < 1000; ++step) {
        const auto slice = std::chrono::milliseconds(20);
        if (a.videoIn.WaitForCount(inA + 1, slice) && b.videoIn.WaitForCount(inB + 1, slice)) {
            return true;
        }
        clock.Advance(10);
    }
    return false;
}

TEST(HubSettingsTest, ChangesWhileTwoHubsExchangeTraffic) {
    FakeClock clock;
    FakeWaiter waiter(clock);
    Endpoint a{&clock, &waiter};
    Endpoint b{&clock, &waiter};
    ReceiveThread intoB(b.hub);
    ReceiveThread intoA(a.hub);
    intoB.ListenTo(a);
    intoA.ListenTo(b);
    a.PresetLikeTheTerminal(true);
    b.PresetLikeTheTerminal(true);
    ASSERT_EQ(a.Create(2, 30), 1);  // redundancy follows the peer's reports
    ASSERT_EQ(b.Create(2, 30), 1);
    {
        Traffic aToB(a);
        Traffic bToA(b);
        for (uint32_t round = 0; round < 120; ++round) {
            // Every n-th (n >= 2) or a per cent of the datagrams, never all.
            a.hub.SetVideoLossSimulate(static_cast<int32_t>(round % 3),
                                       static_cast<int32_t>(2 + round % 20));
            b.hub.SetVideoLossSimulate(static_cast<int32_t>((round + 1) % 3), 3);
            a.hub.SetVideoNack(round % 2 == 0 ? 1 : 0);
            b.hub.SetVideoNack(round % 3 == 0 ? 0 : 1);
            a.hub.SetVideoFecOffset(static_cast<uint8_t>(round % 40));
            b.hub.SetFecEnable(round % 5 == 0 ? 0 : 1);
            clock.Advance(50);  // report passes on both hubs now and then
            // The next change comes only once traffic has moved both ways.
            ASSERT_TRUE(TrafficMovedBothWays(clock, a, b)) << "round " << round;
        }
    }
    EXPECT_GT(CountType(a.videoOut, kPtReport), 0u);
    EXPECT_GT(CountType(b.videoOut, kPtReport), 0u);
    CloseOrAbort(b.hub);
    CloseOrAbort(a.hub);
}

}  // namespace
