#include "SendInput.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "SDCodecLog.h"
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
constexpr int kLiveRateProbePictures = 8;
constexpr int kTsPacketBytes = 188;  // FFmpeg's udp queue counts in these

// What libavformat opens for the user's name: "-" is standard input, as
// for the ffmpeg program.
std::string FormatUrl(const std::string& path) {
    return path == "-" ? "pipe:0" : path;
}

// The options a udp:// feed is opened with (see the header comment).
AVDictionary* UdpOptions(const std::string& path) {
    AVDictionary* options = nullptr;
    if (path.rfind("udp://", 0) == 0) {
        av_dict_set_int(&options, "buffer_size", CSendInput::kUdpSocketBytes, 0);
        av_dict_set_int(&options, "fifo_size", CSendInput::kUdpQueueBytes / kTsPacketBytes, 0);
        av_dict_set(&options, "overrun_nonfatal", "1", 0);
    }
    return options;
}

}  // namespace

AVRational SendFrameRate(const AVStream* stream) {
    const AVRational rate =
        stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? rate : AVRational{0, 1};
}

bool SendInputIsNetwork(const std::string& path) {
    const size_t scheme = path.find("://");
    return scheme != std::string::npos && path.compare(0, scheme, "file") != 0;
}

int64_t SendSystemSocketBufferLimit() {
    FILE* file = fopen("/proc/sys/net/core/rmem_max", "r");
    if (file == nullptr) {
        return 0;
    }
    long long bytes = 0;
    const bool read = fscanf(file, "%lld", &bytes) == 1;
    fclose(file);
    return read ? bytes : 0;
}

std::string SendInputLossHint(const std::string& path, int64_t socketLimitBytes) {
    std::string hint = path +
                       ": frames lost or damaged before the tool read them (\"input lost\" on "
                       "the line): a burst after a stall overflowed the input's buffers, or the "
                       "network lost them";
    if (path.rfind("udp://", 0) != 0) {
        return hint + "; a larger buffer of the feed's own may keep them";
    }
    if (socketLimitBytes > 0 && socketLimitBytes < CSendInput::kUdpSocketBytes) {
        return hint + "; the system lets its socket hold " +
               std::to_string(socketLimitBytes / 1024) +
               " KB (net.core.rmem_max): sudo sysctl -w net.core.rmem_max=" +
               std::to_string(CSendInput::kUdpSocketBytes) + " lets it take what the tool asks for";
    }
    return hint + "; a larger queue may keep them: add ?fifo_size=" +
           std::to_string(2 * CSendInput::kUdpQueueBytes / kTsPacketBytes) +
           " to the address (in packets of 188 bytes; the tool takes " +
           std::to_string(CSendInput::kUdpQueueBytes / kTsPacketBytes) + ")";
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
    AVDictionary* options = UdpOptions(m_path);
    int result = avformat_open_input(&m_format, FormatUrl(m_path).c_str(), nullptr, &options);
    av_dict_free(&options);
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
    m_network = SendInputIsNetwork(m_path);
    m_timeLine.Start(Video(), Audio(),
                     m_format->start_time == AV_NOPTS_VALUE
                         ? 0
                         : av_rescale_q(m_format->start_time, AV_TIME_BASE_Q, kMs));
    return true;
}

const AVStream* CSendInput::Video() const {
    return m_video >= 0 ? m_format->streams[m_video] : nullptr;
}

const AVStream* CSendInput::Audio() const {
    return m_audio >= 0 ? m_format->streams[m_audio] : nullptr;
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
    const int result = ReadSelected(packet);
    if (result == AVERROR_EOF) {
        return false;
    }
    if (result < 0) {
        *error = Stopped() ? "stopped while reading the input"
                           : "cannot read the input: " + AvError(result);
        return false;
    }
    *media = packet->stream_index == m_video ? SendMedia::kVideo : SendMedia::kAudio;
    const bool video = *media == SendMedia::kVideo;
    const size_t part = m_timeLine.PartOf(video);
    m_timeLine.Stamp(packet, [this](size_t i) { return Ahead(i); });
    if (m_network) {
        m_loss.Count(*media, *m_format->streams[packet->stream_index], *packet,
                     m_timeLine.PartOf(video) != part);
    }
    return true;
}

int CSendInput::ReadSelected(AVPacket* packet) {
    if (!m_ahead.empty()) {
        AVPacket* ahead = m_ahead.front();
        m_ahead.pop_front();
        m_aheadBytes -= static_cast<size_t>(ahead->size);
        av_packet_move_ref(packet, ahead);
        av_packet_free(&ahead);
        return 0;
    }
    for (;;) {
        const int result = av_read_frame(m_format, packet);
        if (result < 0 || packet->stream_index == m_video || packet->stream_index == m_audio) {
            return result;
        }
        av_packet_unref(packet);
    }
}

const AVPacket* CSendInput::Ahead(size_t i) {
    while (m_ahead.size() <= i) {
        if (m_ahead.size() >= CSendTimeLine::kJoinLookPackets || m_aheadBytes >= kAheadBytes) {
            return nullptr;
        }
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr) {
            return nullptr;
        }
        // An end or a failure comes again when the reading goes on past
        // what was read ahead.
        for (;;) {
            const int result = av_read_frame(m_format, packet);
            if (result < 0) {
                av_packet_free(&packet);
                return nullptr;
            }
            if (packet->stream_index == m_video || packet->stream_index == m_audio) {
                break;
            }
            av_packet_unref(packet);
        }
        m_aheadBytes += static_cast<size_t>(packet->size);
        m_ahead.push_back(packet);
    }
    return m_ahead[i];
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
    for (AVPacket*& packet : m_ahead) {
        av_packet_free(&packet);
    }
    m_ahead.clear();
    m_aheadBytes = 0;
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
    if (!OpenFormat(error)) {
        return false;
    }
    if (m_video != video || m_audio != audio) {
        *error = "the input changed its streams between rounds";
        return false;
    }
    return true;
}
