#include "SDStreamCandidates.h"

#include <cassert>
#include <cstring>

#include "SDSocket.h"

const size_t CSDStreamCandidates::kSlotBytes = SD_UDP_RECV_MAX;

CSDStreamCandidates::CSDStreamCandidates(bool video, uint32_t slots)
    : m_bVideo(video), m_bytes(static_cast<size_t>(slots) * kSlotBytes), m_slots(slots) {
    // Every slot starts on the free list.
    for (uint32_t i = 0; i < slots; ++i) {
        m_slots[i].next = i + 1 < slots ? static_cast<int32_t>(i + 1) : kNone;
    }
    m_free = slots > 0 ? 0 : kNone;
}

CSDStreamCandidates::T_View CSDStreamCandidates::Offer(const T_StreamPeer& from,
                                                       const uint8_t* datagram, int32_t length,
                                                       const T_StreamDatagram& read,
                                                       uint32_t nowMs) {
    T_Candidate& c = Find(from, nowMs);
    c.lastMs = nowMs;
    while (c.head != kNone && nowMs - m_slots[c.head].arrivalMs >= STREAM_HOLD_MAX_AGE_MS) {
        DropOldest(c);
    }
    Learn(c, read, nowMs);
    T_View view;
    view.confirmed = c.confirmed;
    view.firstMs = c.firstMs;
    view.junk = IsJunk(c);
    if (view.junk) {
        DropAll(c);
        return view;
    }
    view.held = Hold(c, datagram, length, nowMs);
    return view;
}

// The candidate for `from`, a new one when it has none.
CSDStreamCandidates::T_Candidate& CSDStreamCandidates::Find(const T_StreamPeer& from,
                                                            uint32_t nowMs) {
    for (T_Candidate& c : m_candidates) {
        if (c.used && SD_SamePeer(c.peer, from)) {
            return c;
        }
    }
    T_Candidate& c = Evictable();
    Forget(c);
    c.used = true;
    c.peer = from;
    c.firstMs = nowMs;
    return c;
}

// A free place, else the one that failed to confirm most often, else the
// one heard from least recently.
CSDStreamCandidates::T_Candidate& CSDStreamCandidates::Evictable() {
    T_Candidate* pick = &m_candidates[0];
    for (T_Candidate& c : m_candidates) {
        if (!c.used) {
            return c;
        }
        const bool failedMore = !c.confirmed && (pick->confirmed || c.misses > pick->misses);
        const bool sameButOlder = c.confirmed == pick->confirmed && c.misses == pick->misses &&
                                  static_cast<int32_t>(c.lastMs - pick->lastMs) < 0;
        if (failedMore || sameButOlder) {
            pick = &c;
        }
    }
    return *pick;
}

void CSDStreamCandidates::Learn(T_Candidate& c, const T_StreamDatagram& read, uint32_t nowMs) {
    if (!read.media) {
        return;
    }
    if (c.hasMedia) {
        if (SD_StreamDatagramsConfirm(c.lastMedia, read, nowMs - c.lastMediaMs, m_bVideo)) {
            c.confirmed = true;
            c.misses = 0;
        } else if (!c.confirmed) {
            ++c.misses;
        }
    }
    c.hasMedia = true;
    c.lastMedia = read;
    c.lastMediaMs = nowMs;
}

bool CSDStreamCandidates::Hold(T_Candidate& c, const uint8_t* datagram, int32_t length,
                               uint32_t nowMs) {
    if (length <= 0 || static_cast<size_t>(length) > kSlotBytes) {
        return false;
    }
    if (!c.confirmed && c.count >= STREAM_HOLD_UNCONFIRMED) {
        DropOldest(c);
    }
    const int32_t slot = TakeSlot();
    if (slot == kNone) {
        return false;
    }
    std::memcpy(Bytes(slot), datagram, static_cast<size_t>(length));
    m_slots[slot] = T_Slot{length, nowMs, kNone};
    if (c.tail == kNone) {
        c.head = slot;
    } else {
        m_slots[c.tail].next = slot;
    }
    c.tail = slot;
    ++c.count;
    ++m_nHeldNow;
    return true;
}

// A free slot; when none is left, the one that an unconfirmed candidate's
// oldest datagram takes (the oldest of those).
int32_t CSDStreamCandidates::TakeSlot() {
    if (m_free == kNone) {
        T_Candidate* oldest = nullptr;
        for (T_Candidate& c : m_candidates) {
            if (c.used && !c.confirmed && c.head != kNone &&
                (oldest == nullptr || static_cast<int32_t>(m_slots[c.head].arrivalMs -
                                                           m_slots[oldest->head].arrivalMs) < 0)) {
                oldest = &c;
            }
        }
        if (oldest == nullptr) {
            return kNone;
        }
        DropOldest(*oldest);
    }
    const int32_t slot = m_free;
    m_free = m_slots[slot].next;
    return slot;
}

void CSDStreamCandidates::DropOldest(T_Candidate& c) {
    assert(c.head != kNone);
    const int32_t slot = c.head;
    c.head = m_slots[slot].next;
    if (c.head == kNone) {
        c.tail = kNone;
    }
    --c.count;
    m_slots[slot].next = m_free;
    m_free = slot;
    --m_nHeldNow;
    ++m_nGivenUp;
}

void CSDStreamCandidates::DropAll(T_Candidate& c) {
    while (c.head != kNone) {
        DropOldest(c);
    }
}

void CSDStreamCandidates::Forget(T_Candidate& c) {
    DropAll(c);
    c = T_Candidate{};
}

uint32_t CSDStreamCandidates::Release(const T_StreamPeer& from, StreamHandOnFunc handOn,
                                      void* user) {
    uint32_t handed = 0;
    for (T_Candidate& c : m_candidates) {
        if (!c.used || !SD_SamePeer(c.peer, from)) {
            continue;
        }
        for (int32_t slot = c.head; slot != kNone;) {
            const int32_t next = m_slots[slot].next;
            handOn(user, Bytes(slot), m_slots[slot].length);
            m_slots[slot].next = m_free;
            m_free = slot;
            --m_nHeldNow;
            ++handed;
            slot = next;
        }
        c = T_Candidate{};
    }
    return handed;
}

void CSDStreamCandidates::Clear() {
    for (T_Candidate& c : m_candidates) {
        Forget(c);
    }
}
