// The transport hub: the one object through which the terminal uses the
// transport.
//
// It owns four media channels: "Audio" and "Video" carry the media; "AudioNack"
// and "VideoNack" are separate request channels, started only when requests do
// not travel inside the media channels (NackMuxMode 0). The hub owns no
// socket: the owner hands it every received datagram of a stream and gives it
// one SendFunc per stream for every outgoing one.
//
// Threads that enter the hub:
//   - the owner's receive threads (Recv*RtpPacket: the whole receive path of
//     the channel, reports and request messages), one stream each, under that
//     stream's put lock;
//   - the owner's send threads (SendAudio, SendVideo), under the send locks;
//   - two delivery workers, which call RecvFunc, so that the owner's code
//     does not run on the receive threads (with direct delivery it does, once
//     the receive path has released its locks);
//   - the housekeeping thread "HandleForAvcom", which sends each started
//     channel's loss report every 500 ms once traffic has begun and keeps a
//     weighted round-trip average while video is being sent; each pass first
//     lets the media channels' held packets move on under the put locks, and
//     finishes the FEC group of a media channel whose stream has paused
//     inside it (no media for AVCOMM_FEC_FLUSH_IDLE_MS: its parity goes out,
//     so that the receiver need not wait for a group that no packet ends);
//   - each channel's request worker (NACKs and key-frame requests);
//   - the owner's control thread (Create, Close, the setters, statistics).
//
// No hub or channel lock is held while the owner is called (SendFunc,
// RecvFunc, IdrRequestFunc; SDCallOut.h): a callback may call any entry
// point of this hub or of a peer hub at once.
//
// Close marks the hub closed before it waits for anything: no RecvFunc
// starts from then on. It gives a running RecvFunc and each of the hub's
// threads the stop budget of CSDThread to end, then takes each lock once, one
// at a time, so that every call already inside has left, and only then stops
// the channels. A thread or callback that has not ended by then (a SendFunc
// or RecvFunc that blocks) is left running and logged; the destructor waits
// for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SDCallOut.h"
#include "SDClock.h"
#include "SDEvent.h"
#include "SDLogEvery.h"
#include "SDMessage.h"
#include "SDNackRequest.h"
#include "SDRTPComm.h"
#include "SDRtp.h"
#include "SDThread.h"
#include "SDWaiter.h"

// Receives one payload that arrived or was rebuilt. In block framing the
// flags are 1 and 0; in slice framing they are the frame's trailer bytes
// (complete, previous frame lost), cut off the payload. The payload is valid
// only during the call.
typedef void (*RecvFunc)(int32_t len, const uint8_t* data, int32_t complete, int32_t prevFrameLost,
                         void* recvObj);
// SendFunc (SDRtp.h) sends one datagram; IdrRequestFunc (SDRTPComm.h) tells
// the owner that the peer asked for a key frame.

// A receive adapter's function: the hub as user, then the block's data.
typedef void (*SDRecvDataFunc)(void* user, int32_t length, const uint8_t* data);
typedef void (*SDRetransRequestFunc)(void* user, uint16_t first, uint16_t last);
typedef uint32_t (*SDNackRttFunc)(void* user);

// A receive adapter that calls a plain function with a user pointer.
class CSDFuncReciveProcess : public CSDCommReciveProcess {
public:
    CSDFuncReciveProcess(SDRecvDataFunc func, void* user) : m_pfnRecv(func), m_pUser(user) {}
    ~CSDFuncReciveProcess() override {
        m_pfnRecv = nullptr;
        m_pUser = nullptr;
    }
    void OnRecvData(int32_t length, const uint8_t* data) override {
        if (m_pfnRecv != nullptr) {
            m_pfnRecv(m_pUser, length, data);
        }
    }

private:
    SDRecvDataFunc m_pfnRecv;
    void* m_pUser;
};

class CSDAudioReciveProcess : public CSDFuncReciveProcess {
public:
    using CSDFuncReciveProcess::CSDFuncReciveProcess;
};

