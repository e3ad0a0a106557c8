// The one source (address and port) whose datagrams one medium of the media
// process takes in and answers. Anyone who can reach a socket could
// otherwise steer the process: its stream's state, and where its reports
// and requests go.
//
// The rule, per medium, on the receive thread before the hub sees a datagram:
//
//   the source's        go on to the hub at once. Those the hub accepts and
//   datagrams           that carry media (media, parity, retransmissions; not
//                       reports or requests) keep it live, and its media
//                       measure its pace (SDStreamPace.h): how long it has
//                       streamed, and when a silence of its is more than a
//                       pause between two of its frames.
//   any other source's  are one of this system's datagrams of the medium
//                       (SDStreamDatagram.h), or refused. The source becomes
//                       a candidate (SDStreamCandidates.h) and its datagrams
//                       are held until two of its media datagrams confirm
//                       one another: chance never does that, a sender does
//                       it with its first two. A confirmed candidate is
//                       taken in when
//     no source yet       at once; but while the other medium's source is
//                       live from another address (one sender for both
//                       media), only once the candidate has sent for
//                       STREAM_SOURCE_SILENCE_MS
//     the source it       at once: the sender whose outage let another in
//     replaced              takes its stream back (once, and never that
//                           other source), when it had streamed for
//                           STREAM_SOURCE_CLAIM_MS. After a source of
//                           another address, any port of the old source's
//                           address claims so; after one of the same address
//                           (a second program on the host, or behind the
//                           same NAT), only the old source's own port
//     a restart of the    once the source's run has ended (a few of its
//     source                frame intervals without media: STREAM_PACE_-
//                           FLOOR_MS, or twice its pace): from the source's
//                           address, begun no earlier than
//                           STREAM_SOURCE_RESTART_MS before the source's
//                           last media (its sender restarted on new ports,
//                           a NAT gave it new ports, or another program
//                           followed it). A run has not ended while the
//                           other medium's source of that address, taken in
//                           before the candidate began, runs on: its sender
//                           did not restart, and this medium's silence is
//                           its pace (a slow picture rate beside the sound)
//     any other           once the source has been silent for
//                           STREAM_SOURCE_SILENCE_MS, or twice its pace:
//                           another address, or one that streamed beside
//                           the source while it lived, whatever its address
//                           (and, while the other medium's source is live
//                           from a third address, once the candidate has
//                           sent for that long too)
//                       A source that has not streamed for
//                       STREAM_SOURCE_CLAIM_MS (a flood's port that sent a
//                       few datagrams, or a sender just begun) holds others
//                       out only until its run has ended, and gives way
//                       only to a candidate that streams, for
//                       STREAM_SOURCE_RESTART_MS, so that such ports do not
//                       take the stream from one another. A source that was
//                       replaced keeps its pace as a candidate: back, it
//                       is held to the pace it had.
//                       No count of other sources hands a source's stream
//                       away: one that streams keeps it. So a flood of
//                       ports that streams before a sender holds it out for
//                       as long as it streams (nothing tells the sender
//                       from it), and one that begins after it costs it
//                       nothing.
//                       Its held datagrams then go on to the hub first, in
//                       the order they came, so that a sender's first key
//                       frame and sound are kept; the epoch moves on before,
//                       so that the receive side starts the new stream's
//                       timing afresh. Where what it held had to go, with no
//                       key frame held after it, the source's datagrams are
//                       dropped up to its next key frame's first slice: the
//                       stream starts where a picture can.
//   named source        a source named by the owner (SetPeer) is kept for
//                       the session; every other is refused. A session's
//                       required address (Reset) refuses every other
//                       address.
//
// So a source that sends only reports holds the stream against nobody, a
// flood of random fields never becomes the source, and whatever one
// medium's source does, the other medium's sender is taken in after a
// second at most.
//
// Refused datagrams are counted and logged, rate-limited, and never
// answered: nothing is sent to a source before it is taken in.
//
// Threads: Receive runs on the medium's receive thread (the candidates and
// their held datagrams are that thread's alone), Name and Reset on the
// owner's; Current, HeardAddress, RunsOnSince, Refused, Held, DroppedForKey
// and Epoch may be read anywhere. A datagram of the current source takes no lock. The lock is
// taken where a source may change: deciding on a candidate, Name and Reset.
// Times written by one thread and read by another are compared as signed
// differences, so that a time a moment newer than the reader's clock
// counts as now.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SDClock.h"
#include "SDLogEvery.h"
#include "SDStreamCandidates.h"

