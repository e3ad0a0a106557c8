// Which media positions of the FEC decoder's current group went on, are
// held, were given up or will not come, and which of the missing ones count
// as lost; plus the positions of the group before that never went on (a late
// packet may still fill one) and one packet of a group not yet open that
// went on unprotected.
//
// It holds no packet: the decoder's media table holds the packets and is the
// coder's view; this is the one record of what happened to each position.
//
// For the current group, positions 0..k-1:
// - received: a packet is kept in the media table for it;
// - handed on: a packet went on for it (received, rebuilt, unprotected or
//   late);
// - passed: at or before LastPassed(), the in-order front: each such
//   position went on or was given up;
// - positions before the first position the group collects will not come
//   (the stream was taken up behind them): they are never given up nor
//   taken late;
// - positions before the count start are not counted as lost (losses before
//   the stream was taken up, or counted already).
// A group holds back (packets are kept instead of going on) from its first
// gap until it is rebuilt or its held packets are passed on; once it is
// closed every position has passed and its table is empty.
//
// k is the decoder's (it can shrink when a parity head says the group ended
// early): calls that need it take it.
//
// No lock: the decoder's receive thread owns it.
#pragma once

#include <cstdint>

#include "SDVanderCode.h"

class CSDFecGroupPositions {
public:
    CSDFecGroupPositions() { Reset(); }

    // No group, no group before, no loose packet: a decoder's start.
    void Reset();

    // Leaves the current group for the next. `groupNo` (0: the group never
    // learned its size, so nothing of it can be placed late) and `size` (the
    // size its packets carry) name it for late packets; its positions below
    // k that never went on, other than those that would not come, stay open
    // for them. The current positions then start over, empty.
    void Leave(uint8_t groupNo, uint8_t size, int k);
    // The group `groupNo` opens with its packet at `pos`, numbered `seq`.
    // When a packet of this group went on unprotected just before (noted
    // with NoteLoose, at most a group's length of numbers back, at an
    // earlier position), the group starts behind it: the positions up to it
    // will not come and count as lost no more. The note is used up either
    // way.
    void Open(uint8_t groupNo, int pos, uint16_t seq);
    // The stream is taken up at `pos` of the group just opened: losses before
    // it never count. With `earlierWillNotCome` (the group's parity cannot
    // rebuild the positions before it) those positions will not come
    // either; otherwise they are collected like missing ones.
    void TakeUpAt(int pos, bool earlierWillNotCome);
    // A packet at `pos` of group `groupNo`, numbered `seq`, went on
    // unprotected before its group opened.
    void NoteLoose(uint8_t groupNo, int pos, uint16_t seq);
    void ForgetLoose() { m_looseGroupNo = 0; }

    // A packet is kept at `pos`. One that does not follow the in-order front
    // leaves a gap: the group holds back from then on.
    void MarkReceived(int pos);
    bool IsReceived(int pos) const { return m_received[pos] != 0; }
    int ReceivedCount() const { return m_receivedCount; }
    // The media table was emptied; the positions keep what went on.
    void ForgetReceived();

    // A packet went on for `pos`; in order moves the front to it.
    void MarkHandedOn(int pos);
    void MarkHandedOnInOrder(int pos);

    bool HoldsBack() const { return m_holdsBack; }
    void HoldBack() { m_holdsBack = true; }
    void StopHoldingBack() { m_holdsBack = false; }

    // The in-order front: every position up to it went on or was given up;
    // -1 for none.
    int LastPassed() const { return m_lastPassed; }
    bool IsPassed(int pos) const { return pos <= m_lastPassed; }
    // Every position of a group of k passed.
    bool AllPassed(int k) const { return m_lastPassed == k - 1; }
    // The highest position received, handed on or passed; -1 for none.
    int HighestTaken() const;

    // The group went out: every position of k passed and the table was
    // emptied. Nothing of it goes on in order any more.
    void Close(int k);
    bool IsClosed() const { return m_closed; }

    // Stops holding back: the received positions ahead of the front, up to
    // the last of them, are to go on now (from..through, those received),
    // and the missing ones among them count as lost (`lost`, those from
    // the count start on). The front moves to `through`.
    struct Passing {
        int from;
        int through;
        int lost;
    };
    Passing PassHeld(int k);
    // The missing positions of a group of k that count as lost when it ends
    // without a rebuild.
    int LostAtEnd(int k) const;

    // A late packet at `pos` of the current group (of k) whose position was
    // given up without going on: taken, at most once. False when it went on,
    // is held, will not come, or was not given up.
    bool TakeGivenUp(int pos, int k);
    // The same for the group before, named as Leave named it.
    bool TakeGivenUpBefore(uint8_t groupNo, uint8_t size, int pos);

private:
    void ClearCurrent();

    uint8_t m_received[MAX_GROUP_SIZE];
    uint8_t m_handedOn[MAX_GROUP_SIZE];
    int m_receivedCount;
    int m_lastPassed;
    int m_firstCollected;  // positions before it will not come
    int m_countFrom;       // positions before it are not counted as lost
    bool m_holdsBack;
    bool m_closed;
    // The group before: its number (0: none), size and open positions.
    uint8_t m_beforeGroupNo;
    uint8_t m_beforeSize;
    uint8_t m_beforeOpen[MAX_GROUP_SIZE];
    // A packet of a group not yet open that went on unprotected (group 0:
    // none).
    uint8_t m_looseGroupNo;
    int m_loosePos;
    uint16_t m_looseSeq;
};
