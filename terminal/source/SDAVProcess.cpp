// The media process's life: Create, Close and the undo of a failed Create.
// What the sockets carry while the process is open is in
// SDAVProcessSockets.cpp.
#include "SDAVProcess.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "SDLog.h"
#include "SDUdpSocket.h"

namespace {

bool IsEmpty(const char* text) {
    return text[0] == '\0';
}

void NameThread(CSDThread& thread, const char* format, int32_t index) {
    char name[SD_NAME_SIZE];
    snprintf(name, sizeof(name), format, index);
    thread.SetName(name);
}

}  // namespace

CAVProcess::CAVProcess(ISDClock* clock, ISDWaiter* waiter)
    : m_Avcom(clock),
      m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_pWaiter(waiter != nullptr ? waiter : SD_RealWaiter()),
      m_nVideoSocket(UDP_SOCKET_NONE),
      m_nAudioSocket(UDP_SOCKET_NONE),
      m_videoSource(true, m_pClock),
      m_audioSource(false, m_pClock),
      m_assembler(AVPROCESS_STREAM_INDEX, &CAVProcess::DeliverVideoFrame, this, m_pClock) {
    m_VideoSendThread.SetName("VideoSendRtpThr");
    m_AudioSendThread.SetName("AudioSendRtpThr");
    NameThread(m_VideoOutputThread, "VideoOutputThr:%d", AVPROCESS_STREAM_INDEX);
    NameThread(m_AudioOutputThread, "AudioOutputThr:%d", AVPROCESS_STREAM_INDEX);
    m_videoSource.Pair(&m_audioSource);
    m_audioSource.Pair(&m_videoSource);
    m_VideoRecvThread.SetName("VideoRecvThr");
    m_AudioRecvThread.SetName("AudioRecvThr");
    m_evWatch.Create();
    m_evSmoother.Create();
}

CAVProcess::~CAVProcess() {
    if (IsOpen()) {
        Close();
    }
    m_evWatch.Close();
    m_evSmoother.Close();
}

// ---- Create ---------------------------------------------------------------------------------

int CAVProcess::Create(const char* remoteIp, uint32_t jitterMs, const char* localIp, uint16_t port,
                       int32_t fecMethod, int32_t fecRatio, int32_t fecGroupSize) {
    CSDMutex create(&m_csCreate);
    if (IsOpen() || localIp == nullptr || remoteIp == nullptr) {
        SDLOG_ERROR("CAVProcess create failed, close flag:%d,  local ip:%p  remote ip:%p!",
                    m_nClosed.load(), static_cast<const void*>(localIp),
                    static_cast<const void*>(remoteIp));
        return 0;
    }
    uint32_t peer = 0;
    if (!CheckCreateArguments(remoteIp, localIp, port, &peer)) {
        return 0;
    }
    PrepareSession(jitterMs, fecGroupSize, peer, localIp);
    // Port 0 asks the system for a port, for video as for audio.
    const uint16_t videoPort = port == 0 ? 0 : static_cast<uint16_t>(port + 2);
    if (!StartReceiveSide() || !StartSendSide() || !StartHub(fecMethod, fecRatio, fecGroupSize) ||
        !OpenSocket(Medium::kAudio, localIp, port) ||
        !OpenSocket(Medium::kVideo, localIp, videoPort)) {
        Teardown();
        return 0;
    }
    m_nClosed = 0;
    return 1;
}

