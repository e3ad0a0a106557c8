// Slice framing of the media channel: cutting frames into slices, pacing
// them, and reassembling received slices into frames.
//
// A frame is cut into T_NetSlice slices of at most 1000 bytes; a short frame
// is cut into about one FEC group of slices (at least 400 bytes each), so that
// its loss is spread over a whole group. With a frame rate set, a pacing
// worker sends each frame in batches 5 ms apart over the frame interval.
//
// The receiver copies the slices of one frame into its frame buffer and hands
// the frame on with a two-byte trailer:
//   byte 0  1 when every slice of the frame arrived, else 0
//   byte 1  1 when the frame number before this one was skipped, else 0
// A frame is handed on at its last slice, or when a slice of another frame
// arrives first.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "SDLog.h"
#include "SDRTPComm.h"

namespace {

constexpr int32_t kMaxSliceBytes = static_cast<int32_t>(RECIVE_BLOCK_SIZE);
constexpr int32_t kMinShortFrameSlice = 400;
constexpr int32_t kTrailerBytes = 2;
// The largest frame the peer can reassemble, trailer included.
constexpr int32_t kMaxFrameBytes = FRAME_DEC_STREAM_BUF_SIZE - kTrailerBytes;
constexpr int32_t kBatchSpacingMs = 5;
constexpr uint32_t kMaxPacingWaitMs = 4;
constexpr int32_t kSmallestPacedBatch = 4;  // smaller batches are not worth the waits
constexpr uint32_t kPacingBacklogLimit = 2;
constexpr uint32_t kPacingBacklogWarn = 4;

struct SliceLayout {
    int32_t count;
    int32_t size;  // of every slice but the last
};

SliceLayout CutFrame(int32_t len, int32_t groupSize) {
    SliceLayout layout{(len + kMaxSliceBytes - 1) / kMaxSliceBytes, kMaxSliceBytes};
    if (groupSize > 0 && layout.count < groupSize) {
        layout.size = std::max((len + groupSize - 1) / groupSize, kMinShortFrameSlice);
        layout.count = (len + layout.size - 1) / layout.size;
    }
    return layout;
}

}  // namespace

// ---- sending -----------------------------------------------------------------

// The slice helpers reach the channel's framing state through this friend.
struct SliceFramingImpl {
    static void PaceSlice(CSDRTPSliceCommn& ch, const T_NetSlice& head, int length,
                          const uint8_t* slice);
    static void EndPacedFrame(CSDRTPSliceCommn& ch, const T_NetSlice& head, int32_t intervalMs);
    static bool SliceFitsFrame(const CSDRTPSliceCommn& ch, const T_NetSlice& slice);
    static void StartFrame(CSDRTPSliceCommn& ch, const T_NetSlice& slice);
    static void RememberSlice(CSDRTPSliceCommn& ch, const T_NetSlice& slice);
    static void FinishPendingFrame(CSDRTPSliceCommn& ch, const T_NetSlice& next);
    static void FinishIfLast(CSDRTPSliceCommn& ch, const T_NetSlice& slice);
    static void EmitFrame(CSDRTPSliceCommn& ch);
    static void LogSlice(const CSDRTPSliceCommn& ch, CSDLogEvery& log, const char* what,
                         const T_NetSlice& slice, int level);
};

int CSDRTPSliceCommn::SendFrameSlices(int32_t len, const uint8_t* data) {
    // An empty frame has no slice to carry it; one larger than the peer's
    // frame buffer could never be reassembled.
    if (len <= 0 || data == nullptr || len > kMaxFrameBytes) {
        SDLOG_ERROR("Send frame with invalid len:%d on %s!", len, m_szName);
        return 0;
    }
    const uint32_t frameNo = ++m_nSentFrames;
    const SliceLayout layout = CutFrame(len, m_nFecGroupSize);
    CSDThreadProcessData2* smoother = nullptr;
    if (m_nFrameIntervalMs > 0) {
        std::lock_guard<std::mutex> workers(m_csRequest);
        smoother = ReadyWorker(m_pSmoother, &CSDRTPSliceCommn::SmootherProc);
    }
    uint8_t slice[NET_SLICE_HEAD_LEN + RECIVE_BLOCK_SIZE];
    for (int32_t index = 0; index < layout.count; ++index) {
        const int32_t offset = index * layout.size;
        const int32_t size = std::min(layout.size, len - offset);
        const int sliceLen = NetSlice_Write(
            slice, sizeof(slice), NET_DATA_MAGIC, frameNo, static_cast<uint32_t>(layout.count),
            static_cast<uint32_t>(index), data + offset, static_cast<uint32_t>(size));
        if (sliceLen < 0) {
            SDLOG_ERROR("SDRC_Pack_NetSlice_CRC failed!!!!!!!!!!");
            return 0;
        }
        if (smoother != nullptr) {
            smoother->PostPackMessage(sliceLen, slice);
        } else {
            SendPacket(m_nDataPayloadType, sliceLen, slice, 0, layout.count, index);
        }
    }
    return 1;
}

