// The media engine's receive side: every frame that the terminal hands on
// is recorded when recording is on, passes the freeze-frame rule, and is
// decoded; decoded sound is regrouped into the audio player's 4,096-byte
// blocks. Runs on the terminal's output threads without an engine lock.
#include <cstring>

#include "MediaProcess.h"
#include "SDAudioFdkAac.h"
#include "SDLog.h"
#include "SDMediaTime.h"
#include "SDX264_Decoder.h"

namespace {

constexpr int kStream = 0;  // the one stream the terminal hands on

}  // namespace

// The recording takes every frame, also those that the freeze-frame rule
// keeps from the decoder.
void CMediaProcess::OnRecvVideo(const uint8_t* data, uint32_t length, uint32_t pts,
                                T_VideoFrameInfo info) {
    if (m_aDownTsFlag[kStream].load() != 0) {
        m_aDownTsMux[kStream].PutVideoEsPacket(data, static_cast<int32_t>(length),
                                               MediaMsTo90kHz(pts));
    }
    CX264_Decoder* decoder = m_pX264Decoder[kStream];
    if (decoder == nullptr || m_bDecoderOpen[kStream] == 0) {
        return;
    }
    if (m_nFreezeFrame != 0) {
        if (info.damaged == 1) {
            m_aDecodeEnabled[kStream] = 0;
        } else if (info.key == 1) {
            m_aDecodeEnabled[kStream] = 1;
        }
        if (m_aDecodeEnabled[kStream] == 0) {
            return;  // the display keeps the last picture
        }
    }
    int32_t width = 0;
    int32_t height = 0;
    const int32_t bytes =
        decoder->Decode(data, static_cast<int32_t>(length), m_pVideoDecOut[kStream],
                        MEDIA_VIDEO_DEC_OUT_BYTES, &width, &height);
    if (bytes <= 0) {
        return;
    }
    m_aLastDecWidth[kStream] = static_cast<uint32_t>(width);
    m_aLastDecHeight[kStream] = static_cast<uint32_t>(height);
    int32_t sarWidth = 0;
    int32_t sarHeight = 0;
    decoder->GetSampleAspectRatio(&sarWidth, &sarHeight);
    DisplayRemoteVideo(m_pVideoDecOut[kStream], static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height), pts,
                       VideoOutputPixelAspect(sarWidth, sarHeight));
}

void CMediaProcess::OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t timestamp,
                                T_AudioFrameInfo /*info*/) {
    if (m_aDownTsFlag[kStream].load() != 0) {
        m_aDownTsMux[kStream].PutAudioEsPacket(MediaMsTo90kHz(timestamp), data,
                                               static_cast<int32_t>(length));
    }
    m_aLastAudioTs[kStream] = timestamp;
    CSDAudioFdkAac* coder = m_pAacCoder[kStream];
    if (coder != nullptr && m_bAacOpen[kStream] != 0) {
        coder->DecodeAndDeliver(data, static_cast<int32_t>(length), &CMediaProcess::OnDecodedAudio,
                                this);
    }
}

int32_t CMediaProcess::OnDecodedAudio(void* engine, int32_t streamIndex, const uint8_t* pcm,
                                      int32_t bytes) {
    auto* self = static_cast<CMediaProcess*>(engine);
    if (self == nullptr || streamIndex < 0 || streamIndex >= MEDIA_STREAM_COUNT) {
        return 0;
    }
    self->RegroupPcm(streamIndex, pcm, bytes);
    return 0;
}

// A block of exactly 4,096 bytes plays at once and leaves the waiting bytes
// for later; anything else is appended, and at most one block is played per
// call. A byte count of 0 means the decoder needs more input.
void CMediaProcess::RegroupPcm(int index, const uint8_t* pcm, int32_t bytes) {
    if (bytes == 0) {
        return;
    }
    if (bytes == MEDIA_PCM_BLOCK_BYTES && pcm != nullptr) {
        PlayRemoteAudio(pcm, MEDIA_PCM_BLOCK_BYTES, m_aLastAudioTs[index]);
        return;
    }
    uint8_t* buffer = m_pAudioDecOut[index];
    int32_t& fill = m_aPcmFill[index];
    if (bytes < 0 || pcm == nullptr || buffer == nullptr || fill + bytes >= m_aPcmCapacity[index]) {
        if (m_badPcmLog.Tick()) {
            SDLOG_INFO("invalid audio:%d frame len: %d from dec!\n", index, bytes);
        }
        return;
    }
    std::memcpy(buffer + fill, pcm, static_cast<size_t>(bytes));
    fill += bytes;
    if (fill >= MEDIA_PCM_BLOCK_BYTES) {
        PlayRemoteAudio(buffer, MEDIA_PCM_BLOCK_BYTES, m_aLastAudioTs[index]);
        fill -= MEDIA_PCM_BLOCK_BYTES;
        std::memmove(buffer, buffer + MEDIA_PCM_BLOCK_BYTES, static_cast<size_t>(fill));
    }
}

// The flag goes first, so that the output threads stop writing before the
// recorder opens or closes.
int CMediaProcess::CreateDownTsMux(const char* path) {
    m_aDownTsFlag[kStream] = 0;
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    if (m_aDownTsMux[kStream].Open(path) != 1) {
        SDLOG_INFO("Create down TS MUX:%s failed\n", path);
        return 0;
    }
    SDLOG_INFO("Create down TS MUX:%s success!\n", path);
    m_aDownTsFlag[kStream] = 1;
    return 1;
}

void CMediaProcess::CloseDownTsMux() {
    m_aDownTsFlag[kStream] = 0;
    m_aDownTsMux[kStream].Close();
}
