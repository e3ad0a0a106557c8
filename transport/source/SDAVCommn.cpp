#include "SDAVCommn.h"

#include <initializer_list>
#include <vector>

#include "SDCallOut.h"
#include "SDCommon.h"
#include "SDLog.h"
#include "SDNackRequest.h"
#include "SDWorker.h"

namespace {

constexpr int32_t kFixedFecMethod = 1;
constexpr int kRequestCopies = 3;  // the peer drops the repeats by serial
constexpr uint32_t kRemoteNackWarnPasses = 300;

}  // namespace

CSDAVCommn::CSDAVCommn(ISDClock* clock, ISDWaiter* waiter)
    : m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_pWaiter(waiter != nullptr ? waiter : SD_RealWaiter()),
      m_objAudioPros(0, RTP_PT_AUDIO, "Audio", m_pClock, m_pWaiter),
      m_objAudioNackPros(0, RTP_PT_REQUEST, "AudioNack", m_pClock, m_pWaiter),
      m_objVideoPros(AVCOMM_VIDEO_STORE, RTP_PT_VIDEO, "Video", m_pClock, m_pWaiter),
      m_objVideoNackPros(0, RTP_PT_REQUEST, "VideoNack", m_pClock, m_pWaiter),
      m_audioDataAdapter(&CSDAVCommn::OnAudioData, this),
      m_audioNackAdapter(&CSDAVCommn::OnAudioNackRequest, this),
      m_audioRetrans(&CSDAVCommn::SendAudioNackRequest, &CSDAVCommn::GetAudioNackRtt, this),
      m_videoDataAdapter(&CSDAVCommn::OnVideoData, this),
      m_videoNackAdapter(&CSDAVCommn::OnVideoNackRequest, this),
      m_videoRetrans(&CSDAVCommn::SendVideoNackRequest, &CSDAVCommn::GetVideoNackRtt, this) {
    m_evHub.Create();
    ResetRttRing();
}

CSDAVCommn::~CSDAVCommn() {
    // Closing here keeps an owner's forgotten Close from leaving threads
    // that call into a destroyed hub.
    if (IsOpen()) {
        Close();
    }
    // A housekeeping pass or a delivery handler that outlived Close (held up
    // in a callback) is waited for here: both run on this hub.
    m_thdCreateHandle.WaitUntilEnded();
    delete m_pVideoDeliver;
    delete m_pAudioDeliver;
    m_evHub.Close();
}

// ---- life --------------------------------------------------------------------

int CSDAVCommn::CreateWithInbandNack(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj,
                                     SendFunc sendFuncV, SendFunc sendFuncA, void* sendObj,
                                     int32_t fecMethod, int32_t fecRatio, int32_t fecGroupSize) {
    NackMuxMode = 1;
    return Create(recvFuncV, recvFuncA, recvObj, sendFuncV, sendFuncA, sendObj, fecMethod, fecRatio,
                  fecGroupSize);
}

int CSDAVCommn::Create(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj, SendFunc sendFuncV,
                       SendFunc sendFuncA, void* sendObj, int32_t fecMethod, int32_t fecRatio,
                       int32_t fecGroupSize) {
    if (!CreateStreams(recvFuncV, recvFuncA, recvObj, sendFuncV, sendFuncA, sendObj, fecMethod,
                       fecRatio, fecGroupSize)) {
        return 0;
    }
    if (!StartHousekeeping()) {
        SDLOG_ERROR("m_thdCreateHandle::Create error!!");
        Close();  // datagrams may have come in while the hub stood open
        return 0;
    }
    SDLOG_INFO(
        "Create AVCom with params: FecMethod:%d  FecRatio:%d  FecGroupSize:%d  "
        "NackMuxMode:%d!",
        fecMethod, fecRatio, fecGroupSize, NackMuxMode);
    SDLOG_DEBUG(
        "RecvFuncV:%p RecvFuncA:%p RecvObj:%p SendFuncV:%p  SendFuncA:%p "
        "SendObj:%p!!",
        reinterpret_cast<void*>(recvFuncV), reinterpret_cast<void*>(recvFuncA), recvObj,
        reinterpret_cast<void*>(sendFuncV), reinterpret_cast<void*>(sendFuncA), sendObj);
    return 1;
}

