/*
 * Sends copy-mode video access units and ADTS frames through a CSDTerminal of its own. Open checks
 * the peer, brings the terminal online on a probed free base port, points it at the peer, and sets
 * the frame rate and simulated loss. The On* calls give each unit a stamp from its medium's
 * SendStamper and pass it to the terminal. Stats reads CTerminalStats while the terminal exists,
 * and after that its last figures. A null m_terminal marks the sink as closed, and each call
 * checks it before using the terminal.
 */
#include "TerminalSendSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "SDLog.h"
#include "SDMediaTime.h"
#include "SDRtp.h"
#include "SDTerminal.h"

namespace {

// A UDP port bound on any address for a moment: the port, or 0.
uint16_t ProbePort(uint16_t port) {
    // Port 0 lets the system pick a free port, and getsockname reads which one was bound. The
    // socket closes at once, so the port was only free a moment ago.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    uint16_t bound = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        bound = ntohs(address.sin_port);
    }
    close(fd);
    return bound;
}

// A base whose port and port + 2 were free a moment ago, or 0.
uint16_t FreeBase() {
    // A base above AVPROCESS_MAX_BASE_PORT counts as none, so Open tries again. Port base + 2 is
    // probed as well because video uses it.
    const uint16_t base = ProbePort(0);
    if (base == 0 || base > AVPROCESS_MAX_BASE_PORT) {
        return 0;
    }
    return ProbePort(static_cast<uint16_t>(base + 2)) != 0 ? base : 0;
}

}  // namespace

CTerminalSendSink::CTerminalSendSink(ISDClock* clock, ISDWaiter* waiter)
    : m_clock(clock), m_waiter(waiter), m_stats(clock) {}

CTerminalSendSink::~CTerminalSendSink() {
    Close();
}

bool CTerminalSendSink::Open(const SendStreamInfo& info, std::string* error) {
    // The terminal takes encoded units only: H.264 access units and ADTS frames.
    if (!info.copy) {
        *error = "the terminal sink sends only with --copy";
        return false;
    }
    in_addr peer{};
    // The peer port obeys the same upper bound as the local base, since video goes to peer port +
    // 2.
    if (inet_pton(AF_INET, info.peerAddress.c_str(), &peer) != 1 || info.peerPort == 0 ||
        info.peerPort > AVPROCESS_MAX_BASE_PORT) {
        *error = "bad peer " + info.peerAddress + ":" + std::to_string(info.peerPort);
        return false;
    }
    m_terminal = std::make_unique<CSDTerminal>(nullptr, m_clock, m_waiter);
    // The stampers restart with each Open, so no stamp of an earlier run carries over.
    m_videoStamps = SendStamper{};
    m_audioStamps = SendStamper{};
    // The NACK switch on: the client's requests are served when it sends any.
    m_terminal->IFace_SetTransParams(kJitterMs, 1);
    // Another program may take a probed port before the terminal binds it.
    for (int attempt = 0; attempt < kPortAttempts && m_localBase == 0; ++attempt) {
        // Each attempt probes a new base, and IFace_OnlineUser returning 0 is taken as being
        // online there. Up to kPortAttempts bases are tried.
        const uint16_t base = FreeBase();
        if (base != 0 && m_terminal->IFace_OnlineUser("", base) == 0) {
            m_localBase = base;
        }
    }
    if (m_localBase == 0) {
        *error = "the terminal could not go online on a free port";
        // The terminal never went online, so it is dropped without IFace_OfflineUser.
        m_terminal.reset();
        return false;
    }
    // The silence and report figures count from the moment the terminal is online.
    m_stats.Start();
    // Video goes to peer port + 2 and audio to the peer port. A result other than 1 is a refusal,
    // and the terminal goes offline again.
    if (m_terminal->SetPeer(info.peerAddress.c_str(), static_cast<uint16_t>(info.peerPort + 2),
                            info.peerPort) != 1) {
        *error = "the terminal refused the peer " + info.peerAddress;
        GoOffline();
        return false;
    }
    if (info.frameRate > 0.0) {
        // The rate is rounded to whole frames: 29.97 gives 30 and 23.976 gives 24.
        m_terminal->IFace_SetVideoFrameRate(static_cast<int32_t>(std::lround(info.frameRate)));
    }
    if (info.lossPercent > 0) {
        m_terminal->SetVideoLossSimulate(RTP_LOSS_PERCENT, info.lossPercent);
    }
    SDLOG_INFO("Sending to %s:%u (audio), %u (video) from local port %u", info.peerAddress.c_str(),
               info.peerPort, info.peerPort + 2u, m_localBase);
    return true;
}

void CTerminalSendSink::OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                                          bool /*keyFrame*/) {
    // Sizes beyond 32 bits cannot be passed to the terminal, so such a unit is dropped.
    if (m_terminal == nullptr || bytes > UINT32_MAX) {
        return;
    }
    const uint64_t stamp = m_videoStamps.Stamp(timeMs);
    // One line per unit, matched with the client's "Remote video shown" lines.
    SDLOG_DEBUG("Video unit sent ts:%u", MediaTimeLow32(static_cast<int64_t>(stamp)));
    m_terminal->IFace_SendVideoStreamAt(data, static_cast<uint32_t>(bytes), stamp);
}

void CTerminalSendSink::OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) {
    if (m_terminal != nullptr && bytes <= UINT32_MAX) {
        m_terminal->IFace_SendAudioStreamAt(data, static_cast<uint32_t>(bytes),
                                            m_audioStamps.Stamp(timeMs));
    }
}

SendSinkStats CTerminalSendSink::Stats() {
    if (m_terminal == nullptr) {
        return m_stats.Last();
    }
    // A lastStamp of 0 or more marks a medium the sink has sent, so only figures for sent media
    // are reported.
    return m_stats.Read(*m_terminal, m_videoStamps.lastStamp >= 0, m_audioStamps.lastStamp >= 0);
}

void CTerminalSendSink::Close() {
    if (m_terminal == nullptr) {
        return;
    }
    // Sending is finished before the last Stats, so the kept figures include the end of the
    // stream. Last serves them once m_terminal is gone.
    m_terminal->FinishSending(kSendLingerMs);
    Stats();  // the figures at the close stay
    GoOffline();
}

void CTerminalSendSink::GoOffline() {
    m_terminal->IFace_OfflineUser();
    m_terminal.reset();
    // A base of 0 is what LocalBasePort reports while closed.
    m_localBase = 0;
}
