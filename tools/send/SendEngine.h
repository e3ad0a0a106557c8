// The sending tool's media engine: the client's engine (CMediaProcess) with
// the answers that a sender owes its receiver. The client's own engine keeps
// the defaults of a receiver, which ignore these calls.
//
// - Retransmissions: the transport serves the receiver's NACKs itself once
//   the engine goes online with the NACK switch on (Open).
// - Key-frame requests: the next picture handed over becomes a key picture
//   (RequestIDR), so that a receiver whose picture froze on a loss that
//   nothing could repair starts again.
// - The network watch's frame-drop interval is accepted, so that the
//   terminal raises the video redundancy offset with the watch's level
//   under sustained loss, and lowers it again when the network calms.
//
// The requests come on the terminal's threads, which going offline stops
// while it holds the engine's locks, and RequestIDR takes those locks: a
// request is only noted there and served on the sending thread, before the
// next picture (ServeRequests).
//
//   CSendEngine engine;
//   engine.Open("", base);
//   ... engine.ServeRequests(); engine.SendVideoData(...); ...
//   engine.Close();
#pragma once

#include <atomic>
#include <cstdint>

#include "MediaProcess.h"

class CSendEngine : public CMediaProcess {
public:
    // clock and waiter: the engine's (null: the real ones).
    explicit CSendEngine(ISDClock* clock = nullptr, ISDWaiter* waiter = nullptr);
    // Closes first, so that no terminal thread calls into a half-destroyed
    // engine.
    ~CSendEngine() override;

    // Create on the local address (empty: any) and base port, with the
    // NACK switch on; 1, or 0 (logged by the engine).
    int Open(const char* localIp, uint16_t port);

    // Terminal threads.
    void OnIdrRequest() override;
    int OnFrameDropInterval(int32_t interval) override;

    // The sending thread, before each picture: a key-frame request that
    // came since makes the next picture a key picture. True when it did.
    bool ServeRequests();

    uint32_t KeyPicturesForced() const { return m_nKeyPicturesForced.load(); }
    int32_t FrameDropInterval() const { return m_nFrameDropInterval.load(); }

private:
    std::atomic<bool> m_bKeyPictureAsked{false};
    std::atomic<uint32_t> m_nKeyPicturesForced{0};  // the sending thread's
    std::atomic<int32_t> m_nFrameDropInterval{0};
};
