// The terminal calls: transport parameters, online and offline, sending,
// statistics, and the hand-over of received frames to the owner.
#include "SDTerminal.h"

#include <cstdio>
#include <cstring>

#include "SDH264Sniff.h"
#include "SDLog.h"

// The owner is kept in an atomic so the output threads' callbacks can read it while the destructor
// clears it; each callback does nothing when it is null.
CSDTerminal::CSDTerminal(CSDTermCmdIFace* owner, ISDClock* clock, ISDWaiter* waiter)
    : CAVProcess(clock, waiter), m_pOwner(owner) {}

// The locks are members: each goes with the object, after the last call
// that holds it has left (the media process's Close joins every thread).
CSDTerminal::~CSDTerminal() {
    // Going offline first stops every thread that could call the owner, so clearing the pointer
    // afterwards races with no callback.
    IFace_OfflineUser();
    m_pOwner = nullptr;
}

// The value is stored before it is checked, so a value over the cap (900 ms, say) is replaced by
// 600 ms, while the log still shows the 900 asked for.
void CSDTerminal::IFace_SetTransParams(uint32_t jitterMs, int32_t nack) {
    m_nJitterMs = jitterMs;
    if (jitterMs > TERMINAL_MAX_JITTER_MS) {
        SDLOG_ERROR("IFace_SetTransParams with invald jitter buff:%d ms!",
                    static_cast<int32_t>(jitterMs));
        m_nJitterMs = TERMINAL_MAX_JITTER_MS;
    }
    // The three redundancy settings ignore the caller and are always 1, 30 and 28.
    m_nFecMethod = TERMINAL_FEC_METHOD;
    m_nFecRatio = TERMINAL_FEC_RATIO;
    m_nFecGroupSize = TERMINAL_FEC_GROUP;
    SetVideoNack(nack);
    SDLOG_INFO("IFace_SetTransParams with buff:%d  fec method:%d ratio:%d group:%d nack:%d!",
               static_cast<int32_t>(jitterMs), m_nFecMethod, m_nFecRatio, m_nFecGroupSize, nack);
}

// Needs a non-zero port and a local address text of at most AVPROCESS_IP_TEXT_MAX characters;
// strnlen reads no further than one past that limit.
int CSDTerminal::IFace_OnlineUser(const char* localIp, uint16_t port) {
    CSDMutex api(&m_csApi);
    if (port == 0) {
        SDLOG_ERROR("CSDQuorvel::Create failed, Local port and Remote port is all zero!");
        return -1;
    }
    // A null address binds to any address, like an empty one.
    const char* text = localIp != nullptr ? localIp : "";
    if (strnlen(text, AVPROCESS_IP_TEXT_MAX + 1) > AVPROCESS_IP_TEXT_MAX) {
        SDLOG_ERROR("CSDQuorvel::Create failed, Local ip longer than %d characters!",
                    static_cast<int32_t>(AVPROCESS_IP_TEXT_MAX));
        return -1;
    }
    char local[AVPROCESS_IP_TEXT_MAX + 1];
    snprintf(local, sizeof(local), "%s", text);
    if (IsOnline()) {
        SDLOG_WARN("user is still online when call IFace_OnlineUser, will offline first!");
        Offline();
    }
    // The flag is cleared before Create, so a failed Create leaves the terminal offline; it
    // becomes 1 only after Create returns 1.
    m_nOnline = 0;
    // The remote address is empty, so no remote peer is known when the sockets open.
    if (Create("", m_nJitterMs, local, port, m_nFecMethod, m_nFecRatio, m_nFecGroupSize) != 1) {
        SDLOG_ERROR("CSDQuorvel::Create failed Local ip:%s port:%d  Remote ip:%s port:%d", local,
                    port, "", 0);
        return -1;
    }
    SDLOG_INFO("CSDQuorvel::Create success with Local ip:%s port:%d  Remote ip:%s port:%d", local,
               port, "", 0);
    m_nOnline = 1;
    return 0;
}

void CSDTerminal::IFace_OfflineUser() {
    CSDMutex api(&m_csApi);
    Offline();
}

void CSDTerminal::Offline() {
    // The exchange lets only the call that sees 1 close, so a second Offline, or the destructor
    // after IFace_OfflineUser, returns at once.
    if (m_nOnline.exchange(0) != 1) {
        return;
    }
    // Both send locks are held, in the header's order, so no send is midway through a call while
    // Close runs; a send that starts later finds the flag already 0.
    CSDMutex video(&m_csVideoSend);
    CSDMutex audio(&m_csAudioSend);
    Close();
}

// ---- sending ---------------------------------------------------------------------------------

