/*
 * Runs one FFmpeg H.264 encoder, chosen by a T_Hw264EncoderKind, under the object's lock. Open
 * checks state and parameters, then hands off to OpenCodec, which builds and opens the codec
 * context and only then marks the encoder open. Control frees the context and rebuilds it through
 * the same OpenCodec with the stored parameters. Encode stamps each frame, pushes it through
 * SendAndReceive and filters the packet into the caller's buffer with CopyPacket. Probe does a
 * one-off open on a local context. The context, size and pixel format fixed at open are the shared
 * state that every Encode call checks the frame against.
 */
#include "SDHw264Encoder.h"

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "SDH264_Codec_Common.h"
#include "SDCodecLog.h"
#include "SDLog.h"

namespace {

// Seconds between key pictures for Open; Control passes its own gopSeconds instead.
constexpr int32_t kOpenGopSeconds = 3;

// A log line in the name of the encoder class's own module.
void LogFrom(const char* module, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void LogFrom(const char* module, int line, int level, const char* format, ...) {
    Orlimar::alog::ILogManager* logger = Orlimar::alog::ILogManager::Instance();
    // The level is checked before formatting, so a line that would be filtered out costs no
    // vsnprintf; text longer than LOG_TEXT_SIZE - 1 bytes is cut.
    if (!logger->CanLog(0, level)) {
        return;
    }
    char text[Orlimar::alog::LOG_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Orlimar::alog::LogRecord* record = logger->MakeLogRecord(0, level);
    if (record != nullptr) {
        // Passed through "%s" so that a '%' in the formatted text is not read as a directive a
        // second time; a null record drops the line.
        Orlimar::alog::AppendFormat(record, "%s", text);
        logger->PushLog(record, module, line, 0u);
    }
}

// __LINE__ expands at the call site, so each line records where it was logged, under the module
// that the caller names.
#define HWLOG_ERROR(module, ...) LogFrom(module, __LINE__, Orlimar::alog::kLevelError, __VA_ARGS__)
#define HWLOG_INFO(module, ...) LogFrom(module, __LINE__, Orlimar::alog::kLevelInfo, __VA_ARGS__)

std::string AvErrorText(int code) {
    char text[512] = {};
    // The zeroed buffer and the size one short of it keep the text terminated.
    av_strerror(code, text, sizeof(text) - 1);
    return text;
}

// Where the probe and every open meet FFmpeg first: from here on its lines
// (a machine without the hardware makes it say why) go to the log.
const AVCodec* FindEncoder(const char* name) {
    SD_RouteCodecLogs();
    return avcodec_find_encoder_by_name(name);
}

AVPixelFormat FirstPixelFormat(const AVCodec* codec) {
    // The first listed format is the one the context is opened with, and so the one that Encode
    // later demands of every frame.
    return codec->pix_fmts != nullptr ? codec->pix_fmts[0] : AV_PIX_FMT_NONE;
}

}  // namespace

// A null codecName falls back to the kind's encoder; the pixel format stays -1 and the size 0
// until an open succeeds.
CSDHw264Encoder::CSDHw264Encoder(const T_Hw264EncoderKind& kind, ISDClock* clock,
                                 const char* codecName)
    : CSDH264EncoderBase(clock),
      m_kind(kind),
      m_codecName(codecName != nullptr ? codecName : kind.codecName),
      m_pContext(nullptr),
      m_nPixelFormat(-1),
      m_nWidth(0),
      m_nHeight(0) {}

CSDHw264Encoder::~CSDHw264Encoder() {
    // Close takes the lock and frees the context; after an earlier Close the context is already
    // null, and avcodec_free_context does nothing for it.
    Close();
}

bool CSDHw264Encoder::Probe(const T_Hw264EncoderKind& kind, const char* codecName) {
    const AVCodec* codec = FindEncoder(codecName != nullptr ? codecName : kind.codecName);
    // A missing encoder and a failed allocation both report not supported.
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) {
        HWLOG_INFO(kind.module, "%s", kind.probeNotSupported);
        return false;
    }
    context->codec_id = codec->id;
    context->time_base = AVRational{1, 25};
    context->pix_fmt = FirstPixelFormat(codec);
    context->width = 1280;
    context->height = 720;
    context->bit_rate = 1024000;
    if (kind.zeroMaxRate) {
        context->rc_max_rate = 0;
    }
    // The kind's options go in after the common fields and before avcodec_open2, which is the
    // actual test.
    kind.setProbeOptions(context);
    const bool supported = avcodec_open2(context, codec, nullptr) >= 0;
    HWLOG_INFO(kind.module, "%s", supported ? kind.probeSupported : kind.probeNotSupported);
    // Freed on both outcomes, so nothing of the probe outlives the call.
    avcodec_free_context(&context);
    return supported;
}

bool CSDHw264Encoder::Open(const T_VideoEncParams* pExternParams, int32_t width, int32_t height,
                           int32_t fps, int32_t kbps) {
    CSDMutex lock(&m_lock);
    // m_bClosed comes from the base; an open encoder must be closed before it can be opened again.
    if (!m_bClosed) {
        HWLOG_ERROR(m_kind.module, "Already opened then call open, should closed first!");
        return false;
    }
    if (pExternParams == nullptr) {
        HWLOG_ERROR(m_kind.module, "pExternParams is invalid NULL!");
        return false;
    }
    // Only Open resets the clock: Control reopens without it, so stamps go on across reopens.
    m_clock.Reset();
    return OpenCodec(SD_CopyVideoEncParams(*pExternParams), width, height, fps, kbps,
                     kOpenGopSeconds);
}

bool CSDHw264Encoder::OpenCodec(const T_VideoEncParams& params, int32_t width, int32_t height,
                                int32_t fps, int32_t kbps, int32_t gopSeconds) {
    // Checked first, because fps feeds the key-frame interval and the frame rate below.
    if (fps <= 0) {
        HWLOG_ERROR(m_kind.module, "Invalid frame rate:%d!", fps);
        return false;
    }
    const int32_t gop = SD_KeyFrameInterval(fps, gopSeconds);
    m_nGopSeconds = gopSeconds;
    const AVCodec* codec = FindEncoder(m_codecName);
    if (codec == nullptr) {
        HWLOG_ERROR(m_kind.module, "%s", m_kind.notFoundMessage);
        return false;
    }
    // Stored in the member before avcodec_open2, so a failed open has to free it through
    // FreeContext to leave the member null.
    m_pContext = avcodec_alloc_context3(codec);
    if (m_pContext == nullptr) {
        HWLOG_ERROR(m_kind.module, m_kind.openFailedFormat, AVERROR(ENOMEM),
                    AvErrorText(AVERROR(ENOMEM)).c_str());
        return false;
    }
    m_pContext->gop_size = gop;
    // No B-frames, so pictures leave in input order; this is why Encode hands out one stamp as
    // both pts and dts.
    m_pContext->has_b_frames = 0;
    m_pContext->max_b_frames = 0;
    m_pContext->codec_id = codec->id;
    // The frames carry millisecond stamps: say so, and give the rate apart,
    // or an encoder that times by stamps would take each frame for fps / 1000
    // seconds and spend its bits accordingly.
    m_pContext->time_base = AVRational{1, 1000};
    m_pContext->framerate = AVRational{fps, 1};
    m_pContext->pix_fmt = FirstPixelFormat(codec);
    m_pContext->width = width;
    m_pContext->height = height;
    // Widened before multiplying, so the product is computed in 64 bits: 2,500 kbps becomes
    // 2,500,000 bit/s.
    m_pContext->bit_rate = int64_t{kbps} * 1000;
    if (m_kind.zeroMaxRate) {
        m_pContext->rc_max_rate = 0;
    }
    m_kind.setOpenOptions(m_pContext, params, fps, kbps);
    const int ret = avcodec_open2(m_pContext, codec, nullptr);
    if (ret < 0) {
        HWLOG_ERROR(m_kind.module, m_kind.openFailedFormat, ret, AvErrorText(ret).c_str());
        FreeContext();
        return false;
    }
    // Read back after the open; this is the format that GetInputFormat reports and Encode
    // requires.
    m_nPixelFormat = m_pContext->pix_fmt;
    m_nWidth = width;
    m_nHeight = height;
    m_tParams = params;
    // A key-frame request raised before this open is dropped.
    m_idrRequest.Clear();
    // Set last and only on success; every failure above leaves the encoder closed.
    m_bClosed = false;
    return true;
}

void CSDHw264Encoder::FreeContext() {
    avcodec_free_context(&m_pContext);
}

bool CSDHw264Encoder::GetInputFormat(int32_t* pixelFormat, int32_t* width, int32_t* height) {
    CSDMutex lock(&m_lock);
    if (m_bClosed) {
        HWLOG_ERROR(m_kind.module, "Already closed then call GetInputFormat!");
        return false;
    }
    // Each output is optional; a null pointer is skipped.
    if (pixelFormat != nullptr) {
        *pixelFormat = m_nPixelFormat;
    }
    if (width != nullptr) {
        *width = m_nWidth;
    }
    if (height != nullptr) {
        *height = m_nHeight;
    }
    return true;
}

bool CSDHw264Encoder::Control(int32_t fps, int32_t kbps, int32_t gopSeconds, int32_t width,
                              int32_t height) {
    CSDMutex lock(&m_lock);
    if (m_bClosed) {
        HWLOG_ERROR(m_kind.module, "Already closed then call Control!");
        return false;
    }
    // Marked closed before freeing, so a failed reopen leaves the encoder closed rather than open
    // with no context.
    m_bClosed = true;
    FreeContext();
    return OpenCodec(m_tParams, width, height, fps, kbps, gopSeconds);
}

void CSDHw264Encoder::Close() {
    CSDMutex lock(&m_lock);
    m_bClosed = true;
    FreeContext();
}

int32_t CSDHw264Encoder::Encode(int64_t* pts, AVFrame* ptEncFrame, uint8_t* pRetData,
                                int32_t retCapacity, int64_t* dts) {
    CSDMutex lock(&m_lock);
    if (m_bClosed) {
        HWLOG_ERROR(m_kind.module, "Already closed then call encode!");
        return -1;
    }
    if (ptEncFrame == nullptr || pRetData == nullptr) {
        HWLOG_ERROR(m_kind.module, "(ptEncFrame == %p) || (pRetData == %p)",
                    static_cast<void*>(ptEncFrame), static_cast<void*>(pRetData));
        return -1;
    }
    // The frame must match what the open settled on: width, height and FFmpeg pixel format.
    if (ptEncFrame->width != m_nWidth || ptEncFrame->height != m_nHeight ||
        ptEncFrame->format != m_nPixelFormat) {
        HWLOG_ERROR(m_kind.module, "Input format %dx%d-%d is invalid(request: %dx%d-%d)!",
                    ptEncFrame->width, ptEncFrame->height, ptEncFrame->format, m_nWidth, m_nHeight,
                    m_nPixelFormat);
        return -1;
    }
    // One stamp from the base's clock serves as the frame's pts and as both outputs.
    const int64_t stamp = NextTimeStamp();
    ptEncFrame->pts = stamp;
    if (pts != nullptr) {
        *pts = stamp;
    }
    if (dts != nullptr) {
        *dts = stamp;
    }
    // One packet per call, freed on every path after this point.
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        HWLOG_ERROR(m_kind.module, "av_packet_alloc failed!");
        return -1;
    }
    bool gotPacket = false;
    const int ret = SendAndReceive(ptEncFrame, packet, &gotPacket);
    int32_t result = 0;
    if (ret < 0) {
        // encodeFailedText tells whether the kind's format takes FFmpeg's error text after the
        // code.
        if (m_kind.encodeFailedText) {
            HWLOG_ERROR(m_kind.module, m_kind.encodeFailedFormat, ret, AvErrorText(ret).c_str());
        } else {
            HWLOG_ERROR(m_kind.module, m_kind.encodeFailedFormat, ret);
        }
        result = ret;
    } else if (gotPacket) {
        // When the encoder gave no packet, result stays 0.
        result = CopyPacket(packet, pRetData, retCapacity);
    }
    av_packet_free(&packet);
    return result;
}

