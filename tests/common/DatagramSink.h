// Records every datagram that a channel (or anything with a SendFunc) sends,
// with its pass-through argument. Thread-safe: senders on several threads may
// share one sink.
//
//   DatagramSink sink;
//   rtp.MDrtpStart(&DatagramSink::Send, &sink);
//   ... send ...
//   ASSERT_EQ(sink.Count(), 36u);
//   std::vector<uint8_t> first = sink.At(0).bytes;
//
// SetForward passes each datagram on after recording it (for example into a
// LossyLink), on the sender's thread and outside the sink's lock.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class DatagramSink {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        int32_t arg;
    };
    using Forward = std::function<void(const uint8_t* data, size_t len, int32_t arg)>;

    // Matches the transport's SendFunc; `sink` is the DatagramSink.
    static void Send(int32_t len, const uint8_t* data, void* sink, int32_t arg) {
        static_cast<DatagramSink*>(sink)->Record(data, len, arg);
    }

    void Record(const uint8_t* data, int32_t len, int32_t arg) {
        Forward forward;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_datagrams.push_back(
                Datagram{std::vector<uint8_t>(data, data + (len > 0 ? len : 0)), arg});
            forward = m_forward;
        }
        m_changed.notify_all();
        if (forward && len > 0) {
            forward(data, static_cast<size_t>(len), arg);
        }
    }

    void SetForward(Forward forward) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_forward = std::move(forward);
    }

    size_t Count() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_datagrams.size();
    }
    Datagram At(size_t index) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_datagrams.at(index);
    }
    std::vector<Datagram> All() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_datagrams;
    }
    // Returns what was recorded and forgets it.
    std::vector<Datagram> Take() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Datagram> out;
        out.swap(m_datagrams);
        return out;
    }
    void Clear() { Take(); }

    // Waits until at least `count` datagrams were recorded; false after the
    // time-out (a generous bound for event-driven tests, not a timing check).
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) {
        return WaitUntil([count](const std::vector<Datagram>& all) { return all.size() >= count; },
                         timeout);
    }
    // Waits until `holds` (called under the sink's lock with everything
    // recorded) answers true; false after the time-out.
    template <typename Predicate>
    bool WaitUntil(Predicate holds, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return holds(m_datagrams); });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Datagram> m_datagrams;
    Forward m_forward;
};
