/*
 * Decodes a video stream with CStreamDecoder and turns each frame into a picture in the sink's
 * pixel format at the source's size, stamped in milliseconds from the input's start. Push feeds
 * the packet and collects frames both from the decoder's callback and afterwards. A null packet
 * ends the round and restarts the decoder. Convert clones a YUV420P frame when YUV420P is wanted.
 * Otherwise it converts through a cached swscale context that lives as long as the stage.
 */
#include "SendVideoDecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "SDLog.h"
#include "SDLogEvery.h"

namespace {

CSDLogEvery g_convertLog{100};

}  // namespace

CVideoDecodeStage::CVideoDecodeStage(const CSendInput& input, AVPixelFormat target)
    : m_input(input), m_target(target) {}

CVideoDecodeStage::~CVideoDecodeStage() {
    sws_freeContext(m_scaler);
}

bool CVideoDecodeStage::Open(const AVStream* stream, std::string* error) {
    return m_decoder.Open(stream, error);
}

bool CVideoDecodeStage::Push(const AVPacket* packet, std::vector<SendItem>* out,
                             std::string* /*error*/) {
    // Collect runs from Feed's callback and again once Feed returns, so frames ready at either
    // point reach out.
    m_decoder.Feed(packet, [&] { Collect(out); });
    Collect(out);
    if (packet == nullptr) {
        m_decoder.Restart();
    }
    return true;
}

void CVideoDecodeStage::Collect(std::vector<SendItem>* out) {
    while (m_decoder.Receive()) {
        const AVFrame& decoded = *m_decoder.Frame();
        AVFramePtr picture = Convert(decoded);
        // A frame that cannot be converted is dropped without moving m_lastMs.
        const int64_t at = decoded.best_effort_timestamp;
        if (!picture) {
            continue;
        }
        // A picture without a time stamp follows the one before it.
        const int64_t ms =
            at != AV_NOPTS_VALUE ? m_input.ToMs(m_decoder.TimeBase(), at) : m_lastMs + 1;
        m_lastMs = ms;
        SendItem item;
        item.kind = SendItem::kPicture;
        item.timeMs = ms;
        item.picture = std::move(picture);
        out->push_back(std::move(item));
    }
}

AVFramePtr CVideoDecodeStage::Convert(const AVFrame& decoded) {
    // A BGR24 target always goes through the scaler, even when the decoder already gives BGR24, so
    // its rows come out unpadded.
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
    picture->sample_aspect_ratio = decoded.sample_aspect_ratio;
    // Alignment 1: BGR24 rows without padding, as one contiguous picture.
    m_scaler = sws_getCachedContext(
        m_scaler, decoded.width, decoded.height, static_cast<AVPixelFormat>(decoded.format),
        decoded.width, decoded.height, m_target, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // Any failure here drops just this picture. The warning is rate-limited by the shared counter.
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
