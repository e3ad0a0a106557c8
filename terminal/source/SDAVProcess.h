// The media process of the terminal: two UDP sockets (audio on the base
// port, video on the base port + 2), four pack pools, seven worker threads
// and one transport hub.
//
//   send:     SendVideoStreamData / SendAudioStreamData (the owner's thread)
//             -> send pool -> "VideoSendRtpThr" / "AudioSendRtpThr" (media
//             header, send smoother) -> hub -> SendVideoRtpPacket /
//             SendAudioRtpPacket -> socket, to the learned peer
//   receive:  socket -> "VideoRecvThr" / "AudioRecvThr" -> hub (RTP, reorder
//             buffer, FEC) -> hub delivery thread -> OnVideoMediaPacket /
//             OnAudioMediaPacket -> receive pool -> "VideoOutputThr:0" /
//             "AudioOutputThr:0" (jitter buffer, frame reassembly) ->
//             OnVideoFrame / OnAudioFrame
//   watch:    the network-watch thread, every 6 s: local send blocks and
//             the hub's network state move a frame-drop level, which the
//             owner hears of (OnFrameDropInterval) and which, when the owner
//             answers non-zero, sets the video channel's redundancy offset
//
// Each medium takes in one source (address and port) and sends only to it
// (SDStreamSource.h): one whose datagrams confirm one another, held until
// it is taken in; datagrams from any other source are held or refused
// before they reach the hub. Nothing of a medium leaves before its source
// is known.
// SetPeer names the source ahead of any traffic, for a process that speaks
// first (a sender, a test); a named source is kept.
//
// Create builds everything in a fixed order and undoes all of it on any
// failure; Close tears it down. Both take the create lock; Close also takes
// the video and the audio lock (create, video, audio), which guard the send
// entry points, so that a submission never overlaps Close. A sending owner
// ends its stream with FinishSending: the send threads empty the send pools,
// the FEC groups that the last frames began are finished (their parity
// leaves) and the process stays a while for the peer's last requests. Close
// finishes the groups too, as a last resort (what the send pools still hold
// then is dropped), then stops the receive threads before anything else (their
// sockets are shut down first, so that a blocked poll ends at once), closes
// the hub, the watch, the send threads and the output threads, and closes
// the sockets only when no thread that could use them is left.
//
// Owners that override the frame callbacks must Close before their own
// destructor ends; the destructor here closes a process that is still open
// only so that no thread outlives the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "SDAVCommn.h"
#include "SDClock.h"
#include "SDDualQueue.h"
#include "SDEvent.h"
#include "SDFrameAssembler.h"
#include "SDJitterBuffer.h"
#include "SDLogEvery.h"
#include "SDMediaHeader.h"
#include "SDMutex.h"
#include "SDNetworkWatch.h"
#include "SDSendSmoother.h"
#include "SDStreamPack.h"
#include "SDStreamSource.h"
#include "SDThread.h"
#include "SDWaiter.h"

constexpr int32_t AVPROCESS_VIDEO_RECV_PACKS = 2000;
constexpr int32_t AVPROCESS_AUDIO_RECV_PACKS = 500;
constexpr int32_t AVPROCESS_VIDEO_SEND_PACKS = 1000;
constexpr int32_t AVPROCESS_AUDIO_SEND_PACKS = 200;
constexpr uint32_t AVPROCESS_MAX_BASE_PORT = 65533;  // the video port is base + 2
constexpr size_t AVPROCESS_IP_TEXT_MAX = 63;
constexpr uint32_t AVPROCESS_AUDIO_FRAME_LIMIT = 900;  // audio frames must be shorter
constexpr uint32_t AVPROCESS_IDLE_MS = 2;              // the worker loops' poll pause
// A received audio frame stamped before frames already queued is put in
// front of at most this many of them (never in front of the head).
constexpr int32_t AVPROCESS_AUDIO_MAX_PASS = 8;
constexpr uint32_t AVPROCESS_WATCH_PERIOD_MS = 6000;
// FinishSending waits at most this long for the send threads to empty the pools.
constexpr uint32_t AVPROCESS_FINISH_WAIT_MS = 1000;
constexpr int32_t AVPROCESS_STREAM_INDEX = 0;  // the one stream the receive side serves

