// A sending media engine and a receiving one on loopback: the receiver
// keeps every access unit and ADTS frame as it arrives, and every picture
// and PCM block it decodes from them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "MediaProcess.h"
#include "MediaProcessTestSupport.h"
#include "SDAVProcessTestSupport.h"

namespace send_test {

using engine_test::Bytes;

struct Unit {
    Bytes bytes;
    bool key;
    uint32_t pts;  // the media header's time stamp
};

class Receiver : public engine_test::RecordingEngine {
public:
    Receiver() : RecordingEngine(1) {}
    ~Receiver() override { Close(); }  // no callback into the members below after this

    void OnRecvVideo(const uint8_t* data, uint32_t length, uint32_t pts,
                     T_VideoFrameInfo info) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_units.push_back(Unit{Bytes(data, data + length), info.key == 1, pts});
        }
        m_changed.notify_all();
        CMediaProcess::OnRecvVideo(data, length, pts, info);
    }
    void OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t timestamp,
                     T_AudioFrameInfo info) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_adts.emplace_back(data, data + length);
        }
        m_changed.notify_all();
        CMediaProcess::OnRecvAudio(data, length, timestamp, info);
    }

    bool WaitUnits(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, avprocess_test::kWait,
                                  [&] { return m_units.size() >= count; });
    }
    bool WaitAdts(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, avprocess_test::kWait,
                                  [&] { return m_adts.size() >= count; });
    }
    std::vector<Unit> Units() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_units;
    }
    std::vector<Bytes> Adts() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_adts;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Unit> m_units;
    std::vector<Bytes> m_adts;
};

// The sender speaks first: it is told the receiver's ports.
class EngineLink : public ::testing::Test {
protected:
    void SetUp() override {
        const uint16_t receiverPort = avprocess_test::FreeBasePort();
        ASSERT_EQ(receiver.Create("127.0.0.1", receiverPort, 40, 0), 1);
        ASSERT_EQ(sender.Create("127.0.0.1", avprocess_test::FreeBasePort(), 40, 0), 1);
        ASSERT_EQ(sender.Terminal()->SetPeer("127.0.0.1", receiverPort + 2, receiverPort), 1);
    }
    void TearDown() override {
        sender.Close();
        receiver.Close();
    }

    Receiver receiver;
    CMediaProcess sender{1};
};

}  // namespace send_test
