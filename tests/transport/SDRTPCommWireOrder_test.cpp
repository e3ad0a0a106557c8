// ctest-labels: threaded
// A channel's datagrams leave in the order of their sequence numbers, also
// when several threads send on it at once: the owner's sends (media and the
// parity they complete), the housekeeping thread's loss reports and the
// request worker's in-band requests. The datagrams reach the sender callback
// outside the channel's locks, so the order is kept by the channel itself.
#include "SDRTPComm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DatagramSink.h"
#include "SDRTPCommTestSupport.h"

namespace {

using namespace rtpcomm_test;

constexpr int32_t kGroup = 8;        // media packets per FEC group
constexpr int32_t kRedundancy = 50;  // 4 parity packets per group

// The wire-order rule. Every datagram that takes a number (media, parity,
// and requests on a channel without in-band requests) carries the number
// after the one before it; a loss report, and an in-band request, carries
// the number of the datagram that takes one next, without taking it.
// Retransmitted copies keep the number of their first sending and are left
// out. Returns the first breach, or an empty text.
std::string WireOrderBreach(const std::vector<DatagramSink::Datagram>& sent, bool inbandRequests) {
    bool started = false;
    uint16_t next = 0;  // the number the next numbered datagram must carry
    for (size_t i = 0; i < sent.size(); ++i) {
        const Bytes& d = sent[i].bytes;
        const int pt = PayloadTypeOf(d);
        if (pt >= RTP_PT_RETRANS_OFFSET) {
            continue;
        }
        const bool sharesNext = pt == RTP_PT_REPORT || (pt == RTP_PT_REQUEST && inbandRequests);
        const uint16_t seq = SeqOf(d);
        if (!started) {
            started = true;
            next = seq;
        }
        if (seq != next) {
            std::ostringstream out;
            out << "datagram " << i << " (type " << pt << ") carries " << seq << ", expected "
                << next << "; the datagrams around it:";
            for (size_t j = i >= 6 ? i - 6 : 0; j < sent.size() && j < i + 6; ++j) {
                out << " " << PayloadTypeOf(sent[j].bytes) << ":" << SeqOf(sent[j].bytes);
            }
            return out.str();
        }
        if (!sharesNext) {
            ++next;
        }
    }
    return {};
}

class WireOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_channel.Create(0, nullptr, nullptr, &DatagramSink::Send, &m_sink), 1);
        ASSERT_EQ(m_channel.SetFecGroupSize(kGroup), 1);
        ASSERT_EQ(m_channel.SetFecRedundancy(kRedundancy), 1);
    }
    void TearDown() override { m_channel.Stop(); }

    int SendMedia(uint8_t fill) {
        const Bytes payload(300, fill);
        return m_channel.SendData(static_cast<int32_t>(payload.size()), payload.data(), 0, 0);
    }

    DatagramSink m_sink;
    CSDRTPSliceCommn m_channel{900, kVideo, "Video"};
};

