/*
 * Gathers the progress figures of a network sink from its terminal's video and audio channels. It
 * marks the receiver as heard whenever the summed report count moves, and measures silence from
 * then. Start resets for a run, and Read fills a SendSinkStats and keeps it as the last one.
 */
#include "TerminalStats.h"

#include "SDTerminal.h"

CTerminalStats::CTerminalStats(ISDClock* clock)
    : m_clock(clock != nullptr ? clock : SD_RealClock()), m_heardMs(m_clock->NowMs()) {}

void CTerminalStats::Start() {
    m_lastReports = 0;
    m_heardMs = m_clock->NowMs();
    m_last = SendSinkStats{};
}

SendSinkStats CTerminalStats::Read(CSDTerminal& terminal, bool sentVideo, bool sentAudio) {
    CSDRTPSliceCommn& video = terminal.Hub().VideoChannel();
    CSDRTPSliceCommn& audio = terminal.Hub().AudioChannel();
    const uint32_t nowMs = m_clock->NowMs();
    SendSinkStats stats;
    stats.bytesSent = static_cast<int64_t>(terminal.GetSentBytes());
    stats.network = true;
    stats.reports = video.GetRemoteReportCount() + audio.GetRemoteReportCount();
    // For example, 5 reports at 10000 ms and still 5 at 13000 ms give silentMs 3000. A sixth
    // report resets the silence to 0.
    if (stats.reports != m_lastReports) {
        m_lastReports = stats.reports;
        m_heardMs = nowMs;
    }
    // The unsigned 32-bit difference stays right even when the clock's millisecond count wraps.
    stats.silentMs = static_cast<int64_t>(nowMs - m_heardMs);
    // A medium's figures count only when the sink sent it and the receiver has reported on it.
    const bool videoHeard = sentVideo && video.GetRemoteReportCount() != 0;
    const bool audioHeard = sentAudio && audio.GetRemoteReportCount() != 0;
    if (videoHeard) {
        stats.videoLossPercent = video.GetPeerLossMean();
        // A latest-report loss of 100 % means nothing of the medium arrived lately.
        stats.videoNothingArriving = video.GetPeerLossPercent() >= 100;
        uint32_t retransRequests = 0;
        FecEncode_GetRequestCounts(&video, &retransRequests, &stats.keyFramesAsked);
        stats.videoResent = FecEncode_GetResentCount(&video);
    }
    if (audioHeard) {
        stats.audioLossPercent = audio.GetPeerLossMean();
        stats.audioNothingArriving = audio.GetPeerLossPercent() >= 100;
    }
    if (videoHeard || audioHeard) {
        // The round trip is taken from video when video was heard, otherwise from audio.
        stats.rttMs = static_cast<int32_t>((videoHeard ? video : audio).GetRttMs());
    }
    stats.videoNotSent = terminal.GetUnsentVideoFrames();
    stats.audioNotSent = terminal.GetUnsentAudioFrames();
    m_last = stats;
    return stats;
}