class CSDVideoReciveProcess : public CSDFuncReciveProcess {
public:
    using CSDFuncReciveProcess::CSDFuncReciveProcess;
};

// The external request object of a media channel: plain functions with a
// user pointer.
class CSDNeedRemoteRetransRequest : public CSDNeedRemoteRetransRequestBase {
public:
    CSDNeedRemoteRetransRequest(SDRetransRequestFunc request, SDNackRttFunc rtt, void* user)
        : m_pfnRequest(request), m_pfnRtt(rtt), m_pUser(user) {}
    ~CSDNeedRemoteRetransRequest() override {
        m_pfnRequest = nullptr;
        m_pfnRtt = nullptr;
        m_pUser = nullptr;
    }
    void RequestRetrans(uint16_t first, uint16_t last) override {
        if (m_pfnRequest != nullptr) {
            m_pfnRequest(m_pUser, first, last);
        }
    }
    uint32_t GetNackRtt() override { return m_pfnRtt != nullptr ? m_pfnRtt(m_pUser) : 0; }

private:
    SDRetransRequestFunc m_pfnRequest;
    SDNackRttFunc m_pfnRtt;
    void* m_pUser;
};

constexpr int32_t AVCOMM_VERSION = 2020050301;
constexpr int32_t AVCOMM_AUDIO_POOL = 200;
constexpr int32_t AVCOMM_VIDEO_POOL = 1600;
constexpr int32_t AVCOMM_VIDEO_STORE = 900;
constexpr int32_t AVCOMM_AUDIO_REDUNDANCY = 50;
constexpr int32_t AVCOMM_AUDIO_GROUP_SIZE = 8;
constexpr uint32_t AVCOMM_HOUSEKEEPING_EXTRA_MS = 100;  // added to the statistics period
constexpr int AVCOMM_RTT_SAMPLES = 5;
// A media channel that has staged no media for this long has paused: a
// housekeeping pass finishes its FEC group. Longer than a frame interval at
// 5 frames a second and more, so that a flowing stream keeps its full groups;
// a pause is thus closed 200 to 700 ms after its last packet.
constexpr uint32_t AVCOMM_FEC_FLUSH_IDLE_MS = 200;

class CSDAVCommn {
public:
    // clock: the millisecond clock of the channels and of the key-frame rule
    // (null: the real clock). waiter: the housekeeping wait and the channels'
    // pacing waits (null: real time, SD_RealWaiter).
    explicit CSDAVCommn(ISDClock* clock = nullptr, ISDWaiter* waiter = nullptr);
    // Closes a hub that is still open.
    virtual ~CSDAVCommn();
    CSDAVCommn(const CSDAVCommn&) = delete;
    CSDAVCommn& operator=(const CSDAVCommn&) = delete;

    // Called instead of RecvFunc when none is set for the stream.
    virtual void OnRecvAudio(int32_t /*len*/, const uint8_t* /*data*/) {}
    virtual void OnRecvVideo(int32_t /*len*/, const uint8_t* /*data*/, int32_t /*complete*/,
                             int32_t /*prevFrameLost*/) {}

    // ---- life (the owner's control thread) ---------------------------------------
    // Starts the audio channel when sendFuncA is given and the video channel
    // when sendFuncV is given. fecMethod 1: fixed video redundancy of fecRatio
    // per cent (0 turns FEC off on both channels); any other value: the video
    // redundancy follows the peer's reports. 1 when the hub runs, else 0 with
    // everything undone.
    int Create(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj, SendFunc sendFuncV,
               SendFunc sendFuncA, void* sendObj, int32_t fecMethod, int32_t fecRatio,
               int32_t fecGroupSize);
    int CreateWithInbandNack(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj,
                             SendFunc sendFuncV, SendFunc sendFuncA, void* sendObj,
                             int32_t fecMethod, int32_t fecRatio, int32_t fecGroupSize);
    // Stops everything; the hub can be created again. A second call is harmless.
    void Close();

