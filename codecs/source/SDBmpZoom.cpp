/*
 * Scales or converts pictures between sizes and pixel formats with one libswscale context, and
 * writes a YUV 4:2:0 picture to a JPEG file. Create must succeed before Zoom or ZoomFrame. The
 * context, the two reusable frames and the stored formats and sizes are shared state built for one
 * pair of sizes, so both methods refuse any other sizes. Zoom copies the caller's packed source
 * into a padded member buffer before scaling, while ZoomFrame scales straight from a decoded
 * frame's planes. SaveJpeg runs three steps over one JpegJob, whose destructor releases whatever
 * they made and removes an unfinished file.
 */
#include "SDBmpZoom.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {
// Zeroed bytes behind the copy of a source picture: more than the widest
// step of the scaler's input readers.
constexpr size_t kSourcePadding = 256;
}  // namespace

#include "SDCodecLog.h"
#include "SDLog.h"

// Starts with nothing created and both formats set to AV_PIX_FMT_NONE, so Zoom and ZoomFrame
// return false until a Create succeeds.
CSDBmpZoom::CSDBmpZoom()
    : m_ptImgConvertCtx(nullptr),
      m_ptAVFrameSrc(nullptr),
      m_nSrcFormat(AV_PIX_FMT_NONE),
      m_ptAVFrameDes(nullptr),
      m_nDesFormat(AV_PIX_FMT_NONE),
      m_bCreated(0),
      m_nSrcWidth(0),
      m_nSrcHeight(0),
      m_nDesWidth(0),
      m_nDesHeight(0) {
    SD_RouteCodecLogs();
}

CSDBmpZoom::~CSDBmpZoom() {
    Destroy();
}