// The case that was captured on the wire: the owner's send completes a
// group, and while its media packet is being handed out, the housekeeping
// thread sends a report. The report takes the number after the group's
// parity, so it must leave after the parity, however the threads run.
TEST_F(WireOrderTest, AReportSentWhileAGroupLeavesComesAfterItsParity) {
    std::mutex lock;
    std::condition_variable changed;
    bool reportWanted = false;
    bool reportReturned = false;
    std::thread housekeeping([&] {
        std::unique_lock<std::mutex> wait(lock);
        if (!changed.wait_for(wait, kWait, [&] { return reportWanted; })) {
            return;
        }
        wait.unlock();
        EXPECT_EQ(m_channel.SendReport(), 1);
        wait.lock();
        reportReturned = true;
        changed.notify_all();
    });
    // On the owner's thread, while the group's last media packet is in the
    // sender callback: the report is made and its call returns before the
    // parity is handed out.
    bool fired = false;
    m_sink.SetForward([&](const uint8_t* data, size_t len, int32_t) {
        const Bytes d(data, data + len);
        if (fired || PayloadTypeOf(d) != kVideo || d[18] != kGroup - 1) {
            return;
        }
        fired = true;
        std::unique_lock<std::mutex> wait(lock);
        reportWanted = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(wait, kWait, [&] { return reportReturned; }));
    });
    for (int i = 0; i < kGroup; ++i) {
        ASSERT_EQ(SendMedia(static_cast<uint8_t>(i)), 1);
    }
    housekeeping.join();
    ASSERT_TRUE(fired);
    const std::vector<DatagramSink::Datagram> sent = m_sink.All();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kGroup + kGroup / 2 + 1));
    EXPECT_EQ(WireOrderBreach(sent, false), "");
    // The report shares its number with the first media packet of the next
    // group, and that is the number after the last parity packet.
    EXPECT_EQ(PayloadTypeOf(sent.back().bytes), RTP_PT_REPORT);
    EXPECT_EQ(SeqOf(sent.back().bytes), static_cast<uint16_t>(SeqOf(sent[kGroup + 3].bytes) + 1));
    EXPECT_EQ(SeqOf(sent.back().bytes), m_channel.GetNextSeq());
}

// Media from the owner, reports from the housekeeping thread and in-band
// requests from the request worker, all at once on one channel.
TEST_F(WireOrderTest, ThreeSendingThreadsKeepTheNumbersInOrderOnTheWire) {
    m_channel.EnableInbandNack();
    constexpr int kMedia = 6000;
    constexpr int kMaxAhead = 500;  // media sends beyond the media out
    std::atomic<bool> done{false};
    std::atomic<int> mediaSent{0};
    // Each of the other threads sends once per few media packets, as fast
    // as it can: as often as the threads meet, but never faster than the
    // channel hands its datagrams out (a thread flooding reports in a tight
    // loop would only fill the channel's bounded send queue).
    auto paced = [&](int every, auto send) {
        for (int last = 0; !done;) {
            const int now = mediaSent.load();
            if (now - last < every) {
                std::this_thread::yield();
                continue;
            }
            last = now;
            send();
        }
    };
    std::thread housekeeping([&] { paced(3, [&] { m_channel.SendReport(); }); });
    std::thread receiver([&] {
        // The receive thread decides on requests; the worker sends them.
        uint16_t first = 0;
        paced(5, [&] {
            m_channel.SendNackRequest(first, static_cast<uint16_t>(first + 3));
            first = static_cast<uint16_t>(first + 10);
        });
    });
    // Nor does the owner run far ahead of the thread handing the datagrams
    // out: one preempted on a busy machine while the owner sends on would
    // let the channel's bounded send queue overflow.
    std::atomic<int> mediaOut{0};
    m_sink.SetForward([&](const uint8_t* data, size_t len, int32_t) {
        if (PayloadTypeOf(Bytes(data, data + len)) == kVideo) {
            ++mediaOut;
        }
    });
    for (int i = 0; i < kMedia; ++i) {
        while (i - mediaOut.load() > kMaxAhead) {
            std::this_thread::yield();
        }
        ASSERT_EQ(SendMedia(static_cast<uint8_t>(i)), 1);
        ++mediaSent;
    }
    done = true;
    housekeeping.join();
    receiver.join();
    m_channel.Stop();  // the request worker's last sends are in
    const std::vector<DatagramSink::Datagram> sent = m_sink.All();
    size_t reports = 0;
    size_t requests = 0;
    for (const DatagramSink::Datagram& d : sent) {
        reports += PayloadTypeOf(d.bytes) == RTP_PT_REPORT ? 1 : 0;
        requests += PayloadTypeOf(d.bytes) == RTP_PT_REQUEST ? 1 : 0;
    }
    EXPECT_GT(reports, 0u);
    EXPECT_GT(requests, 0u);
    EXPECT_EQ(WireOrderBreach(sent, true), "");
}

}  // namespace
