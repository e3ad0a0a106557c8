// An output thread's jitter buffer (SDJitterBuffer.h) across the changes of
// its medium's stream source (SDStreamSource.h). Every queued pack carries
// the epoch of the source whose payload it holds; a pack of another epoch
// than the last starts a new time line, so that a new sender's timing
// starts afresh at its own first packet.
//
// Payloads that the transport still held for the old source when the new
// one was taken in (a group its FEC decoder still collected, a gap its
// reorder buffer still waited on) can reach the queue only after the epoch
// moved, and carry the new one: the line then restarts at them, and the new
// source's first packet, stamped from another clock, lies off it. So when
// the first pack of a new epoch lies on the old line (the old source's
// tail, most likely), the first packet within SOURCE_LINE_CHANGE_MS that the
// rule would drop as out of line starts the line again instead; once. At
// any other time a lone stray packet still costs only its frame.
#pragma once

#include <cstdint>

#include "SDClock.h"
#include "SDJitterBuffer.h"

constexpr uint32_t SOURCE_LINE_CHANGE_MS = 1000;

class CSDSourceTimeLine {
public:
    CSDSourceTimeLine(CSDJitterBuffer::Medium medium, int32_t index,
                      const T_JitterThresholds& limits, ISDClock* clock);

    // The jitter buffer's step for the head pack of source epoch `epoch`.
    CSDJitterBuffer::Step Decide(uint8_t epoch, uint32_t arrivalMs, uint32_t pts);

private:
    CSDJitterBuffer m_jitter;
    ISDClock* m_pClock;
    const int64_t m_nStepLimitMs;
    uint8_t m_nEpoch = 0;
    // The time stamp of the last pack released, of any epoch.
    uint32_t m_nLastPts = 0;
    bool m_bHasLast = false;
    // A change whose first pack lay on the old line, its second restart
    // still open.
    bool m_bTailAfterChange = false;
    uint32_t m_nChangedMs = 0;
};
