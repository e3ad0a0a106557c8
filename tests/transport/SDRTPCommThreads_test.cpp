// ctest-labels: threaded
// A media channel used from several threads on its own, without a hub to
// serialise the calls: the receive path against stop and create.
#include "SDRTPComm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "SDRTPCommTestSupport.h"

namespace {

using namespace rtpcomm_test;

// Datagrams as a video channel sends them: data with parity and reports.
std::vector<Bytes> SentDatagrams(int32_t sliceMode, int payloads) {
    DatagramSink sink;
    CSDRTPSliceCommn sender{900, kVideo, "Video"};
    EXPECT_EQ(sender.Create(sliceMode, nullptr, nullptr, &DatagramSink::Send, &sink), 1);
    const Bytes payload(2500, 4);  // three slices in slice framing
    for (int i = 0; i < payloads; ++i) {
        sender.SendData(sliceMode != 0 ? 2500 : 900, payload.data(), 0, 0);
        if (i % 10 == 0) {
            sender.SendReport();
        }
    }
    std::vector<Bytes> datagrams;
    for (const DatagramSink::Datagram& d : sink.All()) {
        datagrams.push_back(d.bytes);
    }
    return datagrams;
}

// The pool, the reorder buffer, the decoder and the frame buffer are freed by
// Stop while a receive thread may still be inside the channel.
TEST(ChannelThreadsTest, ReceivingIsSafeWhileTheChannelStopsAndStartsAgain) {
    for (int32_t sliceMode : {0, 1}) {
        const std::vector<Bytes> datagrams = SentDatagrams(sliceMode, 100);
        RecordingAdapter adapter;
        CSDRTPSliceCommn channel{900, kVideo, "Video"};
        ASSERT_EQ(channel.Create(sliceMode, &adapter, nullptr, nullptr, nullptr), 1);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> received{0};
        std::thread receiver([&] {
            while (!stop) {
                for (const Bytes& datagram : datagrams) {
                    Bytes copy = datagram;  // the receive path may rewrite it
                    channel.RecvRtpPacket(copy.data(), static_cast<int32_t>(copy.size()));
                    ++received;
                }
            }
        });
        for (int cycle = 0; cycle < 50; ++cycle) {
            const uint64_t before = received;
            while (received < before + 20) {
                std::this_thread::yield();
            }
            channel.Stop();
            ASSERT_EQ(channel.Create(sliceMode, &adapter, nullptr, nullptr, nullptr), 1);
        }
        stop = true;
        receiver.join();
        channel.Stop();
    }
}

// The receive thread takes in the peer's reports while the housekeeping
// thread sends this side's: each report sent must echo the arrival time and
// the peer's send time of one and the same received report, or the peer's
// round trip is off by the difference.
TEST(ChannelThreadsTest, ReportsEchoTheStampsOfOneReceivedReport) {
    FakeClock clock(10'500);
    DatagramSink sink;
    CSDRTPSliceCommn channel{0, kVideo, "Video", &clock};
    ASSERT_EQ(channel.Create(0, nullptr, nullptr, &DatagramSink::Send, &sink), 1);
    // Two reports of the peer, the first sent at its 1.999 s and taken in at
    // our 10.500 s, the second sent at its 2.000 s and taken in at 20.700 s.
    const Bytes first = Words({0, 1, 999'000, 0, 0, 0, 0});
    const Bytes second = Words({0, 2, 0, 0, 0, 0, 0});
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0};
    std::thread receiver([&] {
        for (bool odd = true; !stop; odd = !odd) {
            clock.Set(odd ? 10'500 : 20'700);
            const Bytes& report = odd ? first : second;
            channel.OnRecvReport(static_cast<uint32_t>(report.size()), report.data());
            ++taken;
        }
    });
    // The sends overlap the receive thread's work however the two threads
    // are scheduled: they begin once a report is in and go on until the
    // receive thread has taken in many more (the count bound is a hang guard).
    while (taken == 0) {
        std::this_thread::yield();
    }
    const uint64_t takenBefore = taken;
    constexpr uint64_t kOverlap = 1000;
    for (int i = 0; (i < 20'000 || taken < takenBefore + kOverlap) && i < 5'000'000; ++i) {
        channel.SendReport();
    }
    EXPECT_GE(taken, takenBefore + kOverlap);
    stop = true;
    receiver.join();
    size_t checked = 0;
    for (const DatagramSink::Datagram& d : sink.All()) {
        const uint8_t* echo = d.bytes.data() + kRtpHeader + NET_BLOCK_HEAD_LEN + 12;
        const std::vector<uint32_t> stamps = {Le32(echo), Le32(echo + 4), Le32(echo + 8),
                                              Le32(echo + 12)};
        if (stamps[0] == 0) {
            continue;  // sent before the first report came in
        }
        ++checked;
        const bool ofFirst = stamps == std::vector<uint32_t>{10, 500'000, 1, 999'000};
        const bool ofSecond = stamps == std::vector<uint32_t>{20, 700'000, 2, 0};
        ASSERT_TRUE(ofFirst || ofSecond) << stamps[0] << "." << stamps[1] << " " << stamps[2] << "."
                                         << stamps[3] << " in report " << checked;
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