class CAVProcess {
public:
    // clock: every timing rule (timestamps, jitter buffers, smoother, the
    // hub's channels); waiter: the worker loops' pauses and timed waits.
    // Null: the real ones.
    explicit CAVProcess(ISDClock* clock = nullptr, ISDWaiter* waiter = nullptr);
    virtual ~CAVProcess();
    CAVProcess(const CAVProcess&) = delete;
    CAVProcess& operator=(const CAVProcess&) = delete;

    // ---- what the owner overrides ----------------------------------------------------
    // Called with no lock of the process held, never after Close has
    // returned; a call must not Close the process (Close joins its thread).
    // One reassembled video frame (video output thread); the frame is valid
    // only during the call.
    virtual void OnVideoFrame(const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*pts*/,
                              int32_t /*complete*/, int32_t /*gap*/) {}
    // One audio frame (audio output thread).
    virtual void OnAudioFrame(const uint8_t* /*data*/, uint32_t /*length*/,
                              uint32_t /*timestamp*/) {}
    // Asked by the network watch with the new frame-drop interval (the
    // watch thread).
    virtual int OnFrameDropInterval(int32_t /*interval*/) { return 0; }
    // The peer asked for a key frame (a thread of the hub).
    virtual void OnIdrRequest() {}

    // ---- life (the owner's thread) -----------------------------------------------------
    // remoteIp: the peer's address or an empty text (learned from traffic);
    // jitterMs: the jitter-buffer time B; localIp: the address to bind, empty
    // for any (at most 63 characters); port: the base port, at most 65533 (0:
    // ports chosen by the system). 1 when open; 0 (logged) with everything
    // undone, or with the process untouched when it is open already.
    int Create(const char* remoteIp, uint32_t jitterMs, const char* localIp, uint16_t port,
               int32_t fecMethod, int32_t fecRatio, int32_t fecGroupSize);
    // Tears everything down; a closed process is not touched.
    void Close();
    // The stop predicate of a receive: 1 when the process is closed.
    static int IsClosed(void* owner);
    bool IsOpen() const { return m_nClosed.load() == 0; }

    // Names the peer (address text, ports in host order) without waiting for
    // its traffic: for the rest of the session each medium takes in and
    // answers that source only (a port of 0 leaves the medium to learn its
    // source). 1, or 0 (logged) while closed or for an address that is not a
    // dotted IPv4 one.
    int SetPeer(const char* address, uint16_t videoPort, uint16_t audioPort);
    void SetVideoNack(int32_t on) { m_Avcom.SetVideoNack(on); }

    // ---- send path (SDAVProcessSend.cpp) -------------------------------------------------
    // One encoded video frame, cut into slices and queued; under the video lock.
    void SendVideoStreamData(uint32_t length, const uint8_t* data);
    // One audio frame (shorter than 900 bytes), queued; under the audio lock.
    void SendAudioStreamData(uint32_t length, const uint8_t* data);
    // The same with the frame's timestamp (ms) given by the caller, for a
    // source whose frames carry their own times (a file) rather than the
    // moment they are handed over.
    void SendVideoStreamDataAt(uint32_t length, const uint8_t* data, uint64_t timestampMs);
    void SendAudioStreamDataAt(uint32_t length, const uint8_t* data, uint64_t timestampMs);
    // The frame interval over which the smoother spreads a frame's slices.
    void SetVideoFrameRateForSmoother(int32_t fps);
    // Put the media header in front of one slice or audio frame and hand it
    // to the hub (the send threads).
    void SendVideoSlice(const uint8_t* data, uint32_t length, uint64_t timestamp,
                        uint64_t timestampCopy, uint32_t frameSeq, uint32_t sliceCount,
                        uint32_t sliceIndex, uint8_t streamIndex);
    void SendAudioFrame(const uint8_t* data, uint32_t length, uint64_t timestamp,
                        uint8_t streamIndex);

    // ---- receive path (SDAVProcessOutput.cpp) ----------------------------------------------
    // One whole terminal packet (media header and payload) from the hub's
    // delivery thread, queued for the output thread with its arrival time.
    void OnReciveVideoData(int32_t length, const uint8_t* data);
    void OnReciveAudioData(int32_t length, const uint8_t* data);

