// The media channel: one stream (audio, video or a request stream) in both
// directions.
//
// Sending: each payload is wrapped in a framing block, given a payload type,
// a sequence number and a time stamp, and passed through the FEC encoder,
// which protects it, keeps a copy for retransmission and sends it (with its
// parity packets) through the RTP writer to the owner's SendFunc. Whichever
// threads send on a channel, its datagrams reach SendFunc one at a time and
// in the order in which it numbered them (a retransmission where it was
// served), after the sending thread has released its locks (SDSendOrder.h).
//
// Receiving: the owner's receive thread hands in every datagram of the
// stream (RecvRtpPacket). The RTP header is parsed into a pooled packet
// buffer; the packet runs through the reorder buffer and the FEC decoder; the
// framing block is checked and its data delivered to the receive adapter.
// Loss reports (22) and in-band requests (24) take the current sequence
// number without advancing it and bypass the reorder buffer. The receive
// path holds the channel's state lock, which Create and Stop take too, so
// the pool, the reorder buffer, the decoder and the frame buffer are never
// freed under it, whoever calls. What it hands to the owner goes out once
// the lock is released (SDCallOut.h).
//
// Class tree: CSDRTPSliceCommn -> CSDRTPBase -> CSDFecEncProcess,
// CSDFecDecProcess, CSDQos, CSDRtp (in this order).
//
// The framing blocks that every payload travels in are SDNetBlock.h's.
//
// The reports, requests and redundancy settings, and the cutting, pacing and
// reassembly of slice framing, are members of this class whose bodies live
// in their own source files (see the sections below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "SDClock.h"
#include "SDEvent.h"
#include "SDFecDecProcess.h"
#include "SDFecEncProcess.h"
#include "SDHandedOnMemory.h"
#include "SDLogEvery.h"
#include "SDMessage.h"
#include "SDMutex.h"
#include "SDNackRequest.h"
#include "SDNetBlock.h"
#include "SDPacketBufman.h"
#include "SDQos.h"
#include "SDReportPace.h"
#include "SDRtp.h"
#include "SDWaiter.h"

// ---- what the owner plugs in --------------------------------------------------
// Receives the data of every delivered framing block (and, as the request
// adapter, every request message). It is called on the receive path, under
// the channel's state lock: it must not call into the channel. The hub's
// adapters only post the data or hand it to SD_CallOut.
class CSDCommReciveProcess {
public:
    virtual ~CSDCommReciveProcess() = default;
    virtual void OnRecvData(int32_t length, const uint8_t* data) = 0;
};

// The external request object of a channel whose requests do not travel
// in-band.
class CSDNeedRemoteRetransRequestBase {
public:
    virtual ~CSDNeedRemoteRetransRequestBase() = default;
    virtual void RequestRetrans(uint16_t /*first*/, uint16_t /*last*/) {}
    virtual uint32_t GetNackRtt() { return 0; }  // milliseconds
};

// The peer asked for a key frame.
typedef void (*IdrRequestFunc)(void* user);
// A group could not be rebuilt and requests are not in-band.
typedef void (*FecLossFunc)(void* user);

// ---- channel core ---------------------------------------------------------------
constexpr uint16_t RTP_MAX_PAYLOAD_LEN = 1404;  // largest staged payload while created
constexpr int32_t RTP_POOL_DEFAULT = 600;
constexpr int32_t RTP_POOL_MIN = 200;
constexpr int32_t RTP_POOL_MAX = 3000;
constexpr uint32_t RTP_SEND_RATE_WINDOW_MS = 400;
constexpr int32_t RTP_HEADER_ROOM_BYTES = 48;  // counted per packet in the send rate
// Per-packet send faults are logged once more than this many sends were
// made, and then only every RTP_SEND_LOG_EVERY-th.
constexpr uint32_t RTP_SEND_LOG_AFTER = 1000;
constexpr uint32_t RTP_SEND_LOG_EVERY = 500;
// Nothing has come for this long, nor for a gap's wait: the FEC decoder lets
// a packet kept aside go, and a group whose parity came gives up its gaps.
constexpr uint32_t RTP_SILENCE_MS = 100;
// A stream silent this long has paused or ended: a FEC group still holding
// packets back, its parity not yet begun, lets them go.
constexpr uint32_t RTP_STREAM_PAUSE_MS = 2000;

