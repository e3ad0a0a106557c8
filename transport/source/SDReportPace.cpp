#include "SDReportPace.h"

namespace {

// An unsigned difference of two readings of one clock at or above this is
// negative: the later reading lies before the earlier one.
constexpr uint32_t kNegativeAge = 0x80000000u;

bool Before(uint32_t earlierMs, uint32_t laterMs) {
    const uint32_t age = laterMs - earlierMs;
    return age != 0 && age < kNegativeAge;
}

}  // namespace

void CSDReportPace::NoteSent(uint32_t nowMs) {
    if (m_bSent && nowMs - m_nLastSentMs >= kStallMs && nowMs - m_nLastSentMs < kNegativeAge) {
        m_bStalled = true;
        m_nResumedMs = nowMs;
    }
    m_bSent = true;
    m_nLastSentMs = nowMs;
}

bool CSDReportPace::EchoTrusted(uint32_t echoedSendMs, uint32_t nowMs) const {
    if (!m_bSent) {
        return true;  // nothing of ours to compare with
    }
    const uint32_t sinceLastSent = nowMs - m_nLastSentMs;
    if (sinceLastSent >= kStallMs && sinceLastSent < kNegativeAge) {
        return false;  // our sending has stopped: this report may have waited for us
    }
    return !(m_bStalled && Before(echoedSendMs, m_nResumedMs));
}
