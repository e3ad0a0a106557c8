// The media process's sockets at work: the receive threads that pass the
// datagrams of each medium's source to the hub (SDStreamSource.h), the
// senders that the hub sends through (to that source only), the receivers
// that it hands payloads to, and the peer itself.
#include <arpa/inet.h>

#include "SDAVProcess.h"
#include "SDLog.h"
#include "SDUdpSocket.h"

// ---- peer ----------------------------------------------------------------------------------

int CAVProcess::SetPeer(const char* address, uint16_t videoPort, uint16_t audioPort) {
    CSDMutex create(&m_csCreate);
    in_addr peer{};
    if (!IsOpen() || address == nullptr || inet_pton(AF_INET, address, &peer) != 1) {
        SDLOG_ERROR("SetPeer failed, close flag:%d, peer ip:%.63s!", m_nClosed.load(),
                    address != nullptr ? address : "(null)");
        return 0;
    }
    if (videoPort != 0) {
        m_videoSource.Name(peer.s_addr, videoPort);
    }
    if (audioPort != 0) {
        m_audioSource.Name(peer.s_addr, audioPort);
    }
    return 1;
}

uint32_t CAVProcess::GetPeerAddress() const {
    const T_StreamPeer video = m_videoSource.Current();
    return video.address != 0 ? video.address : m_audioSource.Current().address;
}

uint16_t CAVProcess::GetBoundAudioPort() const {
    sockaddr_in local{};
    return UdpBoundAddress(m_nAudioSocket.load(), &local) ? ntohs(local.sin_port) : 0;
}

uint16_t CAVProcess::GetBoundVideoPort() const {
    sockaddr_in local{};
    return UdpBoundAddress(m_nVideoSocket.load(), &local) ? ntohs(local.sin_port) : 0;
}

uint32_t CAVProcess::GetBoundAddress() const {
    sockaddr_in local{};
    return UdpBoundAddress(m_nAudioSocket.load(), &local) ? local.sin_addr.s_addr : 0;
}

// ---- receive threads -------------------------------------------------------------------------

int CAVProcess::VideoRecvThreadProc(void* process) {
    if (process != nullptr) {
        static_cast<CAVProcess*>(process)->ReceiveLoop(Medium::kVideo);
    }
    return 0;
}

int CAVProcess::AudioRecvThreadProc(void* process) {
    if (process != nullptr) {
        static_cast<CAVProcess*>(process)->ReceiveLoop(Medium::kAudio);
    }
    return 0;
}

int CAVProcess::VideoRecvThreadStop(void* process) {
    static_cast<CAVProcess*>(process)->m_nVideoRecvRun = 0;
    return 0;
}

int CAVProcess::AudioRecvThreadStop(void* process) {
    static_cast<CAVProcess*>(process)->m_nAudioRecvRun = 0;
    return 0;
}

// The receive's stop predicates: the thread's own run flag, so that a
// thread started before the process opens waits in its poll rather than
// spinning until Create has finished.
int CAVProcess::VideoRecvStopped(void* process) {
    return static_cast<CAVProcess*>(process)->m_nVideoRecvRun.load() != 1 ? 1 : 0;
}

int CAVProcess::AudioRecvStopped(void* process) {
    return static_cast<CAVProcess*>(process)->m_nAudioRecvRun.load() != 1 ? 1 : 0;
}

// The whole transport receive path of the medium runs here. A datagram that
// arrives while the process is not open is not passed on; the medium's
// source rule hands on the source's datagrams, and those it held for a
// source once it takes that one in.
void CAVProcess::ReceiveLoop(Medium medium) {
    const bool video = medium == Medium::kVideo;
    const std::atomic<int32_t>& run = video ? m_nVideoRecvRun : m_nAudioRecvRun;
    CSDStreamSource& streamSource = video ? m_videoSource : m_audioSource;
    const int handle = (video ? m_nVideoSocket : m_nAudioSocket).load();
    SDInterruptFunc stopped = video ? &CAVProcess::VideoRecvStopped : &CAVProcess::AudioRecvStopped;
    const StreamHandOnFunc toHub =
        video ? &CAVProcess::HandVideoToHub : &CAVProcess::HandAudioToHub;
    char buffer[SD_UDP_RECV_MAX];
    while (run.load() == 1 && handle != UDP_SOCKET_NONE) {
        sockaddr_in source{};
        const int result = UdpRecvFrom(handle, buffer, stopped, this, &source);
        if (result > 0 && IsOpen()) {
            const T_StreamPeer from{source.sin_addr.s_addr, source.sin_port};
            streamSource.Receive(from, reinterpret_cast<uint8_t*>(buffer), result, toHub, this);
        } else if (result < 0 && IsOpen() && video && m_recvFailedLog.Tick()) {
            SDLOG_ERROR("Video socket recv failed:%d!", result);
        }
    }
}