int32_t CSDRTPSliceCommn::PacingBatchSize(int32_t sliceCount, int32_t frameIntervalMs,
                                          int32_t overrunMs) {
    if (frameIntervalMs <= kBatchSpacingMs) {
        return 0;
    }
    // The time left for the frame's batches; none left (a frame that overran
    // its whole interval) means no pacing rather than a division by zero.
    const int64_t spreadMs = int64_t{frameIntervalMs} - overrunMs - kBatchSpacingMs;
    if (spreadMs <= 0 || sliceCount <= 0) {
        return 0;
    }
    const double batch = std::ceil(static_cast<double>(kBatchSpacingMs) * sliceCount /
                                   static_cast<double>(spreadMs));
    return batch < kSmallestPacedBatch ? 0 : static_cast<int32_t>(batch);
}

// The pacing worker's handler: one posted slice per call.
int CSDRTPSliceCommn::SmootherProc(int length, unsigned char* slice, void* channel) {
    auto* self = static_cast<CSDRTPSliceCommn*>(channel);
    T_NetSlice head{};
    if (self == nullptr || slice == nullptr || length <= 0 ||
        !NetSlice_Read(slice, static_cast<size_t>(length), &head)) {
        return 0;
    }
    SliceFramingImpl::PaceSlice(*self, head, length, slice);
    return 0;
}

// Pacing worker thread: sends one slice and, after each full batch, waits
// until the batch's 5 ms step of the frame has come.
void SliceFramingImpl::PaceSlice(CSDRTPSliceCommn& ch, const T_NetSlice& head, int length,
                                 const uint8_t* slice) {
    const int32_t count = static_cast<int32_t>(head.sliceCount);
    const int32_t index = static_cast<int32_t>(head.sliceIndex);
    const int32_t intervalMs = ch.m_nFrameIntervalMs;
    if (index == 0) {
        ch.m_nFrameStartMs = ch.Clock()->NowMs();
        ch.m_nBatchSize = ch.m_bPacingOn != 0 ? CSDRTPSliceCommn::PacingBatchSize(count, intervalMs,
                                                                                  ch.m_nOverrunMs)
                                              : 0;
    }
    ch.SendPacket(ch.m_nDataPayloadType, length, slice, 1, count, index);

    const int32_t batch = ch.m_nBatchSize;
    if (batch > 0 && (index + 1) % batch == 0 && index + 1 != count) {
        const uint32_t elapsed = ch.Clock()->NowMs() - ch.m_nFrameStartMs;
        const uint32_t due = static_cast<uint32_t>(kBatchSpacingMs * (index + 1) / batch);
        if (elapsed < due) {
            ch.Waiter()->WaitEvent(ch.m_evPacing, std::min(due - elapsed, kMaxPacingWaitMs));
        }
    }
    if (index + 1 == count && intervalMs > kBatchSpacingMs) {
        EndPacedFrame(ch, head, intervalMs);
    }
}

// After a frame's last slice: remember how far sending overran the frame
// interval, and stop pacing while the worker lags more than two frames
// behind the sender, so that it catches up.
void SliceFramingImpl::EndPacedFrame(CSDRTPSliceCommn& ch, const T_NetSlice& head,
                                     int32_t intervalMs) {
    const uint32_t interval = static_cast<uint32_t>(intervalMs);
    const uint32_t took = ch.Clock()->NowMs() - ch.m_nFrameStartMs;
    ch.m_nOverrunMs =
        (ch.m_nBatchSize > 0 && took > interval) ? static_cast<int32_t>(took - interval) : 0;
    const uint32_t backlog = ch.m_nSentFrames - head.frameNo;
    ch.m_bPacingOn = backlog <= kPacingBacklogLimit ? 1 : 0;
    if (backlog > kPacingBacklogWarn) {
        SDLOG_WARN("Send speed is lower than request! speed up(%d)!",
                   static_cast<int32_t>(backlog));
    }
}

void CSDRTPSliceCommn::SetFrameRateForSmoother(int32_t framesPerSecond) {
    if (framesPerSecond <= 0) {
        SDLOG_ERROR("SetFrameRateForSmoother with invalid framerate:%d!", framesPerSecond);
        return;
    }
    m_nFrameIntervalMs = 1000 / framesPerSecond;
    SDLOG_INFO("SetFrameRateForSmoother with framerate:%d!", framesPerSecond);
}

// ---- reassembly (receive thread) ---------------------------------------------

