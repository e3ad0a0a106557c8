// The sources that may yet become a medium's stream source, each with the
// datagrams it has sent so far, held until it is taken in or given up: so
// that a sender that is taken in loses nothing, not the datagrams that
// confirmed it (SDStreamDatagram.h) nor those that came while it waited to
// take over, and what it held reaches the hub whole.
//
// A candidate is confirmed once two of its media datagrams confirm one
// another; it stays confirmed. Its media are measured against its own pace
// (SDStreamPace.h). Whether and when a confirmed candidate is taken in is
// the stream source's rule (SDStreamSource.h); Release then hands its held
// datagrams on, in the order they came.
//
// What a candidate holds is always the newest of what it sent, without a
// hole: where something had to go, its oldest go, and for video on up to
// the next key frame's first slice (SDStreamDatagram.h), so that what it
// hands on starts where a picture can; with no key frame left it holds
// nothing until the next one comes (and Release says so, for the source to
// start the stream there too).
//
// Bounds, and what happens at each:
//   candidates       STREAM_CANDIDATES places, more than a flood of a few
//                    hundred ports fills; when all are taken, a new source
//                    takes the place of (first that can be given up)
//                      a junk candidate (below),
//                      an unconfirmed one whose first datagram is
//                        STREAM_CANDIDATE_PAIRING_MS old (it had its chance
//                        to confirm),
//                      a confirmed one not heard from for
//                        STREAM_CANDIDATE_QUIET_MS,
//                    the one heard from least recently of those; else it gets
//                    no place and nothing of it is held: so that no flood of
//                    new ports pushes out a sender between its two
//                    confirming datagrams, nor a confirmed one that streams
//   junk             a candidate none of whose last STREAM_CONFIRM_TRIES
//                    media datagrams confirmed the one before it holds
//                    nothing: what it held goes, and its datagrams are no
//                    longer held (until two of them confirm one another)
//   unconfirmed      holds at most STREAM_HOLD_UNCONFIRMED datagrams; a
//                    further one pushes out its oldest
//   age              a datagram held STREAM_HOLD_MAX_AGE_MS goes
//   share            a candidate holds at most `share` datagrams, below
//                    what its channel's pool can spare when they are handed
//                    on at once (SDStreamSource.h), and at most half the
//                    slots: another's start always has room
//   slots            `slots` datagrams in all, allocated once; the last
//                    STREAM_HOLD_UNCONFIRMED free ones are left to
//                    unconfirmed candidates (a new sender's first datagram);
//                    past that, the oldest datagrams go of, in turn, the
//                    unconfirmed candidate past its pairing time that holds
//                    the most; for a confirmed one or a new one's first
//                    few datagrams, the confirmed one that began first, when it
//                    began before the one whose datagram came (a sender
//                    that restarts keeps its first key frame beside one
//                    that has waited longer); for an unconfirmed one, the
//                    unconfirmed one that holds the most; else the
//                    candidate's own oldest
//
// Everything runs on the medium's receive thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SDStreamDatagram.h"
#include "SDStreamPace.h"

constexpr int STREAM_CANDIDATES = 512;
// Time enough for a sender's second datagram (a frame interval, a slice
// after a slice) to come after its first.
constexpr uint32_t STREAM_CANDIDATE_PAIRING_MS = 200;
// A confirmed candidate not heard from for this long may give its place up.
constexpr uint32_t STREAM_CANDIDATE_QUIET_MS = 250;
constexpr uint32_t STREAM_CONFIRM_TRIES = 16;
constexpr uint32_t STREAM_HOLD_UNCONFIRMED = 32;
// The longest wait for a source's silence (SDStreamPace.h) and the wait for
// a quiet new sender's next report.
constexpr uint32_t STREAM_HOLD_MAX_AGE_MS = 2 * STREAM_PACE_MAX_MS;
// Datagrams held at most, per medium, and per candidate. A candidate's share
// is about two seconds of a 3 Mbit/s stream with its parity (so that it
// holds a key frame of a stream with one each second), and two of the
// sound.
constexpr uint32_t STREAM_HOLD_VIDEO_SLOTS = 1600;
constexpr uint32_t STREAM_HOLD_VIDEO_SHARE = STREAM_HOLD_VIDEO_SLOTS / 2;
constexpr uint32_t STREAM_HOLD_AUDIO_SLOTS = 256;
constexpr uint32_t STREAM_HOLD_AUDIO_SHARE = 100;

// A source: IPv4 address in network order, port in host order; port 0: none.
struct T_StreamPeer {
    uint32_t address;
    uint16_t port;
};

inline bool SD_SamePeer(const T_StreamPeer& a, const T_StreamPeer& b) {
    return a.address == b.address && a.port == b.port;
}