constexpr uint32_t STREAM_SOURCE_SILENCE_MS = 1000;
constexpr uint32_t STREAM_SOURCE_RESTART_MS = 150;
// Media a source carries before it may claim its stream back: a sender's
// stream, not a flood port's few datagrams.
constexpr uint32_t STREAM_SOURCE_CLAIM_MS = 500;

class CSDStreamSource {
public:
    // video: which medium's datagrams it judges (and names in its log lines).
    CSDStreamSource(bool video, ISDClock* clock);
    CSDStreamSource(const CSDStreamSource&) = delete;
    CSDStreamSource& operator=(const CSDStreamSource&) = delete;

    // A new session: no source, no candidate. requiredAddress (network
    // order): the only address a source may have, 0 for any.
    void Reset(uint32_t requiredAddress);
    // Makes address:port (a port other than 0) the source for the rest of
    // the session.
    void Name(uint32_t address, uint16_t port);
    // The other medium's source, whose address a new source shares while
    // that one is live. Set before any datagram is judged.
    void Pair(const CSDStreamSource* other) { m_pOther = other; }

    // One datagram from `from` (the receive thread): handed to handOn (the
    // hub) at once when it is the source's; held or refused otherwise. When
    // its source is taken in, the datagrams held for it go to handOn first,
    // oldest first, then this one. handOn is called without the lock.
    void Receive(const T_StreamPeer& from, uint8_t* datagram, int32_t length,
                 StreamHandOnFunc handOn, void* user);

    // Where the medium's datagrams go: the source, or port 0 when none.
    T_StreamPeer Current() const;
    // The source's address while it is named or live (nowMs: the reader's
    // clock), else 0.
    uint32_t HeardAddress(uint32_t nowMs) const;
    // Whether the source, of `address`, was taken in no later than sinceMs
    // and its run goes on at nowMs (the reader's clock): its sender has not
    // restarted since then.
    bool RunsOnSince(uint32_t address, uint32_t sinceMs, uint32_t nowMs) const;
    // Datagrams refused since construction.
    uint32_t Refused() const { return m_nRefused.load(std::memory_order_relaxed); }
    // Datagrams held for a candidate since construction (each once).
    uint32_t Held() const { return m_nHeld.load(std::memory_order_relaxed); }
    // The source's datagrams dropped up to its next key frame since
    // construction.
    uint32_t DroppedForKey() const { return m_nDroppedForKey.load(std::memory_order_relaxed); }
    // Moves on each time a source is taken in.
    uint32_t Epoch() const { return m_nEpoch.load(std::memory_order_acquire); }

private:
    enum class Refusal {
        kNotStreamMedia,  // not one of this system's datagrams of the medium
        kUnconfirmed,     // a candidate whose datagrams do not confirm one another
        kNamed,           // the source is named
        kOtherSender,     // not from the session's required address
        kHoldFull,        // a waiting candidate that holds all it may
        kNoPlace,         // no candidate place can be had for a new source
    };
    enum class Claim { kNone, kReturning, kSameAddress, kOtherAddress };

