// ctest-labels: threaded
// A media channel used from several threads on its own, without a hub to
// serialise the calls: the receive path against stop and create.
#include "SDRTPComm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
