#include "SDJitterBuffer.h"

#include "SDLog.h"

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
    const bool video = m_medium == kVideo;
    const uint32_t age = AgeMs(m_pClock->NowMs(), arrivalMs);
    if (m_bResync) {
        if (age < m_limits.holdMs) {
            return kWait;
        }
        m_nBaseMs = m_pClock->NowMs();
    }
    m_bResync = false;

    if (pts < m_nLastPts) {
        if (video) {
            SDLOG_INFO("PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d",
                       m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
        } else {
            SDLOG_INFO("PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d",
                       m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
        }
        return Resync(pts);
    }

    const uint32_t now = m_pClock->NowMs();
    const int64_t sinceBase = static_cast<int32_t>(now - m_nBaseMs);
    const int64_t step = m_bHasLastPts ? static_cast<int32_t>(pts - m_nLastPts) : 0;
    if (sinceBase > JITTER_PAUSE_RESYNC_MS || IsStepJump(step)) {
        if (video) {
            SDLOG_INFO("PTS Jump, resync video packet output:%d! input packet pts:%d  last pts:%d",
                       m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
        } else {
            SDLOG_INFO(
                "PTS Jump, resync audio packet output:%d! input packet pts:%d  last pts:%d, "
                "Duration:%d",
                m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts),
                static_cast<int32_t>(step));
        }
        return Resync(pts);
    }
    if (sinceBase < step - m_nLateMs) {
        return kWait;
    }
    m_nLateMs += sinceBase - step;
    SetLastPts(pts);
    m_nBaseMs = now;
    if (age >= m_limits.bufferMs) {
        m_nLateMs += JITTER_DRAIN_STEP_MS;
    }
    if (RanEmpty(age, now)) {
        SDLOG_INFO(video ? "Resync video packet output:%d! jitt buff is empty."
                         : "Resync audio packet output:%d! jitt buff is empty.",
                   m_nIndex);
        return Resync(pts);
    }
    return kRelease;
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