    // ---- media -------------------------------------------------------------------------
    // 1 when sent; 0 when closed, the stream is not started or the channel
    // refused the data.
    int SendAudio(int32_t len, const uint8_t* data);
    int SendVideo(int32_t len, const uint8_t* data, int32_t sliceCount, int32_t sliceIndex);
    int SendVideo(int32_t len, const uint8_t* data);
    // The owner stops sending (it goes offline, or ends its stream): each
    // started media channel finishes the FEC group its last packets began,
    // so that their parity goes out now (CSDRTPBase::FlushFecGroup).
    void FlushSendGroups();
    // 1 when the datagram was accepted (also when the channel then dropped it
    // as a duplicate, stale or empty), 0 otherwise: only an accepted datagram
    // tells the owner its peer. The datagram's bytes may be changed.
    int RecvAudioRtpPacket(int32_t len, uint8_t* datagram);
    int RecvVideoRtpPacket(int32_t len, uint8_t* datagram);
    // The separate request channels' datagrams (NackMuxMode 0). Offered;
    // nothing in this system calls these.
    int RecvAudioNackRtpPacket(int32_t len, uint8_t* datagram);
    int RecvVideoNackRtpPacket(int32_t len, uint8_t* datagram);

    // ---- statistics --------------------------------------------------------------------
    // The round-trip time learned by the video channel's reports, in ms.
    uint32_t GetVideoRtt();
    // When the last housekeeping pass saw video sent: out[0] the weighted
    // round-trip average (ms), out[1] and out[2] the NACK and key-frame
    // requests received since the previous successful call; 1. Else 0.
    int GetNetState(int32_t* out);
    static int32_t GetVersion() { return AVCOMM_VERSION; }
    // Per channel, 0 while the channel is not started (SDAVCommnStats.cpp):
    // the reorder buffer's loss ratio x 100, truncated; the loss percent the
    // peer last reported; the receive and the send bit rate in kbit/s.
    int GetVideoLocalLoss();
    int GetAudioLocalLoss();
    uint32_t GetVideoRemoteLoss();
    // 1 once a loss report of the peer about the video channel has arrived.
    int32_t HasVideoRemoteReport() { return m_objVideoPros.HasRemoteReport(); }
    uint32_t GetAudioRemoteLoss();
    float GetVideoRecvBitrate();
    float GetAudioRecvBitrate();
    float GetVideoSendBitrate();
    float GetAudioSendBitrate();
    // The video FEC decoder's current group size k and the parity count of
    // the last parity packet seen; 1, or 0 when the channel is not started or
    // no group has begun. Taken under the video put lock, which the receive
    // path holds while it changes the group.
    int GetVideoFecGroupParam(int32_t* k, int32_t* m);

    // ---- settings (before Create unless noted) --------------------------------------------
    // 1: requests travel inside the audio and video channels (payload type 24).
    int32_t NackMuxMode = 0;
    void SetVideoNack(int32_t on);  // also while running
    // How long a video gap may hold the received stream while its copies are
    // awaited: the owner's jitter-buffer hold (also while running).
    void SetVideoHoldLimitMs(uint32_t ms);
    void EnableDynamicFecGroupSize();
    void DisableVideoSliceMode() { m_nVideoSliceMode = 0; }
    void SetRemoteIdrCallback(IdrRequestFunc func, void* user);
    void SetVideoFecOffset(uint8_t percent);  // also while running
    // Offered; nothing in this system calls these. The FEC switch and the
    // loss simulator may also be set while running.
    void SetAudioNack(int32_t on);  // only logs that audio has no NACK
    void SetFecEnable(int32_t on);
    void SetDirectDeliver(int32_t on) { m_nDirectDeliver = on != 0 ? 1 : 0; }
    int SetVideoLossSimulate(int32_t mode, int32_t param);
    void SetVideoFrameRate(int32_t framesPerSecond);