// Everything of Create up to the housekeeping thread, under the audio-send
// lock; the hub is open when it returns true.
bool CSDAVCommn::CreateStreams(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj,
                               SendFunc sendFuncV, SendFunc sendFuncA, void* sendObj,
                               int32_t fecMethod, int32_t fecRatio, int32_t fecGroupSize) {
    std::lock_guard<std::mutex> audioSend(m_csAudioSend);
    if (IsOpen()) {
        SDLOG_ERROR("AVCom is created already!");
        return false;
    }
    ResetSession();
    if (sendFuncA != nullptr && !CreateAudio(sendFuncA, sendObj)) {
        return false;
    }
    if (NackMuxMode == 0) {
        m_nAudioRequests = 0;
    }
    if (sendFuncV != nullptr &&
        !CreateVideo(sendFuncV, sendObj, fecMethod, fecRatio, fecGroupSize)) {
        StopAudio();
        m_nAudioRequests = 0;
        m_objAudioNackPros.Stop();
        SDLOG_ERROR("m_objVideoPros::Create error!!");
        return false;
    }
    if (NackMuxMode == 0) {
        m_nVideoRequests = 0;
    }
    SetRecvFuncs(recvFuncV, recvFuncA, recvObj);
    m_audioDeliverGate.Open();
    m_videoDeliverGate.Open();
    // Open before the housekeeping thread starts: the thread ends as soon as
    // it finds the hub closed, and would then never send a report.
    m_bClosed = 0;
    return true;
}

// What one connection learns: traffic, the request serial and key-frame
// rule of the separate request channels, the round-trip ring and the
// sent-video counters.
void CSDAVCommn::ResetSession() {
    m_nTraffic = 0;
    m_nRequestSerial = NackRequest_DrawSerial(m_pClock->NowMs());
    m_idrLimit.Reset();
    {
        std::lock_guard<std::mutex> pass(m_passLock);
        ResetRttRing();
        m_nPassCount = 0;
        m_nLastSeenVideoFrames = 0;
    }
    m_nSentVideoFrames = 0;
    m_nVideoSent = 0;
}

// Caller holds the audio-send lock. Audio has fixed protection: 50 per cent
// in groups of 8, gaps passed on at once, no requests.
bool CSDAVCommn::CreateAudio(SendFunc sendFuncA, void* sendObj) {
    m_objAudioPros.SetPacketPoolSize(AVCOMM_AUDIO_POOL);
    ApplyRequestMode(m_objAudioPros, &m_audioNackAdapter, m_nAudioRequests);
    if (m_objAudioPros.Create(m_nAudioSliceMode, &m_audioDataAdapter, &m_audioRetrans, sendFuncA,
                              sendObj) == 0) {
        SDLOG_ERROR("m_objAudioPros::Create error!!");
        m_nAudioStarted = 0;
        return false;
    }
    m_nAudioStarted = 1;
    m_objAudioPros.DisableLostWait();
    m_objAudioPros.SetFecRedundancy(AVCOMM_AUDIO_REDUNDANCY);
    m_objAudioPros.SetFecGroupSize(AVCOMM_AUDIO_GROUP_SIZE);
    if (SDWorker_Ready(m_pAudioDeliver, &CSDAVCommn::DeliverAudio, this, "AVCom audio") ==
        nullptr) {
        StopAudio();
        return false;
    }
    return true;
}

