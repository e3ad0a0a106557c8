// An owner of a terminal that keeps every frame handed to it, with waits
// for counts; the window that keeps a loopback sender from running the
// pools on the way dry; and a live source that sends a clip through a
// terminal with the time stamps of a camera and a microphone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "FakeClock.h"
#include "SDAudioFdkAac.h"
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
    void OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t timestamp,
                     T_AudioFrameInfo info) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_audio.emplace_back(data, data + length);
            m_audioStamps.push_back(timestamp);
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
    // The time stamp of every audio frame handed over, in order.
    std::vector<uint32_t> AudioStamps() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_audioStamps;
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
    std::vector<uint32_t> m_audioStamps;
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

// Sends pictures and AAC frames through a terminal whose clock the source
// moves to each one's moment: a picture every 40 ms, an AAC frame every
// 1,024 samples, so that the time stamps are those of a live source.
class LiveSource {
public:
    static constexpr uint32_t kPictureMs = 40;

    LiveSource(CSDTerminal& sender, FakeClock& clock, const std::vector<Bytes>& adts)
        : m_sender(sender), m_clock(clock), m_start(clock.NowMs()), m_adts(adts) {}

    // The AAC frames due up to picture k's moment, then picture k.
    void SendPicture(size_t k, const Bytes& unit) {
        const uint32_t pictureMs = static_cast<uint32_t>(k) * kPictureMs;
        for (; m_audioSent < m_adts.size() && AudioMs(m_audioSent) <= pictureMs; ++m_audioSent) {
            m_clock.Set(m_start + AudioMs(m_audioSent));
            const Bytes& frame = m_adts[m_audioSent];
            m_sender.IFace_SendAudioStream(frame.data(), static_cast<uint32_t>(frame.size()));
        }
        m_clock.Set(m_start + pictureMs);
        m_sender.IFace_SendVideoStream(unit.data(), static_cast<uint32_t>(unit.size()));
    }
    size_t AudioSent() const { return m_audioSent; }
    // AAC frames that k pictures take.
    static size_t AudioFramesFor(size_t pictures) {
        return pictures * kPictureMs * AAC_SAMPLE_RATE / 1024 / 1000 + 1;
    }

private:
    static uint32_t AudioMs(size_t frame) {
        return static_cast<uint32_t>(frame * 1024 * 1000 / AAC_SAMPLE_RATE);
    }

    CSDTerminal& m_sender;
    FakeClock& m_clock;
    const uint32_t m_start;
    const std::vector<Bytes>& m_adts;
    size_t m_audioSent = 0;
};

}  // namespace terminal_test
