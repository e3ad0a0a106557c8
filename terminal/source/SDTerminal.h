// The terminal: a media process with the small call interface through which
// its owner (the media engine) brings a user online and offline, sets the
// transport parameters, sends and reads the statistics; received frames go
// back to the owner through CSDTermCmdIFace.
//
// Before a video frame is handed on, its first NAL unit tells whether it is
// a key frame, and the first sequence parameter set since going online gives
// the picture size; until that size is known every frame is dropped.
//
// Locks, in this order: the API lock (online, offline, statistics), the
// video-send lock, the audio-send lock, then the media process's own locks.
// The frame callbacks run on the output threads without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "SDAVProcess.h"
#include "SDMutex.h"

// Handed on with every received video frame.
struct T_VideoFrameInfo {
    uint32_t width;  // of the first sequence parameter set since going online; never 0
    uint32_t height;
    uint32_t damaged;  // 1: slices missing, or after a lost frame and not a key frame
    uint32_t key;      // 1: the first NAL unit is an IDR slice, an SPS or a PPS
};

// Handed on with every received audio frame; all fields 0.
struct T_AudioFrameInfo {
    uint32_t reserved[3];
};

// What the terminal calls in its owner. The terminal does not own it; it
// must outlive the terminal's time online. Each call comes on a thread of
// the terminal, with no lock of the terminal held, and none comes once
// IFace_OfflineUser has returned. A call must not make the terminal's own
// calls (online, offline, send, statistics): going offline holds their
// locks while it waits for the thread the call runs on.
class CSDTermCmdIFace {
public:
    virtual ~CSDTermCmdIFace() = default;
    // One reassembled H.264 access unit (the video output thread); valid
    // only during the call.
    virtual void OnRecvVideo(const uint8_t* data, uint32_t length, uint32_t pts,
                             T_VideoFrameInfo info) = 0;
    // One AAC frame (the audio output thread); valid only during the call.
    virtual void OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t timestamp,
                             T_AudioFrameInfo info) = 0;
    // The network watch's new frame-drop interval (the watch thread); a
    // non-zero answer makes the terminal set the video redundancy offset of
    // the new level.
    virtual int OnFrameDropInterval(int32_t /*interval*/) { return 0; }
    // The peer asked for a key frame (a thread of the transport hub).
    virtual void OnIdrRequest() {}
};

constexpr int32_t TERMINAL_VERSION = 2018122801;
constexpr uint32_t TERMINAL_MAX_JITTER_MS = 600;
constexpr uint32_t TERMINAL_NO_SIZE_LOG_EVERY = 400;
// The transport parameters the terminal always uses: fixed video redundancy
// of 30 per cent in groups of 28.
constexpr int32_t TERMINAL_FEC_METHOD = 1;
constexpr int32_t TERMINAL_FEC_RATIO = 30;
constexpr int32_t TERMINAL_FEC_GROUP = 28;

class CSDTerminal : public CAVProcess {
public:
    // clock and waiter: as for the media process (null: the real ones).
    explicit CSDTerminal(CSDTermCmdIFace* owner, ISDClock* clock = nullptr,
                         ISDWaiter* waiter = nullptr);
    // Goes offline first.
    ~CSDTerminal() override;

    static int32_t IFace_GetVersion() { return TERMINAL_VERSION; }

    // Before going online; takes no lock. A jitter-buffer time above 600 ms
    // is logged and capped.
    void IFace_SetTransParams(uint32_t jitterMs, int32_t nack);
    // Binds the audio socket to port and the video socket to port + 2 on the
    // local address (null or empty: any). 0 when online, -1 on failure
    // (logged; the terminal is then offline). Online already: offline first.
    int IFace_OnlineUser(const char* localIp, uint16_t port);
    // Safe when offline.
    void IFace_OfflineUser();
    // The body of going offline; the caller holds the API lock.
    void Offline();

    // One encoded video frame or one audio frame for sending while online.
    void IFace_SendVideoStream(const uint8_t* data, uint32_t length);
    void IFace_SendAudioStream(const uint8_t* data, uint32_t length);
    // The same with the frame's own timestamp in ms (rising), for a sender
    // whose frames carry their times (a file); the calls above stamp each
    // frame with the moment it is handed over.
    void IFace_SendVideoStreamAt(const uint8_t* data, uint32_t length, uint64_t timestampMs);
    void IFace_SendAudioStreamAt(const uint8_t* data, uint32_t length, uint64_t timestampMs);

    // Offline: loss 100.0 four times, bit rates 0.0 four times, round trip 0.
    void IFace_GetLossPercent(float* videoRemote, float* videoLocal, float* audioRemote,
                              float* audioLocal);
    void IFace_GetBitrates(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv);
    int IFace_GetRtt();
    void IFace_SetVideoFrameRate(int32_t fps) { SetVideoFrameRateForSmoother(fps); }

    bool IsOnline() const { return m_nOnline.load() == 1; }
    uint32_t GetJitterMs() const { return m_nJitterMs; }

    // ---- the media process's callbacks ----
    void OnVideoFrame(const uint8_t* data, uint32_t length, uint32_t pts, int32_t complete,
                      int32_t gap) override;
    void OnAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestamp) override;
    int OnFrameDropInterval(int32_t interval) override;
    void OnIdrRequest() override;

protected:
    void OnSessionStart() override;

private:
    std::atomic<int32_t> m_nOnline{0};
    SDCriticalSection m_csApi;
    SDCriticalSection m_csVideoSend;
    SDCriticalSection m_csAudioSend;
    std::atomic<CSDTermCmdIFace*> m_pOwner;
    uint32_t m_nJitterMs = 300;                // IFace_SetTransParams, before going online
    int32_t m_nFecMethod = 0;                  // the three are replaced by 1, 30 and 28
    int32_t m_nFecRatio = TERMINAL_FEC_RATIO;  // by IFace_SetTransParams before any use
    int32_t m_nFecGroupSize = 22;
    // The video output thread's while online; reset at the start of each
    // session, before its threads start.
    uint32_t m_nPicWidth = 0;
    uint32_t m_nPicHeight = 0;
    uint32_t m_nNoSizeCount = 0;  // frames dropped in a row for want of a size
};