// Caller holds the audio-send lock; takes the video-send lock.
bool CSDAVCommn::CreateVideo(SendFunc sendFuncV, void* sendObj, int32_t fecMethod, int32_t fecRatio,
                             int32_t fecGroupSize) {
    std::lock_guard<std::mutex> videoSend(m_csVideoSend);
    m_objVideoPros.SetPacketPoolSize(AVCOMM_VIDEO_POOL);
    m_objVideoPros.SetFecLossCallback(&CSDAVCommn::SendIdrRequest, this);
    ApplyRequestMode(m_objVideoPros, &m_videoNackAdapter, m_nVideoRequests);
    if (m_objVideoPros.Create(m_nVideoSliceMode, &m_videoDataAdapter, &m_videoRetrans, sendFuncV,
                              sendObj) == 0) {
        m_nVideoStarted = 0;
        return false;
    }
    m_nVideoStarted = 1;
    if (fecMethod == kFixedFecMethod) {
        if (fecRatio != 0) {
            m_objVideoPros.SetFecRedundancy(fecRatio);
        } else {
            FecEncode_SetFecSwitch(&m_objVideoPros, 0);
            FecEncode_SetFecSwitch(&m_objAudioPros, 0);
        }
    } else {
        m_objVideoPros.EnableDynamicRedundancy();
    }
    m_objVideoPros.SetFecGroupSize(fecGroupSize);
    if (SDWorker_Ready(m_pVideoDeliver, &CSDAVCommn::DeliverVideo, this, "AVCom video") ==
        nullptr) {
        StopVideo();
        return false;
    }
    return true;
}

// Both ways: a channel keeps its mode across a stop, so a create with
// NackMuxMode 0 after one with in-band requests must switch them off.
void CSDAVCommn::ApplyRequestMode(CSDRTPSliceCommn& channel, CSDCommReciveProcess* adapter,
                                  std::atomic<int32_t>& requestsFlag) {
    if (NackMuxMode == 1) {
        channel.SetNackRequestProcess(adapter);
        requestsFlag = 1;
    } else {
        channel.SetInbandNack(0);
    }
}

bool CSDAVCommn::StartHousekeeping() {
    m_evHub.Reset();
    m_thdCreateHandle.SetName("HandleForAvcom");
    return m_thdCreateHandle.CreateThread(&CSDAVCommn::HousekeepingLoop, this,
                                          &CSDAVCommn::HousekeepingStop) == 1;
}

// Only while no delivery can run: before the gates open, after they closed.
void CSDAVCommn::SetRecvFuncs(RecvFunc recvFuncV, RecvFunc recvFuncA, void* recvObj) {
    m_pfnRecvV = recvFuncV;
    m_pfnRecvA = recvFuncA;
    m_pRecvObj = recvObj;
}

void CSDAVCommn::Close() {
    // Closed first: every entry point gives up from now on, no RecvFunc
    // starts, and one that runs gets the stop budget to return.
    m_bClosed = 1;
    m_nTraffic = 0;
    for (CSDCallGate* gate : {&m_videoDeliverGate, &m_audioDeliverGate}) {
        if (!gate->Close()) {
            SDLOG_FATAL("AVCom close: a RecvFunc has not returned!");
        }
    }
    StopHousekeeping();
    for (CSDThreadProcessData2* worker : {m_pVideoDeliver, m_pAudioDeliver}) {
        if (worker != nullptr) {
            worker->Close();
        }
    }
    DrainEntryPoints();
    m_nTraffic = 0;
    if (m_nVideoStarted.load() != 0) {
        m_objVideoPros.LogReceiveSummary();
    }
    if (m_nAudioStarted.load() != 0) {
        m_objAudioPros.LogReceiveSummary();
    }
    StopVideo();
    StopAudio();
    StopRequestChannels();
    SetRecvFuncs(nullptr, nullptr, nullptr);
}

// Every entry point tests the closed flag again under its lock, so once each
// lock has been taken after the flag was set, no call is inside and none will
// get past its test. No lock is held while the owner is called (SDCallOut.h),
// so taking them cannot wait for a callback. From here on no entry point and
// no hub thread reaches the channels; their own request and pacing workers
// end with their Stop.
void CSDAVCommn::DrainEntryPoints() {
    for (std::mutex* lock : {&m_csVideoSend, &m_csAudioSend, &m_csVideoPut, &m_csAudioPut,
                             &m_csAudioNackPut, &m_csVideoNackPut}) {
        std::lock_guard<std::mutex> drain(*lock);
    }
}

// The loop ends on the posted event, which finds the hub closed; a pass
// held up in a SendFunc gets the stop budget.
void CSDAVCommn::StopHousekeeping() {
    m_thdCreateHandle.CloseThread();
}