class CSDRTPBase : public CSDFecEncProcess, public CSDFecDecProcess, public CSDQos, public CSDRtp {
public:
    // storeSize: entries of the sent-packet store (0: none); payloadType:
    // the channel's data type (12, 14 or 24); clock: the millisecond clock
    // for time stamps, arrival times and ages (null: the real clock); waiter:
    // the pacing waits (null: real time).
    CSDRTPBase(int32_t storeSize, int32_t payloadType, const char* name, ISDClock* clock = nullptr,
               ISDWaiter* waiter = nullptr);
    ~CSDRTPBase() override;

    // Makes the pool and arms encoder, decoder, reorder buffer and RTP
    // writer; 1, or 0 with everything made released. A created channel must
    // be stopped before it is created again.
    int Create(CSDCommReciveProcess* recvProcess, CSDNeedRemoteRetransRequestBase* retrans,
               SendFunc sendFn, void* sendUser);
    // Refuses sends at once, then releases pool, FEC state, reorder window and
    // RTP handle. The channel can be created again.
    virtual void Stop();
    bool IsCreated() const { return m_pPacketPool != nullptr; }

    // ---- sending (any thread; serialised by the send lock) ----------------------
    // The single entry into the FEC encoder: 1 when the encoder accepted the
    // packet, 0 otherwise. arg is passed to SendFunc with every datagram this
    // call causes.
    int SendPacket(int32_t payloadType, int32_t len, const uint8_t* payload, int32_t arg,
                   int32_t sliceCount, int32_t sliceIndex);
    int SendRtp(T_PacketBuffer* packet, T_PacketBuffer* copy, int32_t arg) override;
    int SendRaw(const uint8_t* datagram, int32_t len, int32_t arg) override;
    // Finishes the FEC group being sent when the stream has left it short of
    // its size (FecEncode_Flush): its parity goes out behind its last packet,
    // with the pass-through argument 1. minIdleMs 0: at once (the stream
    // ends); else only once no media packet has been staged for that long
    // (the stream pauses). 1 when parity went out, else 0.
    int FlushFecGroup(uint32_t minIdleMs);

    // ---- receiving (the owner's receive thread) -------------------------------
    // 0 when the datagram was taken (also when it was then dropped as a
    // duplicate, stale or empty), -1 when no pool buffer was free or it is not
    // a valid RTP packet of this channel. May change the datagram's bytes.
    int RecvRtpPacket(uint8_t* datagram, int32_t len);
    // What the receive path does between datagrams, for the owner's
    // housekeeping: held packets whose wait is over move on, and a FEC group
    // left incomplete once nothing more came is rebuilt or passed on. 1 when
    // the decoder let anything go; 0 otherwise or before Create.
    int ProcessHeldPackets();
    void OnFecOutput(T_PacketBuffer* packet) override;
    T_PacketBuffer* GetFreeBuffer() override;
    // Hands the data of a checked block to the receive adapter; 1, or 0
    // without an adapter.
    virtual int OnRecvRtpPayload(int32_t len, const uint8_t* payload);
    // Whether a received packet's payload is one the channel can read, asked
    // before it takes a number's place in the reorder buffer (and so a
    // position in its FEC group): a datagram the channel would refuse must
    // not push the real one of that number out as a duplicate. Every packet
    // here; a framing channel checks its block.
    virtual bool IsReadablePayload(const T_PacketBuffer& /*packet*/) { return true; }
    virtual void SendNackRequest(uint16_t /*first*/, uint16_t /*last*/) {}
    virtual void OnRecvNackRequest(int32_t /*len*/, const uint8_t* /*payload*/) {}

    // ---- the reorder buffer's questions ------------------------------------------
    void QosOutput(T_PacketBuffer* packet) override;
    int NeedWaitLostPacket(T_PacketBuffer* packet) override;
    int FecCannotRecover(T_PacketBuffer* packet) override;
    void RequestRetrans(uint16_t first, uint16_t last) override;
    uint32_t GetNackRtt() override;
    int IsNackAvailable() override;
    void OnLatePacket(T_PacketBuffer* packet) override;
    void OnNewStream() override;

