// Shared helpers of the hub suites: an end with a hub, what it sends (one
// DatagramSink per stream) and what its RecvFuncs get, a receive thread that
// feeds a hub as the terminal's do, and a close that fails the test instead
// of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "DatagramSink.h"
#include "SDAVCommn.h"
#include "SDRTPCommTestSupport.h"

namespace hub_test {

using rtpcomm_test::Bytes;
using rtpcomm_test::kWait;
using rtpcomm_test::PayloadTypeOf;
using SteadyClock = std::chrono::steady_clock;

constexpr int kPtAudio = RTP_PT_AUDIO;
constexpr int kPtVideo = RTP_PT_VIDEO;
constexpr int kPtParity = RTP_PT_PARITY;
constexpr int kPtReport = RTP_PT_REPORT;
constexpr int kPtRequest = RTP_PT_REQUEST;
constexpr int kPtVideoRetrans = RTP_PT_VIDEO + RTP_PT_RETRANS_OFFSET;

// The datagrams of one payload type that a stream sent, in order.
inline std::vector<DatagramSink::Datagram> OfType(const DatagramSink& sink, int payloadType) {
    std::vector<DatagramSink::Datagram> out;
    for (const DatagramSink::Datagram& d : sink.All()) {
        if (PayloadTypeOf(d.bytes) == payloadType) {
            out.push_back(d);
        }
    }
    return out;
}

inline size_t CountType(const DatagramSink& sink, int payloadType) {
    return OfType(sink, payloadType).size();
}

inline bool WaitForType(DatagramSink& sink, int payloadType, size_t count) {
    return sink.WaitUntil(
        [&](const std::vector<DatagramSink::Datagram>& all) {
            size_t n = 0;
            for (const DatagramSink::Datagram& d : all) {
                n += PayloadTypeOf(d.bytes) == payloadType ? 1 : 0;
            }
            return n >= count;
        },
        kWait);
}

// Waits until every datagram that the channel has numbered so far has
// reached its sink. A send call may return before its datagrams are out: a
// thread that was handing the channel's datagrams out already (the
// housekeeping thread with a report) hands them out too, and on a busy
// machine it may be preempted meanwhile. That thread may also number more
// behind them (the parity of a group its idle flush finished), so the
// datagram looked for need not be the latest; the channel hands out in
// number order, so once it is there, so are those before it.
inline bool WaitUntilOut(DatagramSink& sink, const CSDRTPSliceCommn& channel) {
    const auto last = static_cast<uint16_t>(channel.GetNextSeq() - 1);
    return sink.WaitUntil(
        [last](const std::vector<DatagramSink::Datagram>& all) {
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                const int type = PayloadTypeOf(it->bytes);
                if (type != kPtReport && type != kPtRequest && type < RTP_PT_RETRANS_OFFSET &&
                    rtpcomm_test::SeqOf(it->bytes) == last) {
                    return true;
                }
            }
            return false;
        },
        kWait);
}

// What a hub's RecvFunc of one stream received.
class Inbox {
public:
    struct Payload {
        Bytes bytes;
        int32_t complete;
        int32_t prevLost;
    };

    void Record(const uint8_t* data, int32_t len, int32_t complete, int32_t prevLost) {
        m_inCall = true;
        if (m_slowMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_slowMs));  // a slow consumer
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_payloads.push_back(Payload{Bytes(data, data + len), complete, prevLost});
        }
        m_inCall = false;
        m_changed.notify_all();
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_payloads.size();
    }
    std::vector<Payload> All() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_payloads;
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_payloads.size() >= count; });
    }
    void SetSlow(int ms) { m_slowMs = ms; }
    bool InCall() const { return m_inCall; }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Payload> m_payloads;
    std::atomic<int> m_slowMs{0};
    std::atomic<bool> m_inCall{false};
};

// A housekeeping wait that no test reaches: the test drives every pass itself.
constexpr uint32_t kNoThreadPasses = 3600000;

// One end: a hub with what it sends and what it delivers. The hub is the last
// member, so it closes before the boxes its threads write to go away.
class Endpoint {
public:
    explicit Endpoint(ISDClock* clock, ISDWaiter* waiter = nullptr) : hub(clock, waiter) {}

