#include "SDJitterBuffer.h"

#include "SDLog.h"
#include "SDMediaTime.h"

namespace {

// A packet stamped a moment after the clock was read counts as just queued.
uint32_t AgeMs(uint32_t nowMs, uint32_t arrivalMs) {
    const int32_t age = static_cast<int32_t>(nowMs - arrivalMs);
    return age > 0 ? static_cast<uint32_t>(age) : 0;
}

}  // namespace

T_JitterThresholds SD_JitterThresholds(uint32_t bufferMs) {
    return T_JitterThresholds{static_cast<uint32_t>(bufferMs * 0.2),
                              static_cast<uint32_t>(bufferMs * 0.8), bufferMs};
}

CSDJitterBuffer::CSDJitterBuffer(Medium medium, int32_t index, const T_JitterThresholds& limits,
                                 ISDClock* clock)
    : m_medium(medium),
      m_nIndex(index),
      m_limits(limits),
      m_pClock(clock != nullptr ? clock : SD_RealClock()) {}

CSDJitterBuffer::Step CSDJitterBuffer::Decide(uint32_t arrivalMs, uint32_t pts) {
    if (m_limits.bufferMs == 0) {
        return kRelease;
    }
    const uint32_t age = AgeMs(m_pClock->NowMs(), arrivalMs);
    if (m_bResync) {
        if (age < m_limits.holdMs) {
            return kWait;
        }
        m_nBaseMs = m_pClock->NowMs();
        m_bResync = false;
    }
    if (m_bHasLastPts && MediaTimeAheadOf(m_nLastPts, pts)) {
        LogPtsBack(pts);
        return Resync(pts);
    }
    const uint32_t now = m_pClock->NowMs();
    const int64_t sinceBase = static_cast<int32_t>(now - m_nBaseMs);
    const int64_t step = m_bHasLastPts ? MediaTimeDiff(pts, m_nLastPts) : 0;
    if (sinceBase > JITTER_PAUSE_RESYNC_MS || IsStepJump(step)) {
        LogPtsJump(pts, step);
        return Resync(pts);
    }
    if (sinceBase < step - m_nLateMs) {
        return kWait;
    }
    return Release(pts, age, now, sinceBase - step);
}

// The head leaves `lateMs` after its step; the lateness is made up by the
// releases that follow.
CSDJitterBuffer::Step CSDJitterBuffer::Release(uint32_t pts, uint32_t ageMs, uint32_t nowMs,
                                               int64_t lateMs) {
    m_nLateMs += lateMs;
    SetLastPts(pts);
    m_nBaseMs = nowMs;
    if (ageMs >= m_limits.bufferMs) {
        m_nLateMs += JITTER_DRAIN_STEP_MS;
    }
    if (RanEmpty(ageMs, nowMs)) {
        SDLOG_INFO(m_medium == kVideo ? "Resync video packet output:%d! jitt buff is empty."
                                      : "Resync audio packet output:%d! jitt buff is empty.",
                   m_nIndex);
        return Resync(pts);
    }
    return kRelease;
}

void CSDJitterBuffer::LogPtsBack(uint32_t pts) const {
    if (m_medium == kVideo) {
        SDLOG_INFO("PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d",
                   m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
    } else {
        SDLOG_INFO("PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d",
                   m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
    }
}

void CSDJitterBuffer::LogPtsJump(uint32_t pts, int64_t step) const {
    if (m_medium == kVideo) {
        SDLOG_INFO("PTS Jump, resync video packet output:%d! input packet pts:%d  last pts:%d",
                   m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
    } else {
        SDLOG_INFO(
            "PTS Jump, resync audio packet output:%d! input packet pts:%d  last pts:%d, "
            "Duration:%d",
            m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts),
            static_cast<int32_t>(step));
    }
}

CSDJitterBuffer::Step CSDJitterBuffer::Resync(uint32_t pts) {
    m_bResync = true;
    m_nLateMs = 0;
    SetLastPts(pts);
    return kAgain;
}

void CSDJitterBuffer::SetLastPts(uint32_t pts) {
    m_nLastPts = pts;
    m_bHasLastPts = true;
}

bool CSDJitterBuffer::IsStepJump(int64_t step) const {
    return m_medium == kAudio && step > JITTER_AUDIO_STEP_RESYNC_MS;
}

// The empty count is not reset by the resynchronisation: the next release
// after it finds the head at least 0.8 B old and resets it there.
bool CSDJitterBuffer::RanEmpty(uint32_t ageMs, uint32_t nowMs) {
    if (ageMs >= m_limits.lowMs) {
        m_nEmptyCount = 0;
        return false;
    }
    if (m_nEmptyCount == 0) {
        m_nEmptyStartMs = nowMs;
    }
    ++m_nEmptyCount;
    return m_nEmptyCount > JITTER_EMPTY_RELEASES &&
           nowMs - m_nEmptyStartMs > JITTER_EMPTY_RESYNC_MS;
}
