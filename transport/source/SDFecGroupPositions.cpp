/*
 * Tracks, for the FEC group a receiver is collecting, which positions have arrived, which were
 * handed on, and how far packets have passed in order. Leave records the finished group's
 * positions never handed on, then clears. MarkReceived flags holding back when a packet skips
 * ahead. PassHeld releases the held run and counts its gaps. TakeGivenUp and TakeGivenUpBefore let
 * a late packet for a given-up position be handed on once, in the current or previous group.
 */
#include "SDFecGroupPositions.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "SDSeqNum.h"

namespace {

bool InTable(int pos) {
    return pos >= 0 && pos < MAX_GROUP_SIZE;
}

}  // namespace

void CSDFecGroupPositions::ClearCurrent() {
    std::memset(m_received, 0, sizeof(m_received));
    std::memset(m_handedOn, 0, sizeof(m_handedOn));
    m_receivedCount = 0;
    m_lastPassed = -1;
    m_firstCollected = 0;
    m_countFrom = 0;
    m_holdsBack = false;
    m_closed = false;
}

void CSDFecGroupPositions::Reset() {
    ClearCurrent();
    m_beforeGroupNo = 0;
    m_beforeSize = 0;
    std::memset(m_beforeOpen, 0, sizeof(m_beforeOpen));
    m_looseGroupNo = 0;
    m_loosePos = -1;
    m_looseSeq = 0;
}

void CSDFecGroupPositions::Leave(uint8_t groupNo, uint8_t size, int k) {
    assert(k >= 0 && k <= MAX_GROUP_SIZE);
    m_beforeGroupNo = groupNo;
    m_beforeSize = size;
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        // Example: firstCollected 2, k 5, position 3 handed on: positions 2 and 4 stay open; with
        // group number 0 none do.
        const bool open = groupNo != 0 && i >= m_firstCollected && i < k && m_handedOn[i] == 0;
        m_beforeOpen[i] = open ? 1 : 0;
    }
    ClearCurrent();
}

void CSDFecGroupPositions::Open(uint8_t groupNo, int pos, uint16_t seq) {
    const uint16_t sinceLoose = ForwardDistance(m_looseSeq, seq);
    // A noted loose packet counts only in the same group, 1 to MAX_GROUP_SIZE numbers back and at
    // an earlier position. Example: loose position 3, then position 5 arrives: lastPassed 3,
    // collecting from 4.
    if (m_looseGroupNo == groupNo && sinceLoose >= 1 && sinceLoose <= MAX_GROUP_SIZE &&
        pos > m_loosePos) {
        m_lastPassed = m_loosePos;
        m_firstCollected = m_loosePos + 1;
        m_countFrom = m_firstCollected;
    }
    // The loose note is used at most once, matched or not.
    m_looseGroupNo = 0;
}

void CSDFecGroupPositions::TakeUpAt(int pos, bool earlierWillNotCome) {
    assert(InTable(pos));
    m_countFrom = pos;
    if (earlierWillNotCome) {
        m_firstCollected = pos;
        m_lastPassed = pos - 1;
    }
}

void CSDFecGroupPositions::NoteLoose(uint8_t groupNo, int pos, uint16_t seq) {
    assert(InTable(pos));
    m_looseGroupNo = groupNo;
    m_loosePos = pos;
    m_looseSeq = seq;
}

void CSDFecGroupPositions::MarkReceived(int pos) {
    assert(InTable(pos) && m_received[pos] == 0);
    m_received[pos] = 1;
    ++m_receivedCount;
    // Any arrival other than the one right after lastPassed leaves a gap before it, so packets are
    // held back.
    if (pos != m_lastPassed + 1) {
        m_holdsBack = true;
    }
}

void CSDFecGroupPositions::ForgetReceived() {
    std::memset(m_received, 0, sizeof(m_received));
    m_receivedCount = 0;
}

void CSDFecGroupPositions::MarkHandedOn(int pos) {
    assert(InTable(pos));
    m_handedOn[pos] = 1;
}

void CSDFecGroupPositions::MarkHandedOnInOrder(int pos) {
    MarkHandedOn(pos);
    m_lastPassed = pos;
}

int CSDFecGroupPositions::HighestTaken() const {
    for (int i = MAX_GROUP_SIZE - 1; i > m_lastPassed; --i) {
        if (m_received[i] != 0 || m_handedOn[i] != 0) {
            return i;
        }
    }
    return m_lastPassed;
}

void CSDFecGroupPositions::Close(int k) {
    assert(k >= 0 && k <= MAX_GROUP_SIZE);
    // All k positions count as passed; m_closed still lets a late packet through TakeGivenUp.
    m_lastPassed = k - 1;
    ForgetReceived();
    m_closed = true;
}

CSDFecGroupPositions::Passing CSDFecGroupPositions::PassHeld(int k) {
    Passing passing{m_lastPassed + 1, m_lastPassed, 0};
    // through becomes the highest received position, gaps included; with none received it stays
    // lastPassed and nothing passes.
    for (int i = passing.from; i < k; ++i) {
        if (m_received[i] != 0) {
            passing.through = i;
        }
    }
    // Gaps count only from m_countFrom, so none is counted twice. Example: lastPassed 1, countFrom
    // 2, received 3 and 5: through 5, lost 2.
    for (int i = std::max(m_countFrom, passing.from); i <= passing.through; ++i) {
        passing.lost += m_received[i] != 0 ? 0 : 1;
    }
    m_lastPassed = passing.through;
    m_countFrom = passing.through + 1;
    m_holdsBack = false;
    return passing;
}

int CSDFecGroupPositions::LostAtEnd(int k) const {
    int lost = 0;
    for (int i = m_countFrom; i < k; ++i) {
        lost += m_received[i] != 0 ? 0 : 1;
    }
    return lost;
}

bool CSDFecGroupPositions::TakeGivenUp(int pos, int k) {
    const bool givenUp = IsPassed(pos) || m_closed;
    // Only a position inside the group, collected, given up and neither handed on nor received
    // qualifies.
    if (!InTable(pos) || pos >= k || pos < m_firstCollected || !givenUp || m_handedOn[pos] != 0 ||
        m_received[pos] != 0) {
        return false;
    }
    m_handedOn[pos] = 1;
    return true;
}

bool CSDFecGroupPositions::TakeGivenUpBefore(uint8_t groupNo, uint8_t size, int pos) {
    if (groupNo == 0 || groupNo != m_beforeGroupNo || size != m_beforeSize || !InTable(pos) ||
        m_beforeOpen[pos] == 0) {
        return false;
    }
    // Cleared so a repeat of the same packet is refused.
    m_beforeOpen[pos] = 0;
    return true;
}
