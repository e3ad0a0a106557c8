#include "SendInput.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "SDCodecLog.h"
#include "SDLog.h"
#include "SDLogEvery.h"
#include "SendTrackChoice.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

constexpr AVRational kMs = {1, 1000};
// A file whose time goes back at every packet is damaged, not joined: its
// lines are few.
CSDLogEvery g_joinLog{100};
constexpr int kLiveRateProbePictures = 8;

// What libavformat opens for the user's name: "-" is standard input, as
// for the ffmpeg program.
std::string FormatUrl(const std::string& path) {
    return path == "-" ? "pipe:0" : path;
}

}  // namespace

AVRational SendFrameRate(const AVStream* stream) {
    const AVRational rate =
        stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? rate : AVRational{0, 1};
}

bool SendInputMayWait(const std::string& path) {
    if (path == "-" || path.rfind("pipe:", 0) == 0 || path.find("://") != std::string::npos) {
        return true;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

CSendInput::~CSendInput() {
    DropKept();
    avformat_close_input(&m_format);
}

int CSendInput::Interrupted(void* opaque) {
    auto* input = static_cast<CSendInput*>(opaque);
    // FFmpeg's own threads (a network protocol's receiver) may ask too: the
    // thread is checked before anything else of the input is read.
    if (std::this_thread::get_id() == input->m_owner && input->m_waitHook && !input->m_inWaitHook) {
        input->m_inWaitHook = true;
        input->m_waitHook();
        input->m_inWaitHook = false;
    }
    return input->Stopped() ? 1 : 0;
}

bool CSendInput::Open(const std::string& path, std::string* error, const std::atomic<bool>* stop) {
    m_path = path;
    m_stop = stop;
    m_owner = std::this_thread::get_id();
    return OpenFormat(error);
}

bool CSendInput::OpenFormat(std::string* error) {
    // The demuxers' own remarks (a joined file's broken continuity, say) are
    // debug lines of the log, as the codecs' are, not console output.
    SD_RouteCodecLogs();
    m_format = avformat_alloc_context();
    if (m_format == nullptr) {
        *error = "cannot open " + m_path + ": out of memory";
        return false;
    }
    // A pipe or a feed may keep a read waiting for ever: a stop ends it.
    m_format->interrupt_callback = AVIOInterruptCB{&CSendInput::Interrupted, this};
    int result = avformat_open_input(&m_format, FormatUrl(m_path).c_str(), nullptr, nullptr);
    if (result < 0) {
        *error = "cannot open " + m_path + ": " + AvError(result);
        return false;
    }
    // Nothing to seek in: a second open would not find the same packets
    // (a pipe's are gone, a feed has moved on).
    m_rereadable = m_format->pb != nullptr && (m_format->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    if (!m_rereadable) {
        // A live stream comes at its own pace: its frame rate is told from
        // as many pictures as a first look takes (the default, 20, waits
        // most of a second more before anything can be sent).
        m_format->fps_probe_size = kLiveRateProbePictures;
    }
    result = avformat_find_stream_info(m_format, nullptr);
    if (result < 0) {
        *error = "cannot read the streams of " + m_path + ": " + AvError(result);
        return false;
    }
    m_video = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    m_audio = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m_video < 0 && m_audio < 0) {
        *error = m_path + " has neither video nor audio";
        return false;
    }
    m_trackNotes.clear();
    for (const auto& [chosen, type] :
         {std::pair{m_video, AVMEDIA_TYPE_VIDEO}, std::pair{m_audio, AVMEDIA_TYPE_AUDIO}}) {
        if (std::string note = TrackChoiceNote(m_format, chosen, type, m_path); !note.empty()) {
            m_trackNotes.push_back(std::move(note));
        }
    }
    m_startMs = m_format->start_time == AV_NOPTS_VALUE
                    ? 0
                    : av_rescale_q(m_format->start_time, AV_TIME_BASE_Q, kMs);
    return true;
}

const AVStream* CSendInput::Video() const {
    return m_video >= 0 ? m_format->streams[m_video] : nullptr;
}

const AVStream* CSendInput::Audio() const {
    return m_audio >= 0 ? m_format->streams[m_audio] : nullptr;
}

int64_t CSendInput::ToMs(AVRational timeBase, int64_t timestamp) const {
    return av_rescale_q(timestamp, timeBase, kMs) - m_startMs;
}

bool CSendInput::Read(AVPacket* packet, SendMedia* media, std::string* error) {
    if (!m_kept.empty()) {
        Kept kept = m_kept.front();
        m_kept.pop_front();
        av_packet_move_ref(packet, kept.packet);
        av_packet_free(&kept.packet);
        *media = kept.media;
        return true;
    }
    for (;;) {
        const int result = av_read_frame(m_format, packet);
        if (result == AVERROR_EOF) {
            return false;
        }
        if (result < 0) {
            *error = Stopped() ? "stopped while reading the input"
                               : "cannot read the input: " + AvError(result);
            return false;
        }
        if (packet->stream_index != m_video && packet->stream_index != m_audio) {
            av_packet_unref(packet);
            continue;
        }
        *media = packet->stream_index == m_video ? SendMedia::kVideo : SendMedia::kAudio;
        const AVStream* stream = m_format->streams[packet->stream_index];
        StampIfBare(stream, packet);
        StampOnAcrossJoins(stream, packet);
        const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (at != AV_NOPTS_VALUE) {
            m_roundEndMs = std::max(m_roundEndMs, ToMs(stream->time_base, at + packet->duration));
        }
        return true;
    }
}

void CSendInput::PutBack(std::vector<Kept>* packets) {
    m_kept.insert(m_kept.begin(), packets->begin(), packets->end());
    packets->clear();
}

void CSendInput::DropKept() {
    for (Kept& kept : m_kept) {
        av_packet_free(&kept.packet);
    }
    m_kept.clear();
}

void CSendInput::StampIfBare(const AVStream* stream, AVPacket* packet) {
    int64_t& next = stream->index == m_video ? m_nextVideoDts : m_nextAudioDts;
    if (packet->duration <= 0) {
        // One frame at the stream's rate; audio packets carry their duration.
        const AVRational rate = SendFrameRate(stream);
        packet->duration = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), stream->time_base)
                                        : av_rescale_q(40, kMs, stream->time_base);
    }
    if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) {
        // Raw streams carry no time stamps: one packet after the other.
        packet->dts = packet->pts = next == AV_NOPTS_VALUE ? 0 : next;
    }
    next = (packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts) + packet->duration;
}