    bool IsCurrent(const T_StreamPeer& from) const;
    // The source's datagram goes on (unless it comes before the key frame
    // its stream waits for: false); an accepted one with media keeps it
    // live.
    bool HandOnFromSource(uint8_t* datagram, int32_t length, uint32_t nowMs,
                          StreamHandOnFunc handOn, void* user);
    void NoteSourceMedia(const T_StreamDatagram& read, bool readable, uint32_t nowMs);
    // Caller holds m_lock: how a confirmed candidate may take over now, or
    // kNone while it must wait.
    Claim MayTakeOver(const T_StreamPeer& from, const CSDStreamCandidates::T_View& candidate,
                      uint32_t nowMs) const;
    // Caller holds m_lock: whether the candidate may be the source's
    // restart: of its address, begun no earlier than STREAM_SOURCE_RESTART_MS
    // before its last media.
    bool MayBeARestart(const T_StreamPeer& from,
                       const CSDStreamCandidates::T_View& candidate) const;
    // Whether the other medium's source of the source's address, taken in
    // no later than sinceMs, runs on: the sender has not restarted since,
    // and this medium's silence is its own pace.
    bool SendersOtherMediumRunsOn(uint32_t sinceMs, uint32_t nowMs) const;
    // Caller holds m_lock.
    void TakeIn(const T_StreamPeer& from, const CSDStreamCandidates::T_View& candidate, Claim claim,
                uint32_t nowMs);
    // Whether the source has streamed for STREAM_SOURCE_CLAIM_MS, up to its
    // last media.
    bool SourceStreamed() const { return m_pace.RunMs() >= STREAM_SOURCE_CLAIM_MS; }
    void NoteReturn(const T_StreamPeer& before, Claim claim);
    void LogTakeIn(const T_StreamPeer& from, const T_StreamPeer& before, Claim claim,
                   int32_t silentMs, const CSDStreamCandidates::T_Released& released) const;
    void LogHolding(const T_StreamPeer& from);
    void SetSource(const T_StreamPeer& source);
    // sender: the session's required address (kOtherSender).
    void Refuse(const T_StreamPeer& from, Refusal why, uint32_t sender);

    const bool m_bVideo;
    ISDClock* const m_pClock;
    const CSDStreamSource* m_pOther = nullptr;

    // Serialises the changes of the source: m_source, m_bNamed and the
    // claim are written only under it, and m_nRequiredAddress is read under
    // it too.
    mutable std::mutex m_lock;
    uint32_t m_nRequiredAddress = 0;  // m_lock
    // The source that another replaced when it fell silent; it may take the
    // stream back at once. Address 0: none; port 0: any port of the address.
    T_StreamPeer m_return{0, 0};  // m_lock
    // When the source's first datagram came (or it was named).
    uint32_t m_nSourceFirstMs = 0;  // m_lock
    // The source: its address (network order, low word) and port, packed so
    // that a reader without the lock never sees one half of a change.
    std::atomic<uint64_t> m_source{0};
    std::atomic<bool> m_bNamed{false};
    // When the source last carried media (or was named or taken in);
    // written by the receive thread and Name, read by the other medium's.
    std::atomic<uint32_t> m_nLastMediaMs{0};
    // The source's pace, for the other medium's reader.
    std::atomic<uint32_t> m_nPaceMs{0};
    // When the source was taken in (or named); written as m_nLastMediaMs.
    std::atomic<uint32_t> m_nTakenInMs{0};
    // Its video waits for a key frame: set by the receive thread when it
    // takes a source in, cleared there at the key frame, and by Name and
    // Reset.
    std::atomic<bool> m_bAwaitsKey{false};
    std::atomic<uint32_t> m_nRefused{0};
    std::atomic<uint32_t> m_nHeld{0};
    std::atomic<uint32_t> m_nDroppedForKey{0};
    std::atomic<uint32_t> m_nEpoch{0};
    // Moves on with each Reset, so that the receive thread forgets its
    // candidates before it judges the next datagram.
    std::atomic<uint32_t> m_nSession{0};

    // The receive thread's.
    CSDStreamCandidates m_candidates;
    uint32_t m_nSessionSeen = 0;
    // The source's media since it was taken in (the stream it carried as a
    // candidate included). A named source is kept whatever its pace.
    CSDStreamPace m_pace;

    CSDLogEvery m_notStreamLog;
    CSDLogEvery m_unconfirmedLog;
    CSDLogEvery m_namedLog;
    CSDLogEvery m_otherSenderLog;
    CSDLogEvery m_holdFullLog;
    CSDLogEvery m_noPlaceLog;
    CSDLogEvery m_holdingLog;
};
