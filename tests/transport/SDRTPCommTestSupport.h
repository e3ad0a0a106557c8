// Shared helpers of the media channel and hub tests: wire bytes built and read
// by hand, a receive adapter that records, and a fixture with one created
// channel on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "DatagramSink.h"
#include "FakeClock.h"
#include "SDByteWriter.h"
#include "SDRTPComm.h"

namespace rtpcomm_test {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kVideo = RTP_PT_VIDEO;
constexpr size_t kRtpHeader = RTP_SEND_HEADER_LEN;
constexpr auto kWait = std::chrono::seconds(20);  // generous: a slow machine must not fail

inline uint32_t Le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint16_t SeqOf(const uint8_t* datagram) {
    return static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
}

inline uint16_t SeqOf(const Bytes& datagram) {
    return SeqOf(datagram.data());
}

inline int PayloadTypeOf(const Bytes& datagram) {
    return datagram[1] & 0x7F;
}

// A 20-byte RTP header of this system in front of the payload. The FEC bytes
// make each packet a whole group of its own, numbered on with the sequence
// number, so that the decoder hands it on at once.
inline Bytes RtpDatagram(uint8_t payloadType, uint16_t seq, const Bytes& payload) {
    Bytes d(kRtpHeader + payload.size(), 0);
    d[0] = 0x90;  // version 2 with an extension
    d[1] = payloadType;
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    d[7] = 1;      // time stamp
    d[11] = 7;     // SSRC
    d[13] = 0x12;  // extension profile 18 ...
    d[15] = 0x01;  // ... of one word
    d[16] = static_cast<uint8_t>(seq % 255 + 1);
    d[17] = 1;
    d[18] = 0;
    d[19] = 1;
    std::copy(payload.begin(), payload.end(), d.begin() + kRtpHeader);
    return d;
}

// A framing block with a fresh tag and its CRC.
inline Bytes Block(uint32_t magic, const Bytes& data) {
    Bytes out(NET_BLOCK_HEAD_LEN + data.size());
    EXPECT_GT(NetBlock_Write(out.data(), out.size(), magic, data.data(),
                             static_cast<uint32_t>(data.size())),
              0);
    return out;
}

// Little-endian words in wire order (the seven words of a loss report).
inline Bytes Words(const std::vector<uint32_t>& words) {
    Bytes out(words.size() * 4);
    SDByteWriter writer(out.data(), out.size());
    for (const uint32_t word : words) {
        writer.Le32(word);
    }
    return out;
}

// Records the data of every block the channel delivers.
class RecordingAdapter : public CSDCommReciveProcess {
public:
    void OnRecvData(int32_t length, const uint8_t* data) override {
        payloads.emplace_back(data, data + length);
    }
    std::vector<Bytes> payloads;
};

// One channel of type Channel, created in SetUp with a recording adapter and
// a sink for what it sends; the slice-framing flag and the clock's start are
// the deriving fixture's.
template <typename Channel = CSDRTPSliceCommn>
class CreatedChannel : public ::testing::Test {
protected:
    explicit CreatedChannel(int32_t sliceMode = 0, uint32_t startMs = 5000, int32_t storeSize = 900)
        : m_clock(startMs),
          m_sliceMode(sliceMode),
          m_channel(std::make_unique<Channel>(storeSize, kVideo, "Video", &m_clock)) {}

    void SetUp() override {
        ASSERT_EQ(m_channel->Create(m_sliceMode, &m_adapter, nullptr, &DatagramSink::Send, &m_sink),
                  1);
    }

    int Recv(Bytes datagram) {
        return m_channel->RecvRtpPacket(datagram.data(), static_cast<int32_t>(datagram.size()));
    }

    FakeClock m_clock;
    int32_t m_sliceMode;
    DatagramSink m_sink;
    RecordingAdapter m_adapter;
    std::unique_ptr<Channel> m_channel;
};

// Threads of this process: a suite that starts workers checks that every one
// of them was joined.
inline size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A joined thread may linger in the task list for a moment after its join
// returned: wait (bounded) for the count to come back. The baseline itself
// may still hold such a thread of an earlier test, so fewer is fine.
inline bool ThreadCountReturnsTo(size_t baseline) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (ThreadCount() > baseline && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ThreadCount() <= baseline;
}

}  // namespace rtpcomm_test