// quality picks Lanczos over fast bilinear. The formats are stored before the allocations are
// checked, and any failure calls Destroy and returns false with m_bCreated at 0, so an object that
// was created before is left uncreated.
bool CSDBmpZoom::Create(int32_t dstFormat, int32_t srcFormat, int32_t srcWidth, int32_t srcHeight,
                        int32_t dstWidth, int32_t dstHeight, bool quality) {
    Destroy();  // a second create must not leak the first scaler and frames
    m_ptAVFrameSrc = av_frame_alloc();
    m_nSrcFormat = srcFormat;
    if (m_ptAVFrameSrc == nullptr) {
        SDLOG_ERROR("m_ptAVFrameSrc av_frame_alloc failed!");
        return false;
    }
    m_ptAVFrameDes = av_frame_alloc();
    m_nDesFormat = dstFormat;
    if (m_ptAVFrameDes == nullptr) {
        SDLOG_ERROR("m_ptAVFrameDes av_frame_alloc failed!");
        Destroy();
        return false;
    }
    m_ptImgConvertCtx =
        sws_getContext(srcWidth, srcHeight, static_cast<AVPixelFormat>(srcFormat), dstWidth,
                       dstHeight, static_cast<AVPixelFormat>(dstFormat),
                       quality ? SWS_LANCZOS : SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (m_ptImgConvertCtx == nullptr) {
        SDLOG_ERROR("img_convert_ctx create failed!");
        Destroy();
        return false;
    }
    // Sizes are stored only on success; SameAsCreated compares against them on every later call.
    m_nSrcWidth = srcWidth;
    m_nSrcHeight = srcHeight;
    m_nDesWidth = dstWidth;
    m_nDesHeight = dstHeight;
    m_bCreated = 1;
    return true;
}

// Can run any number of times: the freeing calls accept null, and the pointers end null, so the
// destructor after a failed Create frees nothing twice.
void CSDBmpZoom::Destroy() {
    m_bCreated = 0;
    sws_freeContext(m_ptImgConvertCtx);
    m_ptImgConvertCtx = nullptr;
    av_frame_free(&m_ptAVFrameSrc);
    av_frame_free(&m_ptAVFrameDes);
}

// Compares sizes only; callers check the source format themselves where they have one (ZoomFrame
// does).
bool CSDBmpZoom::SameAsCreated(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                               int32_t dstHeight) const {
    return srcWidth == m_nSrcWidth && srcHeight == m_nSrcHeight && dstWidth == m_nDesWidth &&
           dstHeight == m_nDesHeight;
}

// src and dst are tightly packed pictures (alignment 1) in the created source and destination
// formats.
bool CSDBmpZoom::Zoom(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
                      int32_t dstWidth, int32_t dstHeight) {
    if (m_bCreated == 0) {
        return false;
    }
    assert(src != nullptr && dst != nullptr);
    if (src == nullptr || dst == nullptr || srcWidth <= 0 || srcHeight <= 0) {
        SDLOG_ERROR("Zoom with src:%p dst:%p size:%dx%d is invalid!", static_cast<const void*>(src),
                    static_cast<void*>(dst), srcWidth, srcHeight);
        return false;
    }
    // Equal sizes and formats copy bytes without the scaler: 640x480 RGB24 is 921,600 bytes and
    // 640x480 YUV420P is 460,800. Other formats with equal sizes fall through to the scaler.
    if (srcWidth == dstWidth && srcHeight == dstHeight && m_nSrcFormat == m_nDesFormat) {
        const size_t pixels = static_cast<size_t>(srcWidth) * srcHeight;
        if (m_nSrcFormat == AV_PIX_FMT_RGB24 || m_nSrcFormat == AV_PIX_FMT_BGR24) {
            std::memcpy(dst, src, pixels * 3);
            return true;
        }
        if (m_nSrcFormat == AV_PIX_FMT_YUV420P) {
            std::memcpy(dst, src, pixels * 3 / 2);
            return true;
        }
    }
    // The scaler was made for the created sizes: other sizes would run it
    // over buffers laid out for a different picture.
    if (!SameAsCreated(srcWidth, srcHeight, dstWidth, dstHeight)) {
        SDLOG_ERROR("Zoom size %dx%d->%dx%d differs from the created %dx%d->%dx%d!", srcWidth,
                    srcHeight, dstWidth, dstHeight, m_nSrcWidth, m_nSrcHeight, m_nDesWidth,
                    m_nDesHeight);
        return false;
    }
    // Bytes of a packed source picture, e.g. 460,800 for 640x480 YUV420P. The result is negative
    // for a format or size the library rejects.
    const int srcBytes =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(m_nSrcFormat), srcWidth, srcHeight, 1);
    if (srcBytes <= 0) {
        SDLOG_ERROR("sws_scale failed!");
        return false;
    }
    // The scaler may read past the last pixel, so it reads a copy followed by zeroed bytes. The
    // sizes are fixed by SameAsCreated, so the size stays the same and the padding that the first
    // resize zeroed is never overwritten.
    m_srcPadded.resize(static_cast<size_t>(srcBytes) + kSourcePadding);
    std::memcpy(m_srcPadded.data(), src, static_cast<size_t>(srcBytes));
    AVFrame* s = m_ptAVFrameSrc;
    AVFrame* d = m_ptAVFrameDes;
    // Points both frames' planes into the buffers without copying. dst must hold the packed
    // destination size for the created format.
    if (av_image_fill_arrays(s->data, s->linesize, m_srcPadded.data(),
                             static_cast<AVPixelFormat>(m_nSrcFormat), srcWidth, srcHeight,
                             1) <= 0 ||
        av_image_fill_arrays(d->data, d->linesize, dst, static_cast<AVPixelFormat>(m_nDesFormat),
                             dstWidth, dstHeight, 1) <= 0) {
        SDLOG_ERROR("sws_scale failed!");
        return false;
    }
    // sws_scale returns the number of output rows written, so 0 or less is treated as a failure.
    if (sws_scale(m_ptImgConvertCtx, s->data, s->linesize, 0, srcHeight, d->data, d->linesize) <=
        0) {
        SDLOG_ERROR("sws_scale failed!");
        return false;
    }
    return true;
}

