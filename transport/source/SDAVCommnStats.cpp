// The hub's statistics for its owner: single fields of the channels and
// their reorder buffers, read from the owner's thread without the hub's
// locks (each is one atomic value); only the FEC group takes a lock.
#include "SDAVCommn.h"
#include "SDFecDecProcess.h"

namespace {

int LocalLoss(CSDRTPSliceCommn& channel, const std::atomic<int32_t>& started) {
    if (started.load() == 0) {
        return 0;
    }
    return static_cast<int>(channel.GetLossRatio() * 100.0f);
}

}  // namespace

int CSDAVCommn::GetVideoLocalLoss() {
    return LocalLoss(m_objVideoPros, m_nVideoStarted);
}

int CSDAVCommn::GetAudioLocalLoss() {
    return LocalLoss(m_objAudioPros, m_nAudioStarted);
}

uint32_t CSDAVCommn::GetVideoRemoteLoss() {
    return m_nVideoStarted.load() != 0 ? m_objVideoPros.GetPeerLossPercent() : 0;
}

uint32_t CSDAVCommn::GetAudioRemoteLoss() {
    return m_nAudioStarted.load() != 0 ? m_objAudioPros.GetPeerLossPercent() : 0;
}

float CSDAVCommn::GetVideoRecvBitrate() {
    return m_nVideoStarted.load() != 0 ? m_objVideoPros.GetRecvBitrate() : 0.0f;
}

float CSDAVCommn::GetAudioRecvBitrate() {
    return m_nAudioStarted.load() != 0 ? m_objAudioPros.GetRecvBitrate() : 0.0f;
}

float CSDAVCommn::GetVideoSendBitrate() {
    return m_nVideoStarted.load() != 0 ? m_objVideoPros.GetSendBitrate() : 0.0f;
}

float CSDAVCommn::GetAudioSendBitrate() {
    return m_nAudioStarted.load() != 0 ? m_objAudioPros.GetSendBitrate() : 0.0f;
}

int CSDAVCommn::GetVideoFecGroupParam(int32_t* k, int32_t* m) {
    std::lock_guard<std::mutex> put(m_csVideoPut);
    if (m_nVideoStarted.load() == 0) {
        return 0;
    }
    int groupSize = 0;
    int parity = 0;
    if (FecDecode_GetGroupParam(&m_objVideoPros, &groupSize, &parity) != 1) {
        return 0;
    }
    if (k != nullptr) {
        *k = groupSize;
    }
    if (m != nullptr) {
        *m = parity;
    }
    return 1;
}