    // ---- settings -------------------------------------------------------------
    int32_t SetPacketPoolSize(int32_t count);  // clamped to 200..3000; the stored value
    // The hub copies this on every received datagram while the owner may
    // create or stop the channel: an atomic, so neither write is torn or lost.
    void SetNackAvailable(int32_t on) { m_nNackAvailable.store(on, std::memory_order_relaxed); }
    // Requests (payload type 24) travel inside this channel, or not; set
    // while the channel is stopped.
    void EnableInbandNack();
    void SetInbandNack(int32_t on);
    int32_t IsInbandNack() const { return m_nInbandNack; }

    float GetSendBitrate() const { return m_fSendBitrate.load(std::memory_order_relaxed); }
    // The number the next datagram takes; read under the send lock, since a
    // hub thread (housekeeping's reports and idle flush) may be numbering.
    uint16_t GetNextSeq() const;
    const char* GetChannelName() const { return m_szBaseName; }
    ISDClock* Clock() const { return m_pChannelClock; }
    ISDWaiter* Waiter() const { return m_pWaiter; }
    PacketBufMan* Pool() const { return m_pPacketPool; }

protected:
    int StageAndEncode(int32_t payloadType, int32_t len, const uint8_t* payload, int32_t arg,
                       int32_t sliceCount, int32_t sliceIndex);  // caller holds m_csSend
    bool TakesCurrentSeq(int32_t payloadType) const;
    void CountSendRate(const T_PacketBuffer* packet);
    void ReleaseCore();  // caller holds m_csState and m_csSend

