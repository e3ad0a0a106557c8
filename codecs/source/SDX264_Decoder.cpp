/*
 * Decodes H.264 Annex B input with FFmpeg's parser and decoder and writes each completed picture
 * into the caller's buffer. Decode checks the input and copies it into a zero-padded staging
 * buffer. It then parses the data, followed by an access unit delimiter, so that the last unit is
 * handed on in the same call. Each packet the parser completes goes to DecodePacket, and each
 * frame that comes out goes to WritePicture. WritePicture either copies plain 4:2:0 planes or
 * converts the picture through a cached swscale context. Open must come before Decode, and Close
 * releases everything that Open and the conversions created.
 */
#include "SDX264_Decoder.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "SDH264_Codec_Common.h"
#include "SDCodecLog.h"
#include "SDLog.h"

namespace {

// Shared by every instance. Because the check and the store in the constructor are separate steps,
// two constructors running at once may both call RegisterFFmpeg.
std::atomic<bool> g_ffmpegRegistered{false};

// Bytes of the staging buffer: the longest input plus the zero padding that
// FFmpeg's parser may read behind the data.
constexpr size_t kStagingBytes = X264_DEC_MAX_INPUT + AV_INPUT_BUFFER_PADDING_SIZE;

// An access unit delimiter (any slice types), with the zero padding that
// FFmpeg's parser may read behind its input.
constexpr int kAccessUnitDelimiterBytes = 6;
// Elements without an initializer are zero, so the padding behind the six delimiter bytes is zero
// as the parser expects.
const uint8_t kAccessUnitDelimiter[kAccessUnitDelimiterBytes + AV_INPUT_BUFFER_PADDING_SIZE] = {
    0, 0, 0, 1, 0x09, 0xF0};

// Reads up to four bytes. Decode calls it only when len is greater than 5.
bool StartsWithStartCode(const uint8_t* data) {
    return (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ||
           (data[0] == 0 && data[1] == 0 && data[2] == 1);
}

// Pictures whose planes can be copied as they are into the I420 layout.
bool IsPlain420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// Any other value, including X264_DEC_OUT_I420, maps to planar YUV 4:2:0.
AVPixelFormat TargetPixelFormat(int32_t outputFormat) {
    switch (outputFormat) {
        case X264_DEC_OUT_RGBA:
            return AV_PIX_FMT_RGBA;
        case X264_DEC_OUT_BGRA:
            return AV_PIX_FMT_BGRA;
        case X264_DEC_OUT_RGB24:
            return AV_PIX_FMT_RGB24;
        case X264_DEC_OUT_BGR24:
            return AV_PIX_FMT_BGR24;
        default:
            return AV_PIX_FMT_YUV420P;
    }
}

}  // namespace

CX264_Decoder::CX264_Decoder()
    : m_pCodec(nullptr),
      m_pContext(nullptr),
      m_pFrame(nullptr),
      m_pParser(nullptr),
      m_nOutputFormat(X264_DEC_OUT_I420),
      m_pStaging(nullptr),
      m_pScaler(nullptr) {
    if (!IsFFmpegRegistered()) {
        RegisterFFmpeg();
    }
    // A failed allocation leaves the pointer null; Open then refuses to open.
    m_pStaging = new (std::nothrow) uint8_t[kStagingBytes];
}

CX264_Decoder::~CX264_Decoder() {
    Close();
    delete[] m_pStaging;
}

void CX264_Decoder::RegisterFFmpeg() {
    SD_RouteCodecLogs();
    g_ffmpegRegistered.store(true);
}

bool CX264_Decoder::IsFFmpegRegistered() {
    return g_ffmpegRegistered.load();
}

int CX264_Decoder::UnregisterLockManager() {
    return 0;
}

// Open resets the output format to I420, so SetOutputFormat must be called after Open to take
// effect. The 1920x1080 context size is what Decode reports until a sequence parameter set has
// been decoded.
bool CX264_Decoder::Open() {
    Close();  // a second open starts afresh instead of leaking the first
    if (m_pStaging == nullptr) {
        SDLOG_ERROR("Decoder staging buffer allocation failed!");
        return false;
    }
    m_pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (m_pCodec == nullptr) {
        SDLOG_ERROR("avcodec_find_decoder find h264 failed!!");
        return false;
    }
    m_pContext = avcodec_alloc_context3(m_pCodec);
    m_pFrame = av_frame_alloc();
    if (m_pContext == nullptr || m_pFrame == nullptr) {
        SDLOG_ERROR("avcodec_alloc_context3 or av_frame_alloc failed!!");
        Close();
        return false;
    }
    m_pContext->width = 1920;
    m_pContext->height = 1080;
    m_pContext->pix_fmt = AV_PIX_FMT_YUV420P;
    m_pContext->max_pixels = X264_DEC_MAX_PIXELS;
    m_nOutputFormat = X264_DEC_OUT_I420;
    m_nSarWidth = 0;
    m_nSarHeight = 0;
    if (avcodec_open2(m_pContext, m_pCodec, nullptr) < 0) {
        SDLOG_ERROR("avcodec_open2 failed!!");
        Close();
        return false;
    }
    m_pParser = av_parser_init(AV_CODEC_ID_H264);
    if (m_pParser == nullptr) {
        SDLOG_ERROR("av_parser_init failed!!");
        Close();
        return false;
    }
    return true;
}

// Each FFmpeg release here accepts null and the pointers are cleared afterwards, so Close also
// works on an object that was never opened or is already closed.
void CX264_Decoder::Close() {
    avcodec_free_context(&m_pContext);
    av_frame_free(&m_pFrame);
    m_pCodec = nullptr;
    if (m_pParser != nullptr) {
        av_parser_close(m_pParser);
        m_pParser = nullptr;
    }
    sws_freeContext(m_pScaler);
    m_pScaler = nullptr;
}

bool CX264_Decoder::SetOutputFormat(int32_t format) {
    // Relies on the five format constants being consecutive, from 0 through 4.
    if (format < X264_DEC_OUT_RGBA || format > X264_DEC_OUT_I420) {
        SDLOG_ERROR("Invalid decoder output format:%d!", format);
        return false;
    }
    m_nOutputFormat = format;
    return true;
}

int32_t CX264_Decoder::Decode(const uint8_t* data, int32_t len, uint8_t* out, int32_t* width,
                              int32_t* height) {
    return Decode(data, len, out, X264_DEC_OUT_BYTES, width, height);
}

int32_t CX264_Decoder::Decode(const uint8_t* data, int32_t len, uint8_t* out, int32_t outCapacity,
                              int32_t* width, int32_t* height) {
    try {
        // A negative len passes this check but is refused by the next one.
        if (len > X264_DEC_MAX_INPUT) {
            if (m_tooLargeLog.Tick()) {
                SDLOG_ERROR("Invalid NALU with too large size:%d!", len);
            }
            return 0;
        }
        if (data == nullptr || len <= 5) {
            if (m_tooShortLog.Tick()) {
                SDLOG_ERROR("Invalid NALU with too short Head!!!");
            }
            return 0;
        }
        if (!StartsWithStartCode(data)) {
            if (m_badHeadLog.Tick()) {
                SDLOG_ERROR("Invalid NALU Head!!!");
            }
            return 0;
        }
        if (m_pContext == nullptr || m_pParser == nullptr) {
            SDLOG_ERROR("Decoder not opened then call Decode!");
            return 0;
        }
        // The parser may read a little past the data: give it zero bytes there.
        std::memcpy(m_pStaging, data, static_cast<size_t>(len));
        // The staging buffer holds X264_DEC_MAX_INPUT plus the padding, so the copy and the zero
        // fill always fit.
        std::memset(m_pStaging + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);

        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr) {
            SDLOG_ERROR("av_packet_alloc failed!");
            return 0;
        }
        // `result` is carried into the second pass, so a picture written in the first pass is
        // still returned when the delimiter produces none.
        int32_t result = ParseAndDecode(packet, m_pStaging, len, out, outCapacity, 0);
        // Each call carries whole access units, but the parser hands a unit on
        // only once the next one begins. A delimiter tells it that the last
        // one is complete, so its picture comes out in this call and not one
        // frame later; the delimiter then leads the next unit (decoders skip it).
        result = ParseAndDecode(packet, kAccessUnitDelimiter, kAccessUnitDelimiterBytes, out,
                                outCapacity, result);
        av_packet_free(&packet);
        // Decoding is capped through max_pixels in Open; this only logs, at most once every 100
        // times.
        if (int64_t{m_pContext->width} * m_pContext->height > X264_DEC_MAX_PIXELS &&
            m_hugePictureLog.Tick()) {
            SDLOG_ERROR("Stream picture %dx%d is larger than %lld pixels, not decoded!",
                        m_pContext->width, m_pContext->height,
                        static_cast<long long>(X264_DEC_MAX_PIXELS));
        }
        if (width != nullptr && height != nullptr) {
            *width = m_pContext->width;
            *height = m_pContext->height;
        }
        return result;
    } catch (...) {
        SDLOG_FATAL("decode1 Exception");
        return -1;
    }
}

