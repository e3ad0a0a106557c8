#include "SDJitterBuffer.h"

#include <cassert>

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
      m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_backLog(1, m_pClock),
      m_jumpLog(1, m_pClock),
      m_emptyLog(1, m_pClock),
      m_dropLog(1, m_pClock),
      m_backLineLog(1, m_pClock) {}

void CSDJitterBuffer::Restart() {
    m_nLastPts = 0;
    m_nLastArrivalMs = 0;
    m_bHasLastPts = false;
    m_bHolding = false;
    m_nHeldCount = 0;
    m_line.Forget();
    m_nBaseMs = 0;
    m_nLateMs = 0;
    m_bResync = true;
    m_nEmptyCount = 0;
    m_nEmptyStartMs = 0;
}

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
    const uint32_t now = m_pClock->NowMs();
    const int64_t sinceBase = static_cast<int32_t>(now - m_nBaseMs);
    const int64_t step = m_bHasLastPts ? MediaTimeDiff(pts, m_nLastPts) : 0;
    if (sinceBase > JITTER_PAUSE_RESYNC_MS) {
        return Resync(pts, arrivalMs, step);
    }
    if (m_bHasLastPts && !IsInLine(pts, arrivalMs, m_nLastPts, m_nLastArrivalMs)) {
        if (m_line.HasClaimAt(now) && IsInLine(pts, arrivalMs, m_nLeftPts, m_nLeftArrivalMs)) {
            return TakeLineBack(pts, arrivalMs, age, now);
        }
        m_bHolding = true;
        m_nHeldFirstPts = pts;
        m_nHeldFirstArrivalMs = arrivalMs;
        m_nHeldPts = pts;
        m_nHeldArrivalMs = arrivalMs;
        m_nHeldCount = 1;
        m_nHeldSinceMs = now;
        return kHold;
    }
    if (sinceBase < step - m_nLateMs) {
        return kWait;
    }
    return Release(pts, arrivalMs, age, now, sinceBase - step);
}

// A step forward is in line up to the limit, or up to the time the packet
// arrived after the one before plus the limit: a sender that paused sends
// its next packet as much later as its timestamp is.
bool CSDJitterBuffer::IsInLine(uint32_t pts, uint32_t arrivalMs, uint32_t fromPts,
                               uint32_t fromArrivalMs) const {
    const int64_t step = MediaTimeDiff(pts, fromPts);
    if (step < 0) {
        return false;
    }
    const int64_t limit = StepLimitMs();
    const int64_t arrivedLater = static_cast<int32_t>(arrivalMs - fromArrivalMs);
    return step <= limit + (arrivedLater > 0 ? arrivedLater : 0);
}

// The next head follows the time line: the ones held were strays, also
// when they follow one another (forged beside a live stream). It follows
// them instead: once the time line has been silent for the window, the
// stream jumped there, and the time line starts over at the first held;
// before that, it joins them.
CSDJitterBuffer::Verdict CSDJitterBuffer::Judge(uint32_t arrivalMs, uint32_t pts) {
    assert(m_bHolding);
    if (IsInLine(pts, arrivalMs, m_nLastPts, m_nLastArrivalMs) ||
        !IsInLine(pts, arrivalMs, m_nHeldPts, m_nHeldArrivalMs)) {
        return RefuteHeld();
    }
    if (MayFollowHeld(arrivalMs, 1)) {
        return ConfirmHeld();
    }
    if (m_nHeldCount >= HeldMax()) {
        return RefuteHeld();
    }
    ++m_nHeldCount;
    m_nHeldPts = pts;
    m_nHeldArrivalMs = arrivalMs;
    return kJoined;
}

CSDJitterBuffer::Verdict CSDJitterBuffer::JudgeWithoutHead() {
    assert(m_bHolding);
    const uint32_t now = m_pClock->NowMs();
    if (MayFollowHeld(now, 2)) {
        return ConfirmHeld();
    }
    if (AgeMs(now, m_nHeldArrivalMs) < static_cast<uint32_t>(StepLimitMs())) {
        return kUndecided;
    }
    return RefuteHeld();  // their line ended, or there was none
}

// The time line has been silent for the line follower's window, and the
// first held has been queued for the hold that a resynchronisation gives
// it: until it could leave, the time line may still come back and refute
// them (a sender's short pause, a forged line in it, costs nothing).
bool CSDJitterBuffer::MayFollowHeld(uint32_t ms, uint32_t count) const {
    return m_nHeldCount >= count && m_line.MayFollowAt(ms) &&
           AgeMs(m_pClock->NowMs(), m_nHeldFirstArrivalMs) >= m_limits.holdMs;
}

