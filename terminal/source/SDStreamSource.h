// The one source (address and port) whose datagrams one medium of the media
// process takes in and answers. Anyone who can reach a socket could
// otherwise steer the process: its stream's state, and where its reports
// and requests go.
//
// The rule, per medium, on the receive thread before the hub sees a datagram:
//
//   no source yet       a datagram goes on to the hub only when it looks
//                       like a sender's media datagram (SDStreamDatagram.h)
//                       and, while the other medium's source is heard, comes
//                       from that source's address (one sender for both
//                       media); its source is taken in once the hub
//                       accepted it.
//                       Anything else is refused: a flood of other datagrams
//                       never becomes the source and never locks out the
//                       sender that comes after it.
//   a source            only its datagrams go on; each one the hub accepts
//                       keeps it current. Datagrams from any other source
//                       are refused.
//   silent source       once the source has had no datagram accepted for
//                       STREAM_SOURCE_SILENCE_MS, it counts as gone: a new
//                       source is taken in as when there was none (the old
//                       one too, if it comes back first).
//   named source        a source named by the owner (SetPeer) is kept for
//                       the session, silent or not.
//
// A live sender is never silent that long: its hub sends a loss report on
// every channel every 500 ms, with or without media.
//
// Refused datagrams are counted and logged, rate-limited. Every source taken
// in moves the epoch on, so that the receive side can start the new
// stream's timing afresh.
//
// Threads: Admits and Accepted run on the medium's receive thread, Name and
// Reset on the owner's; Current, Refused and Epoch may be read anywhere. A
// datagram of the current source takes no lock: Admits only compares it with
// the source, Accepted only stores the time it was heard. The lock is taken
// where a source may change: taking one in (Admits and Accepted of any other
// sender), Name and Reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SDClock.h"
#include "SDLogEvery.h"

constexpr uint32_t STREAM_SOURCE_SILENCE_MS = 1000;

// A source: IPv4 address in network order, port in host order; port 0: none.
struct T_StreamPeer {
    uint32_t address;
    uint16_t port;
};

class CSDStreamSource {
public:
    // video: which medium's datagrams it judges (and names in its log lines).
    CSDStreamSource(bool video, ISDClock* clock);
    CSDStreamSource(const CSDStreamSource&) = delete;
    CSDStreamSource& operator=(const CSDStreamSource&) = delete;

    // A new session: no source. requiredAddress (network order): the only
    // address a source may have, 0 for any.
    void Reset(uint32_t requiredAddress);
    // Makes address:port (a port other than 0) the source for the rest of
    // the session.
    void Name(uint32_t address, uint16_t port);
    // The other medium's source, whose address a new source must share
    // while that one is heard. Set before any datagram is judged.
    void Pair(const CSDStreamSource* other) { m_pOther = other; }

    // Whether a datagram from `from` may go on to the hub; a refused one is
    // counted and logged.
    bool Admits(const T_StreamPeer& from, const uint8_t* datagram, int32_t length);
    // The hub accepted a datagram from `from`: it becomes or stays the source.
    void Accepted(const T_StreamPeer& from);

    // Where the medium's datagrams go: the source, or port 0 when none.
    T_StreamPeer Current() const;
    // The source's address while it is named or heard (nowMs: the clock's
    // reading), else 0.
    uint32_t HeardAddress(uint32_t nowMs) const;
    // Datagrams refused since construction.
    uint32_t Refused() const { return m_nRefused.load(std::memory_order_relaxed); }
    // Moves on each time a source may be taken in.
    uint32_t Epoch() const { return m_nEpoch.load(std::memory_order_acquire); }

private:
    // Any thread.
    bool IsCurrent(const T_StreamPeer& from) const;
    // Receive thread: when `from` is the source, stores nowMs as the time it
    // was last heard.
    bool HeardFromCurrent(const T_StreamPeer& from, uint32_t nowMs);
    // Caller holds m_lock.
    bool IsOpenToNewSource(uint32_t nowMs) const;
    // The address a new source must have: the session's required one, else
    // the other medium's while it is heard; 0 for any.
    uint32_t SenderAddress(uint32_t nowMs) const;
    bool MayBecomeSource(const T_StreamPeer& from, uint32_t nowMs) const;
    void SetSource(const T_StreamPeer& source);

    enum class Refusal {
        kStranger,        // while the source is heard
        kNotStreamMedia,  // no source, and not a stream's media datagram
        kOtherSender,     // no source, and not from the stream's sender
    };
    // sender: the stream sender's address (kOtherSender).
    void Refuse(const T_StreamPeer& from, Refusal why, uint32_t sender);

    const bool m_bVideo;
    ISDClock* const m_pClock;
    const CSDStreamSource* m_pOther = nullptr;

    // Serialises the changes of the source: m_source and m_bNamed are
    // written only under it, and m_nRequiredAddress is read under it too.
    mutable std::mutex m_lock;
    uint32_t m_nRequiredAddress = 0;  // m_lock
    // The source: its address (network order, low word) and port, packed so
    // that a reader without the lock never sees one half of a change.
    std::atomic<uint64_t> m_source{0};
    std::atomic<bool> m_bNamed{false};
    // When a datagram of the source was last accepted (or it was named);
    // written by the receive thread and Name.
    std::atomic<uint32_t> m_nLastHeardMs{0};
    std::atomic<uint32_t> m_nRefused{0};
    std::atomic<uint32_t> m_nEpoch{0};

    CSDLogEvery m_strangerLog;
    CSDLogEvery m_notStreamLog;
    CSDLogEvery m_otherSenderLog;
};