void CSendInput::StampOnAcrossJoins(const AVStream* stream, AVPacket* packet) {
    Joins& joins = stream->index == m_video ? m_videoJoins : m_audioJoins;
    const int64_t raw = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (raw == AV_NOPTS_VALUE) {
        return;
    }
    // Decoding time never goes back within one stream (B-frames move only
    // the showing time): where it does, parts recorded apart were joined.
    if (joins.lastRaw != AV_NOPTS_VALUE && raw < joins.lastRaw) {
        ++joins.part;
        if (joins.part >= m_joinShiftsMs.size()) {
            // The first stream across this join sets its shift: the part goes
            // on where everything read before it ends (its last unit and one
            // unit's duration); the other stream takes the same, so that
            // sound and pictures stay together.
            const int64_t shift = m_roundEndMs - ToMs(stream->time_base, raw);
            m_joinShiftsMs.push_back(shift);
            if (g_joinLog.Tick()) {
                SDLOG_INFO(
                    "The input's time goes back to %.3f s at %.3f s (parts joined): "
                    "stamped on from there",
                    static_cast<double>(ToMs(stream->time_base, raw)) / 1000.0,
                    static_cast<double>(m_roundEndMs) / 1000.0);
            }
        }
    }
    joins.lastRaw = raw;
    const int64_t shiftMs = m_joinShiftsMs[joins.part];
    if (shiftMs != 0) {
        const int64_t shift = av_rescale_q(shiftMs, kMs, stream->time_base);
        packet->pts = packet->pts != AV_NOPTS_VALUE ? packet->pts + shift : AV_NOPTS_VALUE;
        packet->dts = packet->dts != AV_NOPTS_VALUE ? packet->dts + shift : AV_NOPTS_VALUE;
    }
}

bool CSendInput::Rewind(std::string* error) {
    if (!m_rereadable) {
        *error = m_path + " cannot be read again";
        return false;
    }
    // Opened afresh rather than sought: every format then starts its second
    // round exactly as its first, raw streams without an index included.
    const int video = m_video;
    const int audio = m_audio;
    DropKept();
    avformat_close_input(&m_format);
    m_roundEndMs = 0;
    m_nextVideoDts = AV_NOPTS_VALUE;
    m_nextAudioDts = AV_NOPTS_VALUE;
    m_videoJoins = Joins{};
    m_audioJoins = Joins{};
    m_joinShiftsMs.assign(1, 0);
    if (!OpenFormat(error)) {
        return false;
    }
    if (m_video != video || m_audio != audio) {
        *error = "the input changed its streams between rounds";
        return false;
    }
    return true;
}