// A base port above 65533 would put the video port at 0 or 1, where the
// socket binds wherever the system likes and no sender can reach it.
bool CAVProcess::CheckCreateArguments(const char* remoteIp, const char* localIp, uint32_t port,
                                      uint32_t* peer) const {
    if (strnlen(localIp, AVPROCESS_IP_TEXT_MAX + 1) > AVPROCESS_IP_TEXT_MAX) {
        SDLOG_ERROR("CAVProcess create failed, local ip longer than %d characters!",
                    static_cast<int32_t>(AVPROCESS_IP_TEXT_MAX));
        return false;
    }
    uint32_t bindAddress = 0;
    if (!UdpBindAddress(localIp, &bindAddress)) {
        SDLOG_ERROR("CAVProcess create failed, invalid local ip:%s!", localIp);
        return false;
    }
    if (port > AVPROCESS_MAX_BASE_PORT) {
        SDLOG_ERROR("CAVProcess create failed, port:%d leaves no video port!",
                    static_cast<int32_t>(port));
        return false;
    }
    *peer = 0;
    in_addr remote{};
    if (!IsEmpty(remoteIp)) {
        if (strnlen(remoteIp, AVPROCESS_IP_TEXT_MAX + 1) > AVPROCESS_IP_TEXT_MAX ||
            inet_pton(AF_INET, remoteIp, &remote) != 1) {
            SDLOG_ERROR("CAVProcess create failed, invalid remote ip:%.63s!", remoteIp);
            return false;
        }
        *peer = remote.s_addr;
    }
    return true;
}

// Steps that allocate nothing: the session's numbers and settings.
void CAVProcess::PrepareSession(uint32_t jitterMs, int32_t fecGroupSize, uint32_t peer,
                                const char* localIp) {
    m_nSendFailures = 0;
    m_nSentBytes = 0;
    m_nUnsentVideoFrames = 0;
    m_nUnsentAudioFrames = 0;
    m_nVideoSendPacksOut = 0;
    m_nAudioSendPacksOut = 0;
    m_watch.Reset();
    m_nFecGroupSize = fecGroupSize;
    m_jitterLimits = SD_JitterThresholds(jitterMs);
    // A video packet held longer than the jitter buffer's hold for a copy
    // of one before it would come too late to be shown on time.
    m_Avcom.SetVideoHoldLimitMs(m_jitterLimits.holdMs);
    m_nVideoFrameSeq = 0;
    m_nAudioFrameSeq = 0;
    m_videoSendClock = T_SendClock{};
    m_audioSendClock = T_SendClock{};
    m_assembler.Reset();
    m_smoother.Reset();
    m_evSmoother.Reset();
    m_Avcom.SetRemoteIdrCallback(&CAVProcess::OnRemoteIdrRequest, this);
    m_videoSource.Reset(peer);
    m_audioSource.Reset(peer);
    snprintf(m_szLocalIp, sizeof(m_szLocalIp), "%s", localIp);
    OnSessionStart();
}

// The frame buffer and the receive pools, without the threads that use them.
bool CAVProcess::MakeReceiveSide() {
    if (!m_assembler.Allocate()) {
        return false;
    }
    m_pVideoRecvPool = CreateDualQueue(AVPROCESS_VIDEO_RECV_PACKS, STREAM_PACK_SIZE);
    if (m_pVideoRecvPool == nullptr) {
        SDLOG_ERROR("CreateDualQueue for video recv:%d failed size:%d!", AVPROCESS_STREAM_INDEX,
                    AVPROCESS_VIDEO_RECV_PACKS);
        return false;
    }
    m_pAudioRecvPool = CreateDualQueue(AVPROCESS_AUDIO_RECV_PACKS, STREAM_PACK_SIZE);
    if (m_pAudioRecvPool == nullptr) {
        SDLOG_ERROR("CreateDualQueue for audio recv:%d failed size:%d!", AVPROCESS_STREAM_INDEX,
                    AVPROCESS_AUDIO_RECV_PACKS);
        return false;
    }
    return true;
}

bool CAVProcess::StartReceiveSide() {
    if (!MakeReceiveSide()) {
        return false;
    }
    m_nVideoOutputRun = 1;
    if (m_VideoOutputThread.CreateThread2(&CAVProcess::VideoOutputThreadProc, this,
                                          &m_nVideoOutputIndex,
                                          &CAVProcess::VideoOutputThreadStop) != 1) {
        SDLOG_ERROR("m_VideoOutputThread:%d create failed!.", AVPROCESS_STREAM_INDEX);
        return false;
    }
    m_nAudioOutputRun = 1;
    if (m_AudioOutputThread.CreateThread2(&CAVProcess::AudioOutputThreadProc, this,
                                          &m_nAudioOutputIndex,
                                          &CAVProcess::AudioOutputThreadStop) != 1) {
        SDLOG_ERROR("m_AudioOutputThread:%d create failed!.", AVPROCESS_STREAM_INDEX);
        return false;
    }
    return true;
}