    // ---- the receive side on the caller's thread (SDAVProcessOutput.cpp) --------------------
    // For probes of the receive path that play the hub's delivery thread and
    // both output threads on one thread, with no socket, hub or thread:
    // OpenReceiveSide makes what Create makes for the receive side (frame
    // buffer, receive pools, jitter limits of jitterMs) and opens the
    // process; the hub's media callbacks (OnVideoMediaPacket,
    // OnAudioMediaPacket) then queue packets, and RunVideoOutput /
    // RunAudioOutput do the output thread's work until it would pause and
    // answer the packets handed on (0 while not so opened). Close undoes it
    // all. 1 when open; 0 (logged) with everything undone, or untouched when
    // open already.
    int OpenReceiveSide(uint32_t jitterMs);
    int RunVideoOutput();
    int RunAudioOutput();

    // ---- the hub's callbacks; the user pointer is the process ------------------------------
    static void SendVideoRtpPacket(int32_t len, const uint8_t* data, void* user, int32_t arg);
    static void SendAudioRtpPacket(int32_t len, const uint8_t* data, void* user, int32_t arg);
    static void OnVideoMediaPacket(int32_t len, const uint8_t* data, int32_t complete,
                                   int32_t prevLost, void* user);
    static void OnAudioMediaPacket(int32_t len, const uint8_t* data, int32_t complete,
                                   int32_t prevLost, void* user);
    static void OnRemoteIdrRequest(void* user);

    // ---- thread routines and their stop callbacks ----------------------------------------
    static int VideoRecvThreadProc(void* process);
    static int VideoRecvThreadStop(void* process);
    static int AudioRecvThreadProc(void* process);
    static int AudioRecvThreadStop(void* process);
    static int VideoOutputThreadProc(void* process, void* index);
    static int VideoOutputThreadStop(void* process, void* index);
    static int AudioOutputThreadProc(void* process, void* index);
    static int AudioOutputThreadStop(void* process, void* index);
    static int VideoSendThreadProc(void* process);
    static int VideoSendThreadStop(void* process);
    static int AudioSendThreadProc(void* process);
    static int AudioSendThreadStop(void* process);
    static int NetworkWatchThreadProc(void* process);
    static int NetworkWatchThreadStop(void* process);

    // ---- inspection ----------------------------------------------------------------------
    CSDAVCommn& Hub() { return m_Avcom; }
    // The ports the sockets are bound to (host order), 0 without a socket.
    uint16_t GetBoundAudioPort() const;
    uint16_t GetBoundVideoPort() const;
    // The address the audio socket is bound to (network order), 0 for any
    // address or without a socket.
    uint32_t GetBoundAddress() const;
    // The video source's address, else the audio source's (network order); 0
    // while neither is known.
    uint32_t GetPeerAddress() const;
    uint16_t GetPeerVideoPort() const { return m_videoSource.Current().port; }
    uint16_t GetPeerAudioPort() const { return m_audioSource.Current().port; }
    // Datagrams refused as not from the medium's source, and those held for
    // a source not yet taken in, since construction.
    uint32_t GetRefusedVideoDatagrams() const { return m_videoSource.Refused(); }
    uint32_t GetRefusedAudioDatagrams() const { return m_audioSource.Refused(); }
    uint32_t GetHeldVideoDatagrams() const { return m_videoSource.Held(); }
    uint32_t GetHeldAudioDatagrams() const { return m_audioSource.Held(); }
    uint32_t GetSendFailureCount() const { return m_nSendFailures.load(); }
    // Bytes of the datagrams the sockets took since the last Create, both
    // media, parity, retransmissions and reports included.
    uint64_t GetSentBytes() const { return m_nSentBytes.load(); }
    // Frames submitted since the last Create that the send pools had no room
    // for, whole or in part (a video frame with any slice missing counts).
    uint64_t GetUnsentVideoFrames() const { return m_nUnsentVideoFrames.load(); }
    uint64_t GetUnsentAudioFrames() const { return m_nUnsentAudioFrames.load(); }

