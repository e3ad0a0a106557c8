// The copy-mode network sink: the file's H.264 access units and ADTS frames
// go out through a terminal of its own, which speaks first to the client at
// ADDRESS:PORT (audio to PORT, video to PORT + 2) from two free local ports.
// The terminal slices, protects (FEC) and paces as it does for any sender,
// answers the client's NACKs and measures the round trip from its loss
// reports; the client's key-frame requests cannot be served here (the file's
// key frames come when they come) and are left alone.
//
// Access units go as the file has them: the client finds a key frame and
// its picture size behind any delimiter or SEI that leads it.
//
// Time stamps: each frame carries its media time as the session hands it,
// counted from the file's start for both media alike, so that sound which
// begins later than the pictures is played and recorded that much later;
// kept strictly rising per medium (SendStamper). --loss drops that share of
// the video datagrams in the transport before they are sent.
//
//   CTerminalSendSink sink;
//   if (!sink.Open(info, &error)) ...
//   sink.OnVideoAccessUnit(unit, bytes, timeMs, key); ...
//   sink.Close();
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SDClock.h"
#include "SDWaiter.h"
#include "SendSink.h"
#include "TerminalStats.h"

class CSDTerminal;

class CTerminalSendSink : public ISendSink {
public:
    static constexpr uint32_t kJitterMs = 300;  // the terminal's receive side, unused here
    static constexpr int kPortAttempts = 20;    // free base ports tried before giving up

    // clock and waiter: the terminal's (null: the real ones).
    explicit CTerminalSendSink(ISDClock* clock = nullptr, ISDWaiter* waiter = nullptr);
    ~CTerminalSendSink() override;

    // Copy mode only; false when the terminal cannot go online or the peer
    // is no IPv4 address.
    bool Open(const SendStreamInfo& info, std::string* error) override;
    void OnVideoPicture(const AVFrame&, int64_t) override {}
    void OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                           bool keyFrame) override;
    void OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) override;
    SendSinkStats Stats() override;
    // Lets the send threads send the last frames' paced slices (at most a
    // second), finishes the FEC groups they began (their parity goes out),
    // stays kSendLingerMs to serve the receiver's last requests
    // (CAVProcess::FinishSending), then takes the terminal offline.
    void Close() override;

    // The base port the terminal bound (audio; video on it + 2), 0 when closed.
    uint16_t LocalBasePort() const { return m_localBase; }

private:
    // Offline at once: no end of the stream, no last figures.
    void GoOffline();

    ISDClock* m_clock;
    ISDWaiter* m_waiter;
    std::unique_ptr<CSDTerminal> m_terminal;
    uint16_t m_localBase = 0;
    CTerminalStats m_stats;  // while closed: the figures at the last close

    SendStamper m_videoStamps;
    SendStamper m_audioStamps;
};