bool CAVProcess::StartSendSide() {
    m_pVideoSendPool = CreateDualQueue(AVPROCESS_VIDEO_SEND_PACKS, STREAM_PACK_SIZE);
    if (m_pVideoSendPool == nullptr) {
        SDLOG_ERROR("MsgQCreate for video send failed!");
        return false;
    }
    m_pAudioSendPool = CreateDualQueue(AVPROCESS_AUDIO_SEND_PACKS, STREAM_PACK_SIZE);
    if (m_pAudioSendPool == nullptr) {
        SDLOG_ERROR("MsgQCreate for audio send failed!");
        return false;
    }
    m_nVideoSendRun = 1;
    if (m_VideoSendThread.CreateThread(&CAVProcess::VideoSendThreadProc, this,
                                       &CAVProcess::VideoSendThreadStop) != 1) {
        SDLOG_ERROR("m_VideoSendThread create failed!.");
        return false;
    }
    m_nAudioSendRun = 1;
    if (m_AudioSendThread.CreateThread(&CAVProcess::AudioSendThreadProc, this,
                                       &CAVProcess::AudioSendThreadStop) != 1) {
        SDLOG_ERROR("m_AudioSendThread create failed!.");
        return false;
    }
    m_evWatch.Reset();
    if (m_NetworkWatchThread.CreateThread(&CAVProcess::NetworkWatchThreadProc, this,
                                          &CAVProcess::NetworkWatchThreadStop) != 1) {
        SDLOG_ERROR("NetworkWatchThread Create failed");
        return false;
    }
    return true;
}

// Block framing (one terminal packet per framing block, no frame slicing in
// the transport), FEC groups aligned to frames, requests in-band.
bool CAVProcess::StartHub(int32_t fecMethod, int32_t fecRatio, int32_t fecGroupSize) {
    m_Avcom.DisableVideoSliceMode();
    m_Avcom.EnableDynamicFecGroupSize();
    m_Avcom.NackMuxMode = 1;
    if (m_Avcom.Create(&CAVProcess::OnVideoMediaPacket, &CAVProcess::OnAudioMediaPacket, this,
                       &CAVProcess::SendVideoRtpPacket, &CAVProcess::SendAudioRtpPacket, this,
                       fecMethod, fecRatio, fecGroupSize) == 0) {
        SDLOG_ERROR("m_Avcom create failed!");
        return false;
    }
    return true;
}

bool CAVProcess::OpenSocket(Medium medium, const char* localIp, uint16_t port) {
    const bool video = medium == Medium::kVideo;
    int handle = UDP_SOCKET_NONE;
    if (UdpSocketInit(&handle, localIp, port) != 0) {
        SDLOG_ERROR(video ? "UdpSocketInit for video media failed with port:%d!"
                          : "UdpSocketInit for audio media failed with port:%d!",
                    port);
        return false;
    }
    (video ? m_nLocalVideoPort : m_nLocalAudioPort) = port;
    (video ? m_nVideoSocket : m_nAudioSocket) = handle;
    (video ? m_nVideoRecvRun : m_nAudioRecvRun) = 1;
    CSDThread& thread = video ? m_VideoRecvThread : m_AudioRecvThread;
    const int started = video ? thread.CreateThread(&CAVProcess::VideoRecvThreadProc, this,
                                                    &CAVProcess::VideoRecvThreadStop)
                              : thread.CreateThread(&CAVProcess::AudioRecvThreadProc, this,
                                                    &CAVProcess::AudioRecvThreadStop);
    if (started != 1) {
        SDLOG_ERROR(video ? "m_VideoRecvThread create failed!"
                          : "m_AudioRecvThread create failed!");
        return false;
    }
    return true;
}

// ---- Close -------------------------------------------------------------------------------

