#include "SDStreamCandidates.h"

#include <cassert>
#include <cstring>

#include "SDSocket.h"

const size_t CSDStreamCandidates::kSlotBytes = SD_UDP_RECV_MAX;

namespace {

uint64_t Key(const T_StreamPeer& peer) {
    return uint64_t{peer.port} << 32 | peer.address;
}

// What a sender sends before two of its media datagrams can confirm it: a
// sound frame and a report, say.
constexpr uint32_t kFirstDatagrams = 4;

// Whether `a` came before `b` on the clock, across its wrap.
bool Before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

}  // namespace

CSDStreamCandidates::CSDStreamCandidates(bool video, uint32_t slots)
    : m_bVideo(video),
      m_nShare(slots / 2),
      m_bytes(static_cast<size_t>(slots) * kSlotBytes),
      m_slots(slots),
      m_candidates(STREAM_CANDIDATES),
      m_keys(STREAM_CANDIDATES, 0) {
    // Every slot starts on the free list.
    for (uint32_t i = 0; i < slots; ++i) {
        m_slots[i].next = i + 1 < slots ? static_cast<int32_t>(i + 1) : kNone;
    }
    m_free = slots > 0 ? 0 : kNone;
    m_nFree = slots;
}

CSDStreamCandidates::T_View CSDStreamCandidates::Offer(const T_StreamPeer& from,
                                                       const uint8_t* datagram, int32_t length,
                                                       const T_StreamDatagram& read,
                                                       uint32_t nowMs) {
    T_View view;
    T_Candidate* found = Find(from, nowMs);
    if (found == nullptr) {
        view.placed = false;
        return view;
    }
    T_Candidate& c = *found;
    c.lastMs = nowMs;
    while (c.head != kNone && nowMs - m_slots[c.head].arrivalMs >= STREAM_HOLD_MAX_AGE_MS) {
        DropOldest(c);
    }
    Learn(c, read, nowMs);
    view.confirmed = c.confirmed;
    view.firstMs = c.firstMs;
    view.streamingFromMs = c.streamingFromMs;
    view.lastMediaMs = c.lastMediaMs;
    view.junk = IsJunk(c);
    if (view.junk) {
        DropAll(c);
        return view;
    }
    view.held = Hold(c, datagram, length, nowMs);
    return view;
}

CSDStreamCandidates::T_Candidate* CSDStreamCandidates::Find(const T_StreamPeer& from,
                                                            uint32_t nowMs) {
    const uint64_t key = Key(from);
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            return &m_candidates[i];
        }
    }
    T_Candidate* c = Evictable(nowMs);
    if (c == nullptr) {
        return nullptr;
    }
    Forget(*c);
    c->used = true;
    c->peer = from;
    c->firstMs = nowMs;
    c->lastMs = nowMs;
    m_keys[static_cast<size_t>(c - m_candidates.data())] = key;
    return c;
}

// A free place, else the one heard from least recently of the first kind
// that can be given up: junk, unconfirmed past its pairing time, confirmed
// and quiet. Null when every place holds a source that is about to confirm
// or streams.
CSDStreamCandidates::T_Candidate* CSDStreamCandidates::Evictable(uint32_t nowMs) {
    const auto rank = [nowMs](const T_Candidate& c) {
        if (IsJunk(c)) {
            return 0;
        }
        if (!c.confirmed) {
            return nowMs - c.firstMs >= STREAM_CANDIDATE_PAIRING_MS ? 1 : 3;
        }
        return nowMs - c.lastMs >= STREAM_CANDIDATE_LIVE_MS ? 2 : 3;
    };
    T_Candidate* pick = nullptr;
    int pickRank = 3;
    for (T_Candidate& c : m_candidates) {
        if (!c.used) {
            return &c;
        }
        const int r = rank(c);
        if (r < pickRank || (r == pickRank && r < 3 && Before(c.lastMs, pick->lastMs))) {
            pick = &c;
            pickRank = r;
        }
    }
    return pick;
}

void CSDStreamCandidates::Remember(const T_StreamPeer& peer, uint32_t firstMs, uint32_t nowMs) {
    T_Candidate* c = Find(peer, nowMs);
    if (c != nullptr) {
        c->firstMs = firstMs;
    }
}