    // ---- statistics (SDAVProcessStats.cpp; the owner's thread) -----------------------------
    // Loss in per cent: video as the peer reports it, video received here,
    // the same for audio; 0 for a channel that is not started.
    void GetLossPercent(float* videoRemote, float* videoLocal, float* audioRemote,
                        float* audioLocal);
    // kbit/s: video sent, video received, audio sent, audio received.
    void GetBitrates(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv);
    // The video round-trip time in ms; 0 while closed.
    int GetRtt();
    // The hub's network state (CSDAVCommn::GetNetState): 1 with out[0..2]
    // filled, 0 when no video was sent since the hub's last pass.
    virtual int GetNetState(int32_t* out);
    int GetVideoFecGroupParam(int32_t* k, int32_t* m) {
        return m_Avcom.GetVideoFecGroupParam(k, m);
    }
    int SetVideoLossSimulate(int32_t mode, int32_t param) {
        return m_Avcom.SetVideoLossSimulate(mode, param);
    }
    // The sending owner's stream has ended (the owner's thread, after its
    // last send call): waits through the waiter until the send threads have
    // sent every slice and audio frame queued (at most
    // AVPROCESS_FINISH_WAIT_MS on the clock, or until the process closes),
    // finishes the FEC groups that the last frames began, their parity sent
    // (CSDAVCommn::FlushSendGroups), then stays lingerMs, while the process
    // still answers the peer's requests for what that parity cannot rebuild.
    // Nothing when closed.
    void FinishSending(uint32_t lingerMs);
    void SetFecEnable(int32_t on) { m_Avcom.SetFecEnable(on); }

    // ---- network watch (SDAVProcessWatch.cpp) -------------------------------------------
    // 0 makes every watch step end after the hub's network state.
    void SetNetworkWatchEnable(int32_t value) { m_nWatchEnable = value; }
    uint32_t GetFrameDropLevel() const { return m_watch.Level(); }

protected:
    // A session starts (Create, OpenReceiveSide): called under the create
    // lock before any thread of the session runs, so that an owner's state
    // of the received stream starts afresh.
    virtual void OnSessionStart() {}

    // Each datagram that the hub hands to a socket, on the thread that hands
    // it out (a send, receive or hub thread), before it is sent; no lock of
    // the process or the hub is held. A seam for tests: holding a datagram
    // here shows what a thread does that is slow to hand out while the
    // owner closes.
    virtual void OnDatagramOut(bool /*video*/, int32_t /*len*/, const uint8_t* /*data*/) {}

    // One wake-up of the network watch: blockFlag is 1 when a video send
    // failed since the last one; tick counts the wake-ups from 1.
    void OnNetworkState(int32_t blockFlag, uint32_t tick);

    CSDAVCommn m_Avcom;

private:
    enum class Medium { kVideo, kAudio };

    // The timestamps of one medium: ms since its first frame after Create,
    // taken as an unsigned difference so that they run on across the
    // clock's wrap.
    struct T_SendClock {
        bool started = false;
        uint32_t firstMs = 0;
        uint64_t Stamp(uint32_t nowMs);
    };

    // ---- Create and Close (SDAVProcess.cpp) ----
    bool CheckCreateArguments(const char* remoteIp, const char* localIp, uint32_t port,
                              uint32_t* peer) const;
    void PrepareSession(uint32_t jitterMs, int32_t fecGroupSize, uint32_t peer,
                        const char* localIp);
    bool MakeReceiveSide();
    bool StartReceiveSide();
    bool StartSendSide();
    bool StartHub(int32_t fecMethod, int32_t fecRatio, int32_t fecGroupSize);
    bool OpenSocket(Medium medium, const char* localIp, uint16_t port);
    void Teardown();         // caller holds the create lock
    void UndoReceiveSide();  // the same
    void StopReceiveThreads();
    void StopSendSide();
    void StopOutputSide();
    void ForgetSession();

    // ---- the sockets at work (SDAVProcessSockets.cpp) ----
    void ReceiveLoop(Medium medium);
    // The source rule's way to the hub (StreamHandOnFunc): true when accepted.
    static bool HandVideoToHub(void* process, uint8_t* datagram, int32_t length);
    static bool HandAudioToHub(void* process, uint8_t* datagram, int32_t length);
    static int VideoRecvStopped(void* process);
    static int AudioRecvStopped(void* process);
    void SendDatagram(Medium medium, int32_t len, const uint8_t* data);
    void OnMediaPacket(Medium medium, int32_t len, const uint8_t* data);

