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

CSDStreamCandidates::CSDStreamCandidates(bool video, uint32_t slots, uint32_t share)
    : m_bVideo(video),
      m_nShare(share),
      m_bytes(static_cast<size_t>(slots) * kSlotBytes),
      m_slots(slots),
      m_candidates(STREAM_CANDIDATES),
      m_keys(STREAM_CANDIDATES, 0) {
    assert(share <= slots / 2);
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
        DropFront(c);
    }
    Learn(c, read, nowMs);
    view.confirmed = c.confirmed;
    view.firstMs = c.firstMs;
    view.pace = c.pace;
    view.junk = IsJunk(c);
    if (view.junk) {
        DropAll(c);
        return view;
    }
    view.held = Hold(c, datagram, length, read.media && read.keyStart, nowMs);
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
// and quiet for longer than its own pace allows. Null when every place
// holds a source that is about to confirm or streams.
CSDStreamCandidates::T_Candidate* CSDStreamCandidates::Evictable(uint32_t nowMs) {
    const auto rank = [nowMs](const T_Candidate& c) {
        if (IsJunk(c)) {
            return 0;
        }
        if (!c.confirmed) {
            return nowMs - c.firstMs >= STREAM_CANDIDATE_PAIRING_MS ? 1 : 3;
        }
        return nowMs - c.lastMs >= c.pace.SilenceMs(STREAM_CANDIDATE_QUIET_MS) ? 2 : 3;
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

void CSDStreamCandidates::Remember(const T_StreamPeer& peer, uint32_t firstMs,
                                   const CSDStreamPace& pace, uint32_t nowMs) {
    T_Candidate* c = Find(peer, nowMs);
    if (c != nullptr) {
        c->firstMs = firstMs;
        c->pace = pace;
    }
}

void CSDStreamCandidates::Learn(T_Candidate& c, const T_StreamDatagram& read, uint32_t nowMs) {
    if (!read.media) {
        return;
    }
    if (c.pace.Started()) {
        const uint32_t gap = nowMs - c.pace.LastMs();
        if (SD_StreamDatagramsConfirm(c.pace.Last(), read, gap, m_bVideo)) {
            c.confirmed = true;
            c.misses = 0;
        } else if (!c.confirmed) {
            ++c.misses;
        }
    }
    c.pace.OnMedia(read, nowMs, m_bVideo);
}

// Room is made at its own front (its oldest go), or at another's
// (TakeSlot); what it holds stays its newest without a hole, and for video
// begins at a key frame.
bool CSDStreamCandidates::Hold(T_Candidate& c, const uint8_t* datagram, int32_t length,
                               bool keyStart, uint32_t nowMs) {
    if (length <= 0 || static_cast<size_t>(length) > kSlotBytes) {
        return false;
    }
    if (!c.confirmed && c.count >= STREAM_HOLD_UNCONFIRMED) {
        DropFront(c);
    }
    while (c.count >= m_nShare) {
        DropFront(c);
    }
    int32_t slot = c.awaitsKey && !keyStart ? kNone : TakeSlot(c, nowMs);
    while (slot == kNone && c.head != kNone) {
        DropFront(c);
        slot = TakeSlot(c, nowMs);
    }
    if (slot != kNone && c.awaitsKey && !keyStart) {
        // Its own oldest made room, and a key frame's start went with them.
        ReturnSlot(slot);
        slot = kNone;
    }
    if (slot == kNone) {
        // It holds nothing, and this one goes too: for video, what it holds
        // next starts at a key frame.
        c.awaitsKey = m_bVideo;
        ++m_nGivenUp;
        return false;
    }
    c.awaitsKey = false;
    std::memcpy(Bytes(slot), datagram, static_cast<size_t>(length));
    m_slots[slot] = T_Slot{length, nowMs, keyStart, kNone};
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

// A free slot, else one that the donor's oldest datagrams free (see
// SlotDonor). A confirmed taker leaves the last STREAM_HOLD_UNCONFIRMED free
// slots to unconfirmed ones: a new sender's first datagram, before its
// second confirms it, always has one. kNone when there is no donor.
int32_t CSDStreamCandidates::TakeSlot(const T_Candidate& taker, uint32_t nowMs) {
    if (m_nFree == 0 || (taker.confirmed && m_nFree <= STREAM_HOLD_UNCONFIRMED)) {
        T_Candidate* donor = SlotDonor(taker, nowMs);
        if (donor != nullptr) {
            DropFront(*donor);
        } else if (m_nFree == 0 || taker.confirmed) {
            return kNone;
        }
    }
    const int32_t slot = m_free;
    m_free = m_slots[slot].next;
    --m_nFree;
    return slot;
}

void CSDStreamCandidates::ReturnSlot(int32_t slot) {
    m_slots[slot].next = m_free;
    m_free = slot;
    ++m_nFree;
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

void CSDStreamCandidates::DropFront(T_Candidate& c) {
    DropOldest(c);
    if (!m_bVideo) {
        return;
    }
    while (c.head != kNone && !m_slots[c.head].keyStart) {
        DropOldest(c);
    }
    c.awaitsKey = c.head == kNone;
}

void CSDStreamCandidates::DropOldest(T_Candidate& c) {
    assert(c.head != kNone);
    const int32_t slot = c.head;
    c.head = m_slots[slot].next;
    if (c.head == kNone) {
        c.tail = kNone;
    }
    --c.count;
    ReturnSlot(slot);
    --m_nHeldNow;
    ++m_nGivenUp;
}

void CSDStreamCandidates::DropAll(T_Candidate& c) {
    if (c.head != kNone) {
        c.awaitsKey = m_bVideo;
    }
    while (c.head != kNone) {
        DropOldest(c);
    }
}

void CSDStreamCandidates::Forget(T_Candidate& c) {
    DropAll(c);
    c = T_Candidate{};
    m_keys[static_cast<size_t>(&c - m_candidates.data())] = 0;
}

CSDStreamCandidates::T_Released CSDStreamCandidates::Release(const T_StreamPeer& from,
                                                             StreamHandOnFunc handOn, void* user) {
    T_Released released;
    const uint64_t key = Key(from);
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] != key) {
            continue;
        }
        T_Candidate& c = m_candidates[i];
        for (int32_t slot = c.head; slot != kNone;) {
            const int32_t next = m_slots[slot].next;
            handOn(user, Bytes(slot), m_slots[slot].length);
            ReturnSlot(slot);
            --m_nHeldNow;
            ++released.handed;
            slot = next;
        }
        released.awaitsKey = c.awaitsKey;
        c = T_Candidate{};
        m_keys[i] = 0;
    }
    return released;
}

void CSDStreamCandidates::Clear() {
    for (T_Candidate& c : m_candidates) {
        Forget(c);
    }
}
