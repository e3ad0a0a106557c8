// FFmpeg's own H.264 decoder, fed one access unit a packet, directly or
// through FFmpeg's H.264 parser: the pictures and the speed that the
// decoder wrapper is measured against.
//
//   mediatest::ReferenceH264Decoder reference;
//   reference.Decode(unit, [&](const AVFrame* picture) { ... });
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MediaFiles.h"

namespace mediatest {

class ReferenceH264Decoder {
public:
    // parse: cut the input into packets with FFmpeg's parser, as FFmpeg
    // reads a raw stream (each input is taken as whole frames).
    explicit ReferenceH264Decoder(bool parse = false)
        : m_context(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264))),
          m_frame(av_frame_alloc()),
          m_packet(av_packet_alloc()) {
        m_ok = m_context != nullptr && m_frame != nullptr && m_packet != nullptr &&
               avcodec_open2(m_context, m_context->codec, nullptr) == 0;
        if (m_ok && parse) {
            m_parser = av_parser_init(AV_CODEC_ID_H264);
            m_ok = m_parser != nullptr;
            if (m_ok) {
                m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
            }
        }
    }
    ~ReferenceH264Decoder() {
        if (m_parser != nullptr) {
            av_parser_close(m_parser);
        }
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }
    ReferenceH264Decoder(const ReferenceH264Decoder&) = delete;
    ReferenceH264Decoder& operator=(const ReferenceH264Decoder&) = delete;

    bool ok() const { return m_ok; }

    // Decodes `len` bytes that AV_INPUT_BUFFER_PADDING_SIZE zero bytes
    // follow; calls onFrame(const AVFrame*) for each picture and returns how
    // many came out, -1 when the decoder refused a packet.
    template <class OnFrame>
    int DecodePadded(const uint8_t* data, int len, OnFrame&& onFrame) {
        if (m_parser == nullptr) {
            m_packet->data = const_cast<uint8_t*>(data);
            m_packet->size = len;
            return Send(onFrame);
        }
        int pictures = 0;
        while (len > 0) {
            const int used = av_parser_parse2(m_parser, m_context, &m_packet->data, &m_packet->size,
                                              data, len, 0, 0, 0);
            data += used;
            len -= used;
            if (m_packet->size > 0) {
                const int sent = Send(onFrame);
                if (sent < 0) {
                    return -1;
                }
                pictures += sent;
            }
        }
        return pictures;
    }

    // The same for an access unit without padding (it is copied first).
    template <class OnFrame>
    int Decode(const Bytes& unit, OnFrame&& onFrame) {
        Bytes padded(unit);
        padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        return DecodePadded(padded.data(), static_cast<int>(unit.size()), onFrame);
    }

private:
    template <class OnFrame>
    int Send(OnFrame& onFrame) {
        if (avcodec_send_packet(m_context, m_packet) < 0) {
            return -1;
        }
        int pictures = 0;
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            ++pictures;
            onFrame(static_cast<const AVFrame*>(m_frame));
            av_frame_unref(m_frame);
        }
        return pictures;
    }

    AVCodecContext* m_context;
    AVFrame* m_frame;
    AVPacket* m_packet;
    AVCodecParserContext* m_parser = nullptr;
    bool m_ok = false;
};

}  // namespace mediatest