uint32_t CSDStreamCandidates::CountStreaming(const T_StreamPeer& except, uint32_t beganByMs,
                                             uint32_t forMs, uint32_t nowMs,
                                             uint32_t enough) const {
    uint32_t count = 0;
    for (const T_Candidate& c : m_candidates) {
        if (count >= enough) {
            break;
        }
        if (c.used && c.confirmed && !SD_SamePeer(c.peer, except) &&
            !Before(beganByMs, c.firstMs) && c.lastMediaMs - c.streamingFromMs >= forMs &&
            nowMs - c.lastMediaMs < STREAM_CANDIDATE_LIVE_MS) {
            ++count;
        }
    }
    return count;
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
    if (!c.hasMedia || nowMs - c.lastMediaMs >= STREAM_CANDIDATE_LIVE_MS) {
        c.streamingFromMs = nowMs;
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
    if (c.count >= m_nShare) {
        return false;
    }
    const int32_t slot = TakeSlot(c, nowMs);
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

// A free slot, else the one that the donor's oldest datagram takes (see
// SlotDonor). A confirmed taker leaves the last STREAM_HOLD_UNCONFIRMED free
// slots to unconfirmed ones: a new sender's first datagram, before its
// second confirms it, always has one.
int32_t CSDStreamCandidates::TakeSlot(const T_Candidate& taker, uint32_t nowMs) {
    if (m_nFree == 0 || (taker.confirmed && m_nFree <= STREAM_HOLD_UNCONFIRMED)) {
        T_Candidate* donor = SlotDonor(taker, nowMs);
        if (donor != nullptr) {
            DropOldest(*donor);
        } else if (m_nFree == 0 || taker.confirmed) {
            return kNone;
        }
    }
    const int32_t slot = m_free;
    m_free = m_slots[slot].next;
    --m_nFree;
    return slot;
}

// In turn: the unconfirmed candidate past its pairing time that holds the
// most (a flood's ports); for a confirmed taker or a new one's first
// datagrams, the confirmed one that began first, before the taker did (one
// that waits gives way to a sender's new start); for an unconfirmed taker,
// another unconfirmed one that holds the most (a sender's first datagrams
// go only to another's). Null when none.
CSDStreamCandidates::T_Candidate* CSDStreamCandidates::SlotDonor(const T_Candidate& taker,
                                                                 uint32_t nowMs) {
    T_Candidate* stale = nullptr;
    T_Candidate* fresh = nullptr;
    T_Candidate* earliest = nullptr;
    const auto holdsMore = [](const T_Candidate& c, const T_Candidate* than) {
        return than == nullptr || c.count > than->count;
    };
    for (T_Candidate& c : m_candidates) {
        if (!c.used || c.head == kNone) {
            continue;
        }
        if (!c.confirmed) {
            const bool isStale = nowMs - c.firstMs >= STREAM_CANDIDATE_PAIRING_MS;
            T_Candidate*& pick = isStale ? stale : fresh;
            if ((isStale || &c != &taker) && holdsMore(c, pick)) {
                pick = &c;
            }
        } else if ((taker.confirmed || taker.count < kFirstDatagrams) && &c != &taker &&
                   Before(c.firstMs, taker.firstMs) &&
                   (earliest == nullptr || Before(c.firstMs, earliest->firstMs))) {
            earliest = &c;
        }
    }
    if (stale != nullptr || earliest != nullptr) {
        return stale != nullptr ? stale : earliest;
    }
    return taker.confirmed ? nullptr : fresh;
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
    ++m_nFree;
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
    m_keys[static_cast<size_t>(&c - m_candidates.data())] = 0;
}

uint32_t CSDStreamCandidates::Release(const T_StreamPeer& from, StreamHandOnFunc handOn,
                                      void* user) {
    uint32_t handed = 0;
    const uint64_t key = Key(from);
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] != key) {
            continue;
        }
        T_Candidate& c = m_candidates[i];
        for (int32_t slot = c.head; slot != kNone;) {
            const int32_t next = m_slots[slot].next;
            handOn(user, Bytes(slot), m_slots[slot].length);
            m_slots[slot].next = m_free;
            m_free = slot;
            ++m_nFree;
            --m_nHeldNow;
            ++handed;
            slot = next;
        }
        c = T_Candidate{};
        m_keys[i] = 0;
    }
    return handed;
}

void CSDStreamCandidates::Clear() {
    for (T_Candidate& c : m_candidates) {
        Forget(c);
    }
}
