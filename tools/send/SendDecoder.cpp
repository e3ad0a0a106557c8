/*
 * Wraps one stream's FFmpeg decoder: Open builds and opens the codec context from the stream's
 * parameters, Feed pushes packets in, Receive pulls frames into the one reused frame, and Restart
 * readies it after a drain.
 */
#include "SendDecoder.h"

#include "SDLog.h"

CStreamDecoder::~CStreamDecoder() {
    avcodec_free_context(&m_decoder);
    av_frame_free(&m_frame);
}

bool CStreamDecoder::Open(const AVStream* stream, std::string* error) {
    m_timeBase = stream->time_base;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        *error = std::string("no decoder for the ") + m_medium + " codec " +
                 avcodec_get_name(stream->codecpar->codec_id);
        return false;
    }
    m_decoder = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    if (m_decoder == nullptr || m_frame == nullptr ||
        avcodec_parameters_to_context(m_decoder, stream->codecpar) < 0) {
        *error = std::string("out of memory for the ") + m_medium + " decoder";
        return false;
    }
    // Tells the decoder the packets' time base, so decoded frames carry stamps in the stream's
    // units (TimeBase).
    m_decoder->pkt_timebase = stream->time_base;
    // Zero lets FFmpeg choose the thread count itself.
    m_decoder->thread_count = 0;
    if (avcodec_open2(m_decoder, codec, nullptr) < 0) {
        *error = std::string("cannot open the ") + m_medium + " decoder " + codec->name;
        return false;
    }
    return true;
}

void CStreamDecoder::Feed(const AVPacket* packet, const std::function<void()>& collect) {
    int result = avcodec_send_packet(m_decoder, packet);
    // EAGAIN means the decoder holds output that must be read before it takes this packet; collect
    // drains it, then the same packet is sent once more.
    if (result == AVERROR(EAGAIN)) {
        collect();
        result = avcodec_send_packet(m_decoder, packet);
    }
    if (result < 0 && result != AVERROR_EOF && m_refusedLog.Tick()) {
        SDLOG_WARN("A %s packet refused by the decoder (%d), skipped", m_medium, result);
    }
}

bool CStreamDecoder::Receive() {
    av_frame_unref(m_frame);
    return avcodec_receive_frame(m_decoder, m_frame) == 0;
}

void CStreamDecoder::Restart() {
    avcodec_flush_buffers(m_decoder);
}
