// The media engine's send side: PCM is encoded to AAC at once on the
// caller's thread and every frame handed to the terminal; pictures are
// converted to the encoder's size and format on the caller's thread and
// queued for the encode thread, either whole or as a region of interest
// centred on a black canvas of the transmit aspect ratio. Around them: the
// key-frame request, the decoded size, the recorder of the sent streams and
// the bit-rate change.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "MediaProcess.h"
#include "SDAudioFdkAac.h"
#include "SDLog.h"
#include "SDMediaTime.h"
#include "SDStreamPack.h"
#include "SDX264_Encoder.h"

namespace {

constexpr int kStream = 0;  // the one coder and decoder the send side uses
constexpr int32_t kFormatI420 = AV_PIX_FMT_YUV420P;
constexpr int32_t kFormatBgr24 = AV_PIX_FMT_BGR24;
constexpr uint64_t kBytesPerPixel = 3;
constexpr int32_t kMaxBitRateKbps = 100000;  // beyond any link this engine serves

uint64_t RoundUp(uint64_t value, uint64_t step) {
    return (value + step - 1) / step * step;
}

// A pointer in the engine's "%d" log fields.
int LogPointer(const void* pointer) {
    return static_cast<int>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

// ---- audio -----------------------------------------------------------------------------------

void CMediaProcess::SendAudioData(uint32_t bytes, const uint8_t* pcm) {
    CSDMutex audio(&m_csAudioSend);
    if (m_pAacCoder[kStream] == nullptr || m_bAacOpen[kStream] == 0 || !IsOpen()) {
        return;
    }
    if (bytes < 1 || pcm == nullptr) {
        if (m_badAudioLog.Tick()) {
            SDLOG_ERROR("unLen:%d, buf:%d!\n", static_cast<int32_t>(bytes), LogPointer(pcm));
        }
        return;
    }
    EncodeAudio(bytes, pcm);
}

// m_pAudioStreamBuf holds 2,048 bytes; one AAC frame of two channels takes
// at most 6,144 bits a channel, 1,545 bytes with its ADTS header and length,
// so the PCM is encoded one frame (4,096 bytes) at a time and each frame's
// unit is sent before the next is encoded: any length arrives whole, and
// nothing is written past the buffer.
int CMediaProcess::EncodeAudio(uint32_t bytes, const uint8_t* pcm) {
    CSDAudioFdkAac* coder = m_pAacCoder[kStream];
    const uint32_t frame = static_cast<uint32_t>(coder->GetFrameBytes());
    if (frame == 0 || bytes % frame != 0) {
        if (m_pcmSizeLog.Tick()) {
            SDLOG_ERROR("aacEncEncode sample size:%d not support!", static_cast<int32_t>(bytes));
        }
        return 0;
    }
    for (uint32_t done = 0; done < bytes; done += frame) {
        int32_t written = 0;
        if (coder->Encode(pcm + done, static_cast<int32_t>(frame), m_pAudioStreamBuf,
                          MEDIA_AUDIO_STREAM_BUF_BYTES, &written) <= 0 ||
            written <= 0) {
            return 0;
        }
        // Units: a 16-bit little-endian length, then one ADTS frame of it.
        for (int32_t offset = 0; offset < written;) {
            const int32_t left = written - offset - AAC_ENTRY_HEADER_BYTES;
            const int32_t length =
                left < 0 ? -1 : m_pAudioStreamBuf[offset] | m_pAudioStreamBuf[offset + 1] << 8;
            if (length < 0 || length > left) {
                SDLOG_ERROR("Audio send failed! data len:%d invalid!!", length);
                return 0;
            }
            const uint8_t* unit = m_pAudioStreamBuf + offset + AAC_ENTRY_HEADER_BYTES;
            if (length > 0 && m_pTerminal->IsOnline()) {  // 0: the coder holds it back yet
                RecordSentAudio(unit, length);
                m_pTerminal->IFace_SendAudioStream(unit, static_cast<uint32_t>(length));
            }
            offset += length + AAC_ENTRY_HEADER_BYTES;
        }
    }
    return 0;
}

// ---- video -----------------------------------------------------------------------------------

void CMediaProcess::SendVideoData(const T_VideoRoi* roi, uint32_t width, uint32_t height,
                                  uint32_t bytes, const uint8_t* picture) {
    SendCapture(roi, width, height, bytes, picture, nullptr);
}

void CMediaProcess::SendVideoDataAt(const T_VideoRoi* roi, uint32_t width, uint32_t height,
                                    uint32_t bytes, const uint8_t* picture, uint64_t timeMs) {
    SendCapture(roi, width, height, bytes, picture, &timeMs);
}

void CMediaProcess::SendVideoData(int32_t srcFormat, const AVFrame* frame) {
    SendFrame(srcFormat, frame, nullptr);
}

void CMediaProcess::SendVideoDataAt(int32_t srcFormat, const AVFrame* frame, uint64_t timeMs) {
    SendFrame(srcFormat, frame, &timeMs);
}

void CMediaProcess::SendCapture(const T_VideoRoi* roi, uint32_t width, uint32_t height,
                                uint32_t bytes, const uint8_t* picture, const uint64_t* timeMs) {
    CSDMutex video(&m_csVideoSend);
    if (m_bX264Open == 0 || !IsOpen()) {
        return;
    }
    // The picture must hold width x height BGR24 pixels: the scaler and the
    // region copy read that much.
    if (bytes == 0 || picture == nullptr || width == 0 || height == 0 ||
        uint64_t{width} * height * kBytesPerPixel > bytes) {
        if (m_badVideoLog.Tick()) {
            SDLOG_ERROR("unLen:%d, buf:%d, unWidth:%d, unHeight:%d!\n", static_cast<int32_t>(bytes),
                        LogPointer(picture), static_cast<int32_t>(width),
                        static_cast<int32_t>(height));
        }
        return;
    }
    const auto w = static_cast<int32_t>(width);
    const auto h = static_cast<int32_t>(height);
    if (roi == nullptr) {
        m_nLastCaptureWidth = w;
        m_nLastCaptureHeight = h;
        if (!PrepareScaler(kFormatBgr24, w, h, true)) {
            LogScalerFailure(w, h);
            return;
        }
        QueuePicture(
            [&](uint8_t* out) {
                return m_objScaler.Zoom(picture, out, w, h, m_nTransWidth, m_nTransHeight);
            },
            timeMs);
        return;
    }
    // A region that lies in the picture gets a canvas of its size; one that
    // does not is refused by the copy, and the canvas keeps its last content.
    const bool inside = roi->width > 0 && roi->height > 0 &&
                        uint64_t{roi->x} + roi->width <= width &&
                        uint64_t{roi->y} + roi->height <= height;
    if (inside && !PrepareCanvas(roi->width, roi->height)) {
        return;
    }
    if (m_pRegionCanvas == nullptr) {  // a region outside the picture, and no canvas yet
        if (m_badRoiLog.Tick()) {
            SDLOG_ERROR("ROI width:%d, height:%d, X:%d, Y:%d! SRC width:%d, height:%d\n",
                        static_cast<int32_t>(roi->width), static_cast<int32_t>(roi->height),
                        static_cast<int32_t>(roi->x), static_cast<int32_t>(roi->y), w, h);
        }
        return;
    }
    CopyRoi(width, picture, height, roi->x, roi->y, roi->width, roi->height, m_pRegionCanvas,
            static_cast<uint32_t>(m_nCanvasWidth), static_cast<uint32_t>(m_nCanvasHeight));
    m_nLastCaptureWidth = w;
    m_nLastCaptureHeight = h;
    // The scaler follows the canvas, whose size changes with the region's
    // while the capture size may stay the same.
    if (!PrepareScaler(kFormatBgr24, m_nCanvasWidth, m_nCanvasHeight, true)) {
        LogScalerFailure(w, h);
        return;
    }
    QueuePicture(
        [&](uint8_t* out) {
            return m_objScaler.Zoom(m_pRegionCanvas, out, m_nCanvasWidth, m_nCanvasHeight,
                                    m_nTransWidth, m_nTransHeight);
        },
        timeMs);
}

void CMediaProcess::SendFrame(int32_t srcFormat, const AVFrame* frame, const uint64_t* timeMs) {
    CSDMutex video(&m_csVideoSend);
    if (m_bX264Open == 0 || !IsOpen()) {
        return;
    }
    if (frame == nullptr) {
        if (m_nullFrameLog.Tick()) {
            SDLOG_ERROR("Point is NULL!! %d\n", 0);
        }
        return;
    }
    m_nLastCaptureWidth = frame->width;
    m_nLastCaptureHeight = frame->height;
    if (!PrepareScaler(srcFormat, frame->width, frame->height, false)) {
        if (m_bHardwareInUse == 0) {
            SDLOG_ERROR("BmpZoom create failed with input:%dx%d format:%d output:%dx%d yuv420p!\n",
                        frame->width, frame->height, srcFormat, m_nTransWidth, m_nTransHeight);
        } else {
            SDLOG_ERROR(
                "BmpZoom create failed with input:%dx%d format:%d output:%dx%d "
                "format:%d!\n",
                frame->width, frame->height, srcFormat, m_nTransWidth, m_nTransHeight,
                m_nHwPixelFormat);
        }
        return;
    }
    QueuePicture(
        [&](uint8_t* out) {
            return frame->format == srcFormat &&
                   m_objScaler.ZoomFrame(frame, m_nTransWidth, m_nTransHeight, out);
        },
        timeMs);
}

// The first form's line when no scaler could be made for a BGR picture.
void CMediaProcess::LogScalerFailure(int32_t width, int32_t height) const {
    if (m_bHardwareInUse == 0) {
        SDLOG_ERROR("BmpZoom create failed with input:%dx%d output:%dx%d!\n", width, height,
                    m_nTransWidth, m_nTransHeight);
    } else {
        SDLOG_ERROR(
            "BmpZoom create failed with input:%dx%d format:%d output:%dx%d "
            "format:%d!\n",
            width, height, kFormatBgr24, m_nTransWidth, m_nTransHeight, m_nHwPixelFormat);
    }
}

// Keyed on everything the scaler was made for, so that a new region size, a
// new capture size, a new pixel format or a switch between the two forms
// never feeds it a picture of another size. A failure leaves no scaler, so
// the next picture tries again.
bool CMediaProcess::PrepareScaler(int32_t srcFormat, int32_t width, int32_t height, bool quality) {
    if (m_bScalerReady && m_nScalerFormat == srcFormat && m_nScalerWidth == width &&
        m_nScalerHeight == height && m_bScalerQuality == quality) {
        return true;
    }
    ForgetScaler();
    const int32_t dstFormat = m_bHardwareInUse != 0 ? m_nHwPixelFormat : kFormatI420;
    if (!m_objScaler.Create(dstFormat, srcFormat, width, height, m_nTransWidth, m_nTransHeight,
                            quality)) {
        return false;
    }
    m_bScalerReady = true;
    m_nScalerFormat = srcFormat;
    m_nScalerWidth = width;
    m_nScalerHeight = height;
    m_bScalerQuality = quality;
    return true;
}

void CMediaProcess::ForgetScaler() {
    m_objScaler.Destroy();
    m_bScalerReady = false;
    m_nScalerFormat = -1;
    m_nScalerWidth = 0;
    m_nScalerHeight = 0;
}

// The canvas has the transmit aspect ratio around the region (all divisions
// truncating): wide enough for a tall region, tall enough for a wide one.
bool CMediaProcess::PrepareCanvas(uint32_t rw, uint32_t rh) {
    if (m_pRegionCanvas != nullptr && rw == m_nRoiWidth && rh == m_nRoiHeight) {
        return true;
    }
    const uint64_t tw = static_cast<uint64_t>(m_nTransWidth);
    const uint64_t th = static_cast<uint64_t>(m_nTransHeight);
    const uint64_t cw = RoundUp(uint64_t{rh} * tw / th, 16);
    uint64_t width = 0;
    uint64_t height = 0;
    if (cw > rw) {
        width = cw;
        height = RoundUp(rh, 8);
    } else if (cw == rw) {
        width = rw;
        height = RoundUp(rh, 8);
    } else {
        width = RoundUp(rw, 16);
        height = RoundUp(uint64_t{rw} * th / tw, 16);
    }
    m_nRoiWidth = rw;
    m_nRoiHeight = rh;
    free(m_pRegionCanvas);
    m_pRegionCanvas = nullptr;
    m_nCanvasWidth = 0;
    m_nCanvasHeight = 0;
    // The region lies inside a picture whose size fits 32 bits of bytes, so
    // the canvas does too; calloc paints it black.
    m_pRegionCanvas = width * height * kBytesPerPixel <= INT32_MAX
                          ? static_cast<uint8_t*>(calloc(width * height * kBytesPerPixel, 1))
                          : nullptr;
    if (m_pRegionCanvas == nullptr) {
        m_nRoiWidth = 0;
        m_nRoiHeight = 0;
        SDLOG_INFO("Video ROI Memory alloc failed!!!!!!!!!!!!!!!!!");
        return false;
    }
    m_nCanvasWidth = static_cast<int32_t>(width);
    m_nCanvasHeight = static_cast<int32_t>(height);
    SDLOG_INFO(
        "Cap ROI Width:%d Height:%d, Extern Width:%d  Height:%d, Trans Width:%d Trans "
        "Height:%d!\n",
        static_cast<int32_t>(rw), static_cast<int32_t>(rh), m_nCanvasWidth, m_nCanvasHeight,
        m_nTransWidth, m_nTransHeight);
    return true;
}

// The region must fit the canvas and lie wholly inside the picture: its
// right edge within a row (not wrapping into the next) and its bottom row
// within the picture, computed without wrapping.
bool CMediaProcess::CopyRoi(uint32_t w, const uint8_t* picture, uint32_t h, uint32_t x, uint32_t y,
                            uint32_t rw, uint32_t rh, uint8_t* canvas, uint32_t cw, uint32_t ch) {
    if (rw > cw || rh > ch || canvas == nullptr) {
        if (m_badRoiLog.Tick()) {
            SDLOG_ERROR("ROI width:%d, height:%d! DST width:%d, height:%d\n",
                        static_cast<int32_t>(rw), static_cast<int32_t>(rh),
                        static_cast<int32_t>(cw), static_cast<int32_t>(ch));
        }
        return false;
    }
    if (picture == nullptr || rw == 0 || rh == 0 || uint64_t{x} + rw > w || uint64_t{y} + rh > h) {
        if (m_badRoiLog.Tick()) {
            SDLOG_ERROR("ROI width:%d, height:%d, X:%d, Y:%d! SRC width:%d, height:%d\n",
                        static_cast<int32_t>(rw), static_cast<int32_t>(rh), static_cast<int32_t>(x),
                        static_cast<int32_t>(y), static_cast<int32_t>(w), static_cast<int32_t>(h));
        }
        return false;
    }
    const uint8_t* src = picture + (uint64_t{w} * y + x) * kBytesPerPixel;
    uint8_t* dst = canvas + (uint64_t{cw} * ((ch - rh) / 2) + (cw - rw) / 2) * kBytesPerPixel;
    for (uint32_t row = 0; row < rh; ++row) {
        std::memcpy(dst, src, rw * kBytesPerPixel);
        src += w * kBytesPerPixel;
        dst += cw * kBytesPerPixel;
    }
    return true;
}

// A picture that cannot be converted still travels, as a pack to skip, so
// that its pack returns to the pool through the encode thread.
template <class Zoom>
void CMediaProcess::QueuePicture(Zoom&& zoom, const uint64_t* timeMs) {
    if (m_pEncodeQueue == nullptr) {
        return;
    }
    auto* pack = reinterpret_cast<VideoEncodePack*>(GetEmptyPack(m_pEncodeQueue));
    if (pack == nullptr) {
        if (m_noPackLog.Tick()) {
            SDLOG_INFO("Empty pack is exhaust when call SendVideoData!");
        }
        return;
    }
    pack->type = PACK_TYPE_VIDEO;
    pack->length = m_bHardwareInUse != 0 ? m_nHwFrameSize : m_nTransWidth * m_nTransHeight * 3 / 2;
    pack->reserved = 0;
    pack->SetTime(timeMs);
    if (!zoom(pack->Picture())) {
        if (m_zoomLog.Tick()) {
            SDLOG_ERROR("BmpZoom process failed!\n");
        }
        pack->type = PACK_TYPE_SKIP;
    }
    PushFullPack(m_pEncodeQueue, reinterpret_cast<unsigned char*>(pack));
}

// ---- around the send road --------------------------------------------------------------------

void CMediaProcess::RequestIDR() {
    CSDMutex create(&m_csCreate);
    CSDMutex audio(&m_csAudioSend);
    CSDMutex video(&m_csVideoSend);
    if (m_bX264Open != 0 && IsOpen() && m_bAacOpen[kStream] != 0) {
        m_pX264Encoder->ResetClock();
    }
}

int CMediaProcess::GetDecodedSize(int index, uint32_t* width, uint32_t* height) const {
    if (index < 0 || index >= MEDIA_STREAM_COUNT) {
        return 0;
    }
    const uint32_t w = m_aLastDecWidth[index].load();
    const uint32_t h = m_aLastDecHeight[index].load();
    if (w == 0 || h == 0) {
        return 0;
    }
    *width = w;
    *height = h;
    return 1;
}

int CMediaProcess::CreateUpTsMux(const char* path) {
    m_nUpTsFlag = 0;
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    m_nUpVideoTs = -1;
    m_nUpAudioTs = -1;
    if (m_objUpTsMux.Open(path) != 1) {
        SDLOG_INFO("Create up TS MUX:%s failed\n", path);
        return 0;
    }
    SDLOG_INFO("Create up TS MUX:%s success!\n", path);
    m_nUpTsFlag = 1;
    return 1;
}

void CMediaProcess::CloseUpTsMux() {
    m_nUpTsFlag = 0;
    m_objUpTsMux.Close();
}

// Time stamps follow the clock but always advance, so that a caller that
// hands over a burst still leaves a playable recording: a picture at least
// one frame interval of the encoder's rate after the one before, an AAC
// frame at least its own length (1,024 samples) after the one before.
namespace {

constexpr uint32_t kAudioFrameStep = 1024u * MEDIA_TS_CLOCK_HZ / AAC_SAMPLE_RATE;

// The 90 kHz stamp of a frame recorded now; last: the one before, -1 for none.
uint32_t NextStamp(std::atomic<int64_t>& last, uint32_t nowMs, uint32_t step) {
    const int64_t before = last.load();
    const uint32_t now = MediaMsTo90kHz(nowMs);
    const uint32_t stamp =
        before >= 0 ? MediaTimeRising(static_cast<uint32_t>(before), now, step) : now;
    last.store(stamp);
    return stamp;
}

}  // namespace

void CMediaProcess::RecordSentVideo(const uint8_t* data, int32_t bytes) {
    if (m_nUpTsFlag.load() != 0) {
        m_objUpTsMux.PutVideoEsPacket(
            data, bytes,
            NextStamp(
                m_nUpVideoTs, m_pClock->NowMs(),
                MEDIA_TS_CLOCK_HZ / static_cast<uint32_t>(std::max(1, m_nCurFrameRate.load()))));
    }
}

void CMediaProcess::RecordSentAudio(const uint8_t* data, int32_t bytes) {
    if (m_nUpTsFlag.load() != 0) {
        m_objUpTsMux.PutAudioEsPacket(NextStamp(m_nUpAudioTs, m_pClock->NowMs(), kAudioFrameStep),
                                      data, bytes);
    }
}

// Under the create lock, so that Close cannot free the encoder meanwhile. A
// factor that gives no usable rate is refused; a reopen that fails leaves
// x264 closed, which is logged.
void CMediaProcess::ChangeBitrate(float factor) {
    CSDMutex create(&m_csCreate);
    if (!IsOpen() || m_bX264Open == 0 || m_pX264Encoder == nullptr) {
        return;
    }
    const double rate = static_cast<double>(m_nBitRate) * factor;
    if (!std::isfinite(rate) || rate < 1.0 || rate >= kMaxBitRateKbps + 1.0) {
        SDLOG_ERROR("ChangeBitrate factor:%f refused, bitrate:%d kbps!",
                    static_cast<double>(factor), m_nBitRate);
        return;
    }
    m_nCurBitRate = static_cast<int32_t>(rate);
    m_nCurFrameRate = m_nFrameRate;
    if (!m_pX264Encoder->Control(m_nFrameRate, m_nCurBitRate, m_nGopSeconds, m_nTransWidth,
                                 m_nTransHeight)) {
        SDLOG_ERROR("X264 Enc control failed with bitrate:%d!", m_nCurBitRate.load());
    }
}
