#include "SDFrameAssembler.h"

#include <cstdlib>
#include <cstring>

#include "SDLog.h"
#include "SDMediaTime.h"

CSDFrameAssembler::CSDFrameAssembler(int32_t index, FrameSink sink, void* user, ISDClock* clock)
    : m_nIndex(index),
      m_pfnSink(sink),
      m_pUser(user),
      m_pClock(clock != nullptr ? clock : SD_RealClock()) {}

CSDFrameAssembler::~CSDFrameAssembler() {
    Free();
}

bool CSDFrameAssembler::Allocate() {
    if (m_pFrame == nullptr) {
        m_pFrame = static_cast<uint8_t*>(calloc(FRAME_BUFFER_SIZE, 1));
    }
    if (m_pFrame == nullptr) {
        SDLOG_ERROR("m_pFrameDecStreamBuf:%d calloc failed", m_nIndex);
        return false;
    }
    return true;
}

void CSDFrameAssembler::Free() {
    free(m_pFrame);
    m_pFrame = nullptr;
}

void CSDFrameAssembler::Reset() {
    m_nFrameLen = 0;
    m_nFramePts = 0;
    m_nSeq = 0;
    m_nCount = 0;
    m_nIndexInFrame = 0;
    m_bFirstFrame = true;
    m_bLost = false;
    m_bGap = false;
    m_contender.pending = false;
    NewLine();
}

// The frame at hand is of the old line: it is not remembered when it goes on.
void CSDFrameAssembler::NewLine() {
    m_handedOn.fill(HandedOn{});
    m_bOldLineFrame = true;
    m_bHasLast = false;
}

void CSDFrameAssembler::Push(const T_MediaHeader& h, const uint8_t* payload, uint32_t payloadLen) {
    if (h.payloadLen != payloadLen) {
        if (m_badLengthLog.Tick()) {
            SDLOG_ERROR("invalid video:%d avpacket with dec len: %d, real len:%d!", m_nIndex,
                        static_cast<int32_t>(h.payloadLen), static_cast<int32_t>(payloadLen));
        }
        return;
    }
    if (h.sliceFlag == 0 || m_pFrame == nullptr) {
        return;
    }
    if (m_bFirstFrame) {
        m_nFrameLen = 0;
        if (h.sliceIndex == 0) {
            StartFrame(h, payload);
            m_bFirstFrame = false;
        }
        return;
    }
    if (h.frameSeq == m_nSeq) {
        if (TakesContender(h, payload)) {
            return;
        }
        SettleContender(true, h.timestampCopy);
        ContinueFrame(h, payload);
        return;
    }
    SettleContender(false, 0);
    if (WasHandedOn(h)) {
        if (m_handedOnLog.Tick()) {
            LogSlice("packet of a frame handed on", h, Orlimar::alog::kLevelInfo);
        }
        return;
    }
    if (RepeatsTime(h)) {
        if (m_handedOnLog.Tick()) {
            LogSlice("frame of a time handed on", h, Orlimar::alog::kLevelInfo);
        }
        return;
    }
    if (StepsBack(h)) {
        NewLine();
    }
    NextFrame(h, payload);
}

bool CSDFrameAssembler::WasHandedOn(const T_MediaHeader& h) const {
    const HandedOn& entry = m_handedOn[h.frameSeq % FRAME_HANDED_ON_MEMORY];
    return entry.set && entry.seq == h.frameSeq && entry.pts == h.timestampCopy;
}

// Another frame with the time of the last one: no new picture, unless it is
// numbered right after it (a sender that stamps frames by the time it sends
// them may stamp two it sends at once alike).
bool CSDFrameAssembler::RepeatsTime(const T_MediaHeader& h) const {
    return !m_bOldLineFrame && h.timestampCopy == m_nFramePts && h.frameSeq != m_nSeq + 1;
}

// Frame numbers grow by one a frame and wrap at 32 bits.
bool CSDFrameAssembler::StepsBack(const T_MediaHeader& h) const {
    return static_cast<int32_t>(h.frameSeq - m_nSeq) < 0;
}

// The contender came right behind the slice it contests (one contender a
// number), so that slice is still the last in the frame.
bool CSDFrameAssembler::TakesContender(const T_MediaHeader& h, const uint8_t* payload) {
    const uint32_t keptLen = m_nFrameLen - m_nSliceOffset;
    if (m_contender.pending || m_nFrameLen == 0 || h.sliceIndex != m_nIndexInFrame ||
        h.payloadLen > FRAME_CONTENDER_MAX_BYTES ||
        (h.payloadLen == keptLen &&
         std::memcmp(m_pFrame + m_nSliceOffset, payload, keptLen) == 0)) {
        return false;  // a duplicate, or nothing to contest
    }
    m_contender.pending = true;
    m_contender.pts = h.timestampCopy;
    m_contender.length = h.payloadLen;
    std::memcpy(m_contender.bytes.data(), payload, h.payloadLen);
    return true;
}

void CSDFrameAssembler::SettleContender(bool hasNext, uint32_t nextPts) {
    if (!m_contender.pending) {
        return;
    }
    m_contender.pending = false;
    const bool swap = ContenderWins(hasNext, nextPts);
    if (m_contendedLog.Tick()) {
        SDLOG_DEBUG("packet contended, frame:%d slice:%d time:%d or %d, %s kept",
                    static_cast<int32_t>(m_nSeq), static_cast<int32_t>(m_nIndexInFrame),
                    static_cast<int32_t>(m_nFramePts), static_cast<int32_t>(m_contender.pts),
                    swap ? "second" : "first");
    }
    if (!swap || uint64_t{m_nSliceOffset} + m_contender.length > FRAME_BUFFER_SIZE) {
        return;
    }
    std::memcpy(m_pFrame + m_nSliceOffset, m_contender.bytes.data(), m_contender.length);
    m_nFrameLen = m_nSliceOffset + m_contender.length;
    m_nFramePts = m_contender.pts;
    m_bLost = m_bLostBefore || m_bIndexGap || (m_bTimeBefore && m_nFramePts != m_nTimeBefore);
}