// Caller holds the video-send lock, or is Close after the drain.
void CSDAVCommn::StopVideo() {
    m_nVideoStarted = 0;
    m_objVideoPros.Stop();
    if (m_pVideoDeliver != nullptr) {
        m_pVideoDeliver->Close();
    }
}

void CSDAVCommn::StopAudio() {
    m_nAudioStarted = 0;
    m_objAudioPros.Stop();
    if (m_pAudioDeliver != nullptr) {
        m_pAudioDeliver->Close();
    }
}

void CSDAVCommn::StopRequestChannels() {
    m_nAudioRequests = 0;
    m_nVideoRequests = 0;
    m_objVideoNackPros.Stop();
    m_objAudioNackPros.Stop();
}

// ---- media -------------------------------------------------------------------

int CSDAVCommn::SendAudio(int32_t len, const uint8_t* data) {
    if (!IsOpen()) {
        return 0;
    }
    CSDCallOutScope callOut;  // the datagrams leave once the locks are released
    std::lock_guard<std::mutex> audioSend(m_csAudioSend);
    if (!IsOpen() || m_nAudioStarted == 0) {
        return 0;
    }
    m_nTraffic = 1;
    return m_objAudioPros.SendData(len, data, 0, 0);
}

int CSDAVCommn::SendVideo(int32_t len, const uint8_t* data, int32_t sliceCount,
                          int32_t sliceIndex) {
    if (!IsOpen()) {
        return 0;
    }
    CSDCallOutScope callOut;
    std::lock_guard<std::mutex> videoSend(m_csVideoSend);
    if (!IsOpen() || m_nVideoStarted == 0) {
        return 0;
    }
    ++m_nSentVideoFrames;
    m_nTraffic = 1;
    return m_objVideoPros.SendData(len, data, sliceCount, sliceIndex);
}

int CSDAVCommn::SendVideo(int32_t len, const uint8_t* data) {
    return SendVideo(len, data, 0, 0);
}

// Under each stream's send lock, as a send call: Close drains it like one.
void CSDAVCommn::FlushSendGroups() {
    for (Stream stream : {Stream::kAudio, Stream::kVideo}) {
        const bool video = stream == Stream::kVideo;
        CSDCallOutScope callOut;  // the parity leaves once the lock is released
        std::lock_guard<std::mutex> send(video ? m_csVideoSend : m_csAudioSend);
        if (IsOpen() && (video ? m_nVideoStarted : m_nAudioStarted) != 0) {
            (video ? m_objVideoPros : m_objAudioPros).FlushFecGroup(0);
        }
    }
}

// Deliveries, requests and answers that the datagram causes go to the owner
// once the put lock is released.
int CSDAVCommn::RecvOn(CSDRTPSliceCommn& channel, std::mutex& lock,
                       const std::atomic<int32_t>& started, int32_t len, uint8_t* datagram) {
    CSDCallOutScope callOut;
    std::lock_guard<std::mutex> put(lock);
    if (!IsOpen() || started == 0) {
        return 0;
    }
    m_nTraffic = 1;
    return channel.RecvRtpPacket(datagram, len) == 0 ? 1 : 0;
}

int CSDAVCommn::RecvAudioRtpPacket(int32_t len, uint8_t* datagram) {
    return RecvOn(m_objAudioPros, m_csAudioPut, m_nAudioStarted, len, datagram);
}

int CSDAVCommn::RecvVideoRtpPacket(int32_t len, uint8_t* datagram) {
    // Requests on the separate channel are worth sending only once that
    // channel has heard from the peer.
    m_objVideoPros.SetNackAvailable(m_objVideoNackPros.HasRemoteReport());
    return RecvOn(m_objVideoPros, m_csVideoPut, m_nVideoStarted, len, datagram);
}

int CSDAVCommn::RecvAudioNackRtpPacket(int32_t len, uint8_t* datagram) {
    return RecvOn(m_objAudioNackPros, m_csAudioNackPut, m_nAudioRequests, len, datagram);
}

int CSDAVCommn::RecvVideoNackRtpPacket(int32_t len, uint8_t* datagram) {
    return RecvOn(m_objVideoNackPros, m_csVideoNackPut, m_nVideoRequests, len, datagram);
}

