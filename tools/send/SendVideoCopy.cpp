/*
 * Turns a stream's H.264 packets into Annex B access units, each stamped in milliseconds from the
 * input's start, and checks every unit's picture size as it goes. Open refuses any codec but H.264
 * and sets up the h264_mp4toannexb filter and an H.264 parser. Push hands a packet, or null at a
 * round's end, to the filter. Collect then drains the filter, and SizeFits parses each unit's
 * headers for its size. Only a size that differs from the last one found to fit is put to
 * VideoOutputPictureFits.
 */
#include "SendVideoCopy.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

#include "SDLog.h"
#include "SDLogEvery.h"
#include "VideoOutputPack.h"

namespace {

// This counter sits at file scope, so every copy stage shares it and its count of 100 for the
// refused-unit warning.
CSDLogEvery g_badPacketLog{100};

}  // namespace

CVideoCopyStage::CVideoCopyStage(const CSendInput& input, TooLarge tooLarge)
    : m_input(input), m_tooLarge(std::move(tooLarge)) {}

// FFmpeg's free and close calls take null, so this also holds after an Open that failed part way.
CVideoCopyStage::~CVideoCopyStage() {
    av_parser_close(m_parser);
    avcodec_free_context(&m_parserContext);
    av_bsf_free(&m_filter);
    av_packet_free(&m_packet);
}

bool CVideoCopyStage::Open(const AVStream* stream, std::string* error) {
    // The time base is kept before the codec check, so it is set even when Open refuses the
    // stream.
    m_timeBase = stream->time_base;
    if (stream->codecpar->codec_id != AV_CODEC_ID_H264) {
        *error = std::string("--copy sends H.264 video only; the input's video is ") +
                 avcodec_get_name(stream->codecpar->codec_id);
        return false;
    }
    const AVBitStreamFilter* annexB = av_bsf_get_by_name("h264_mp4toannexb");
    m_packet = av_packet_alloc();
    // Filter parameters must be copied into par_in, and time_base_in set, before av_bsf_init,
    // which reads both.
    if (annexB == nullptr || m_packet == nullptr || av_bsf_alloc(annexB, &m_filter) < 0 ||
        avcodec_parameters_copy(m_filter->par_in, stream->codecpar) < 0) {
        *error = "cannot set up the H.264 Annex B conversion";
        return false;
    }
    m_parser = av_parser_init(AV_CODEC_ID_H264);
    // A context without a codec only holds what the parser writes into it.
    m_parserContext = avcodec_alloc_context3(nullptr);
    if (m_parser == nullptr || m_parserContext == nullptr) {
        *error = "cannot set up the H.264 header parser";
        return false;
    }
    // Each unit is handed over whole, so the parser reads its headers in the same call and does
    // not wait for the next unit to find where this one ends.
    m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    m_filter->time_base_in = stream->time_base;
    if (av_bsf_init(m_filter) < 0) {
        *error = "cannot start the H.264 Annex B conversion";
        return false;
    }
    return true;
}

bool CVideoCopyStage::Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) {
    int result = 0;
    // A null packet is the round's end: the filter is told end of stream and gives up any units it
    // still holds.
    if (packet != nullptr) {
        // The filter takes the packet's reference; it gets one of its own.
        result = av_packet_ref(m_packet, packet);
        if (result >= 0) {
            result = av_bsf_send_packet(m_filter, m_packet);
            av_packet_unref(m_packet);
        }
    } else {
        result = av_bsf_send_packet(m_filter, nullptr);
    }
    // A refused unit is only warned about. Units the filter already holds are still collected
    // below.
    if (result < 0 && g_badPacketLog.Tick()) {
        SDLOG_WARN("Video access unit refused by the Annex B conversion (%d), skipped", result);
    }
    const bool fits = Collect(out, error);
    if (packet == nullptr) {
        // After end of stream the filter takes no more packets until it is flushed.
        av_bsf_flush(m_filter);  // ready for the next round
    }
    return fits;
}

bool CVideoCopyStage::SizeFits(const SendItem& unit, std::string* error) {
    // FFmpeg's parser reads the unit's headers (not its pictures), with the
    // parameter sets it has seen: the size the pictures are shown at,
    // cropped (1080 lines, not the 1088 coded).
    uint8_t* parsed = nullptr;
    int parsedSize = 0;
    av_parser_parse2(m_parser, m_parserContext, &parsed, &parsedSize, unit.bytes.data(),
                     static_cast<int>(unit.bytes.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    const int width = m_parser->width;
    const int height = m_parser->height;
    // No size yet, for example before any parameter set has been seen, is let through. The same
    // size as the last accepted one skips the check: a 1920x1080 stream is checked once, until its
    // pictures change size.
    if (width <= 0 || height <= 0 || (width == m_checkedWidth && height == m_checkedHeight)) {
        return true;
    }
    if (VideoOutputPictureFits(static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
        m_checkedWidth = width;
        m_checkedHeight = height;
        return true;
    }
    *error = m_tooLarge ? m_tooLarge(width, height, unit.timeMs)
                        : "the pictures become " + std::to_string(width) + "x" +
                              std::to_string(height) + ", more than the client shows";
    return false;
}

bool CVideoCopyStage::Collect(std::vector<SendItem>* out, std::string* error) {
    while (av_bsf_receive_packet(m_filter, m_packet) == 0) {
        // Paced and stamped by the time the picture is shown: without
        // B-frames (which --copy refuses) that time rises in decode order,
        // and it is the time the sound is stamped by.
        const int64_t at = m_packet->pts != AV_NOPTS_VALUE ? m_packet->pts : m_packet->dts;
        // Without any stamp, a unit goes one millisecond after the one before. The first such unit
        // gets 0, since m_lastMs starts at -1.
        const int64_t ms = at != AV_NOPTS_VALUE ? m_input.ToMs(m_timeBase, at) : m_lastMs + 1;
        m_lastMs = ms;
        SendItem item;
        item.kind = SendItem::kAccessUnit;
        item.timeMs = ms;
        item.keyFrame = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
        // The bytes are copied out because the packet's data belongs to the filter and is released
        // by the unref below.
        item.bytes.assign(m_packet->data, m_packet->data + m_packet->size);
        av_packet_unref(m_packet);
        // Collecting stops at the first unit that is too large, and that unit is not added. Units
        // already pushed stay in out.
        if (!SizeFits(item, error)) {
            return false;
        }
        out->push_back(std::move(item));
    }
    return true;
}