// The frame's time: that of the slice after the two, else that of the
// slices before them. A frame's first slice alone goes by the time line:
// it is stamped after the frame handed on before it. The first stays
// unless the time tells the second.
bool CSDFrameAssembler::ContenderWins(bool hasNext, uint32_t nextPts) const {
    const uint32_t kept = m_nFramePts;
    const uint32_t other = m_contender.pts;
    if (hasNext || m_bTimeBefore) {
        const uint32_t frameTime = hasNext ? nextPts : m_nTimeBefore;
        return kept != frameTime && other == frameTime;
    }
    if (!m_bHasLast) {
        return false;
    }
    return MediaTimeDiff(kept, m_nLastPts) <= 0 && MediaTimeDiff(other, m_nLastPts) > 0;
}

void CSDFrameAssembler::StartFrame(const T_MediaHeader& h, const uint8_t* payload) {
    std::memcpy(m_pFrame, payload, h.payloadLen);  // one pack's worth: always fits
    m_nSliceOffset = 0;
    m_bTimeBefore = false;
    m_bLostBefore = m_bLost;
    m_bIndexGap = false;
    m_nFrameLen = h.payloadLen;
    m_nFramePts = h.timestampCopy;
    m_nSeq = h.frameSeq;
    m_nCount = h.sliceCount;
    m_nIndexInFrame = h.sliceIndex;
    m_bOldLineFrame = false;
}

void CSDFrameAssembler::ContinueFrame(const T_MediaHeader& h, const uint8_t* payload) {
    const bool inOrder = m_nIndexInFrame < h.sliceIndex && h.sliceIndex < h.sliceCount;
    const bool fits = uint64_t{m_nFrameLen} + h.payloadLen <= FRAME_BUFFER_SIZE;
    if (inOrder && fits) {
        m_bLostBefore = m_bLost;
        m_bIndexGap = h.sliceIndex != m_nIndexInFrame + 1;
        if (m_bIndexGap || h.timestampCopy != m_nFramePts) {
            LogLost(h);  // a slice missing, or one of another picture among them
            m_bLost = true;
        }
        m_nSliceOffset = m_nFrameLen;
        m_nTimeBefore = m_nFramePts;
        m_bTimeBefore = true;
        std::memcpy(m_pFrame + m_nFrameLen, payload, h.payloadLen);
        m_nFrameLen += h.payloadLen;
        m_nFramePts = h.timestampCopy;
        m_nCount = h.sliceCount;
        m_nIndexInFrame = h.sliceIndex;
    } else {
        if (m_invalidLog.Tick()) {
            LogSlice("packet invalid", h, Orlimar::alog::kLevelError);
        }
        // A refused slice's numbers are not remembered: a duplicate must not
        // make the next slice look like one after a loss. A slice that
        // belongs in the frame but no longer fits is a lost one.
        m_bLost = m_bLost || inOrder;
    }
    if (uint32_t{h.sliceIndex} + 1 == h.sliceCount) {
        Deliver();
    }
}

void CSDFrameAssembler::NextFrame(const T_MediaHeader& h, const uint8_t* payload) {
    if (m_nFrameLen > 0) {
        if (m_nIndexInFrame + 1 != m_nCount) {
            LogLost(h);
            m_bLost = true;
        }
        Deliver();
    }
    if (h.sliceIndex != 0) {
        LogLost(h);
        m_bLost = true;
    }
    if (h.frameSeq != m_nSeq + 1) {
        LogLost(h);
        m_bGap = true;
    }
    StartFrame(h, payload);
}

void CSDFrameAssembler::Deliver() {
    SettleContender(false, 0);
    const uint32_t length = m_nFrameLen;
    const int32_t complete = m_bLost ? 0 : 1;
    const int32_t gap = m_bGap ? 1 : 0;
    m_nFrameLen = 0;
    m_bLost = false;
    m_bGap = false;
    if (length == 0) {
        return;
    }
    if (!m_bOldLineFrame) {
        m_handedOn[m_nSeq % FRAME_HANDED_ON_MEMORY] = HandedOn{m_nSeq, m_nFramePts, true};
    }
    m_nLastPts = m_nFramePts;
    m_bHasLast = true;
    if (m_pfnSink != nullptr) {
        m_pfnSink(m_pUser, m_pFrame, length, m_nFramePts, complete, gap);
    }
}

void CSDFrameAssembler::LogLost(const T_MediaHeader& h) {
    if (m_lostLog.Tick()) {
        LogSlice("packet lost", h, Orlimar::alog::kLevelDebug);
    }
}

void CSDFrameAssembler::LogSlice(const char* what, const T_MediaHeader& h, int level) const {
    SDLOG_AT(level, 0u, "%s, last packet:%d %d %d, curr packet:%d %d %d", what,
             static_cast<int32_t>(m_nSeq), static_cast<int32_t>(m_nCount),
             static_cast<int32_t>(m_nIndexInFrame), static_cast<int32_t>(h.frameSeq),
             static_cast<int32_t>(h.sliceCount), static_cast<int32_t>(h.sliceIndex));
}
