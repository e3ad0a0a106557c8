// Video frame reassembly: the slices of one frame, released in order by the
// video jitter buffer, are joined in a frame buffer of 2,073,600 bytes and
// handed on with two flags:
//   complete  0 when a slice of the frame is missing;
//   gap       1 when the frame's sequence number does not follow the
//             previous frame's.
//
// A slice of the frame at hand is appended when its index lies beyond the
// last one, inside the frame's count, and the frame still fits the buffer;
// anything else is refused ("packet invalid") and not appended. A frame is
// handed on at its last index (a refused slice that carries it still closes
// the frame), or when the first slice of another frame arrives. The slice
// that starts a frame is never taken for its last, so a one-slice frame goes
// on with the next frame's first slice.
//
// After Reset (and at the start) the assembler waits for a slice 0: slices of
// a frame whose start it missed are dropped.
//
// A slice of another frame whose frame number and timestamp are those of one
// of the last FRAME_HANDED_ON_MEMORY frames handed on is refused ("packet of
// a frame handed on"): it came late (a copy or a datagram that lost the race
// to its rebuilt twin, after the next frame began), and starting its frame
// again would hand on a second picture with that timestamp and cut the frame
// at hand in two. A frame that steps back and was not handed on is a new time
// line (a sender that started its numbers again) and forgets the frames
// handed on, as do Reset and NewLine.
//
// A refused slice leaves the assembler where it was (a duplicate does not
// make the next slice look lost); one refused because the frame would
// outgrow the buffer marks the frame incomplete; a frame that holds no bytes
// is never handed on.
//
// Slices forged with the sender's own address: all slices of a frame carry
// its time stamp, and a frame's time goes on from the frame before. So
//   - a second slice for the place just taken, with other bytes, contests
//     it (the transport hands both contenders of a number on, one behind
//     the other): the frame's time decides, when its next slice comes, or
//     with its next frame the time of its earlier slices, or (a frame's
//     first slice alone) the time line: the one stamped after the frame
//     handed on before it. The other is dropped; when the time cannot
//     tell them apart, the first stays ("packet contended");
//   - a slice stamped otherwise than the frame's earlier slices marks the
//     frame incomplete: its slices are not all of one picture;
//   - a frame stamped like the frame before it, whose number does not
//     follow that one's, is no new picture: its slices are refused ("frame
//     of a time handed on"). A sender that stamps frames with the time it
//     sends them may stamp two it sends at once alike, but numbers them one
//     after the other.
// So a forged slice that copies a frame's place costs nothing when its time
// tells it, and the frame it hits at most when nothing does.
//
// One thread (the video output thread) uses it; Allocate, Free and Reset
// run while that thread is stopped.
#pragma once

#include <array>
#include <cstdint>

#include "SDClock.h"
#include "SDLogEvery.h"
#include "SDMediaHeader.h"

constexpr uint32_t FRAME_BUFFER_SIZE = 2073600;  // the largest frame: 1920 x 1080
constexpr uint32_t FRAME_HANDED_ON_MEMORY = 16;  // frames whose late slices are known
// The largest contending slice kept aside: a whole terminal packet.
constexpr uint32_t FRAME_CONTENDER_MAX_BYTES = 2048;

class CSDFrameAssembler {
public:
    // frame: the buffer, valid only during the call.
    typedef void (*FrameSink)(void* user, const uint8_t* frame, uint32_t length, uint32_t pts,
                              int32_t complete, int32_t gap);

    // index: the stream index, for the log lines; clock: the rate limits of its log lines
    // (null: the real one).
    CSDFrameAssembler(int32_t index, FrameSink sink, void* user, ISDClock* clock = nullptr);
    ~CSDFrameAssembler();
    CSDFrameAssembler(const CSDFrameAssembler&) = delete;
    CSDFrameAssembler& operator=(const CSDFrameAssembler&) = delete;

    // The zeroed frame buffer; false (logged) when memory runs out.
    bool Allocate();
    void Free();
    bool HasBuffer() const { return m_pFrame != nullptr; }
    // Forgets the frame at hand and waits for a slice 0 again.
    void Reset();
    // The stream starts a new time line (a new source): frame numbers and
    // timestamps seen before say nothing about the ones to come.
    void NewLine();

    // One received terminal packet: its header, the bytes behind it and how
    // many there are (the packet's length less the header).
    void Push(const T_MediaHeader& header, const uint8_t* payload, uint32_t payloadLen);

private:
    void Append(const T_MediaHeader& h, const uint8_t* payload);
    void StartFrame(const T_MediaHeader& h, const uint8_t* payload);
    void ContinueFrame(const T_MediaHeader& h, const uint8_t* payload);
    void NextFrame(const T_MediaHeader& h, const uint8_t* payload);
    void Deliver();
    bool WasHandedOn(const T_MediaHeader& h) const;
    bool RepeatsTime(const T_MediaHeader& h) const;
    // A second slice for the place of the slice appended last, with other
    // bytes: kept aside until the frame's time decides.
    bool TakesContender(const T_MediaHeader& h, const uint8_t* payload);
    // Decides between the slice appended last and its contender: by the
    // next slice's time when one came (hasNext), else by the frame's.
    void SettleContender(bool hasNext, uint32_t nextPts);
    bool ContenderWins(bool hasNext, uint32_t nextPts) const;
    bool StepsBack(const T_MediaHeader& h) const;
    void LogLost(const T_MediaHeader& h);
    void LogSlice(const char* what, const T_MediaHeader& h, int level) const;

    const int32_t m_nIndex;
    FrameSink m_pfnSink;
    void* m_pUser;
    uint8_t* m_pFrame = nullptr;  // FRAME_BUFFER_SIZE bytes
    uint32_t m_nFrameLen = 0;
    uint32_t m_nFramePts = 0;
    uint32_t m_nSeq = 0;  // of the last slice taken in
    uint32_t m_nCount = 0;
    uint32_t m_nIndexInFrame = 0;
    bool m_bFirstFrame = true;
    bool m_bLost = false;
    bool m_bGap = false;
    bool m_bOldLineFrame = false;  // the frame at hand began before NewLine
    // The slice appended last: where it lies, the frame's time before it,
    // whether the frame was incomplete before it, and whether slices are
    // missing in front of it.
    uint32_t m_nSliceOffset = 0;
    uint32_t m_nTimeBefore = 0;
    bool m_bTimeBefore = false;  // the frame had slices before it
    bool m_bLostBefore = false;
    bool m_bIndexGap = false;
    struct Contender {
        bool pending = false;
        uint32_t pts = 0;
        uint32_t length = 0;
        std::array<uint8_t, FRAME_CONTENDER_MAX_BYTES> bytes{};
    };
    Contender m_contender;
    // The time of the frame handed on last, for the time line.
    uint32_t m_nLastPts = 0;
    bool m_bHasLast = false;
    struct HandedOn {
        uint32_t seq = 0;
        uint32_t pts = 0;
        bool set = false;
    };
    std::array<HandedOn, FRAME_HANDED_ON_MEMORY> m_handedOn{};  // by frame number
    ISDClock* m_pClock;
    CSDLogEvery m_badLengthLog{100, m_pClock};
    CSDLogEvery m_invalidLog{100, m_pClock};
    CSDLogEvery m_lostLog{1, m_pClock};
    CSDLogEvery m_handedOnLog{100, m_pClock};
    CSDLogEvery m_contendedLog{100, m_pClock};
};