// ---- delivery ----------------------------------------------------------------

void CSDAVCommn::OnAudioData(void* hub, int32_t len, const uint8_t* data) {
    static_cast<CSDAVCommn*>(hub)->OnData(Stream::kAudio, len, data);
}

void CSDAVCommn::OnVideoData(void* hub, int32_t len, const uint8_t* data) {
    static_cast<CSDAVCommn*>(hub)->OnData(Stream::kVideo, len, data);
}

// Receive thread, under the stream's put lock. The delivery worker lives as
// long as the hub, so a post never meets a deleted one.
void CSDAVCommn::OnData(Stream stream, int32_t len, const uint8_t* data) {
    if (!IsOpen()) {
        return;
    }
    if (m_nDirectDeliver != 0) {
        // On the receive thread, once the receive path has released its locks.
        SD_CallOut([this, stream, payload = std::vector<uint8_t>(data, data + len)] {
            Deliver(stream, static_cast<int32_t>(payload.size()), payload.data());
        });
        return;
    }
    CSDThreadProcessData2* worker = stream == Stream::kAudio ? m_pAudioDeliver : m_pVideoDeliver;
    if (worker != nullptr) {
        worker->PostPackMessage(len, data);
    }
}

int CSDAVCommn::DeliverAudio(int length, unsigned char* data, void* hub) {
    static_cast<CSDAVCommn*>(hub)->Deliver(Stream::kAudio, length, data);
    return 0;
}

int CSDAVCommn::DeliverVideo(int length, unsigned char* data, void* hub) {
    static_cast<CSDAVCommn*>(hub)->Deliver(Stream::kVideo, length, data);
    return 0;
}

// A delivery worker's handler, or a direct delivery on the receive thread;
// no hub lock is held. The gate lets none start once Close has begun and
// lets Close wait for the running one.
void CSDAVCommn::Deliver(Stream stream, int32_t len, const uint8_t* data) {
    CSDCallGate& gate = stream == Stream::kAudio ? m_audioDeliverGate : m_videoDeliverGate;
    if (!gate.Enter()) {
        return;
    }
    CallReceiver(stream, len, data);
    gate.Leave();
}

void CSDAVCommn::CallReceiver(Stream stream, int32_t len, const uint8_t* data) {
    const bool audio = stream == Stream::kAudio;
    int32_t complete = 1;
    int32_t prevFrameLost = 0;
    if ((audio ? m_nAudioSliceMode : m_nVideoSliceMode) != 0) {
        if (len < 2) {
            return;  // a reassembled frame always carries its two trailer bytes
        }
        complete = data[len - 2];
        prevFrameLost = data[len - 1];
        len -= 2;
    }
    if (audio) {
        if (m_pfnRecvA != nullptr) {
            m_pfnRecvA(len, data, complete, prevFrameLost, m_pRecvObj);
        } else {
            OnRecvAudio(len, data);
        }
    } else if (m_pfnRecvV != nullptr) {
        m_pfnRecvV(len, data, complete, prevFrameLost, m_pRecvObj);
    } else {
        OnRecvVideo(len, data, complete, prevFrameLost);
    }
}

// ---- requests ----------------------------------------------------------------

void CSDAVCommn::OnAudioNackRequest(void* hub, int32_t len, const uint8_t* data) {
    static_cast<CSDAVCommn*>(hub)->OnNackRequest(Stream::kAudio, len, data);
}

void CSDAVCommn::OnVideoNackRequest(void* hub, int32_t len, const uint8_t* data) {
    static_cast<CSDAVCommn*>(hub)->OnNackRequest(Stream::kVideo, len, data);
}