    // ---- send path (SDAVProcessSend.cpp) ----
    // timestampMs null: stamped with the send clock of the medium.
    void SubmitVideo(uint32_t length, const uint8_t* data, const uint64_t* timestampMs);
    void SubmitAudio(uint32_t length, const uint8_t* data, const uint64_t* timestampMs);
    // Queues a filled pack of the pool, counted in `out` until the send
    // thread gives it back.
    void QueueSendPack(DualQueue* pool, StreamPack* pack, std::atomic<int32_t>& out);
    void SendLoop(Medium medium);
    void SendVideoPack(const StreamPack& pack);
    static T_MediaHeader SendHeader(uint32_t length, uint64_t timestamp, uint64_t timestampCopy,
                                    uint8_t streamIndex);
    // The header and the payload in one terminal packet; its length.
    static int32_t Packetize(const T_MediaHeader& header, const uint8_t* data,
                             uint8_t (&packet)[MEDIA_HEADER_LEN + STREAM_PACK_DATA_SIZE]);

    // ---- receive path (SDAVProcessOutput.cpp) ----
    static CAVProcess* OutputThreadOwner(void* process, void* index);  // null: refused
    void QueueReceived(Medium medium, int32_t length, const uint8_t* data);
    bool IsQueueable(Medium medium, int32_t length, const uint8_t* data);  // logs a refusal
    void LogBadReceiveLength(Medium medium, int32_t length, int32_t index);
    // What one pass of an output thread's loop asks for next.
    enum class OutputStep { kPause, kAgain, kHandedOn, kStop };
    // An output thread's release state: its jitter buffer, the epoch of the
    // source whose packs its time line belongs to, and the pack that the
    // buffer took aside out of line (taken from the receive pool, given back
    // when it is handed on or dropped, or when the state ends).
    struct T_OutputState {
        T_OutputState(CSDJitterBuffer::Medium medium, const T_JitterThresholds& limits,
                      ISDClock* clock)
            : jitter(medium, AVPROCESS_STREAM_INDEX, limits, clock) {}
        CSDJitterBuffer jitter;
        uint8_t sourceEpoch = 0;  // of the packs the time line belongs to
        // Packs taken aside out of line, in their order; bounded by the
        // jitter buffer's held maximum.
        std::deque<StreamPack*> held;
        bool heldConfirmed = false;  // the first of a new time line: they leave first
    };
    void OutputLoop(Medium medium);
    OutputStep OutputOnce(Medium medium, T_OutputState& state);
    // The packs taken aside are judged by the media pack at the head (which
    // may join them), or without one; true when that settled anything.
    static bool JudgeHeld(DualQueue* pool, const StreamPack* head, T_OutputState& state);
    // Gives the packs taken aside back to the pool, unused.
    static void DropHeld(DualQueue* pool, T_OutputState& state);
    int RunOutput(Medium medium);
    bool HandOn(Medium medium, const StreamPack& pack);  // false for a stop pack
    void HandOnAudio(const StreamPack& pack);
    void HandOnVideo(const StreamPack& pack);
    static void DeliverVideoFrame(void* process, const uint8_t* frame, uint32_t length,
                                  uint32_t pts, int32_t complete, int32_t gap);

    // ---- network watch (SDAVProcessWatch.cpp) ----
    void WatchLoop();

    ISDClock* m_pClock;
    ISDWaiter* m_pWaiter;

    CSDThread m_VideoSendThread;    // "VideoSendRtpThr"
    CSDThread m_AudioSendThread;    // "AudioSendRtpThr"
    CSDThread m_VideoOutputThread;  // "VideoOutputThr:0"
    CSDThread m_AudioOutputThread;  // "AudioOutputThr:0"
    CSDThread m_VideoRecvThread;    // "VideoRecvThr"
    CSDThread m_AudioRecvThread;    // "AudioRecvThr"
    CSDThread m_NetworkWatchThread;
    // Run flags: 1 = run. Each thread's stop callback and Close clear its own.
    std::atomic<int32_t> m_nVideoSendRun{1};
    std::atomic<int32_t> m_nAudioSendRun{1};
    std::atomic<int32_t> m_nVideoOutputRun{1};
    std::atomic<int32_t> m_nAudioOutputRun{1};
    std::atomic<int32_t> m_nVideoRecvRun{1};
    std::atomic<int32_t> m_nAudioRecvRun{1};
    // The output threads' second argument: the stream index they serve.
    int32_t m_nVideoOutputIndex = AVPROCESS_STREAM_INDEX;
    int32_t m_nAudioOutputIndex = AVPROCESS_STREAM_INDEX;