bool CAVProcess::HandVideoToHub(void* process, uint8_t* datagram, int32_t length) {
    return static_cast<CAVProcess*>(process)->m_Avcom.RecvVideoRtpPacket(length, datagram) == 1;
}

bool CAVProcess::HandAudioToHub(void* process, uint8_t* datagram, int32_t length) {
    return static_cast<CAVProcess*>(process)->m_Avcom.RecvAudioRtpPacket(length, datagram) == 1;
}

// ---- the hub's callbacks ---------------------------------------------------------------------

void CAVProcess::SendVideoRtpPacket(int32_t len, const uint8_t* data, void* user, int32_t /*arg*/) {
    if (user != nullptr) {
        static_cast<CAVProcess*>(user)->SendDatagram(Medium::kVideo, len, data);
    }
}

void CAVProcess::SendAudioRtpPacket(int32_t len, const uint8_t* data, void* user, int32_t /*arg*/) {
    if (user != nullptr) {
        static_cast<CAVProcess*>(user)->SendDatagram(Medium::kAudio, len, data);
    }
}

// Nothing leaves before the medium's source is known, and then only to it.
// The gate is the socket, not the open flag: Close marks the process closed
// before it joins the threads that may still be handing out what the hub
// numbered earlier (a drain of a channel's send order runs on whichever
// thread began it, so the parity of the last group, flushed by Close itself
// or by housekeeping's idle flush, may leave from a send or hub thread after
// that mark). The sockets close only once those threads have been joined.
void CAVProcess::SendDatagram(Medium medium, int32_t len, const uint8_t* data) {
    const bool video = medium == Medium::kVideo;
    OnDatagramOut(video, len, data);
    const int handle = (video ? m_nVideoSocket : m_nAudioSocket).load();
    const T_StreamPeer peer = (video ? m_videoSource : m_audioSource).Current();
    if (handle == UDP_SOCKET_NONE || peer.address == 0 || peer.port == 0) {
        return;
    }
    int32_t failed = 0;
    const int sent = UdpSendTo(peer.address, peer.port, handle, data, len, &failed);
    if (sent > 0) {
        m_nSentBytes += static_cast<uint64_t>(sent);
    } else if (sent < 0 && failed != 0 && video) {
        ++m_nSendFailures;
    }
}

void CAVProcess::OnVideoMediaPacket(int32_t len, const uint8_t* data, int32_t /*complete*/,
                                    int32_t /*prevLost*/, void* user) {
    if (user != nullptr && data != nullptr) {
        static_cast<CAVProcess*>(user)->OnMediaPacket(Medium::kVideo, len, data);
    }
}

void CAVProcess::OnAudioMediaPacket(int32_t len, const uint8_t* data, int32_t /*complete*/,
                                    int32_t /*prevLost*/, void* user) {
    if (user != nullptr && data != nullptr) {
        static_cast<CAVProcess*>(user)->OnMediaPacket(Medium::kAudio, len, data);
    }
}

// The header is checked only once the payload is known to hold one.
void CAVProcess::OnMediaPacket(Medium medium, int32_t len, const uint8_t* data) {
    if (!IsOpen()) {
        return;
    }
    const bool video = medium == Medium::kVideo;
    if (len < MEDIA_HEADER_LEN) {
        if (m_shortPacketLog.Tick()) {
            SDLOG_ERROR(video ? "Recv invalid video packet len:%d from server!"
                              : "Recv invalid audio packet len:%d from server!",
                        len);
        }
        return;
    }
    const uint8_t marker = data[MEDIA_HEADER_MARKER_OFFSET];
    if (marker != MEDIA_HEADER_MARKER) {
        if (m_badMarkerLog.Tick()) {
            SDLOG_ERROR(video ? "Recv invalid video packet:%d from server!"
                              : "Recv invalid audio packet:%d from server!",
                        marker);
        }
        return;
    }
    if (video) {
        OnReciveVideoData(len, data);
    } else {
        OnReciveAudioData(len, data);
    }
}

void CAVProcess::OnRemoteIdrRequest(void* user) {
    if (user != nullptr) {
        static_cast<CAVProcess*>(user)->OnIdrRequest();
    }
}
