// The order in which a channel's datagrams reach the sender callback.
//
// A channel numbers its datagrams under its send lock, but the owner's
// SendFunc is called only after every transport lock is released
// (SDCallOut.h), and several threads send on one channel: the owner's send
// calls, the housekeeping thread's loss reports, the request worker and the
// pacing worker. Each handing out its own datagrams, two threads could do so
// in either order, and a report numbered after a group's parity could
// overtake that parity on the wire.
//
// So the channel queues every datagram here in the order it numbered them
// (Push, under its send lock), and the queue is handed out in that order by
// one thread at a time (Drain, which every sending thread calls once it has
// released its locks). A thread that finds another one handing out leaves
// its datagrams to it and returns at once; the one handing out goes on
// until the queue is empty. Nobody ever waits here (the queue's own lock is
// held only to push or pop, never across a call), so there is no lock order
// to keep and no deadlock: a SendFunc may call back into the channel, on its
// own thread (its datagrams go out when it returns, from the loop that called
// it) or on another.
//
// A thread that sends on a channel may thus return before its datagrams are
// out; they leave with the drain that is running. What is queued and not yet
// handed out is bounded by SEND_ORDER_MAX_QUEUED; a datagram beyond it (a
// SendFunc that stopped returning) is dropped, as a full socket buffer would.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "SDClock.h"
#include "SDLogEvery.h"
#include "SDRtp.h"

// More than the largest burst of one send call: a frame of 2 MB cut into
// slices, with its parity.
constexpr size_t SEND_ORDER_MAX_QUEUED = 4096;

class CSDSendOrder {
public:
    // clock: for the rate of the one log line (null: the real clock).
    explicit CSDSendOrder(ISDClock* clock = nullptr);
    CSDSendOrder(const CSDSendOrder&) = delete;
    CSDSendOrder& operator=(const CSDSendOrder&) = delete;

    // Queues a copy of one datagram behind those pushed before it. The
    // caller gives the order: it pushes under the lock that numbered the
    // datagram. False (logged, rate-limited) when the queue is full.
    bool Push(SendFunc send, void* user, const uint8_t* data, int32_t len, int32_t arg);
    // Hands the queued datagrams to their senders in queue order, unless
    // another call is doing so already (then that one hands out these too).
    // Call it with no lock held that a SendFunc could need.
    void Drain();
    // Push and Drain in one, for a caller that holds no such lock: with
    // nothing queued and no drain running, the datagram goes to its sender
    // at once, without a copy. False when the queue is full.
    bool SendNow(SendFunc send, void* user, const uint8_t* data, int32_t len, int32_t arg);

    size_t Queued() const;

private:
    void DrainLocked(std::unique_lock<std::mutex>& lock);  // m_bDraining is ours

    struct Entry {
        SendFunc send;
        void* user;
        int32_t arg;
        std::vector<uint8_t> bytes;
    };
    // Buffers of sent entries kept for the next pushes: the send path then
    // allocates nothing in its steady state.
    static constexpr size_t kSpareBuffers = 64;

    mutable std::mutex m_lock;
    std::deque<Entry> m_queue;                  // m_lock
    std::vector<std::vector<uint8_t>> m_spare;  // m_lock
    bool m_bDraining = false;                   // m_lock: a Drain is handing out
    CSDLogEvery m_fullLog;
};