    ISDClock* m_pChannelClock;
    ISDWaiter* m_pWaiter;
    // Per-datagram faults of the receive path: the first of a kind, then
    // every 100th, a few a second at most, so that a hostile stream cannot
    // flood the log.
    CSDLogEvery m_logNotCreated{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logPoolEmpty{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logBadRtp{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logNoAdapter{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logHandedOn{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    std::atomic<uint16_t> m_usMaxPayloadLen{0};  // 1404 while created, else 0
    uint16_t m_usSeq = 0;                        // next sequence number; m_csSend
    CSDCommReciveProcess* m_pRecvProcess = nullptr;
    CSDNeedRemoteRetransRequestBase* m_pRetransRequest = nullptr;
    T_PacketBuffer* m_pStaging;             // owned; m_csSend
    PacketBufMan* m_pPacketPool = nullptr;  // made by Create, freed by Stop
    std::mutex m_csState;                   // Create, Stop and the receive path; before m_csSend
    mutable std::mutex m_csSend;            // every send
    int32_t m_nPoolSize = RTP_POOL_DEFAULT;
    uint32_t m_nSendCalls = 0;                // m_csSend; thins out per-packet log lines
    uint32_t m_nLastMediaMs = 0;              // m_csSend; when a media packet was last staged
    uint32_t m_nLastPutMs = 0;                // m_csState; when a packet last went into the window
    uint32_t m_nRateWindowTs = 0;             // m_csSend
    uint64_t m_nRateWindowBytes = 0;          // m_csSend
    std::atomic<float> m_fSendBitrate{0.0f};  // kbit/s; read by the statistics
    CSDHandedOnMemory m_handedOn;             // the receive path's
    std::atomic<int32_t> m_nNackAvailable{0};
    std::atomic<int32_t> m_nInbandNack{0};
    std::atomic<int32_t> m_nSendStopped{1};
    char m_szBaseName[64];
};

// ---- channel --------------------------------------------------------------------
constexpr int32_t FRAME_DEC_STREAM_BUF_SIZE = 2073600;  // slice framing's frame buffer
constexpr uint32_t RTP_REPORT_FIELDS = 7;

class CSDRTPSliceCommn : public CSDRTPBase {
public:
    CSDRTPSliceCommn(int32_t storeSize, int32_t dataPayloadType, const char* name,
                     ISDClock* clock = nullptr, ISDWaiter* waiter = nullptr);
    ~CSDRTPSliceCommn() override;

    // sliceMode 0: block framing, 1: slice framing. 1, or 0 with everything
    // made released.
    int Create(int32_t sliceMode, CSDCommReciveProcess* recvProcess,
               CSDNeedRemoteRetransRequestBase* retrans, SendFunc sendFn, void* sendUser);
    // Stops the workers, then the core; frees the frame buffer.
    void Stop() override;

    // 1 when the data went out, 0 otherwise. Block framing: one block.
    int SendData(int32_t len, const uint8_t* data, int32_t sliceCount, int32_t sliceIndex);
    // Checks the framing block and dispatches it by magic; 1 when taken.
    int OnRecvRtpPayload(int32_t len, const uint8_t* payload) override;
    // Parity aside, a packet's payload is a framing block (or slice) whose
    // head, length and CRC hold; a refused one is logged as
    // OnRecvRtpPayload would ("Recv invalid packet!").
    bool IsReadablePayload(const T_PacketBuffer& packet) override;
    // Reads and checks a received block (or slice, in slice framing) into a
    // slice view (frame fields 0 in block framing). False when the head, the
    // data or the CRC is wrong; the caller logs its own message with
    // out->len.
    bool ReadFramingBlock(int32_t len, const uint8_t* payload, T_NetSlice* out) const;
    int32_t IsSliceMode() const { return m_nSliceMode; }

    // ---- reports, requests and redundancy (SDRTPCommReport.cpp) ---------------
    virtual int SendReport();
    int OnRecvReport(uint32_t len, const uint8_t* data);  // a block with the report magic
    uint32_t GetRttMs() const;
    // The round trip for the reorder buffer's wait: GetRttMs, at least 1 once
    // measured, 0 while not.
    uint32_t GetMeasuredRttMs() const;
    int32_t HasRemoteReport() const { return m_nReportReceived; }
    // Reports taken from the peer since Create: a sender tells from it
    // whether its receiver still answers.
    uint32_t GetRemoteReportCount() const { return m_nReportCount.load(); }
    uint32_t GetPeerLossPercent() const { return m_nPeerLossPercent; }
    // The mean loss percent of the peer's reports since Create, over those
    // that saw anything arrive (below 100); -1 before any.
    double GetPeerLossMean() const;
    int SetFecRedundancy(int32_t percent);
    int SetFecGroupSize(int32_t count);
    int SetFecOffset(uint8_t percent);
    uint8_t GetFecOffset() const { return m_nRedundancyOffset.load(); }
    void EnableDynamicRedundancy();
    void SendNackRequest(uint16_t first, uint16_t last) override;
    void SendIdrRequest();
    uint32_t GetIdrRequestsSent();
    // One line of what the channel's receive side went through since it
    // was created: packets, what was missing in turn and what repaired it.
    // Call once no datagram is put any more.
    void LogReceiveSummary();
    static int NackSendProc(int length, unsigned char* message, void* channel);
    void OnRecvNackRequest(int32_t len, const uint8_t* payload) override;
    void OnRemoteIdrRequest() override;
    void OnFecLoss() override;
    void SetRemoteIdrCallback(IdrRequestFunc func, void* user);
    void SetFecLossCallback(FecLossFunc func, void* user);
    void SetNackRequestProcess(CSDCommReciveProcess* process);
    // Called by Create: dynamic redundancy off, offset 0, peer loss 100,
    // report fields, round-trip time and report-received flag cleared, a new
    // request serial, no key-frame request sent yet.
    void ResetReportState();

    // ---- slice framing (SDRTPCommSlice.cpp) ----------------------------------
    // Cuts one frame into slices and sends or paces them; 1 when taken.
    int SendFrameSlices(int32_t len, const uint8_t* data);
    // Reassembly of one checked slice with the data magic; 1, or 0 without a
    // frame buffer.
    int OnRecvSlice(const T_NetSlice& slice);
    static int SmootherProc(int length, unsigned char* slice, void* channel);
    void SetFrameRateForSmoother(int32_t framesPerSecond);
    // Slices per 5 ms batch when a frame of sliceCount slices is paced over
    // frameIntervalMs less the last overrun; 0 means no pacing waits.
    static int32_t PacingBatchSize(int32_t sliceCount, int32_t frameIntervalMs, int32_t overrunMs);

protected:
    friend struct SliceFramingImpl;  // the helpers of SDRTPCommSlice.cpp
    int SendBlock(int32_t len, const uint8_t* data, int32_t sliceCount, int32_t sliceIndex);
    bool ReadFramingHead(int32_t len, const uint8_t* payload, T_NetSlice* out) const;
    bool TakeFramingBlock(int32_t len, const uint8_t* payload, T_NetSlice* out, CSDLogEvery& log,
                          const char* refusal);
    void AdaptRedundancy(uint32_t lossPercent);  // receive thread
    bool ResetConnectionState(int32_t sliceMode);
    void CloseWorkers();
    CSDThreadProcessData2* ReadyWorker(CSDThreadProcessData2*& worker,
                                       SDProcessDataFunc handler);  // caller holds m_csRequest
    void FreeFrameBuffer();

    // The two workers are made on demand, on the receive thread (requests)
    // or the owner's send thread (pacing), while Stop runs on the owner's
    // control thread: they are made, started and shut under their own lock,
    // so that two callers never make two workers and none is started once
    // Stop has shut them.
    std::mutex m_csRequest;
    bool m_bWorkersOpen = false;                     // m_csRequest; from Create to Stop
    CSDThreadProcessData2* m_pSmoother = nullptr;    // pacing worker; owned; m_csRequest
    CSDThreadProcessData2* m_pNackSender = nullptr;  // request worker; owned; m_csRequest
    CSDCommReciveProcess* m_pNackRecvProcess = nullptr;
    uint32_t m_nRequestSerial = 0;    // m_csRequest
    CSDKeyFrameLimit m_idrLimit;      // m_csRequest
    uint32_t m_nIdrRequestsSent = 0;  // m_csRequest
    int32_t m_nDataPayloadType;
    char m_szName[64];

    // Redundancy control.
    uint8_t m_bDynamicRedundancy = 0;
    uint8_t m_nRedundancy = FEC_DEFAULT_REDUNDANCY;
    uint8_t m_nConfiguredRedundancy = FEC_DEFAULT_REDUNDANCY;
    std::atomic<uint8_t> m_nRedundancyOffset{0};  // the owner may change it while running
    uint8_t m_nFecGroupSize = FEC_DEFAULT_GROUP_SIZE;
    // Report state: written on the receive thread, read by the sender of the
    // reports without a lock (single 32-bit fields).
    std::atomic<uint32_t> m_nPeerLossPercent{100};
    std::atomic<int32_t> m_nReportReceived{0};
    std::atomic<uint32_t> m_nReportCount{0};
    // The reports below 100 % in the high word, their percents summed in the
    // low one: one atomic, so a reader never pairs a sum with another count.
    std::atomic<uint64_t> m_nPeerLossTally{0};
    // What the next report echoes of the last one received: written on the
    // receive thread, read by the sender of the reports, always as a pair.
    struct T_ReportEcho {
        SD_Timeval arrival;   // our clock
        SD_Timeval peerSend;  // the peer's clock, as it wrote it
    };
    std::mutex m_csEcho;
    T_ReportEcho m_echo{};         // m_csEcho
    CSDReportPace m_reportPace{};  // m_csEcho
    // The learned round trip in ms, one word so that a reader never pairs the
    // seconds of one sample with the microseconds of another.
    std::atomic<uint32_t> m_nRttMs{0};
    std::atomic<bool> m_bRttMeasured{false};  // a report has given m_nRttMs
    // Per-datagram faults of reports, requests, blocks and slices, on the
    // channel's clock.
    CSDLogEvery m_logBadReport{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logRedundancy{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logBadRequest{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logNoRequestAdapter{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logBadBlock{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logBadCrc{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logBadMagic{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logBadSlice{SD_LOG_EVERY_PACKETS, m_pChannelClock};
    CSDLogEvery m_logSliceLost{1, m_pChannelClock};  // each, a few a second at most

    int32_t m_nSliceMode = 0;
    // Slice framing: sending.
    std::atomic<uint32_t> m_nSentFrames{0};
    // Slice framing: reassembly (receive thread).
    int32_t m_bWaitFirstSlice = 1;
    uint32_t m_nLastFrameNo = 0;
    uint32_t m_nLastSliceIndex = 0;
    uint32_t m_nLastSliceCount = 0;
    int32_t m_nAssembled = 0;
    int32_t m_bSliceLost = 0;
    int32_t m_bPrevFrameLost = 0;
    uint8_t* m_pFrameDecStreamBuf = nullptr;
    // Slice framing: pacing.
    std::atomic<int32_t> m_nFrameIntervalMs{0};  // the owner may set it while frames go out
    int32_t m_nBatchSize = 0;
    uint32_t m_nFrameStartMs = 0;
    int32_t m_bPacingOn = 1;
    int32_t m_nOverrunMs = 0;
    CSDEvent m_evPacing;

    IdrRequestFunc m_pfnIdrRequest = nullptr;
    void* m_pIdrRequestUser = nullptr;
    FecLossFunc m_pfnFecLoss = nullptr;
    void* m_pFecLossUser = nullptr;
};
