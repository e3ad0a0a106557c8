// The sources that may yet become a medium's stream source, each with the
// datagrams it has sent so far, held until it is taken in or given up: so
// that a sender that is taken in loses nothing, not the datagrams that
// confirmed it (SDStreamDatagram.h) nor those that came while it waited to
// take over.
//
// A candidate is confirmed once two of its media datagrams confirm one
// another; it stays confirmed. Whether and when a confirmed candidate is
// taken in is the stream source's rule (SDStreamSource.h); Release then
// hands its held datagrams on, in the order they came.
//
// Bounds, and what happens at each:
//   candidates       STREAM_CANDIDATES; a new source takes the place of the
//                    one that failed to confirm most often, else of the one
//                    heard from least recently
//   junk             a candidate none of whose last STREAM_CONFIRM_TRIES
//                    media datagrams confirmed the one before it holds
//                    nothing: what it held goes, and its datagrams are no
//                    longer held (until two of them confirm one another)
//   unconfirmed      holds at most STREAM_HOLD_UNCONFIRMED datagrams; a
//                    further one pushes out its oldest
//   age              a datagram held STREAM_HOLD_MAX_AGE_MS goes
//   slots            `slots` datagrams in all, allocated once; when none is
//                    free, the oldest datagram of an unconfirmed candidate
//                    goes, else the new datagram is not held (a confirmed
//                    candidate keeps the start of its stream, its first key
//                    frame)
//
// Everything runs on the medium's receive thread; no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SDStreamDatagram.h"

constexpr int STREAM_CANDIDATES = 4;
constexpr uint32_t STREAM_CONFIRM_TRIES = 16;
constexpr uint32_t STREAM_HOLD_UNCONFIRMED = 32;
// A second of the old source's silence and the wait for a quiet new
// sender's next report.
constexpr uint32_t STREAM_HOLD_MAX_AGE_MS = 2000;
// Datagrams held at most, per medium: about two seconds of a 3 Mbit/s
// stream with its parity, or of the sound.
constexpr uint32_t STREAM_HOLD_VIDEO_SLOTS = 1024;
constexpr uint32_t STREAM_HOLD_AUDIO_SLOTS = 256;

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
        uint32_t firstMs = 0;    // when its first datagram came
    };

    CSDStreamCandidates(bool video, uint32_t slots);
    CSDStreamCandidates(const CSDStreamCandidates&) = delete;
    CSDStreamCandidates& operator=(const CSDStreamCandidates&) = delete;

    // One datagram of `from`, read as `read`, that arrived at nowMs: its
    // source is tracked and the datagram held as far as the bounds allow.
    T_View Offer(const T_StreamPeer& from, const uint8_t* datagram, int32_t length,
                 const T_StreamDatagram& read, uint32_t nowMs);
    // Hands the datagrams held for `from` to handOn, oldest first, and
    // forgets the candidate. The number handed on.
    uint32_t Release(const T_StreamPeer& from, StreamHandOnFunc handOn, void* user);
    // Forgets every candidate.
    void Clear();

    // Datagrams held now, and held datagrams given up (pushed out, too old,
    // or of a candidate that was dropped) since construction.
    uint32_t HeldNow() const { return m_nHeldNow; }
    uint32_t GivenUp() const { return m_nGivenUp; }

private:
    static constexpr int32_t kNone = -1;

    struct T_Slot {
        int32_t length = 0;
        uint32_t arrivalMs = 0;
        int32_t next = kNone;
    };
    struct T_Candidate {
        bool used = false;
        T_StreamPeer peer{0, 0};
        uint32_t firstMs = 0;
        uint32_t lastMs = 0;
        bool hasMedia = false;
        T_StreamDatagram lastMedia;
        uint32_t lastMediaMs = 0;
        uint32_t misses = 0;  // media datagrams in a row that confirmed none
        bool confirmed = false;
        // Its held datagrams: a list through the slots, oldest first.
        int32_t head = kNone;
        int32_t tail = kNone;
        uint32_t count = 0;
    };

    T_Candidate& Find(const T_StreamPeer& from, uint32_t nowMs);
    T_Candidate& Evictable();
    static bool IsJunk(const T_Candidate& c) {
        return !c.confirmed && c.misses >= STREAM_CONFIRM_TRIES;
    }
    void Learn(T_Candidate& c, const T_StreamDatagram& read, uint32_t nowMs);
    bool Hold(T_Candidate& c, const uint8_t* datagram, int32_t length, uint32_t nowMs);
    int32_t TakeSlot();
    void DropOldest(T_Candidate& c);
    void DropAll(T_Candidate& c);
    void Forget(T_Candidate& c);
    uint8_t* Bytes(int32_t slot) { return m_bytes.data() + static_cast<size_t>(slot) * kSlotBytes; }

    static const size_t kSlotBytes;
    const bool m_bVideo;
    std::vector<uint8_t> m_bytes;
    std::vector<T_Slot> m_slots;
    int32_t m_free = kNone;
    std::array<T_Candidate, STREAM_CANDIDATES> m_candidates{};
    uint32_t m_nHeldNow = 0;
    uint32_t m_nGivenUp = 0;
};
