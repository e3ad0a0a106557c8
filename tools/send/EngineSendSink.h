// The encode-mode network sink: a media engine that converts and encodes
// the tool's pictures (H.264) and PCM (AAC) and sends them over its
// terminal to the receiver, audio to the receiver's base port and video to
// the base port + 2. The engine speaks first: it is told the receiver's
// address and ports instead of learning them from traffic.
//
// --bitrate sets the encoder's rate, --loss makes the transport drop that
// share of the sent video datagrams. The statistics come from the terminal:
// the bytes its sockets took, the loss that the receiver's reports give and
// the round-trip time measured from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SDWaiter.h"
#include "SendSink.h"

class CMediaProcess;

class CEngineSendSink : public ISendSink {
public:
    // localIp: the address the engine's sockets bind (empty: any). The base
    // port is the first free one from firstBasePort (audio on it, video on
    // it + 2). waiter: the pauses of Close while the encoder catches up
    // (null: the real one).
    explicit CEngineSendSink(std::string localIp = "", uint16_t firstBasePort = 4000,
                             ISDWaiter* waiter = nullptr);
    ~CEngineSendSink() override;

    bool Open(const SendStreamInfo& info, std::string* error) override;
    void OnVideoPicture(const AVFrame& picture, int64_t timeMs) override;
    void OnAudioPcm(const uint8_t* pcm, size_t bytes, int64_t timeMs) override;
    // Copy mode is another sink's: these drop what they get.
    void OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                           bool keyFrame) override;
    void OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) override;
    SendSinkStats Stats() override;
    // Lets the encoder take the pictures still queued (for at most a second),
    // then takes the engine offline.
    void Close() override;

    // The engine while open (for tests), else null.
    CMediaProcess* Engine() const { return m_engine.get(); }
    uint16_t LocalBasePort() const { return m_localPort; }

private:
    std::string m_localIp;
    uint16_t m_firstBasePort;
    ISDWaiter* m_waiter;
    std::unique_ptr<CMediaProcess> m_engine;
    uint16_t m_localPort = 0;
};