int CSDHw264Encoder::SendAndReceive(AVFrame* frame, AVPacket* packet, bool* gotPacket) {
    // A key-frame request goes to the encoder as this picture's type; the
    // caller's frame gets its own type back, so later pictures are not forced.
    const AVPictureType type = frame->pict_type;
    const int keyFrame = frame->key_frame;
    // Take consumes the request, so one request forces only one picture.
    if (m_idrRequest.Take()) {
        frame->pict_type = AV_PICTURE_TYPE_I;
        frame->key_frame = 1;
    }
    int sent = avcodec_send_frame(m_pContext, frame);
    int received = AVERROR(EAGAIN);
    if (sent == AVERROR(EAGAIN)) {
        // A packet still waits: it is this call's output, then the frame goes in.
        received = avcodec_receive_packet(m_pContext, packet);
        sent = avcodec_send_frame(m_pContext, frame);
    }
    // Restored before any return, so the caller's frame keeps its own picture type even when
    // sending failed.
    frame->pict_type = type;
    frame->key_frame = keyFrame;
    if (sent < 0) {
        return sent;
    }
    // A receive after the send is tried only when no packet was drained above, so at most one
    // packet is taken per call.
    if (received == AVERROR(EAGAIN)) {
        received = avcodec_receive_packet(m_pContext, packet);
    }
    if (received == AVERROR(EAGAIN)) {
        return 0;  // the encoder keeps the picture for now
    }
    if (received < 0) {
        return received;
    }
    *gotPacket = true;
    return 0;
}

int32_t CSDHw264Encoder::CopyPacket(const AVPacket* packet, uint8_t* pRetData,
                                    int32_t retCapacity) {
    // A packet exactly retCapacity bytes long is refused as well: 4096 bytes into a 4096-byte
    // buffer returns -1 with nothing written.
    if (packet->size >= retCapacity) {
        HWLOG_ERROR(m_kind.module, "Output stream buf is too small:%d (%d)!", retCapacity,
                    packet->size);
        return -1;
    }
    int32_t written = 0;
    // The filter writes into pRetData and reports its length in written; a filter failure returns
    // 0, the same value as a call with no packet.
    if (!AVCFilterNalUnits(packet->data, packet->size, pRetData, &written)) {
        HWLOG_ERROR(m_kind.module, "AVCFilterNalUnits failed!!");
        return 0;
    }
    return written;
}
