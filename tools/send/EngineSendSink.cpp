/*
 * Drives a CSendEngine for the encode mode. Open refuses copy streams and receiver ports without
 * room for video. It then creates the engine on the first base port that opens, points its
 * terminal at the receiver and applies the optional bit rate and video loss. After that, pictures
 * pass through the picture fit to the engine and ADTS frames go straight to its terminal, each
 * medium stamped by its own SendStamper, which Open resets. Stats reads the terminal while the
 * engine lives and the kept figures after it is gone. Close drains the encode queue, lets the
 * terminal finish and keeps the figures; Abandon drops a refused Open without any of that.
 */
#include "EngineSendSink.h"

#include "PortMonitoring.h"
#include "SDLog.h"
#include "SDRtp.h"
#include "SendEngine.h"

namespace {

// At most this many base ports are tried, stepping by 4 because a base also uses base + 2; with
// the default 4000 they are 4000, 4004, 4008, 4012 and 4016.
constexpr int kCreateAttempts = 5;       // another program may take a port found free
constexpr int32_t kEngineBitRate = 150;  // kbit/s, the engine's rate for a factor of 1
constexpr uint32_t kDrainPauseMs = 2;
constexpr int kDrainPauses = 500;  // a second at most

}  // namespace

CEngineSendSink::CEngineSendSink(std::string localIp, uint16_t firstBasePort, ISDWaiter* waiter,
                                 ISDClock* clock)
    : m_localIp(std::move(localIp)),
      m_firstBasePort(firstBasePort),
      m_waiter(waiter != nullptr ? waiter : SD_RealWaiter()),
      m_clock(clock != nullptr ? clock : SD_RealClock()),
      m_stats(m_clock) {}

CEngineSendSink::~CEngineSendSink() {
    Close();
}

bool CEngineSendSink::Open(const SendStreamInfo& info, std::string* error) {
    if (info.copy) {
        *error = "the media engine sends decoded pictures and sound, not copies";
        return false;
    }
    if (info.peerPort == 0 || info.peerPort > AVPROCESS_MAX_BASE_PORT) {
        *error = "the receiver's port must leave room for video on it + 2";
        return false;
    }
    m_engine = std::make_unique<CSendEngine>(m_clock, m_waiter);
    uint16_t base = m_firstBasePort;
    // The loop leaves only by the break on an engine Open that returns 1 or through the failure
    // branch; a port check that does not report 1 ends the search at once rather than moving on to
    // the next base.
    for (int attempt = 0;; ++attempt, base = static_cast<uint16_t>(base + 4)) {
        if (attempt == kCreateAttempts || CPortMonitoring::GetPort(base) != 1) {
            m_engine.reset();
            *error = "the media engine cannot be created (see the log lines above)";
            return false;
        }
        if (m_engine->Open(m_localIp.c_str(), base) == 1) {
            break;
        }
    }
    m_localPort = base;
    // Both stampers are reset here, so each Open stamps its media from scratch.
    m_stats.Start();
    m_videoStamps = SendStamper{};
    m_audioStamps = SendStamper{};
    const auto peerPort = info.peerPort;
    // Video goes to peerPort + 2 and audio to peerPort; a receiver base of 5000 gets video on 5002
    // and audio on 5000.
    if (m_engine->Terminal()->SetPeer(info.peerAddress.c_str(), static_cast<uint16_t>(peerPort + 2),
                                      peerPort) != 1) {
        // From here on the engine is open, so a refusal goes through Abandon, which closes it
        // before dropping it.
        Abandon();
        *error = "bad receiver address '" + info.peerAddress + "'";
        return false;
    }
    if (info.bitrateKbps > 0) {
        // Half a kbit/s above, so that the engine's truncation lands on it.
        m_engine->ChangeBitrate(static_cast<float>((info.bitrateKbps + 0.5) / kEngineBitRate));
        if (m_engine->CurrentBitRate() != info.bitrateKbps) {
            Abandon();
            *error = "the encoder does not take " + std::to_string(info.bitrateKbps) + " kbit/s";
            return false;
        }
    }
    if (info.lossPercent > 0) {
        m_engine->Terminal()->SetVideoLossSimulate(RTP_LOSS_PERCENT, info.lossPercent);
    }
    // The fit is set to the engine's transmit size, so pictures leave it already at the size the
    // engine encodes.
    m_fit.Configure(m_engine->TransmitWidth(), m_engine->TransmitHeight(), info.pixelFormat,
                    info.shape);
    SDLOG_INFO("Sending to %s:%u from base port %u", info.peerAddress.c_str(),
               static_cast<unsigned>(peerPort), static_cast<unsigned>(m_localPort));
    return true;
}

// The picture fitted into the engine's size, so that its scaler only changes
// the format; packed BGR24 goes the capture way, anything else as a frame.
void CEngineSendSink::OnVideoPicture(const AVFrame& source, int64_t timeMs) {
    if (!m_engine) {
        return;
    }
    const uint64_t stamp = m_videoStamps.Stamp(timeMs);
    // Each picture handed over first lets the engine serve the receiver's pending requests, so a
    // key-frame request takes effect on this picture.
    m_engine->ServeRequests();
    const AVFrame* fitted = m_fit.Fit(source);
    if (fitted == nullptr) {
        return;
    }
    const AVFrame& picture = *fitted;
    // Only tightly packed BGR24 takes the capture path, whose call gets one buffer of width ×
    // height × 3 bytes, e.g. 230400 for 320x240; padded rows would not match that length.
    if (picture.format == AV_PIX_FMT_BGR24 && picture.linesize[0] == picture.width * 3 &&
        picture.width > 0 && picture.height > 0) {
        const auto width = static_cast<uint32_t>(picture.width);
        const auto height = static_cast<uint32_t>(picture.height);
        m_engine->SendVideoDataAt(nullptr, width, height, width * height * 3, picture.data[0],
                                  stamp);
        return;
    }
    m_engine->SendVideoDataAt(picture.format, &picture, stamp);
}

void CEngineSendSink::OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) {
    // A frame too large for the terminal's 32-bit length is dropped without notice.
    if (m_engine && bytes <= UINT32_MAX) {
        m_engine->Terminal()->IFace_SendAudioStreamAt(data, static_cast<uint32_t>(bytes),
                                                      m_audioStamps.Stamp(timeMs));
    }
}

void CEngineSendSink::OnVideoAccessUnit(const uint8_t*, size_t, int64_t, bool) {}

SendSinkStats CEngineSendSink::Stats() {
    if (!m_engine) {
        return m_stats.Last();
    }
    // Each flag says whether that medium has been stamped since Open, that is, whether any of it
    // was handed to the engine.
    return m_stats.Read(*m_engine->Terminal(), m_videoStamps.lastStamp >= 0,
                        m_audioStamps.lastStamp >= 0);
}

// A refused Open: offline at once, nothing known.
void CEngineSendSink::Abandon() {
    // Unlike Close, this does not drain the queue, call FinishSending or take Stats.
    m_engine->Close();
    m_engine.reset();
}

void CEngineSendSink::Close() {
    if (m_engine) {
        // A null queue skips the wait.
        DualQueue* queue = m_engine->EncodeQueue();
        for (int pause = 0; pause < kDrainPauses && queue != nullptr && FullQueueSize(queue) > 0;
             ++pause) {
            m_waiter->Sleep(kDrainPauseMs);
        }
        m_engine->Terminal()->FinishSending(kSendLingerMs);
        // Reading now, while the terminal still exists, leaves these figures for Stats to return
        // once the engine is gone.
        Stats();  // the figures at the close stay
        m_engine->Close();
        m_engine.reset();
    }
}
