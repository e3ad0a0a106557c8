// An owner of a terminal that keeps every frame handed to it, with waits
// for counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "SDTerminal.h"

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

}  // namespace terminal_test