// Receive thread: a request message from the peer, its framing block checked.
void CSDAVCommn::OnNackRequest(Stream stream, int32_t len, const uint8_t* data) {
    const bool audio = stream == Stream::kAudio;
    const int32_t requestSwitch =
        audio ? m_nAudioRequestSwitch.load() : m_nVideoRequestSwitch.load();
    const int32_t requests = audio ? m_nAudioRequests.load() : m_nVideoRequests.load();
    if (requestSwitch == 0 || requests == 0) {
        return;
    }
    CSDLogEvery& log = audio ? m_logBadAudioRequest : m_logBadVideoRequest;
    T_NackRequest request{};
    if (len < 0 || !NackRequest_Read(data, static_cast<size_t>(len), &request)) {
        SDLOG_EVERY(log, ERROR,
                    audio ? "Recv invalid audio nack request len:%d!"
                          : "Recv invalid video nack request len:%d!",
                    len);
        return;
    }
    if (!NackRequest_IsValid(request)) {
        SDLOG_EVERY(log, ERROR,
                    audio ? "Recv invalid audio nack request crc:%x!"
                          : "Recv invalid video nack request crc:%x!",
                    request.magic);
        return;
    }
    CSDRTPSliceCommn& channel = audio ? m_objAudioPros : m_objVideoPros;
    const int32_t started = audio ? m_nAudioStarted.load() : m_nVideoStarted.load();
    if (IsOpen() && started != 0) {
        FecEncode_RecvRemoteRequest(&request, &channel);
        if (!audio) {
            // A report pass at once: its send serves the queued request.
            m_evHub.Post();
        }
    }
}

void CSDAVCommn::SendAudioNackRequest(void* hub, uint16_t first, uint16_t last) {
    auto* self = static_cast<CSDAVCommn*>(hub);
    self->SendRequestThrice(self->m_objAudioNackPros, self->m_nAudioRequests, NACK_TYPE_RETRANS,
                            first, last);
}

void CSDAVCommn::SendVideoNackRequest(void* hub, uint16_t first, uint16_t last) {
    auto* self = static_cast<CSDAVCommn*>(hub);
    self->SendRequestThrice(self->m_objVideoNackPros, self->m_nVideoRequests, NACK_TYPE_RETRANS,
                            first, last);
}

// The separate request channels: the serial advances whether or not the
// message goes out. True when a copy went out.
bool CSDAVCommn::SendRequestThrice(CSDRTPSliceCommn& channel,
                                   const std::atomic<int32_t>& requestsFlag, uint32_t type,
                                   uint16_t first, uint16_t last) {
    const T_NackRequest request = NackRequest_Make(m_nRequestSerial++, type, first, last);
    if (!IsOpen() || requestsFlag == 0) {
        return false;
    }
    uint8_t message[NACK_REQUEST_BYTES];
    NackRequest_Write(request, message);
    int sent = 0;
    for (int i = 0; i < kRequestCopies; ++i) {
        sent += channel.SendData(static_cast<int32_t>(NACK_REQUEST_BYTES), message, 0, 0);
    }
    return sent > 0;
}

void CSDAVCommn::SendIdrRequest(void* hub) {
    static_cast<CSDAVCommn*>(hub)->SendHubIdrRequest();
}

// The video channel's loss callback when requests do not travel in-band: at
// most one key-frame request a second, the first one always.
void CSDAVCommn::SendHubIdrRequest() {
    const uint32_t now = m_pClock->NowMs();
    if (!m_idrLimit.Due(now)) {
        return;
    }
    if (!SendRequestThrice(m_objVideoNackPros, m_nVideoRequests, NACK_TYPE_IDR, 0, 0)) {
        return;  // no request channel runs: nothing to claim or count
    }
    SDLOG_INFO("Send Idr request to remote!");
    m_idrLimit.Sent(now);
}

uint32_t CSDAVCommn::GetAudioNackRtt(void* hub) {
    return static_cast<CSDAVCommn*>(hub)->NackRtt(Stream::kAudio);
}

uint32_t CSDAVCommn::GetVideoNackRtt(void* hub) {
    return static_cast<CSDAVCommn*>(hub)->NackRtt(Stream::kVideo);
}

// The round trip the reorder buffer starts from until it has learned its own.
uint32_t CSDAVCommn::NackRtt(Stream stream) {
    const bool audio = stream == Stream::kAudio;
    if ((audio ? m_nAudioRequests.load() : m_nVideoRequests.load()) == 0) {
        return 0;
    }
    if (NackMuxMode != 0) {
        const int32_t started = audio ? m_nAudioStarted.load() : m_nVideoStarted.load();
        return started != 0 ? (audio ? m_objAudioPros : m_objVideoPros).GetMeasuredRttMs() : 0;
    }
    return (audio ? m_objAudioNackPros : m_objVideoNackPros).GetMeasuredRttMs();
}