    // ---- inspection and test seams ---------------------------------------------------------
    bool IsOpen() const { return m_bClosed.load() == 0; }
    CSDRTPSliceCommn& AudioChannel() { return m_objAudioPros; }
    CSDRTPSliceCommn& VideoChannel() { return m_objVideoPros; }
    // One housekeeping pass, as the housekeeping thread runs it (serialised
    // with the thread's own passes): the media channels' held packets whose
    // wait is over move on, a paused stream's FEC group is finished, then the
    // reports go out.
    void HousekeepingPass();
    // The housekeeping wait in ms; 0 restores the statistics period + 100 ms.
    // A long wait lets a test that keeps the real waiter drive the passes alone.
    void SetHousekeepingWaitMs(uint32_t ms) { m_nHousekeepingWaitMs = ms; }
    int32_t GetRttAverage() const { return m_nRttAverage.load(); }

private:
    enum class Stream { kAudio, kVideo };

    // Callbacks given to the channels and workers; the user pointer is the hub.
    static void OnAudioData(void* hub, int32_t len, const uint8_t* data);
    static void OnVideoData(void* hub, int32_t len, const uint8_t* data);
    static void OnAudioNackRequest(void* hub, int32_t len, const uint8_t* data);
    static void OnVideoNackRequest(void* hub, int32_t len, const uint8_t* data);
    static void SendAudioNackRequest(void* hub, uint16_t first, uint16_t last);
    static void SendVideoNackRequest(void* hub, uint16_t first, uint16_t last);
    static uint32_t GetAudioNackRtt(void* hub);
    static uint32_t GetVideoNackRtt(void* hub);
    static void SendIdrRequest(void* hub);
    static int DeliverAudio(int length, unsigned char* data, void* hub);
    static int DeliverVideo(int length, unsigned char* data, void* hub);
    static int HousekeepingLoop(void* hub);
    static int HousekeepingStop(void* hub);

    bool CreateStreams(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj, SendFunc sendFuncV,
                       SendFunc sendFuncA, void* sendObj, int32_t fecMethod, int32_t fecRatio,
                       int32_t fecGroupSize);
    void ResetSession();
    bool CreateAudio(SendFunc sendFuncA, void* sendObj);
    bool CreateVideo(SendFunc sendFuncV, void* sendObj, int32_t fecMethod, int32_t fecRatio,
                     int32_t fecGroupSize);
    void ApplyRequestMode(CSDRTPSliceCommn& channel, CSDCommReciveProcess* adapter,
                          std::atomic<int32_t>& requestsFlag);
    bool StartHousekeeping();
    void StopHousekeeping();
    void DrainEntryPoints();
    void StopAudio();
    void StopVideo();
    void StopRequestChannels();
    void SetRecvFuncs(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj);
    int RecvOn(CSDRTPSliceCommn& channel, std::mutex& lock, const std::atomic<int32_t>& started,
               int32_t len, uint8_t* datagram);
    void OnData(Stream stream, int32_t len, const uint8_t* data);
    void Deliver(Stream stream, int32_t len, const uint8_t* data);
    void CallReceiver(Stream stream, int32_t len, const uint8_t* data);
    void OnNackRequest(Stream stream, int32_t len, const uint8_t* data);
    bool SendRequestThrice(CSDRTPSliceCommn& channel, const std::atomic<int32_t>& requestsFlag,
                           uint32_t type, uint16_t first, uint16_t last);
    uint32_t NackRtt(Stream stream);
    void SendHubIdrRequest();
    void RunHousekeeping();
    uint32_t HousekeepingWaitMs();
    void ProcessHeldPackets();
    void FlushIdleGroups();
    void UpdateRttAverage();  // caller holds m_passLock
    void ResetRttRing();

