// The media engine's encode thread: takes pictures from the encode queue,
// encodes them with x264 or the hardware encoder in use and hands each
// access unit to the terminal. Idle in the dialog client, which never
// queues a picture.
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "MediaProcess.h"
#include "SDLog.h"
#include "SDNvi264_Encoder.h"
#include "SDQsv264_Encoder.h"
#include "SDStreamPack.h"
#include "SDX264_Encoder.h"

namespace {

constexpr uint32_t kIdleMs = 2;

}  // namespace

int CMediaProcess::VideoEncodeThreadProc(void* engine) {
    if (engine == nullptr) {
        SDLOG_INFO("Point is NULL!\n");
        return -1;
    }
    static_cast<CMediaProcess*>(engine)->EncodeLoop();
    return 0;
}

int CMediaProcess::VideoEncodeThreadStop(void* engine) {
    if (engine != nullptr) {
        static_cast<CMediaProcess*>(engine)->m_nEncodeRun = 0;
    }
    return 0;
}

// The queue outlives the thread: Close and the undo destroy it after the join.
void CMediaProcess::EncodeLoop() {
    DualQueue* queue = m_pEncodeQueue;
    while (m_nEncodeRun.load() == 1 && queue != nullptr) {
        auto* pack = reinterpret_cast<VideoEncodePack*>(PopFullPack(queue));
        if (pack == nullptr) {
            m_pWaiter->Sleep(kIdleMs);
            continue;
        }
        const int32_t type = pack->type;
        if (type == PACK_TYPE_VIDEO && m_nEncodeRun.load() == 1) {
            EncodePicture(pack);  // returns the pack itself
            continue;
        }
        ReleaseEmptyPack(queue, reinterpret_cast<unsigned char*>(pack));
        if (type == PACK_TYPE_STOP) {
            break;
        }
    }
}

// The picture is returned to the pool before the access unit is sent, so
// that the producer never waits on the network; a picture with its media
// time hands it to its access unit.
void CMediaProcess::SendEncoded(VideoEncodePack* pack, int32_t bytes) {
    const bool timed = pack->timed != 0;
    const uint64_t timeMs = pack->Time();
    ReleaseEmptyPack(m_pEncodeQueue, reinterpret_cast<unsigned char*>(pack));
    if (bytes <= 0) {
        return;
    }
    RecordSentVideo(m_pVideoStreamBuf, bytes);
    if (timed) {
        m_pTerminal->IFace_SendVideoStreamAt(m_pVideoStreamBuf, static_cast<uint32_t>(bytes),
                                             timeMs);
    } else {
        m_pTerminal->IFace_SendVideoStream(m_pVideoStreamBuf, static_cast<uint32_t>(bytes));
    }
}

void CMediaProcess::EncodePicture(VideoEncodePack* pack) {
    if (m_bHardwareInUse != 0) {
        EncodeHardware(pack);
        return;
    }
    uint32_t nalSizes[unMaxBlkCnt];
    const int32_t bytes =
        m_pX264Encoder != nullptr
            ? m_pX264Encoder->Encode(nullptr, nullptr, pack->Picture(), m_pVideoStreamBuf,
                                     m_nVideoStreamBufSize, nalSizes)
            : 0;
    SendEncoded(pack, bytes);
}

void CMediaProcess::EncodeHardware(VideoEncodePack* pack) {
    int32_t bytes = 0;
    if (m_pHwFrame != nullptr) {
        const int filled = av_image_fill_arrays(
            m_pHwFrame->data, m_pHwFrame->linesize, pack->Picture(),
            static_cast<AVPixelFormat>(m_nHwPixelFormat), m_nTransWidth, m_nTransHeight, 1);
        if (filled < 1) {
            SDLOG_ERROR("av_image_fill_arrays failed:%d!!!!", filled);
        } else {
            m_pHwFrame->width = m_nTransWidth;
            m_pHwFrame->height = m_nTransHeight;
            m_pHwFrame->format = m_nHwPixelFormat;
            if (m_pQsvEncoder != nullptr && m_bQsvOpen != 0) {
                bytes = m_pQsvEncoder->Encode(nullptr, m_pHwFrame, m_pVideoStreamBuf,
                                              m_nVideoStreamBufSize, nullptr);
            } else if (m_pNviEncoder != nullptr && m_bNviOpen != 0) {
                bytes = m_pNviEncoder->Encode(nullptr, m_pHwFrame, m_pVideoStreamBuf,
                                              m_nVideoStreamBufSize, nullptr);
            }
        }
    }
    SendEncoded(pack, bytes);
}
