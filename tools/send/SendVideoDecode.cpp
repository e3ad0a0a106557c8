#include "SendVideoDecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "SDLog.h"
#include "SDLogEvery.h"

namespace {

CSDLogEvery g_badPacketLog{100};
CSDLogEvery g_convertLog{100};

}  // namespace

CVideoDecodeStage::CVideoDecodeStage(const CSendInput& input, AVPixelFormat target)
    : m_input(input), m_target(target) {}

CVideoDecodeStage::~CVideoDecodeStage() {
    avcodec_free_context(&m_decoder);
    sws_freeContext(m_scaler);
    av_frame_free(&m_decoded);
}

bool CVideoDecodeStage::Open(const AVStream* stream, std::string* error) {
    m_timeBase = stream->time_base;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        *error = std::string("no decoder for the video codec ") +
                 avcodec_get_name(stream->codecpar->codec_id);
        return false;
    }
    m_decoder = avcodec_alloc_context3(codec);
    m_decoded = av_frame_alloc();
    if (m_decoder == nullptr || m_decoded == nullptr ||
        avcodec_parameters_to_context(m_decoder, stream->codecpar) < 0) {
        *error = "out of memory for the video decoder";
        return false;
    }
    m_decoder->pkt_timebase = stream->time_base;
    m_decoder->thread_count = 0;  // as many as the machine has
    if (avcodec_open2(m_decoder, codec, nullptr) < 0) {
        *error = std::string("cannot open the video decoder ") + codec->name;
        return false;
    }
    return true;
}

bool CVideoDecodeStage::Push(const AVPacket* packet, std::vector<SendItem>* out,
                             std::string* /*error*/) {
    int result = avcodec_send_packet(m_decoder, packet);
    if (result == AVERROR(EAGAIN)) {  // pictures waiting first
        Collect(out);
        result = avcodec_send_packet(m_decoder, packet);
    }
    if (result < 0 && result != AVERROR_EOF && g_badPacketLog.Tick()) {
        SDLOG_WARN("Video packet refused by the decoder (%d), skipped", result);
    }
    Collect(out);
    if (packet == nullptr) {
        avcodec_flush_buffers(m_decoder);  // ready for the next round
    }
    return true;
}

void CVideoDecodeStage::Collect(std::vector<SendItem>* out) {
    while (avcodec_receive_frame(m_decoder, m_decoded) == 0) {
        AVFramePtr picture = Convert(*m_decoded);
        const int64_t at = m_decoded->best_effort_timestamp;
        av_frame_unref(m_decoded);
        if (!picture) {
            continue;
        }
        // A picture without a time stamp follows the one before it.
        const int64_t ms = at != AV_NOPTS_VALUE ? m_input.ToMs(m_timeBase, at) : m_lastMs + 1;
        m_lastMs = ms;
        SendItem item;
        item.kind = SendItem::kPicture;
        item.timeMs = ms;
        item.picture = std::move(picture);
        out->push_back(std::move(item));
    }
}

AVFramePtr CVideoDecodeStage::Convert(const AVFrame& decoded) {
    if (decoded.format == m_target && m_target == AV_PIX_FMT_YUV420P) {
        return AVFramePtr(av_frame_clone(&decoded));
    }
    AVFramePtr picture(av_frame_alloc());
    if (!picture) {
        return nullptr;
    }
    picture->format = m_target;
    picture->width = decoded.width;
    picture->height = decoded.height;
    // Alignment 1: BGR24 rows without padding, as one contiguous picture.
    m_scaler = sws_getCachedContext(
        m_scaler, decoded.width, decoded.height, static_cast<AVPixelFormat>(decoded.format),
        decoded.width, decoded.height, m_target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (m_scaler == nullptr || av_frame_get_buffer(picture.get(), 1) < 0 ||
        sws_scale(m_scaler, decoded.data, decoded.linesize, 0, decoded.height, picture->data,
                  picture->linesize) != decoded.height) {
        if (g_convertLog.Tick()) {
            SDLOG_WARN("Picture %dx%d format %d could not be converted, skipped", decoded.width,
                       decoded.height, decoded.format);
        }
        return nullptr;
    }
    return picture;
}
