// A media engine that keeps what it hands to its display and sound slots,
// and the identification of a decoded picture among a clip's sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "AnnexB.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "TestPictures.h"
#include "MediaProcess.h"

namespace engine_test {

using Bytes = std::vector<uint8_t>;

struct Picture {
    Bytes bytes;
    uint32_t width;
    uint32_t height;
    uint32_t timestamp;
    VideoPixelAspect pixel;
};

struct PcmBlock {
    Bytes bytes;
    uint32_t timestamp;
};

class RecordingEngine : public CMediaProcess {
public:
    using CMediaProcess::CMediaProcess;
    ~RecordingEngine() override { Close(); }  // no slot call after this

    void DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                            uint32_t timestamp, VideoPixelAspect pixel) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_pictureCount;
            if (m_keepPictures) {
                const size_t bytes = size_t{width} * height * 3 / 2;
                m_pictures.push_back(
                    Picture{Bytes(picture, picture + bytes), width, height, timestamp, pixel});
            }
        }
        m_changed.notify_all();
    }
    void PlayRemoteAudio(const uint8_t* pcm, uint32_t bytes, uint32_t timestamp) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pcm.push_back(PcmBlock{Bytes(pcm, pcm + bytes), timestamp});
        }
        m_changed.notify_all();
    }

    // Counts only from now on (a long run would fill memory with pictures).
    void KeepPictures(bool keep) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_keepPictures = keep;
    }
    bool WaitPictures(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_pictureCount >= count; });
    }
    bool WaitPcm(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_pcm.size() >= count; });
    }
    std::vector<Picture> Pictures() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pictures;
    }
    std::vector<PcmBlock> Pcm() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pcm;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pictures.clear();
        m_pcm.clear();
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_keepPictures = true;
    size_t m_pictureCount = 0;
    std::vector<Picture> m_pictures;
    std::vector<PcmBlock> m_pcm;
};

// The index of the clip's source picture that a decoded one shows (the best
// PSNR, at least 30 dB), or -1.
inline int IdentifyPicture(const mediatest::Stream& clip, const Picture& picture) {
    int best = -1;
    double bestDb = 30.0;
    for (size_t k = 0; k < clip.pictures.size(); ++k) {
        if (clip.pictures[k].size() != picture.bytes.size()) {
            continue;
        }
        const double db =
            mediatest::Psnr(clip.pictures[k].data(), picture.bytes.data(), picture.bytes.size());
        if (db > bestDb) {
            bestDb = db;
            best = static_cast<int>(k);
        }
    }
    return best;
}

}  // namespace engine_test