    CSDEvent m_evWatch;       // ends the watch thread
    CSDNetworkWatch m_watch;  // the watch thread; reset by Create
    std::atomic<int32_t> m_nWatchEnable{1};
    CSDEvent m_evSmoother;                          // cuts a pacing wait short
    std::atomic<uint32_t> m_nSendFailures{0};       // failed video sends (hub threads)
    std::atomic<uint64_t> m_nSentBytes{0};          // hub threads
    std::atomic<uint64_t> m_nUnsentVideoFrames{0};  // the submitters
    std::atomic<uint64_t> m_nUnsentAudioFrames{0};
    // Packs of each send pool that a submission took and the send thread has
    // not given back yet: raised by the submitting thread before it queues a
    // pack, lowered by the send thread once the pack is sent (or dropped) and
    // free again; reset by Create while no thread runs.
    std::atomic<int32_t> m_nVideoSendPacksOut{0};
    std::atomic<int32_t> m_nAudioSendPacksOut{0};

    // Sockets: made by Create, shut down and then closed by Close, read by
    // the receive threads and by every thread the hub sends on.
    std::atomic<int> m_nVideoSocket;
    std::atomic<int> m_nAudioSocket;

    int32_t m_nFecGroupSize = 0;  // written by Create while closed
    // The sources: judged by the receive threads, read by the senders.
    CSDStreamSource m_videoSource;
    CSDStreamSource m_audioSource;
    char m_szLocalIp[AVPROCESS_IP_TEXT_MAX + 1] = {};  // create lock
    uint16_t m_nLocalVideoPort = 0;                    // create lock
    uint16_t m_nLocalAudioPort = 0;                    // create lock

    // Pools: made by Create before any thread that uses them starts,
    // destroyed by Close after every such thread has ended.
    DualQueue* m_pVideoSendPool = nullptr;
    DualQueue* m_pAudioSendPool = nullptr;
    DualQueue* m_pVideoRecvPool = nullptr;
    DualQueue* m_pAudioRecvPool = nullptr;
    T_JitterThresholds m_jitterLimits{0, 0, 0};  // written by Create while closed

    SDCriticalSection m_csCreate;
    SDCriticalSection m_csVideo;  // the video send entry point; after m_csCreate
    SDCriticalSection m_csAudio;  // the audio send entry point; after m_csVideo
    std::atomic<uint8_t> m_nClosed{1};

    // Send side state.
    std::atomic<uint32_t> m_nVideoFrameSeq{0};  // m_csVideo writes; the send thread reads
    uint32_t m_nAudioFrameSeq = 0;              // m_csAudio
    T_SendClock m_videoSendClock;               // m_csVideo
    T_SendClock m_audioSendClock;               // m_csAudio
    CSDSendSmoother m_smoother;                 // the video send thread

    // The video output thread's; reset and freed only while it is stopped.
    CSDFrameAssembler m_assembler;
    // The release state of RunVideoOutput and RunAudioOutput (the output
    // threads keep their own): made by OpenReceiveSide, null otherwise.
    std::unique_ptr<T_OutputState> m_pVideoOutput;
    std::unique_ptr<T_OutputState> m_pAudioOutput;

    // Rate limits of the per-packet log lines: every 100th, at most a few a
    // second.
    CSDLogEvery m_shortPacketLog{100, m_pClock};
    CSDLogEvery m_badMarkerLog{100, m_pClock};
    CSDLogEvery m_wrongVideoIndexLog{100, m_pClock};
    CSDLogEvery m_wrongAudioIndexLog{100, m_pClock};
    CSDLogEvery m_badLengthLog{100, m_pClock};
    CSDLogEvery m_recvPoolEmptyLog{100, m_pClock};
    CSDLogEvery m_sendPoolEmptyLog{100, m_pClock};
    CSDLogEvery m_badAudioLog{100, m_pClock};
    CSDLogEvery m_badTypeLog{100, m_pClock};
    CSDLogEvery m_recvFailedLog{100, m_pClock};
};
