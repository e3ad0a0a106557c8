// The encode-mode network sink: the tool's media engine (CSendEngine)
// encodes the tool's pictures at its fixed transmit size of 320x240 (H.264,
// x264), each turned upright, with square pixels, as large as that allows
// with its shape kept and centred between black bars (CSendPictureFit), at
// its bit rate, 150 kbit/s unless --bitrate scales it, and sends them with
// the sound, which the tool has encoded already (AAC, at the tool's rate
// rather than the engine's), over its terminal to the receiver, audio to
// the receiver's base port and video to the base port + 2. The engine
// speaks first: it is told the receiver's address and ports instead of
// learning them from traffic. It serves the receiver's NACKs and key-frame
// requests (a request makes the next picture handed over a key picture).
//
// Both media leave stamped with their media time from the file's start
// (rising per medium, SendStamper), as in copy mode: a picture's access unit
// takes its picture's time whenever the encode thread gets to it, an AAC
// frame the time of the sound it holds, so sound and picture stay together
// in the receiver's player and recording.
//
// --bitrate sets the encoder's rate, --loss makes the transport drop that
// share of the sent video datagrams. The statistics come from the terminal:
// the bytes its sockets took, the loss that the receiver's reports give per
// medium, the round-trip time measured from them and the receiver's silence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SDClock.h"
#include "SDWaiter.h"
#include "SendPictureFit.h"
#include "SendSink.h"
#include "TerminalStats.h"

class CSendEngine;

class CEngineSendSink : public ISendSink {
public:
    // localIp: the address the engine's sockets bind (empty: any). The base
    // port is the first free one from firstBasePort (audio on it, video on
    // it + 2). clock and waiter: the engine's (its terminal's), which also
    // time Close's wait for the encoder and the receiver's silence (null:
    // the real ones).
    explicit CEngineSendSink(std::string localIp = "", uint16_t firstBasePort = 4000,
                             ISDWaiter* waiter = nullptr, ISDClock* clock = nullptr);
    ~CEngineSendSink() override;

    bool Open(const SendStreamInfo& info, std::string* error) override;
    void OnVideoPicture(const AVFrame& picture, int64_t timeMs) override;
    void OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) override;
    // Copy mode is another sink's: this drops what it gets.
    void OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                           bool keyFrame) override;
    SendSinkStats Stats() override;
    // Lets the encoder take the pictures still queued (for at most a second),
    // then lets the terminal send the last frames, finish their FEC groups
    // and stay kSendLingerMs for the receiver's last requests
    // (CAVProcess::FinishSending), then takes the engine offline.
    void Close() override;

    // The engine while open (for tests), else null.
    CSendEngine* Engine() const { return m_engine.get(); }
    uint16_t LocalBasePort() const { return m_localPort; }

private:
    void Abandon();

    std::string m_localIp;
    uint16_t m_firstBasePort;
    ISDWaiter* m_waiter;
    ISDClock* m_clock;
    std::unique_ptr<CSendEngine> m_engine;
    uint16_t m_localPort = 0;
    CTerminalStats m_stats;  // while closed: the figures at the last close
    CSendPictureFit m_fit;
    SendStamper m_videoStamps;
    SendStamper m_audioStamps;
};
