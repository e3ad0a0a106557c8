// The one source (address and port) whose datagrams one medium of the media
// process takes in and answers. Anyone who can reach a socket could
// otherwise steer the process: its stream's state, and where its reports
// and requests go.
//
// The rule, per medium, on the receive thread before the hub sees a datagram:
//
//   the source's        go on to the hub at once. Those the hub accepts and
//   datagrams           that carry media (media, parity, retransmissions; not
//                       reports or requests) keep it live.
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
//     the address of the  once the source has carried no media for
//     source                STREAM_SOURCE_RESTART_MS, a few frame intervals:
//                       its sender restarted, or another followed it, on
//                       new ports
//     another address     once the source has carried no media for
//                       STREAM_SOURCE_SILENCE_MS (and, while the other
//                       medium's source is live from a third address, once
//                       the candidate has sent for that long too)
//     a crowd             when STREAM_SOURCE_CROWD or more other confirmed
//                       candidates that began no later than the source (give
//                       or take STREAM_SOURCE_RESTART_MS) stream beside it,
//                       nothing tells its sender from them, not even that
//                       they share its address: any confirmed candidate that
//                       began STREAM_SOURCE_RESTART_MS after the source and
//                       has streamed that long without a gap takes over (no
//                       claim back). So a flood of many ports that began
//                       before a sender holds it out
//                       STREAM_SOURCE_RESTART_MS, and a flood that begins
//                       after it, nothing
//                       A source that has not streamed for
//                       STREAM_SOURCE_CLAIM_MS (a flood's port that sent a
//                       few datagrams) holds any address out only
//                       STREAM_SOURCE_RESTART_MS and gives way only to a
//                       candidate that has streamed that long, so that such
//                       ports do not take the stream from one another.
//                       Its held datagrams then go on to the hub first, in
//                       the order they came, so that a sender's first key
//                       frame and sound are kept; the epoch moves on before,
//                       so that the receive side starts the new stream's
//                       timing afresh.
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
// owner's; Current, HeardAddress, Refused, Held and Epoch may be read
// anywhere. A datagram of the current source takes no lock. The lock is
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
// Other sources streaming beside the source that make it one of a crowd:
// more than two honest senders to one terminal at once.
constexpr uint32_t STREAM_SOURCE_CROWD = 3;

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
    // Datagrams refused since construction.
    uint32_t Refused() const { return m_nRefused.load(std::memory_order_relaxed); }
    // Datagrams held for a candidate since construction (each once).
    uint32_t Held() const { return m_nHeld.load(std::memory_order_relaxed); }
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
    enum class Claim { kNone, kReturning, kSameAddress, kOtherAddress, kCrowd };

    bool IsCurrent(const T_StreamPeer& from) const;
    // The source's datagram goes on; an accepted one with media keeps it live.
    void HandOnFromSource(uint8_t* datagram, int32_t length, uint32_t nowMs,
                          StreamHandOnFunc handOn, void* user);
    // Caller holds m_lock: how a confirmed candidate may take over now, or
    // kNone while it must wait.
    Claim MayTakeOver(const T_StreamPeer& from, const CSDStreamCandidates::T_View& candidate,
                      uint32_t nowMs) const;
    // Caller holds m_lock: whether the candidate began after the source and
    // the source is one of a crowd.
    bool OutOfACrowd(const T_StreamPeer& from, const CSDStreamCandidates::T_View& candidate,
                     uint32_t nowMs) const;
    // Caller holds m_lock.
    void TakeIn(const T_StreamPeer& from, const CSDStreamCandidates::T_View& candidate, Claim claim,
                uint32_t nowMs);
    // Whether the source has carried media without a gap for
    // STREAM_SOURCE_CLAIM_MS, up to its last media.
    bool SourceStreamed() const;
    void NoteReturn(const T_StreamPeer& before, Claim claim);
    void LogTakeIn(const T_StreamPeer& from, const T_StreamPeer& before, Claim claim,
                   int32_t silentMs, uint32_t held) const;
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
    // Since when the source carries media without a gap of
    // STREAM_CANDIDATE_LIVE_MS; written as m_nLastMediaMs.
    std::atomic<uint32_t> m_nStreamingFromMs{0};
    std::atomic<uint32_t> m_nRefused{0};
    std::atomic<uint32_t> m_nHeld{0};
    std::atomic<uint32_t> m_nEpoch{0};
    // Moves on with each Reset, so that the receive thread forgets its
    // candidates before it judges the next datagram.
    std::atomic<uint32_t> m_nSession{0};

    // The receive thread's.
    CSDStreamCandidates m_candidates;
    uint32_t m_nSessionSeen = 0;

    CSDLogEvery m_notStreamLog;
    CSDLogEvery m_unconfirmedLog;
    CSDLogEvery m_namedLog;
    CSDLogEvery m_otherSenderLog;
    CSDLogEvery m_holdFullLog;
    CSDLogEvery m_noPlaceLog;
    CSDLogEvery m_holdingLog;
};
