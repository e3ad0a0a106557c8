// The send smoother of the video send thread: spreads the slices of a frame
// over the frame interval I in batches 5 ms apart, so that a large key frame
// does not leave in one burst, and stops pacing while the thread lags behind
// the encoder.
//
// A plain rule over the millisecond clock: the send thread tells it about
// every slice and waits for as long as it says (at most 4 ms, on an event
// that a close can post).
//
//   - At slice 0 of a frame, with I > 5 and pacing enabled, the batch is
//     ceil(5 N / (I - overrun - 5)) slices for N slices; a batch of 3 or less,
//     or no time left after the overrun, means no pacing for that frame.
//   - After every full batch but at the frame's end, the thread waits until
//     that batch's 5 ms step of the frame has come.
//   - After the last slice the overrun (time beyond I that the paced frame
//     took) is kept for the next frame's batch; with I set, pacing stays on
//     while the submitter is at most 2 frames ahead of the send thread, and
//     more than 4 ahead logs a warning.
//
// Threads: the send thread drives it; the frame interval may be set from any
// thread, and Reset runs while the send thread is stopped.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t SMOOTHER_STEP_MS = 5;
constexpr uint32_t SMOOTHER_MAX_WAIT_MS = 4;
constexpr uint32_t SMOOTHER_BACKLOG_LIMIT = 2;
constexpr uint32_t SMOOTHER_BACKLOG_WARN = 4;

class CSDSendSmoother {
public:
    // Batch, start and overrun 0, pacing enabled; the frame interval stays.
    void Reset();
    void SetFrameInterval(uint32_t ms) { m_nIntervalMs = ms; }
    uint32_t FrameInterval() const { return m_nIntervalMs; }
    bool Enabled() const { return m_bEnabled.load() != 0; }
    uint32_t Batch() const { return m_nBatch; }
    uint32_t Overrun() const { return m_nOverrunMs; }

    // Before slice `index` of `count` goes out.
    void BeginSlice(uint32_t index, uint32_t count, uint32_t nowMs);
    // After it went out: how long to wait before the next slice (0: none).
    uint32_t WaitAfterSlice(uint32_t index, uint32_t count, uint32_t nowMs) const;
    // After the frame's last slice; backlog: how far the submitter's next
    // frame sequence has moved past this frame's (1: nothing more waits).
    void EndFrame(uint32_t nowMs, uint32_t backlog);

private:
    std::atomic<uint32_t> m_nIntervalMs{0};
    std::atomic<int32_t> m_bEnabled{1};
    uint32_t m_nBatch = 0;  // send thread
    uint32_t m_nStartMs = 0;
    uint32_t m_nOverrunMs = 0;
};