CSDJitterBuffer::Verdict CSDJitterBuffer::ConfirmHeld() {
    m_bHolding = false;
    m_nHeldCount = 0;
    m_nLeftPts = m_nLastPts;
    m_nLeftArrivalMs = m_nLastArrivalMs;
    m_line.Follow();
    Resync(m_nHeldFirstPts, m_nHeldFirstArrivalMs, MediaTimeDiff(m_nHeldFirstPts, m_nLastPts));
    return kConfirmed;
}

// The time line left goes on where it stopped: it takes the stream back at
// once, without a hold, and the line it takes it from keeps no claim.
CSDJitterBuffer::Step CSDJitterBuffer::TakeLineBack(uint32_t pts, uint32_t arrivalMs,
                                                    uint32_t ageMs, uint32_t nowMs) {
    if (m_backLineLog.Tick()) {
        SDLOG_INFO(m_medium == kVideo
                       ? "Line back, video packet output:%d! input packet pts:%d  last pts:%d"
                       : "Line back, audio packet output:%d! input packet pts:%d  last pts:%d",
                   m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
    }
    m_line.TakeBack();
    m_nLateMs = 0;
    return Release(pts, arrivalMs, ageMs, nowMs, 0);
}

CSDJitterBuffer::Verdict CSDJitterBuffer::RefuteHeld() {
    m_bHolding = false;
    m_nHeldCount = 0;
    LogDropHeld();
    return kRefuted;
}

uint32_t CSDJitterBuffer::HeldMax() const {
    return m_medium == kVideo ? JITTER_VIDEO_HELD_MAX : JITTER_AUDIO_HELD_MAX;
}

void CSDJitterBuffer::LogDropHeld() {
    if (m_dropLog.Tick()) {
        SDLOG_INFO(
            m_medium == kVideo
                ? "Drop video packet output:%d out of line! input packet pts:%d  last pts:%d"
                : "Drop audio packet output:%d out of line! input packet pts:%d  last pts:%d",
            m_nIndex, static_cast<int32_t>(m_nHeldFirstPts), static_cast<int32_t>(m_nLastPts));
    }
}

// The head leaves `lateMs` after its step; the lateness is made up by the
// releases that follow.
CSDJitterBuffer::Step CSDJitterBuffer::Release(uint32_t pts, uint32_t arrivalMs, uint32_t ageMs,
                                               uint32_t nowMs, int64_t lateMs) {
    m_nLateMs += lateMs;
    SetLastPts(pts, arrivalMs);
    m_nBaseMs = nowMs;
    if (ageMs >= m_limits.bufferMs) {
        m_nLateMs += JITTER_DRAIN_STEP_MS;
    }
    if (RanEmpty(ageMs, nowMs)) {
        if (m_emptyLog.Tick()) {
            SDLOG_INFO(m_medium == kVideo ? "Resync video packet output:%d! jitt buff is empty."
                                          : "Resync audio packet output:%d! jitt buff is empty.",
                       m_nIndex);
        }
        return StartResync(pts, arrivalMs);
    }
    return kRelease;
}

void CSDJitterBuffer::LogResync(uint32_t pts, int64_t step) {
    if (step < 0) {
        if (!m_backLog.Tick()) {
            return;
        }
        if (m_medium == kVideo) {
            SDLOG_INFO("PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d",
                       m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
        } else {
            SDLOG_INFO("PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d",
                       m_nIndex, static_cast<int32_t>(pts), static_cast<int32_t>(m_nLastPts));
        }
        return;
    }
    if (!m_jumpLog.Tick()) {
        return;
    }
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

CSDJitterBuffer::Step CSDJitterBuffer::Resync(uint32_t pts, uint32_t arrivalMs, int64_t step) {
    LogResync(pts, step);
    return StartResync(pts, arrivalMs);
}

CSDJitterBuffer::Step CSDJitterBuffer::StartResync(uint32_t pts, uint32_t arrivalMs) {
    m_bResync = true;
    m_nLateMs = 0;
    SetLastPts(pts, arrivalMs);
    return kAgain;
}

int32_t CSDJitterBuffer::StepLimitMs() const {
    return m_medium == kVideo ? JITTER_VIDEO_STEP_RESYNC_MS : JITTER_AUDIO_STEP_RESYNC_MS;
}

void CSDJitterBuffer::SetLastPts(uint32_t pts, uint32_t arrivalMs) {
    m_nLastPts = pts;
    m_nLastArrivalMs = arrivalMs;
    m_bHasLastPts = true;
    m_line.NoteCurrentLine(arrivalMs);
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