int32_t CX264_Decoder::ParseAndDecode(AVPacket* packet, const uint8_t* data, int len, uint8_t* out,
                                      int32_t outCapacity, int32_t result) {
    // Stops as soon as the parser makes no progress. A packet is decoded only when the parser has
    // completed one.
    while (len > 0) {
        const int consumed = av_parser_parse2(m_pParser, m_pContext, &packet->data, &packet->size,
                                              data, len, 0, 0, 0);
        if (consumed < 0 || (consumed == 0 && packet->size == 0)) {
            break;  // no progress: leave the rest rather than spin
        }
        data += consumed;
        len -= consumed;
        if (packet->size > 0) {
            result = DecodePacket(packet, out, outCapacity, result);
        }
    }
    return result;
}

int32_t CX264_Decoder::DecodePacket(AVPacket* packet, uint8_t* out, int32_t outCapacity,
                                    int32_t result) {
    // Errors in the stream are not logged: such input simply yields no picture.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // EAGAIN means the decoder's output must be drained before it accepts more input. The
        // frames are drained and the send is retried once; after a second EAGAIN the packet stays
        // unsent.
        const int sent = avcodec_send_packet(m_pContext, packet);
        while (avcodec_receive_frame(m_pContext, m_pFrame) == 0) {
            const int32_t written = WritePicture(out, outCapacity);
            // Only a picture that was actually written replaces `result`, so the last picture
            // written in the call is the one reported.
            if (written > 0) {
                result = written;
            }
            av_frame_unref(m_pFrame);
        }
        if (sent != AVERROR(EAGAIN)) {
            break;  // taken (or refused); the pictures it completed are written
        }
    }
    return result;
}

