/*
 * Tracks one source's media datagrams as a run and a learnt pace; OnMedia must see each media
 * datagram in arrival order, and the queries read what it stored.
 */
#include "SDStreamPace.h"

#include <algorithm>

void CSDStreamPace::OnMedia(const T_StreamDatagram& read, uint32_t nowMs, bool video) {
    if (!m_bStarted) {
        m_bStarted = true;
        m_nRunFromMs = nowMs;
    } else {
        const uint32_t gap = nowMs - m_nLastMs;
        const bool paced = gap <= RunGapMs();
        const bool continued =
            gap <= STREAM_PACE_LINE_GAP_MS && SD_StreamDatagramsConfirm(m_last, read, gap, video);
        if (paced || continued) {
            // E.g. pace 400, gap 100: worn 350, new pace 350; gap 900: worn 0, pace becomes 900.
            const uint32_t worn = m_nPaceMs > gap / 2 ? m_nPaceMs - gap / 2 : 0;
            m_nPaceMs = std::max(std::min(gap, STREAM_PACE_MAX_MS), worn);
        } else {
            // Gap too long and not continued: the run restarts here.
            m_nRunFromMs = nowMs;
        }
    }
    m_nLastMs = nowMs;
    m_last = read;
}

uint32_t CSDStreamPace::RunGapMs() const {
    return std::max(STREAM_PACE_FLOOR_MS, 2 * m_nPaceMs);
}

bool CSDStreamPace::StreamsFor(uint32_t nowMs, uint32_t forMs) const {
    return m_bStarted && nowMs - m_nRunFromMs >= forMs;
}

uint32_t CSDStreamPace::SilenceMs(uint32_t floorMs) const {
    return SD_StreamSilenceMs(m_nPaceMs, floorMs);
}