// ---- statistics --------------------------------------------------------------

uint32_t CSDAVCommn::GetVideoRtt() {
    if (m_nVideoStarted == 0) {
        return 0;
    }
    if (m_objVideoPros.GetLocalNack() == 1 && m_objVideoNackPros.HasRemoteReport() != 0 &&
        NackMuxMode == 0) {
        return m_objVideoNackPros.GetRttMs();
    }
    return m_objVideoPros.GetRttMs();
}

int CSDAVCommn::GetNetState(int32_t* out) {
    if (out == nullptr || m_nVideoSent == 0) {
        return 0;
    }
    const int32_t average = m_nRttAverage;
    out[0] = average != 0 ? average : static_cast<int32_t>(GetVideoRtt());
    uint32_t retrans = 0;
    uint32_t idr = 0;
    FecEncode_GetRequestCounts(&m_objVideoPros, &retrans, &idr);
    out[1] = static_cast<int32_t>(retrans - m_nRetransSnapshot);
    out[2] = static_cast<int32_t>(idr - m_nIdrSnapshot);
    m_nRetransSnapshot = retrans;
    m_nIdrSnapshot = idr;
    return 1;
}

// ---- settings ----------------------------------------------------------------

void CSDAVCommn::SetVideoNack(int32_t on) {
    SDLOG_INFO("Nack for video is:%s!", on == 1 ? "enable" : "disable");
    m_objVideoPros.SetLocalNack(on);
    m_objVideoPros.SetLossNotify(on);
    m_nVideoRequestSwitch = on;
}

void CSDAVCommn::SetVideoHoldLimitMs(uint32_t ms) {
    m_objVideoPros.SetHoldLimitMs(ms);
}

void CSDAVCommn::SetAudioNack(int32_t /*on*/) {
    SDLOG_WARN("Nack for audio is no longer supported!");
}

void CSDAVCommn::EnableDynamicFecGroupSize() {
    SDLOG_INFO("Dynamic Fec Group size for video is:%s!", "enable");
    m_objVideoPros.SetDynamicGroupSize(1);
}

void CSDAVCommn::SetRemoteIdrCallback(IdrRequestFunc func, void* user) {
    m_objVideoPros.SetRemoteIdrCallback(func, user);
}

void CSDAVCommn::SetVideoFecOffset(uint8_t percent) {
    m_objVideoPros.SetFecOffset(percent);
}

void CSDAVCommn::SetFecEnable(int32_t on) {
    const uint8_t value = on != 0 ? 1 : 0;
    FecEncode_SetFecSwitch(&m_objVideoPros, value);
    FecEncode_SetFecSwitch(&m_objAudioPros, value);
}

int CSDAVCommn::SetVideoLossSimulate(int32_t mode, int32_t param) {
    m_objVideoPros.SetLossSimulate(mode, param);
    return 1;
}

void CSDAVCommn::SetVideoFrameRate(int32_t framesPerSecond) {
    m_objVideoPros.SetFrameRateForSmoother(framesPerSecond);
}

// ---- housekeeping ------------------------------------------------------------

int CSDAVCommn::HousekeepingLoop(void* hub) {
    static_cast<CSDAVCommn*>(hub)->RunHousekeeping();
    return 0;
}

// The closed flag is set: the posted event ends the wait at once.
int CSDAVCommn::HousekeepingStop(void* hub) {
    static_cast<CSDAVCommn*>(hub)->m_evHub.Post();
    return 0;
}

// A pass needs traffic, which cannot have begun before the thread started,
// so the loop waits first; a closed hub ends it on waking.
void CSDAVCommn::RunHousekeeping() {
    while (IsOpen()) {
        m_pWaiter->WaitEvent(m_evHub, HousekeepingWaitMs());
        if (!IsOpen()) {
            break;
        }
        HousekeepingPass();
    }
}

