/*
 * Wraps one jitter buffer so that each change of source epoch restarts its time line. When the new
 * epoch's first pack continues the old line, it allows one more restart.
 */
#include "SDSourceTimeLine.h"

#include "SDMediaTime.h"

CSDSourceTimeLine::CSDSourceTimeLine(CSDJitterBuffer::Medium medium, int32_t index,
                                     const T_JitterThresholds& limits, ISDClock* clock)
    : m_jitter(medium, index, limits, clock),
      m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_nStepLimitMs(medium == CSDJitterBuffer::kVideo ? JITTER_VIDEO_STEP_RESYNC_MS
                                                       : JITTER_AUDIO_STEP_RESYNC_MS) {}

CSDJitterBuffer::Step CSDSourceTimeLine::Decide(uint8_t epoch, uint32_t arrivalMs, uint32_t pts) {
    if (epoch != m_nEpoch) {
        m_nEpoch = epoch;
        m_jitter.Restart();
        const int64_t step = MediaTimeDiff(pts, m_nLastPts);
        // A first pack at most the medium's resync step after the last released time stamp counts
        // as the old source's tail.
        m_bTailAfterChange = m_bHasLast && step >= 0 && step <= m_nStepLimitMs;
        m_nChangedMs = m_pClock->NowMs();
    }
    CSDJitterBuffer::Step step = m_jitter.Decide(arrivalMs, pts);
    // The same pack is decided again on a fresh line. Clearing the flag first limits this to once
    // per change.
    if (step == CSDJitterBuffer::kDrop && m_bTailAfterChange &&
        m_pClock->NowMs() - m_nChangedMs < SOURCE_LINE_CHANGE_MS) {
        m_bTailAfterChange = false;
        m_jitter.Restart();
        step = m_jitter.Decide(arrivalMs, pts);
    }
    // Dropped packs never move the reference.
    if (step == CSDJitterBuffer::kRelease) {
        m_nLastPts = pts;
        m_bHasLast = true;
    }
    return step;
}
