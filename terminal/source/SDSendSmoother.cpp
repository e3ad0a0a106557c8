/*
 * Per-frame pacing state for the send thread. BeginSlice at slice 0 stamps the frame start and
 * takes a batch size. WaitAfterSlice turns batch boundaries into waits counted from that start.
 * EndFrame derives the overrun and the enabled flag that the next frame's slice 0 reads. The calls
 * go per slice in that order, then EndFrame after the last one.
 */
#include "SDSendSmoother.h"

#include <algorithm>
#include <climits>

#include "SDLog.h"
#include "SDRTPComm.h"

void CSDSendSmoother::Reset() {
    m_nBatch = 0;
    m_nStartMs = 0;
    m_nOverrunMs = 0;
    m_bEnabled = 1;
}

void CSDSendSmoother::BeginSlice(uint32_t index, uint32_t count, uint32_t nowMs) {
    const uint32_t interval = m_nIntervalMs;
    // A batch of 0 makes every WaitAfterSlice of this frame answer 0.
    if (interval <= SMOOTHER_STEP_MS || m_bEnabled == 0) {
        m_nBatch = 0;
        return;
    }
    if (index == 0) {
        m_nStartMs = nowMs;
        // The transport's slice framing paces by the same rule; it also
        // answers 0 when the overrun leaves no time for the batches.
        const int32_t batch = CSDRTPSliceCommn::PacingBatchSize(
            static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX)),
            static_cast<int32_t>(interval),
            static_cast<int32_t>(std::min<uint32_t>(m_nOverrunMs, INT32_MAX)));
        // A negative answer counts as no pacing.
        m_nBatch = static_cast<uint32_t>(std::max(batch, 0));
    }
}

uint32_t CSDSendSmoother::WaitAfterSlice(uint32_t index, uint32_t count, uint32_t nowMs) const {
    const uint32_t batch = m_nBatch;
    const uint32_t sent = index + 1;
    // Batch 4 of 10 slices: waits follow slices 4 and 8, never the last.
    if (batch == 0 || sent % batch != 0 || sent == count) {
        return 0;
    }
    // After 8 slices with batch 4, due is 10 ms. Elapsed 7 waits 3. Elapsed 3 would need 7 but is
    // capped at 4.
    const uint32_t due = sent / batch * SMOOTHER_STEP_MS;
    const uint32_t elapsed = nowMs - m_nStartMs;
    return elapsed < due ? std::min(due - elapsed, SMOOTHER_MAX_WAIT_MS) : 0;
}

void CSDSendSmoother::EndFrame(uint32_t nowMs, uint32_t backlog) {
    const uint32_t interval = m_nIntervalMs;
    const uint32_t elapsed = nowMs - m_nStartMs;
    // Only paced frames carry an overrun: I = 40 and elapsed 46 give 6.
    m_nOverrunMs = m_nBatch != 0 && elapsed > interval ? elapsed - interval : 0;
    if (interval == 0) {
        return;
    }
    // Backlog 3 turns pacing off for the next frame. With no interval the flag is left as it was.
    m_bEnabled = backlog <= SMOOTHER_BACKLOG_LIMIT ? 1 : 0;
    if (backlog > SMOOTHER_BACKLOG_WARN) {
        SDLOG_WARN("Send speed is lower than request! speed up(%d)!",
                   static_cast<int32_t>(backlog));
    }
}
