#include "SendPictureFit.h"

#include <cstring>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "SDLog.h"

namespace {

bool QuarterTurn(int rotation) {
    return rotation == 90 || rotation == 270;
}

// Copies a plane of width x height pixels of `step` bytes into dst, turned
// clockwise by `rotation` degrees (a quarter turn swaps its sides).
void CopyTurned(const uint8_t* src, int srcStride, int width, int height, int step, uint8_t* dst,
                int dstStride, int rotation) {
    if (rotation == 0) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStride,
                        src + static_cast<ptrdiff_t>(y) * srcStride,
                        static_cast<size_t>(width) * step);
        }
        return;
    }
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(y) * srcStride;
        for (int x = 0; x < width; ++x) {
            int toRow = 0;
            int toCol = 0;
            if (rotation == 90) {
                toRow = x;
                toCol = height - 1 - y;
            } else if (rotation == 180) {
                toRow = height - 1 - y;
                toCol = width - 1 - x;
            } else {
                toRow = width - 1 - x;
                toCol = y;
            }
            std::memcpy(dst + static_cast<ptrdiff_t>(toRow) * dstStride +
                            static_cast<ptrdiff_t>(toCol) * step,
                        row + static_cast<ptrdiff_t>(x) * step, static_cast<size_t>(step));
        }
    }
}

}  // namespace

CSendPictureFit::~CSendPictureFit() {
    sws_freeContext(m_scaler);
    av_frame_free(&m_scaled);
    av_frame_free(&m_out);
}

void CSendPictureFit::Configure(int boxWidth, int boxHeight, AVPixelFormat format,
                                const SendPictureShape& shape) {
    m_boxWidth = boxWidth;
    m_boxHeight = boxHeight;
    m_format = format;
    m_shape = shape;
    m_placed = {};
    av_frame_free(&m_out);
}

PictureRect CSendPictureFit::Place(const AVFrame& picture) const {
    // The file's own shape first, else the picture's; square when neither says.
    AVRational sar = m_shape.sampleAspect;
    if (sar.num <= 0 || sar.den <= 0) {
        sar = picture.sample_aspect_ratio;
    }
    int sarWidth = 0;
    int sarHeight = 0;
    if (sar.num > 0 && sar.den > 0) {
        av_reduce(&sarWidth, &sarHeight, sar.num, sar.den, UINT16_MAX);
    }
    const VideoPixelAspect pixel = VideoOutputPixelAspect(sarWidth, sarHeight);
    const auto width = static_cast<uint32_t>(picture.width);
    const auto height = static_cast<uint32_t>(picture.height);
    // A quarter turn stands the picture on end, its pixels too.
    PictureRect place =
        QuarterTurn(m_shape.rotation)
            ? FitPicture(height, width, m_boxWidth, m_boxHeight, {pixel.height, pixel.width})
            : FitPicture(width, height, m_boxWidth, m_boxHeight, pixel);
    // Even edges: a chroma sample of 4:2:0 covers two pixels each way, so
    // the picture's first ones must begin at one. (An odd side's last chroma
    // column or row also covers a pixel of the bar.)
    place.x = ((m_boxWidth - place.width) / 2) & ~1;
    place.y = ((m_boxHeight - place.height) / 2) & ~1;
    return place;
}

// The box painted black and the frame for the scaled picture, for a new
// place; false when they cannot be had.
bool CSendPictureFit::Prepare(const PictureRect& place) {
    if (m_out != nullptr && place == m_placed) {
        return true;
    }
    av_frame_free(&m_out);
    av_frame_free(&m_scaled);
    m_placed = {};
    m_out = av_frame_alloc();
    m_scaled = av_frame_alloc();
    if (m_out == nullptr || m_scaled == nullptr) {
        return false;
    }
    m_out->format = m_format;
    m_out->width = m_boxWidth;
    m_out->height = m_boxHeight;
    const bool turned = QuarterTurn(m_shape.rotation);
    m_scaled->format = m_format;
    m_scaled->width = turned ? place.height : place.width;
    m_scaled->height = turned ? place.width : place.height;
    // Alignment 1 for the box: BGR24 rows without padding, as the engine's
    // capture form takes them.
    if (av_frame_get_buffer(m_out, 1) < 0 || av_frame_get_buffer(m_scaled, 0) < 0) {
        return false;
    }
    ptrdiff_t lines[4] = {};
    for (int i = 0; i < 4; ++i) {
        lines[i] = m_out->linesize[i];
    }
    if (av_image_fill_black(m_out->data, lines, m_format, AVCOL_RANGE_MPEG, m_boxWidth,
                            m_boxHeight) < 0) {
        return false;
    }
    m_placed = place;
    return true;
}

const AVFrame* CSendPictureFit::Fit(const AVFrame& picture) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(m_format);
    const PictureRect place =
        picture.width > 0 && picture.height > 0 ? Place(picture) : PictureRect{};
    const bool moved = m_out == nullptr || !(place == m_placed);
    if (desc == nullptr || place.width == 0 || !Prepare(place)) {
        if (m_failedLog.Tick()) {
            SDLOG_WARN("Picture %dx%d could not be fitted into %dx%d, skipped", picture.width,
                       picture.height, m_boxWidth, m_boxHeight);
        }
        return nullptr;
    }
    // swscale asserts on a format it does not know: ask first.
    const auto format = static_cast<AVPixelFormat>(picture.format);
    m_scaler = sws_isSupportedInput(format) > 0
                   ? sws_getCachedContext(m_scaler, picture.width, picture.height, format,
                                          m_scaled->width, m_scaled->height, m_format, SWS_BICUBIC,
                                          nullptr, nullptr, nullptr)
                   : nullptr;
    if (m_scaler == nullptr ||
        sws_scale(m_scaler, picture.data, picture.linesize, 0, picture.height, m_scaled->data,
                  m_scaled->linesize) != m_scaled->height) {
        if (m_failedLog.Tick()) {
            SDLOG_WARN("Picture %dx%d format %d could not be scaled to %dx%d, skipped",
                       picture.width, picture.height, picture.format, m_scaled->width,
                       m_scaled->height);
        }
        return nullptr;
    }
    if (moved) {
        SDLOG_INFO("Pictures of %dx%d go out at %dx%d in the middle of %dx%d, turned %d degrees",
                   picture.width, picture.height, place.width, place.height, m_boxWidth,
                   m_boxHeight, m_shape.rotation);
    }
    int steps[4] = {};
    av_image_fill_max_pixsteps(steps, nullptr, desc);
    for (int plane = 0; plane < av_pix_fmt_count_planes(m_format); ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int shiftX = chroma ? desc->log2_chroma_w : 0;
        const int shiftY = chroma ? desc->log2_chroma_h : 0;
        uint8_t* corner = m_out->data[plane] +
                          static_cast<ptrdiff_t>(place.y >> shiftY) * m_out->linesize[plane] +
                          static_cast<ptrdiff_t>(place.x >> shiftX) * steps[plane];
        CopyTurned(m_scaled->data[plane], m_scaled->linesize[plane],
                   AV_CEIL_RSHIFT(m_scaled->width, shiftX),
                   AV_CEIL_RSHIFT(m_scaled->height, shiftY), steps[plane], corner,
                   m_out->linesize[plane], m_shape.rotation);
    }
    return m_out;
}