    int Create(int32_t fecMethod = 1, int32_t fecRatio = 30, bool withAudio = true) {
        return hub.Create(&RecvV, &RecvA, this, &SendV, withAudio ? &SendA : nullptr, this,
                          fecMethod, fecRatio, 28);
    }
    // As the terminal sets the hub up: block framing, requests in-band.
    void PresetLikeTheTerminal(bool nack) {
        hub.DisableVideoSliceMode();
        hub.NackMuxMode = 1;
        hub.SetVideoNack(nack ? 1 : 0);
        hub.EnableDynamicFecGroupSize();
    }
    // Set up as the terminal does, handing payloads on at once and with no
    // housekeeping pass of its own: the test drives every step on its clock.
    int CreateDrivenByTheTest(bool nack = false) {
        PresetLikeTheTerminal(nack);
        hub.SetDirectDeliver(1);
        hub.SetHousekeepingWaitMs(kNoThreadPasses);
        return Create();
    }

    static void SendV(int32_t len, const uint8_t* data, void* self, int32_t arg) {
        static_cast<Endpoint*>(self)->videoOut.Record(data, len, arg);
    }
    static void SendA(int32_t len, const uint8_t* data, void* self, int32_t arg) {
        static_cast<Endpoint*>(self)->audioOut.Record(data, len, arg);
    }
    static void RecvV(int32_t len, const uint8_t* data, int32_t complete, int32_t prevLost,
                      void* self) {
        auto* end = static_cast<Endpoint*>(self);
        end->videoIn.Record(data, len, complete, prevLost);
        if (end->echo) {
            end->hub.SendVideo(len, data);  // a RecvFunc that answers on the same hub
        }
    }
    static void RecvA(int32_t len, const uint8_t* data, int32_t complete, int32_t prevLost,
                      void* self) {
        static_cast<Endpoint*>(self)->audioIn.Record(data, len, complete, prevLost);
    }

    DatagramSink videoOut;
    DatagramSink audioOut;
    Inbox videoIn;
    Inbox audioIn;
    std::atomic<bool> echo{false};
    CSDAVCommn hub;
};

int RecvInto(CSDAVCommn& hub, bool video, const uint8_t* data, size_t len) {
    Bytes copy(data, data + len);  // the receive path may rewrite the datagram
    return video ? hub.RecvVideoRtpPacket(static_cast<int32_t>(len), copy.data())
                 : hub.RecvAudioRtpPacket(static_cast<int32_t>(len), copy.data());
}

// Carries datagrams into a hub on a thread of its own, as the terminal's
// receive threads do, so that a sender never holds a lock of its own hub
// while it waits for one of the peer's. Like a socket buffer it drops what
// does not fit.
class ReceiveThread {
public:
    explicit ReceiveThread(CSDAVCommn& hub) : m_hub(hub), m_thread([this] { Run(); }) {}
    ~ReceiveThread() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    void Push(bool video, const uint8_t* data, size_t len) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.size() >= kCapacity) {
                return;
            }
            m_queue.push_back(Item{video, Bytes(data, data + len)});
        }
        m_changed.notify_one();
    }
    // Wires both media of `from` to this thread.
    void ListenTo(Endpoint& from) {
        from.videoOut.SetForward([this](const uint8_t* d, size_t n, int32_t) { Push(true, d, n); });
        from.audioOut.SetForward(
            [this](const uint8_t* d, size_t n, int32_t) { Push(false, d, n); });
    }

private:
    static constexpr size_t kCapacity = 4096;
    struct Item {
        bool video;
        Bytes bytes;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (true) {
            m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) {
                return;
            }
            Item item = std::move(m_queue.front());
            m_queue.erase(m_queue.begin());
            lock.unlock();
            RecvInto(m_hub, item.video, item.bytes.data(), item.bytes.size());
            lock.lock();
        }
    }

    CSDAVCommn& m_hub;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Item> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// Close on a thread of its own: a Close that waits in a circle with a
// receive or delivery thread fails the test instead of hanging it.
void CloseOrAbort(CSDAVCommn& hub) {
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([&] {
        hub.Close();
        closed.set_value();
    });
    if (done.wait_for(kWait) != std::future_status::ready) {
        fprintf(stderr, "Close did not return: the hub waits in a circle\n");
        std::abort();
    }
    closer.join();
}

}  // namespace hub_test