int32_t CX264_Decoder::WritePicture(uint8_t* out, int32_t outCapacity) {
    const int32_t w = m_pContext->width;
    const int32_t h = m_pContext->height;
    // The picture is read at the stream's size: a smaller frame is skipped.
    if (w <= 0 || h <= 0 || m_pFrame->width < w || m_pFrame->height < h) {
        return 0;
    }
    // Planes are copied as they are only for an I420 target from a planar 4:2:0 source. Any other
    // source, for example 4:2:2, goes through swscale even when the target is I420.
    const bool copyPlanes = m_nOutputFormat == X264_DEC_OUT_I420 && IsPlain420(m_pFrame->format);
    const AVPixelFormat target = TargetPixelFormat(m_nOutputFormat);
    // For 1920x1080, I420 needs 3110400 bytes and RGBA needs 8294400. RGBA therefore exceeds
    // X264_DEC_OUT_BYTES (6220800), and the five-argument Decode refuses it.
    const int64_t needed =
        copyPlanes ? int64_t{w} * h * 3 / 2 : int64_t{av_image_get_buffer_size(target, w, h, 1)};
    if (needed <= 0) {
        return 0;
    }
    // Nothing is written and the byte count is 0, so a too-small buffer looks the same as no
    // picture apart from the throttled log.
    if (out == nullptr || needed > outCapacity) {
        if (m_tooSmallOutLog.Tick()) {
            SDLOG_ERROR("Decoded picture %dx%d needs %lld bytes, output buffer has %d!", w, h,
                        static_cast<long long>(needed), outCapacity);
        }
        return 0;
    }
    const int32_t written = copyPlanes ? WriteI420(out, w, h) : WriteConverted(out, w, h, target);
    if (written > 0) {
        // FFmpeg gives 0:1 for a stream that says nothing.
        const AVRational sar = m_pFrame->sample_aspect_ratio;
        const bool known = sar.num > 0 && sar.den > 0;
        m_nSarWidth = known ? sar.num : 0;
        m_nSarHeight = known ? sar.den : 0;
    }
    return written;
}