// The source is read through the frame's own linesizes, so a decoder's padded strides are fine.
// dst is still a tightly packed destination picture.
bool CSDBmpZoom::ZoomFrame(const AVFrame* pAVFrameSrc, int32_t dstWidth, int32_t dstHeight,
                           uint8_t* dst) {
    if (pAVFrameSrc == nullptr) {
        SDLOG_ERROR("pAVFrameSrc is null!");
        return false;
    }
    if (m_ptAVFrameDes == nullptr || m_ptImgConvertCtx == nullptr || m_bCreated == 0) {
        SDLOG_ERROR("m_ptAVFrameDes:%p m_ptImgConvertCtx:%p m_bCreated:%d is invalid!",
                    static_cast<void*>(m_ptAVFrameDes), static_cast<void*>(m_ptImgConvertCtx),
                    m_bCreated);
        return false;
    }
    // A frame of another format or size would be read through the wrong planes.
    if (pAVFrameSrc->format != m_nSrcFormat ||
        !SameAsCreated(pAVFrameSrc->width, pAVFrameSrc->height, dstWidth, dstHeight)) {
        SDLOG_ERROR("ZoomFrame %dx%d-%d->%dx%d differs from the created %dx%d-%d->%dx%d!",
                    pAVFrameSrc->width, pAVFrameSrc->height, pAVFrameSrc->format, dstWidth,
                    dstHeight, m_nSrcWidth, m_nSrcHeight, m_nSrcFormat, m_nDesWidth, m_nDesHeight);
        return false;
    }
    AVFrame* d = m_ptAVFrameDes;
    const int filled =
        av_image_fill_arrays(d->data, d->linesize, dst, static_cast<AVPixelFormat>(m_nDesFormat),
                             dstWidth, dstHeight, 1);
    if (filled <= 0) {
        SDLOG_ERROR("sws_scale av_image_fill_arrays failed:%d!", filled);
        return false;
    }
    d->width = dstWidth;
    d->height = dstHeight;
    d->format = m_nDesFormat;
    const int rows = sws_scale(m_ptImgConvertCtx, pAVFrameSrc->data, pAVFrameSrc->linesize, 0,
                               pAVFrameSrc->height, d->data, d->linesize);
    if (rows <= 0) {
        SDLOG_ERROR("sws_scale failed:%d!", rows);
        return false;
    }
    return true;
}

// ---- JPEG snapshot -------------------------------------------------------------

namespace {

// One byte is held back, so the text stays terminated even when av_strerror fills the buffer.
std::string AvErrorText(int code) {
    char text[512] = {};
    av_strerror(code, text, sizeof(text) - 1);
    return text;
}

// What one snapshot makes, released in reverse order on every way out. A
// file that was opened but not finished is removed (only a regular file:
// never a device that the path may name).
struct JpegJob {
    // Not owned: the caller's path must outlive the job.
    const char* path;
    AVFrame* frame = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    bool fileOpen = false;
    bool finished = false;

    explicit JpegJob(const char* p) : path(p) {}
    JpegJob(const JpegJob&) = delete;
    JpegJob& operator=(const JpegJob&) = delete;
    // Releases in reverse order of creation. The file is closed through pb before its format
    // context is freed, and an unfinished file is removed only after everything that refers to it
    // is gone.
    ~JpegJob() {
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format != nullptr) {
            if (fileOpen) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
        }
        av_frame_free(&frame);
        if (fileOpen && !finished) {
            struct stat st;
            if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
                unlink(path);
            }
        }
    }
};

// Lays the frame over the caller's picture; false (logged) on failure.
bool PrepareFrame(JpegJob& job, const uint8_t* yuv420, int32_t width, int32_t height) {
    // The frame's planes point into the caller's picture, which must hold width*height*3/2 bytes;
    // nothing is copied.
    job.frame = av_frame_alloc();
    if (job.frame == nullptr) {
        SDLOG_ERROR("av_frame_alloc for jpeg file: %s failed!", job.path);
        return false;
    }
    const int ret = av_image_fill_arrays(job.frame->data, job.frame->linesize, yuv420,
                                         AV_PIX_FMT_YUV420P, width, height, 1);
    if (ret < 0) {
        SDLOG_ERROR("av_image_fill_arrays for jpeg file: %s failed:%s!", job.path,
                    AvErrorText(ret).c_str());
        return false;
    }
    job.frame->width = width;
    job.frame->height = height;
    job.frame->format = AV_PIX_FMT_YUVJ420P;  // the same planes, JPEG's full range
    return true;
}