// Takes one held datagram on (the hub): true when it was accepted.
using StreamHandOnFunc = bool (*)(void* user, uint8_t* datagram, int32_t length);

class CSDStreamCandidates {
public:
    // What Offer made of a candidate.
    struct T_View {
        bool held = false;       // the datagram offered is held
        bool confirmed = false;  // two of its media datagrams confirmed one another
        bool junk = false;       // nothing of it is held
        bool placed = true;      // false: no place for a new source
        uint32_t firstMs = 0;    // when its first datagram came
        CSDStreamPace pace;      // its media, this datagram's included
    };
    // What Release handed on.
    struct T_Released {
        uint32_t handed = 0;
        // Video: what it held had to go and no key frame has come since:
        // its stream starts at its next key frame.
        bool awaitsKey = false;
    };

    // share: at most half the slots.
    CSDStreamCandidates(bool video, uint32_t slots, uint32_t share);
    CSDStreamCandidates(const CSDStreamCandidates&) = delete;
    CSDStreamCandidates& operator=(const CSDStreamCandidates&) = delete;

    // One datagram of `from`, read as `read`, that arrived at nowMs: its
    // source is tracked and the datagram held as far as the bounds allow.
    T_View Offer(const T_StreamPeer& from, const uint8_t* datagram, int32_t length,
                 const T_StreamDatagram& read, uint32_t nowMs);
    // Hands the datagrams held for `from` to handOn, oldest first, and
    // forgets the candidate.
    T_Released Release(const T_StreamPeer& from, StreamHandOnFunc handOn, void* user);
    // Forgets every candidate.
    void Clear();
    // A source that was replaced, as a candidate that began at firstMs (when
    // it began as the source) with the pace it had: its place, should it
    // send again, among those that began before or after it, and the pace
    // it goes on with.
    void Remember(const T_StreamPeer& peer, uint32_t firstMs, const CSDStreamPace& pace,
                  uint32_t nowMs);

    // Datagrams held now, and held datagrams given up (pushed out, too old,
    // or of a candidate that was dropped) since construction.
    uint32_t HeldNow() const { return m_nHeldNow; }
    uint32_t GivenUp() const { return m_nGivenUp; }

private:
    static constexpr int32_t kNone = -1;

    struct T_Slot {
        int32_t length = 0;
        uint32_t arrivalMs = 0;
        bool keyStart = false;
        int32_t next = kNone;
    };
    struct T_Candidate {
        bool used = false;
        T_StreamPeer peer{0, 0};
        uint32_t firstMs = 0;
        uint32_t lastMs = 0;
        CSDStreamPace pace;
        uint32_t misses = 0;  // media datagrams in a row that confirmed none
        bool confirmed = false;
        // Video: its oldest had to go with no key frame after them; nothing
        // is held until the next one.
        bool awaitsKey = false;
        // Its held datagrams: a list through the slots, oldest first.
        int32_t head = kNone;
        int32_t tail = kNone;
        uint32_t count = 0;
    };

    // The candidate of `from`, a new one where a place can be had, else null.
    T_Candidate* Find(const T_StreamPeer& from, uint32_t nowMs);
    T_Candidate* Evictable(uint32_t nowMs);
    static bool IsJunk(const T_Candidate& c) {
        return !c.confirmed && c.misses >= STREAM_CONFIRM_TRIES;
    }
    void Learn(T_Candidate& c, const T_StreamDatagram& read, uint32_t nowMs);
    bool Hold(T_Candidate& c, const uint8_t* datagram, int32_t length, bool keyStart,
              uint32_t nowMs);
    int32_t TakeSlot(const T_Candidate& taker, uint32_t nowMs);
    T_Candidate* SlotDonor(const T_Candidate& taker, uint32_t nowMs);
    // Its oldest datagram goes; for video, those after it up to a key
    // frame's first slice go too.
    void DropFront(T_Candidate& c);
    void DropOldest(T_Candidate& c);
    void DropAll(T_Candidate& c);
    void ReturnSlot(int32_t slot);
    void Forget(T_Candidate& c);
    uint8_t* Bytes(int32_t slot) { return m_bytes.data() + static_cast<size_t>(slot) * kSlotBytes; }

    static const size_t kSlotBytes;
    const bool m_bVideo;
    const uint32_t m_nShare;
    std::vector<uint8_t> m_bytes;
    std::vector<T_Slot> m_slots;
    int32_t m_free = kNone;
    uint32_t m_nFree = 0;
    std::vector<T_Candidate> m_candidates;
    // Each place's source, packed (0: free), scanned to find a source.
    std::vector<uint64_t> m_keys;
    uint32_t m_nHeldNow = 0;
    uint32_t m_nGivenUp = 0;
};
