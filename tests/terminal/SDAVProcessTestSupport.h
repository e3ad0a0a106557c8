// Helpers of the media process suites: a process that records what it
// hands on, terminal packets built by hand, free ports, and counts of open
// descriptors and threads for leak checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SDAVProcess.h"
#include "SDMediaHeader.h"

namespace avprocess_test {

using Bytes = std::vector<uint8_t>;
// A bound for each wait in this helper: WaitFor uses it, and WaitAudioFrames uses it unless given
// another timeout.
constexpr std::chrono::seconds kWait{20};  // a bound for event waits, not a timing check

// One frame as OnVideoFrame received it: its bytes copied out of the callback's buffer, its pts,
// and its complete and gap values as passed.
struct VideoFrame {
    Bytes bytes;
    uint32_t pts;
    int32_t complete;
    int32_t gap;
};

struct AudioFrame {
    Bytes bytes;
    uint32_t timestamp;
};

// Records every frame the output threads hand on.
class RecordingProcess : public CAVProcess {
public:
    using CAVProcess::CAVProcess;
    // Close runs in this destructor body, before the mutex, condition variable and vectors below
    // are destroyed, so no output thread can still be inside a hook while they go away.
    ~RecordingProcess() override { Close(); }

    // The count always rises, but the bytes are stored only while m_keep is set. Waiters are
    // notified after the lock is released, so a woken waiter does not block straight away on
    // m_lock.
    void OnVideoFrame(const uint8_t* data, uint32_t length, uint32_t pts, int32_t complete,
                      int32_t gap) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_videoCount;
            if (m_keep) {
                m_video.push_back(VideoFrame{Bytes(data, data + length), pts, complete, gap});
            }
        }
        m_changed.notify_all();
    }
    void OnAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestamp) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_audioCount;
            if (m_keep) {
                m_audio.push_back(AudioFrame{Bytes(data, data + length), timestamp});
            }
        }
        m_changed.notify_all();
    }

    // Counts only (a flood would fill memory with frames).
    void KeepFrames(bool keep) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_keep = keep;
    }
    // The wait uses the count rather than the stored frames, so it still works after
    // KeepFrames(false). It returns false if the count is not reached within kWait.
    bool WaitVideo(size_t count) {
        return WaitFor([&] { return m_videoCount >= count; });
    }
    // The predicate sees m_audio while m_lock is held. It must not call Audio() or any other
    // locking member, because the mutex is not recursive and the call would deadlock.
    bool WaitAudioFrames(const std::function<bool(const std::vector<AudioFrame>&)>& done,
                         std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return done(m_audio); });
    }
    bool WaitAudio(size_t count) {
        return WaitFor([&] { return m_audioCount >= count; });
    }
    // This returns a copy taken under the lock, so callers can read it while the output threads
    // keep appending.
    std::vector<VideoFrame> Video() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_video;
    }
    std::vector<AudioFrame> Audio() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_audio;
    }
    size_t VideoCount() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_videoCount;
    }
    size_t AudioCount() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_audioCount;
    }

private:
    // With a predicate, wait_for checks the condition before it first waits and again after each
    // wakeup. A count already reached returns true at once, and a spurious wakeup is ignored.
    template <typename Pred>
    bool WaitFor(Pred done) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kWait, done);
    }

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_keep = true;
    std::vector<VideoFrame> m_video;
    std::vector<AudioFrame> m_audio;
    size_t m_videoCount = 0;
    size_t m_audioCount = 0;
};

// Waits until a condition another thread makes true holds; the bound is a
// hang guard, not a timing check.
template <typename Condition>
bool HoldsSoon(Condition holds) {
    // This busy-waits with yield instead of a condition variable, because the condition may belong
    // to code that never notifies. It returns true at once if the condition already holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A terminal packet: media header and payload.
inline Bytes TerminalPacket(const T_MediaHeader& header, const Bytes& payload) {
    // The header takes the first MEDIA_HEADER_LEN bytes and the payload follows it, so a 20-byte
    // payload gives a packet of MEDIA_HEADER_LEN + 20 bytes.
    Bytes packet(MEDIA_HEADER_LEN + payload.size());
    MediaHeader_Write(header, packet.data());
    std::copy(payload.begin(), payload.end(), packet.begin() + MEDIA_HEADER_LEN);
    return packet;
}

inline Bytes AudioPacket(const Bytes& payload, uint32_t timestamp) {
    T_MediaHeader h;
    // payloadLen is set from the real payload size. Tests that want a mismatch overwrite the
    // written bytes afterwards.
    h.payloadLen = static_cast<uint32_t>(payload.size());
    h.timestamp = timestamp;
    h.timestampCopy = timestamp;
    return TerminalPacket(h, payload);
}

// This builds one slice, index of count, of frame seq. The timestamp and its copy both carry the
// pts.
inline Bytes VideoPacket(const Bytes& payload, uint32_t pts, uint32_t seq, uint16_t count,
                         uint16_t index) {
    T_MediaHeader h;
    h.payloadLen = static_cast<uint32_t>(payload.size());
    h.timestamp = pts;
    h.timestampCopy = pts;
    h.frameSeq = seq;
    h.sliceCount = count;
    h.sliceIndex = index;
    h.sliceFlag = 1;
    return TerminalPacket(h, payload);
}

// Hands a packet to the process as the hub's delivery thread would.
inline void DeliverAudio(CAVProcess& process, const Bytes& packet) {
    // The process pointer is the context argument of the static callback, as the hub would pass
    // it.
    CAVProcess::OnAudioMediaPacket(static_cast<int32_t>(packet.size()), packet.data(), 1, 0,
                                   &process);
}
inline void DeliverVideo(CAVProcess& process, const Bytes& packet) {
    CAVProcess::OnVideoMediaPacket(static_cast<int32_t>(packet.size()), packet.data(), 1, 0,
                                   &process);
}

// A UDP socket bound on loopback without address reuse (0: any port).
inline int BindUdp(uint16_t port) {
    // If socket fails, fd is -1 and is returned as it is. If bind fails, the descriptor is closed
    // and -1 is returned.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Because a is zero-initialised, a failed getsockname yields port 0, which FreeBasePort skips.
inline uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline void SendTo(int fd, uint16_t port, const uint8_t* data, size_t len) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result of sendto is ignored, so a failed send is silent.
    sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// A base port whose base and base + 2 were free a moment ago.
inline uint16_t FreeBasePort() {
    // Each attempt lets the system pick a port and then tries to bind it and the port two above it
    // without reuse. For example, base 40000 needs both 40000 and 40002. Another process may take
    // them after they are closed.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int first = BindUdp(0);
        const uint16_t base = PortOf(first);
        close(first);
        if (base == 0 || base > AVPROCESS_MAX_BASE_PORT) {
            continue;
        }
        const int a = BindUdp(base);
        const int b = BindUdp(static_cast<uint16_t>(base + 2));
        // Whichever of the two binds succeeded is closed before the next attempt.
        const bool free = a >= 0 && b >= 0;
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
        if (free) {
            return base;
        }
    }
    // After 200 failed attempts the result is 0.
    return 0;
}

inline size_t CountEntries(const char* dir) {
    size_t n = 0;
    // directory_iterator skips "." and "..". While it reads /proc/self/fd it holds a descriptor of
    // its own, which every call counts, so differences between two calls are unaffected.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}
inline size_t OpenDescriptors() {
    return CountEntries("/proc/self/fd");
}
inline size_t LiveThreads() {
    // Each entry of /proc/self/task is one thread of this process.
    return CountEntries("/proc/self/task");
}

}  // namespace avprocess_test