void CSDTerminal::IFace_SendVideoStream(const uint8_t* data, uint32_t length) {
    CSDMutex video(&m_csVideoSend);
    // The online check is made under the send lock, which Offline takes after clearing the flag,
    // so no video frame reaches a closed process.
    if (IsOnline()) {
        SendVideoStreamData(length, data);
    }
}

void CSDTerminal::IFace_SendAudioStream(const uint8_t* data, uint32_t length) {
    CSDMutex audio(&m_csAudioSend);
    SendAudioStreamData(length, data);
}

void CSDTerminal::IFace_SendVideoStreamAt(const uint8_t* data, uint32_t length,
                                          uint64_t timestampMs) {
    CSDMutex video(&m_csVideoSend);
    if (IsOnline()) {
        SendVideoStreamDataAt(length, data, timestampMs);
    }
}

void CSDTerminal::IFace_SendAudioStreamAt(const uint8_t* data, uint32_t length,
                                          uint64_t timestampMs) {
    CSDMutex audio(&m_csAudioSend);
    SendAudioStreamDataAt(length, data, timestampMs);
}

// ---- statistics --------------------------------------------------------------------------------

void CSDTerminal::IFace_GetLossPercent(float* videoRemote, float* videoLocal, float* audioRemote,
                                       float* audioLocal) {
    // Offline, each loss figure reads 100.0, and below each bit rate 0.0.
    CSDMutex api(&m_csApi);
    if (IsOnline()) {
        GetLossPercent(videoRemote, videoLocal, audioRemote, audioLocal);
        return;
    }
    *videoRemote = *videoLocal = *audioRemote = *audioLocal = 100.0f;
}

void CSDTerminal::IFace_GetBitrates(float* videoSend, float* videoRecv, float* audioSend,
                                    float* audioRecv) {
    CSDMutex api(&m_csApi);
    if (IsOnline()) {
        GetBitrates(videoSend, videoRecv, audioSend, audioRecv);
        return;
    }
    *videoSend = *videoRecv = *audioSend = *audioRecv = 0.0f;
}

int CSDTerminal::IFace_GetRtt() {
    CSDMutex api(&m_csApi);
    return IsOnline() ? GetRtt() : 0;
}

// ---- received frames (the output threads) -------------------------------------------------------

// Each session learns the picture size from its own first sequence
// parameter set.
void CSDTerminal::OnSessionStart() {
    m_nPicWidth = 0;
    m_nPicHeight = 0;
    m_nNoSizeCount = 0;
}

void CSDTerminal::OnVideoFrame(const uint8_t* data, uint32_t length, uint32_t pts, int32_t complete,
                               int32_t gap) {
    CSDTermCmdIFace* owner = m_pOwner.load();
    if (owner == nullptr) {
        return;
    }
    // Returns the key-frame flag and may fill in the picture size from a sequence parameter set.
    const int key = SD_SniffH264Frame(length, data, &m_nPicWidth, &m_nPicHeight);
    if (m_nPicWidth == 0 || m_nPicHeight == 0) {
        // Only every 400th frame dropped in a row is logged: the 400th, the 800th, and so on.
        if (++m_nNoSizeCount % TERMINAL_NO_SIZE_LOG_EVERY == 0) {
            SDLOG_ERROR("Cannot recv idr frame for a long time!");
        }
        return;
    }
    // For example, complete=1, gap=1, key=0 gives damaged 1, while the same gap on a key frame
    // gives 0.
    const uint32_t damaged = complete == 0 || (gap == 1 && key == 0) ? 1 : 0;
    owner->OnRecvVideo(
        data, length, pts,
        T_VideoFrameInfo{m_nPicWidth, m_nPicHeight, damaged, static_cast<uint32_t>(key)});
    // Reset after each handed-on frame, so the count covers only unbroken runs of drops.
    m_nNoSizeCount = 0;
}

void CSDTerminal::OnAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestamp) {
    CSDTermCmdIFace* owner = m_pOwner.load();
    if (owner != nullptr) {
        owner->OnRecvAudio(data, length, timestamp, T_AudioFrameInfo{{0, 0, 0}});
    }
}

int CSDTerminal::OnFrameDropInterval(int32_t interval) {
    CSDTermCmdIFace* owner = m_pOwner.load();
    // With no owner the answer is 0, which leaves the redundancy offset unchanged.
    return owner != nullptr ? owner->OnFrameDropInterval(interval) : 0;
}

void CSDTerminal::OnIdrRequest() {
    CSDTermCmdIFace* owner = m_pOwner.load();
    if (owner != nullptr) {
        SDLOG_INFO("Remote IDR request!");
        owner->OnIdrRequest();
    }
}
