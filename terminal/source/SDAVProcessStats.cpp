// The media process's statistics for its owner: loss, bit rates and round
// trip, read from the hub's channels.
#include "SDAVProcess.h"

// Writes all four outputs without checking them, so each pointer must be valid; each local loss is
// converted to a whole unsigned number before it becomes a float.
void CAVProcess::GetLossPercent(float* videoRemote, float* videoLocal, float* audioRemote,
                                float* audioLocal) {
    *videoRemote = static_cast<float>(m_Avcom.GetVideoRemoteLoss());
    *videoLocal = static_cast<float>(static_cast<uint32_t>(m_Avcom.GetVideoLocalLoss()));
    *audioRemote = static_cast<float>(m_Avcom.GetAudioRemoteLoss());
    *audioLocal = static_cast<float>(static_cast<uint32_t>(m_Avcom.GetAudioLocalLoss()));
}

// Copies the hub's four rates as they stand, without the create lock or an open check.
void CAVProcess::GetBitrates(float* videoSend, float* videoRecv, float* audioSend,
                             float* audioRecv) {
    *videoSend = m_Avcom.GetVideoSendBitrate();
    *videoRecv = m_Avcom.GetVideoRecvBitrate();
    *audioSend = m_Avcom.GetAudioSendBitrate();
    *audioRecv = m_Avcom.GetAudioRecvBitrate();
}

int CAVProcess::GetRtt() {
    // Holds the same lock as SetPeer, so the open state cannot change while the round trip is
    // read.
    CSDMutex create(&m_csCreate);
    // The round trip is the video channel's; a process that is not open reports 0.
    return IsOpen() ? static_cast<int>(m_Avcom.GetVideoRtt()) : 0;
}
