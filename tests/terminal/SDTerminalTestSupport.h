// An owner of a terminal that keeps every frame handed to it, with waits
// for counts; and the window that keeps a loopback sender from running the
// pools on the way dry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "SDTerminal.h"
#include "SDVideoSlicer.h"

namespace terminal_test {

using Bytes = std::vector<uint8_t>;

struct ReceivedVideo {
    Bytes bytes;
    uint32_t pts;
    T_VideoFrameInfo info;
};

class RecordingOwner : public CSDTermCmdIFace {
public:
    void OnRecvVideo(const uint8_t* data, uint32_t length, uint32_t pts,
                     T_VideoFrameInfo info) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_video.push_back(ReceivedVideo{Bytes(data, data + length), pts, info});
            ++m_videoCount;
        }
        m_changed.notify_all();
    }
    void OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t /*timestamp*/,
                     T_AudioFrameInfo info) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_audio.emplace_back(data, data + length);
            ++m_audioCount;
            m_audioInfoZero = m_audioInfoZero && info.reserved[0] == 0 && info.reserved[1] == 0 &&
                              info.reserved[2] == 0;
        }
        m_changed.notify_all();
    }

    bool WaitVideo(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_videoCount >= count; });
    }
    bool WaitAudio(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_audioCount >= count; });
    }
    std::vector<ReceivedVideo> Video() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_video;
    }
    std::vector<Bytes> Audio() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_audio;
    }
    // The frames kept so far, which are then forgotten (the counts stay).
    std::vector<ReceivedVideo> TakeVideo() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_video, {});
    }
    std::vector<Bytes> TakeAudio() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_audio, {});
    }
    bool AudioInfoZero() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_audioInfoZero;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ReceivedVideo> m_video;
    std::vector<Bytes> m_audio;
    size_t m_videoCount = 0;  // all frames handed over, also those taken
    size_t m_audioCount = 0;
    bool m_audioInfoZero = true;
};

// Bounds the slices that a sender has queued and the receiver has not yet
// handed on. A frame may wait for all frames but the one before it: the
// receiver hands a frame on only when the next one's first slice arrives.
class SliceWindow {
public:
    explicit SliceWindow(uint64_t maxSlices) : m_maxSlices(maxSlices) {}
    // Before the next frame (of `length` bytes) goes out: how many frames the
    // receiver must have handed on first.
    size_t FramesOutBefore(uint32_t length) {
        m_before.push_back(m_before.back() + SD_CutVideoFrame(length, TERMINAL_FEC_GROUP).count);
        const size_t index = m_before.size() - 2;
        while (m_before[index + 1] - m_before[m_needed] > m_maxSlices && m_needed + 1 < index) {
            ++m_needed;
        }
        return m_needed;
    }

private:
    uint64_t m_maxSlices;
    std::vector<uint64_t> m_before{0};  // slices of all frames before frame k
    size_t m_needed = 0;
};

}  // namespace terminal_test