int CSDRTPSliceCommn::OnRecvSlice(const T_NetSlice& slice) {
    using Impl = SliceFramingImpl;
    if (m_pFrameDecStreamBuf == nullptr) {
        SDLOG_EVERY(m_logBadSlice, ERROR, "Fua mode but memory needed is not malloc!!");
        return 0;
    }
    if (m_bWaitFirstSlice != 0) {
        if (slice.sliceIndex == 0) {
            m_bWaitFirstSlice = 0;
            Impl::StartFrame(*this, slice);
            Impl::RememberSlice(*this, slice);
            Impl::FinishIfLast(*this, slice);
        }
        return 1;
    }
    if (slice.frameNo == m_nLastFrameNo) {
        if (!Impl::SliceFitsFrame(*this, slice)) {
            // A bad slice's numbers are not remembered, so the rest of its
            // frame still assembles.
            Impl::LogSlice(*this, m_logBadSlice, "packet invalid", slice,
                           Orlimar::alog::kLevelError);
            return 1;
        }
        if (slice.sliceIndex != m_nLastSliceIndex + 1) {
            Impl::LogSlice(*this, m_logSliceLost, "packet lost", slice, Orlimar::alog::kLevelDebug);
            m_bSliceLost = 1;
        }
        std::memcpy(m_pFrameDecStreamBuf + m_nAssembled, slice.data, slice.len);
        m_nAssembled += static_cast<int32_t>(slice.len);
    } else {
        Impl::FinishPendingFrame(*this, slice);
        if (slice.sliceIndex != 0) {
            Impl::LogSlice(*this, m_logSliceLost, "packet lost", slice, Orlimar::alog::kLevelDebug);
            m_bSliceLost = 1;
        }
        if (slice.frameNo != m_nLastFrameNo + 1) {
            Impl::LogSlice(*this, m_logSliceLost, "packet lost", slice, Orlimar::alog::kLevelDebug);
            m_bPrevFrameLost = 1;
        }
        Impl::StartFrame(*this, slice);
    }
    Impl::RememberSlice(*this, slice);
    Impl::FinishIfLast(*this, slice);
    return 1;
}

// A slice continues the frame when it comes after the last one, lies inside
// the frame's count and, with the trailer, fits the frame buffer.
bool SliceFramingImpl::SliceFitsFrame(const CSDRTPSliceCommn& ch, const T_NetSlice& slice) {
    return slice.sliceIndex > ch.m_nLastSliceIndex && slice.sliceIndex < slice.sliceCount &&
           int64_t{ch.m_nAssembled} + slice.len + kTrailerBytes <= FRAME_DEC_STREAM_BUF_SIZE;
}

void SliceFramingImpl::StartFrame(CSDRTPSliceCommn& ch, const T_NetSlice& slice) {
    std::memcpy(ch.m_pFrameDecStreamBuf, slice.data, slice.len);
    ch.m_nAssembled = static_cast<int32_t>(slice.len);
}

void SliceFramingImpl::RememberSlice(CSDRTPSliceCommn& ch, const T_NetSlice& slice) {
    ch.m_nLastFrameNo = slice.frameNo;
    ch.m_nLastSliceCount = slice.sliceCount;
    ch.m_nLastSliceIndex = slice.sliceIndex;
}

// A slice of another frame arrived: the frame being assembled goes on as it
// is, marked incomplete when its last slice never came.
void SliceFramingImpl::FinishPendingFrame(CSDRTPSliceCommn& ch, const T_NetSlice& next) {
    if (ch.m_nAssembled <= 0) {
        return;
    }
    if (ch.m_nLastSliceIndex + 1 != ch.m_nLastSliceCount) {
        LogSlice(ch, ch.m_logSliceLost, "packet lost", next, Orlimar::alog::kLevelDebug);
        ch.m_bSliceLost = 1;
    }
    EmitFrame(ch);
}

void SliceFramingImpl::FinishIfLast(CSDRTPSliceCommn& ch, const T_NetSlice& slice) {
    if (slice.sliceIndex + 1 == slice.sliceCount) {
        EmitFrame(ch);
    }
}

// Appends the trailer and hands the frame on from the frame buffer.
void SliceFramingImpl::EmitFrame(CSDRTPSliceCommn& ch) {
    uint8_t* frame = ch.m_pFrameDecStreamBuf;
    frame[ch.m_nAssembled] = ch.m_bSliceLost == 0 ? 1 : 0;
    frame[ch.m_nAssembled + 1] = ch.m_bPrevFrameLost != 0 ? 1 : 0;
    const int32_t frameLen = ch.m_nAssembled + kTrailerBytes;
    ch.m_nAssembled = 0;
    ch.m_bSliceLost = 0;
    ch.m_bPrevFrameLost = 0;
    ch.CSDRTPBase::OnRecvRtpPayload(frameLen, frame);
}

// One line of the reassembly, through its limiter: slices come off the wire.
void SliceFramingImpl::LogSlice(const CSDRTPSliceCommn& ch, CSDLogEvery& log, const char* what,
                                const T_NetSlice& slice, int level) {
    if (!log.Tick()) {
        return;
    }
    SDLOG_AT(level, 0u, "%s, last packet:%d %d %d, curr packet:%d %d %d", what,
             static_cast<int32_t>(ch.m_nLastFrameNo), static_cast<int32_t>(ch.m_nLastSliceCount),
             static_cast<int32_t>(ch.m_nLastSliceIndex), static_cast<int32_t>(slice.frameNo),
             static_cast<int32_t>(slice.sliceCount), static_cast<int32_t>(slice.sliceIndex));
}