// The "mjpeg" muxer on the opened file, one stream and its opened encoder.
bool OpenOutput(JpegJob& job, int32_t width, int32_t height) {
    job.format = avformat_alloc_context();
    if (job.format == nullptr) {
        SDLOG_ERROR("avformat_alloc_context for jpeg file: %s failed!", job.path);
        return false;
    }
    // The muxer is chosen by name, not guessed from the path, so the file's extension does not
    // matter.
    job.format->oformat = av_guess_format("mjpeg", nullptr, nullptr);
    if (job.format->oformat == nullptr) {
        SDLOG_ERROR("av_guess_format mjpeg for jpeg file: %s failed!", job.path);
        return false;
    }
    // fileOpen is set right after the open, so every later failure makes the destructor close the
    // file and remove it.
    int ret = avio_open(&job.format->pb, job.path, AVIO_FLAG_READ_WRITE);
    if (ret < 0) {
        SDLOG_ERROR("Couldn't open output jpeg file: %s because:%s!", job.path,
                    AvErrorText(ret).c_str());
        return false;
    }
    job.fileOpen = true;
    AVStream* stream = avformat_new_stream(job.format, nullptr);
    if (stream == nullptr) {
        SDLOG_ERROR("avformat_new_stream for jpeg file: %s failed!", job.path);
        return false;
    }
    const AVCodec* encoder = avcodec_find_encoder(job.format->oformat->video_codec);
    // The context is stored in the job before it is checked, so it is freed even if opening fails
    // below.
    if (encoder == nullptr || (job.codec = avcodec_alloc_context3(encoder)) == nullptr) {
        SDLOG_ERROR("avcodec_find_encoder for jpeg file: %s failed!", job.path);
        return false;
    }
    job.codec->codec_id = job.format->oformat->video_codec;
    job.codec->codec_type = AVMEDIA_TYPE_VIDEO;
    job.codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
    job.codec->width = width;
    job.codec->height = height;
    job.codec->time_base = AVRational{1, 25};
    ret = avcodec_open2(job.codec, encoder, nullptr);
    if (ret < 0) {
        SDLOG_ERROR("avcodec_open2 for jpeg file: %s failed:%s!", job.path,
                    AvErrorText(ret).c_str());
        return false;
    }
    // The stream takes the opened encoder's parameters before the header is written; a failure in
    // either step is logged as a header failure.
    stream->time_base = job.codec->time_base;
    ret = avcodec_parameters_from_context(stream->codecpar, job.codec);
    if (ret >= 0) {
        ret = avformat_write_header(job.format, nullptr);
    }
    if (ret < 0) {
        SDLOG_ERROR("avformat_write_header for jpeg file: %s failed:%s!", job.path,
                    AvErrorText(ret).c_str());
        return false;
    }
    return true;
}

// Encodes the picture, writes it and closes the file; every write is checked,
// so a full disk is a failure and not a broken file reported as written.
bool EncodeAndWrite(JpegJob& job) {
    job.packet = av_packet_alloc();
    // One send and one receive are done for the single picture. Any error from the receive,
    // including a request for more input, is a failure.
    int ret = job.packet != nullptr ? avcodec_send_frame(job.codec, job.frame) : AVERROR(ENOMEM);
    if (ret >= 0) {
        ret = avcodec_receive_packet(job.codec, job.packet);
    }
    if (ret < 0) {
        SDLOG_ERROR("avcodec_encode_video2 for jpeg file: %s failed:%s!", job.path,
                    AvErrorText(ret).c_str());
        return false;
    }
    job.packet->stream_index = 0;
    ret = av_write_frame(job.format, job.packet);
    if (ret < 0) {
        SDLOG_ERROR("av_write_frame for jpeg file: %s failed:%s!", job.path,
                    AvErrorText(ret).c_str());
        return false;
    }
    ret = av_write_trailer(job.format);
    if (ret < 0) {
        SDLOG_ERROR("av_write_trailer for jpeg file: %s failed:%s!", job.path,
                    AvErrorText(ret).c_str());
        return false;
    }
    // fileOpen is cleared before the close so that the destructor does not close pb again after a
    // successful close.
    job.fileOpen = false;
    ret = avio_closep(&job.format->pb);
    if (ret < 0) {
        job.fileOpen = true;  // so that the job removes what was written
        SDLOG_ERROR("avio_close for jpeg file: %s failed:%s!", job.path, AvErrorText(ret).c_str());
        return false;
    }
    job.finished = true;
    return true;
}

}  // namespace

// Each step runs only if the previous one succeeded. Whatever a failed step left is released by
// the job's destructor on return, along with the partly written file. Width and height are not
// checked here; av_image_fill_arrays in PrepareFrame rejects sizes it cannot lay out.
bool CSDBmpZoom::SaveJpeg(const char* path, const uint8_t* yuv420, int32_t width, int32_t height) {
    assert(path != nullptr && yuv420 != nullptr);
    if (path == nullptr || yuv420 == nullptr) {
        SDLOG_ERROR("SaveJpeg with path:%p picture:%p is invalid!", static_cast<const void*>(path),
                    static_cast<const void*>(yuv420));
        return false;
    }
    JpegJob job(path);
    return PrepareFrame(job, yuv420, width, height) && OpenOutput(job, width, height) &&
           EncodeAndWrite(job);
}