    ISDClock* m_pClock;
    ISDWaiter* m_pWaiter;
    CSDThread m_thdCreateHandle;  // "HandleForAvcom"
    CSDRTPSliceCommn m_objAudioPros;
    std::atomic<int32_t> m_nAudioStarted{0};
    CSDRTPSliceCommn m_objAudioNackPros;
    std::atomic<int32_t> m_nAudioRequests{0};  // requests accepted and sent for audio
    CSDRTPSliceCommn m_objVideoPros;
    std::atomic<int32_t> m_nVideoStarted{0};
    CSDRTPSliceCommn m_objVideoNackPros;
    std::atomic<int32_t> m_nVideoRequests{0};

    CSDAudioReciveProcess m_audioDataAdapter;
    CSDAudioReciveProcess m_audioNackAdapter;
    CSDNeedRemoteRetransRequest m_audioRetrans;
    CSDVideoReciveProcess m_videoDataAdapter;
    CSDVideoReciveProcess m_videoNackAdapter;
    CSDNeedRemoteRetransRequest m_videoRetrans;

    // One direction of one stream each. Create takes audio send, then video
    // send; Close takes each once, alone (DrainEntryPoints). None is held
    // while the owner is called.
    std::mutex m_csAudioSend;
    std::mutex m_csVideoSend;
    std::mutex m_csAudioPut;
    std::mutex m_csVideoPut;
    std::mutex m_csAudioNackPut;
    std::mutex m_csVideoNackPut;
    // RecvFunc runs only while its gate is open; Close waits for it.
    CSDCallGate m_audioDeliverGate;
    CSDCallGate m_videoDeliverGate;

    CSDEvent m_evHub;  // wakes the housekeeping thread
    std::atomic<uint8_t> m_bClosed{1};

    // Written by Create and Close while the delivery gates are shut.
    RecvFunc m_pfnRecvA = nullptr;
    RecvFunc m_pfnRecvV = nullptr;
    void* m_pRecvObj = nullptr;

    std::atomic<int32_t> m_nVideoRequestSwitch{0};   // SetVideoNack
    std::atomic<uint32_t> m_nHousekeepingWaitMs{0};  // SetHousekeepingWaitMs
    std::atomic<int32_t> m_nAudioRequestSwitch{0};   // nothing sets it
    int32_t m_nVideoSliceMode = 1;
    int32_t m_nAudioSliceMode = 0;
    std::atomic<int32_t> m_nDirectDeliver{0};

    // Round-trip average: housekeeping pass state, under m_passLock.
    std::mutex m_passLock;
    uint32_t m_aRttSamples[AVCOMM_RTT_SAMPLES] = {};
    int32_t m_nRttIndex = 0;
    float m_aRttWeights[AVCOMM_RTT_SAMPLES] = {};
    uint32_t m_nPassCount = 0;
    uint32_t m_nLastSeenVideoFrames = 0;
    std::atomic<int32_t> m_nRttAverage{0};

    std::atomic<uint32_t> m_nSentVideoFrames{0};  // SendVideo calls that reached the channel
    std::atomic<int32_t> m_nVideoSent{0};         // the last pass saw video sent
    uint32_t m_nRetransSnapshot = 0;              // GetNetState's caller only
    uint32_t m_nIdrSnapshot = 0;

    // The separate request channels' serial and key-frame rule.
    std::atomic<uint32_t> m_nRequestSerial{0};
    CSDKeyFrameLimit m_idrLimit;  // the receive thread's, like the channel's losses

    std::atomic<int32_t> m_nTraffic{0};  // a send or receive reached a started channel
    // Per-datagram faults of the request messages.
    CSDLogEvery m_logBadAudioRequest{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logBadVideoRequest{SD_LOG_EVERY_PACKETS, m_pClock};
    // Made by the first Create, closed by Close, deleted with the hub.
    CSDThreadProcessData2* m_pAudioDeliver = nullptr;
    CSDThreadProcessData2* m_pVideoDeliver = nullptr;
};