void CAVProcess::Close() {
    CSDMutex create(&m_csCreate);
    CSDMutex video(&m_csVideo);
    CSDMutex audio(&m_csAudio);
    if (!IsOpen()) {
        return;
    }
    if (m_pVideoOutput != nullptr) {
        UndoReceiveSide();  // opened by OpenReceiveSide: nothing else was made
        return;
    }
    Teardown();
}

// Undoes whatever Create has built, in an order where no thread can reach
// something that is already gone: the receive threads first (nothing feeds
// the hub any more), the hub (nothing feeds the receive pools nor calls the
// senders), the watch, the send threads, the output threads; then the
// sockets, the pools and the frame buffer. Before all that, while the
// senders still send, the FEC groups that the last frames began are
// finished: their parity is what lets the peer rebuild the stream's end.
// It may be handed out by a thread joined below, after the process counts
// as closed; the sockets, which SendDatagram sends through, close last.
// That is the last resort for an owner that did not FinishSending: the
// slices that the send pools still hold are dropped, not sent.
void CAVProcess::Teardown() {
    m_Avcom.FlushSendGroups();
    m_nClosed = 1;
    StopReceiveThreads();
    m_Avcom.Close();
    m_evWatch.Post();
    m_NetworkWatchThread.CloseThread();
    StopSendSide();
    StopOutputSide();
    int video = m_nVideoSocket.exchange(UDP_SOCKET_NONE);
    int audio = m_nAudioSocket.exchange(UDP_SOCKET_NONE);
    UdpSocketClose(&video);
    UdpSocketClose(&audio);
    DestroyDualQueue(&m_pVideoSendPool);
    DestroyDualQueue(&m_pAudioSendPool);
    DestroyDualQueue(&m_pVideoRecvPool);
    DestroyDualQueue(&m_pAudioRecvPool);
    m_assembler.Free();
    ForgetSession();
}

// A descriptor is closed only after its receive thread has ended: closed
// under a polling thread, its number could be reused by another open and
// read by the old thread. Shutting its read side down ends a poll at once;
// the write side stays up, since the threads joined after this one may still
// hand out the parity of the last groups (SendDatagram).
void CAVProcess::StopReceiveThreads() {
    m_nVideoRecvRun = 0;
    m_nAudioRecvRun = 0;
    for (const std::atomic<int>* socket : {&m_nVideoSocket, &m_nAudioSocket}) {
        const int handle = socket->load();
        if (handle != UDP_SOCKET_NONE) {
            shutdown(handle, SHUT_RD);
        }
    }
    m_VideoRecvThread.CloseThread();
    m_AudioRecvThread.CloseThread();
}

void CAVProcess::StopSendSide() {
    StreamPack_PostStop(m_pVideoSendPool);
    StreamPack_PostStop(m_pAudioSendPool);
    m_nVideoSendRun = 0;
    m_evSmoother.Post();
    m_VideoSendThread.CloseThread();
    m_nAudioSendRun = 0;
    m_AudioSendThread.CloseThread();
}

void CAVProcess::StopOutputSide() {
    StreamPack_PostStop(m_pVideoRecvPool);
    StreamPack_PostStop(m_pAudioRecvPool);
    m_nVideoOutputRun = 0;
    m_VideoOutputThread.CloseThread();
    m_nAudioOutputRun = 0;
    m_AudioOutputThread.CloseThread();
}

// Runs once no worker thread is left.
void CAVProcess::ForgetSession() {
    m_nVideoFrameSeq = 0;
    m_nAudioFrameSeq = 0;
    m_videoSendClock = T_SendClock{};
    m_audioSendClock = T_SendClock{};
    m_assembler.Reset();
    m_videoSource.Reset(0);
    m_audioSource.Reset(0);
    m_szLocalIp[0] = '\0';
    m_nLocalVideoPort = 0;
    m_nLocalAudioPort = 0;
}

int CAVProcess::IsClosed(void* owner) {
    return owner == nullptr || !static_cast<CAVProcess*>(owner)->IsOpen() ? 1 : 0;
}