void CX264_Decoder::GetSampleAspectRatio(int32_t* width, int32_t* height) const {
    if (width != nullptr && height != nullptr) {
        *width = m_nSarWidth;
        *height = m_nSarHeight;
    }
}

namespace {

// Copies `rows` rows of `width` bytes into a packed plane; rows that lie back
// to back in the frame go in one block.
void CopyPlane(uint8_t* dst, const uint8_t* src, int stride, int32_t width, int32_t rows) {
    // When the stride equals the width, the rows are contiguous and one memcpy copies them all.
    if (stride == width) {
        std::memcpy(dst, src, static_cast<size_t>(width) * rows);
        return;
    }
    for (int32_t i = 0; i < rows; ++i) {
        std::memcpy(dst + static_cast<size_t>(i) * width, src + static_cast<ptrdiff_t>(i) * stride,
                    static_cast<size_t>(width));
    }
}

}  // namespace

int32_t CX264_Decoder::WriteI420(uint8_t* out, int32_t width, int32_t height) {
    const AVFrame* f = m_pFrame;
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    CopyPlane(out, f->data[0], f->linesize[0], width, height);
    // Chroma rows start at (i * W) / 2: W / 2 bytes apart for an even width.
    const int32_t chromaWidth = width / 2;
    uint8_t* u = out + lumaBytes;
    // V starts one quarter of the luma size after U, matching the layout in the header.
    uint8_t* v = out + lumaBytes + lumaBytes / 4;
    if (width % 2 == 0) {
        CopyPlane(u, f->data[1], f->linesize[1], chromaWidth, height / 2);
        CopyPlane(v, f->data[2], f->linesize[2], chromaWidth, height / 2);
    } else {
        // For an odd width, rows begin at floor(i * W / 2). With W = 5, rows 0-3 begin at 0, 2, 5
        // and 7, and each holds 2 bytes.
        for (int32_t i = 0; i < height / 2; ++i) {
            const size_t row = static_cast<size_t>(i) * width / 2;
            std::memcpy(u + row, f->data[1] + static_cast<ptrdiff_t>(i) * f->linesize[1],
                        static_cast<size_t>(chromaWidth));
            std::memcpy(v + row, f->data[2] + static_cast<ptrdiff_t>(i) * f->linesize[2],
                        static_cast<size_t>(chromaWidth));
        }
    }
    // Uses the same formula as `needed` in WritePicture, so the count matches the capacity check.
    return static_cast<int32_t>(int64_t{width} * height * 3 / 2);
}

int32_t CX264_Decoder::WriteConverted(uint8_t* out, int32_t width, int32_t height,
                                      int pixelFormat) {
    const AVPixelFormat target = static_cast<AVPixelFormat>(pixelFormat);
    // The cached context is reused while the size and the formats stay the same; otherwise it is
    // rebuilt. A change in the frame's pixel format between pictures therefore rebuilds it.
    m_pScaler =
        sws_getCachedContext(m_pScaler, width, height, static_cast<AVPixelFormat>(m_pFrame->format),
                             width, height, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (m_pScaler == nullptr) {
        SDLOG_ERROR("sws_getContext for the decoded picture failed!");
        return 0;
    }
    uint8_t* planes[4] = {};
    int strides[4] = {};
    // With alignment 1, the planes are laid out back to back in `out` and the returned size
    // matches av_image_get_buffer_size, which WritePicture has already checked against the
    // capacity.
    const int bytes = av_image_fill_arrays(planes, strides, out, target, width, height, 1);
    if (bytes <= 0) {
        return 0;
    }
    // The source is read at the context size w x h, scaled 1:1, so only the pixel format changes.
    sws_scale(m_pScaler, m_pFrame->data, m_pFrame->linesize, 0, height, planes, strides);
    return bytes;
}

int CX264_Decoder::FlipRows(int32_t width, uint8_t* buffer, int32_t rows) {
    if (buffer == nullptr || width <= 0 || rows <= 1) {
        return 0;
    }
    // Width 5 gives 15 bytes, rounded up to 16.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    std::vector<uint8_t> row(stride);
    // Top and bottom rows are swapped moving inward; with an odd row count the middle row stays
    // where it is.
    for (int32_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
        uint8_t* a = buffer + static_cast<size_t>(top) * stride;
        uint8_t* b = buffer + static_cast<size_t>(bottom) * stride;
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
    return 0;
}