// The reorder buffer's statistics period plus 100 ms, so that each report
// carries a freshly finished loss window.
uint32_t CSDAVCommn::HousekeepingWaitMs() {
    const uint32_t wait = m_nHousekeepingWaitMs;
    return wait != 0 ? wait : m_objVideoPros.GetStatPeriod() + AVCOMM_HOUSEKEEPING_EXTRA_MS;
}

// Held packets move on although no datagram arrives (the end of a stream):
// under the stream's put lock, as the receive path runs, before the reports.
void CSDAVCommn::ProcessHeldPackets() {
    for (Stream stream : {Stream::kAudio, Stream::kVideo}) {
        const bool video = stream == Stream::kVideo;
        CSDCallOutScope callOut;  // what goes on reaches the owner once the lock is released
        std::lock_guard<std::mutex> put(video ? m_csVideoPut : m_csAudioPut);
        if (IsOpen() && (video ? m_nVideoStarted : m_nAudioStarted) != 0) {
            (video ? m_objVideoPros : m_objAudioPros).ProcessHeldPackets();
        }
    }
}

// Like the reports, without a hub lock: the channel's send lock orders the
// parity with the stream's other datagrams.
void CSDAVCommn::FlushIdleGroups() {
    CSDCallOutScope callOut;  // the parity leaves once the channel's lock is released
    if (m_nAudioStarted != 0) {
        m_objAudioPros.FlushFecGroup(AVCOMM_FEC_FLUSH_IDLE_MS);
    }
    if (m_nVideoStarted != 0) {
        m_objVideoPros.FlushFecGroup(AVCOMM_FEC_FLUSH_IDLE_MS);
    }
}

void CSDAVCommn::HousekeepingPass() {
    ProcessHeldPackets();
    FlushIdleGroups();
    CSDCallOutScope callOut;  // the reports leave once the pass lock is released
    std::lock_guard<std::mutex> pass(m_passLock);
    if (m_nTraffic == 0) {
        return;
    }
    if (NackMuxMode == 0) {
        if (m_nAudioRequests != 0 && m_nAudioRequestSwitch != 0) {
            m_objAudioNackPros.SendReport();
        }
        if (m_nVideoRequests != 0 && m_nVideoRequestSwitch != 0) {
            if (++m_nPassCount % kRemoteNackWarnPasses == 0 &&
                m_objVideoNackPros.HasRemoteReport() == 0) {
                SDLOG_WARN("Remote maybe close video nack!!!");
            }
            m_objVideoNackPros.SendReport();
        }
    }
    const uint32_t sentFrames = m_nSentVideoFrames;
    m_nVideoSent = sentFrames != m_nLastSeenVideoFrames ? 1 : 0;
    m_nLastSeenVideoFrames = sentFrames;
    if (m_nVideoSent != 0) {
        UpdateRttAverage();
    }
    if (m_nAudioStarted != 0) {
        m_objAudioPros.SendReport();
    }
    if (m_nVideoStarted != 0) {
        m_objVideoPros.SendReport();
    }
}

void CSDAVCommn::ResetRttRing() {
    for (int i = 0; i < AVCOMM_RTT_SAMPLES; ++i) {
        m_aRttSamples[i] = 0;
        m_aRttWeights[i] = static_cast<float>(i + 1) / 15.0f;
    }
    m_nRttIndex = 0;
    m_nRttAverage = 0;
}

// Weights 1/15 .. 5/15 from the oldest to the newest of the last five
// samples; unfilled slots count as 0.
void CSDAVCommn::UpdateRttAverage() {
    if (m_nRttIndex >= AVCOMM_RTT_SAMPLES) {
        m_nRttIndex = 0;
    }
    m_aRttSamples[m_nRttIndex++] = GetVideoRtt();
    float sum = 0.0f;
    int slot = m_nRttIndex;
    for (int i = 0; i < AVCOMM_RTT_SAMPLES; ++i, ++slot) {
        if (slot >= AVCOMM_RTT_SAMPLES) {
            slot = 0;
        }
        sum += static_cast<float>(m_aRttSamples[slot]) * m_aRttWeights[i];
    }
    m_nRttAverage = static_cast<int32_t>(sum);
}
