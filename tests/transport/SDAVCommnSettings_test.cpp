// ctest-labels: threaded
// Settings that the owner may change while the hub runs, changed on the
// owner's thread while two hubs exchange traffic in both directions: the
// loss simulator, the NACK switch, the redundancy offset and the FEC switch.
// ThreadSanitizer runs this suite: every change must be free of races, and
// the traffic must go on.
#include "SDAVCommn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeClock.h"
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

TEST(HubSettingsTest, ChangesWhileTwoHubsExchangeTraffic) {
    FakeClock clock;
    Endpoint a{&clock};
    Endpoint b{&clock};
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
            const size_t inB = b.videoIn.Count();
            const size_t inA = a.videoIn.Count();
            a.hub.SetVideoLossSimulate(static_cast<int32_t>(round % 3),
                                       static_cast<int32_t>(1 + round % 20));
            b.hub.SetVideoLossSimulate(static_cast<int32_t>((round + 1) % 3), 3);
            a.hub.SetVideoNack(round % 2 == 0 ? 1 : 0);
            b.hub.SetVideoNack(round % 3 == 0 ? 0 : 1);
            a.hub.SetVideoFecOffset(static_cast<uint8_t>(round % 40));
            b.hub.SetFecEnable(round % 5 == 0 ? 0 : 1);
            clock.Advance(50);  // a report pass on both hubs every tenth round
            // The next change comes only once traffic has moved both ways.
            ASSERT_TRUE(b.videoIn.WaitForCount(inB + 1)) << "round " << round;
            ASSERT_TRUE(a.videoIn.WaitForCount(inA + 1)) << "round " << round;
        }
    }
    EXPECT_GT(CountType(a.videoOut, kPtReport), 0u);
    EXPECT_GT(CountType(b.videoOut, kPtReport), 0u);
    CloseOrAbort(b.hub);
    CloseOrAbort(a.hub);
}

}  // namespace
