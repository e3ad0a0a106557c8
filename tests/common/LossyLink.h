// A seeded, in-process datagram link for loss tests: push datagrams in at one
// end, receive them (through a callback or a queue) at the other, with drops,
// reordering, duplicates and delay applied on the way. The same seed and the
// same pushes give the same deliveries on every run.
//
//   LossyLinkConfig config;
//   config.dropPercent = 10;
//   LossyLink link(seed, config);
//   link.SetReceiver([&](const uint8_t* d, size_t n) { receiver.Recv(d, n); });
//   rtp.MDrtpStart(&LossyLink::SendFunc, &link);   // the sender side
//   ... send ...
//   link.DeliverDue();                              // or DeliverAll()
//   EXPECT_EQ(link.Stats().dropped, ...);
//
// Nothing is delivered inside Push: datagrams wait in the link until the test
// calls DeliverDue (those whose time has come and whose reorder hold is over)
// or DeliverAll (everything, in due order). So a receiver that answers
// through another link never re-enters its sender. With a clock, a datagram
// is due `delayMs` (+ 0..jitterMs) after it was pushed; without one, at once.
//
// Push may be called from several threads; deliveries run on the thread that
// calls DeliverDue / DeliverAll, outside the link's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "SDClock.h"
#include "SeededRandom.h"

struct LossyLinkConfig {
    // Datagrams are numbered from 0 in push order.
    struct Range {
        uint64_t first;
        uint64_t last;  // included
    };

    double dropPercent = 0.0;        // each datagram dropped with this chance
    uint32_t dropEveryNth = 0;       // drops the n-th, 2n-th, ... (indexes n-1, 2n-1, ...)
    std::vector<Range> dropRanges;   // drops these indexes
    double burstStartPercent = 0.0;  // chance that a burst of drops starts at a datagram
    uint32_t burstLength = 0;        // datagrams dropped by one burst
    double duplicatePercent = 0.0;   // a datagram that passes is delivered twice
    double reorderPercent = 0.0;     // a datagram is held back ...
    uint32_t reorderDepth = 1;       // ... behind this many later pushes
    uint32_t delayMs = 0;            // one-way delay on the link's clock
    uint32_t jitterMs = 0;           // plus 0..jitterMs at random
};

struct LossyLinkStats {
    uint64_t pushed = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delivered = 0;  // duplicates included
};

class LossyLink {
public:
    using Receiver = std::function<void(const uint8_t* data, size_t len)>;
    // Answers true to drop the datagram with this push index.
    using DropRule = std::function<bool(uint64_t index, const uint8_t* data, size_t len)>;

    explicit LossyLink(uint64_t seed, LossyLinkConfig config = {}, ISDClock* clock = nullptr);

    // Matches the transport's SendFunc; `link` is the LossyLink.
    static void SendFunc(int32_t len, const uint8_t* data, void* link, int32_t arg);

    void SetReceiver(Receiver receiver);
    void SetDropRule(DropRule rule);
    void SetConfig(const LossyLinkConfig& config);  // takes effect with the next push

    void Push(const uint8_t* data, size_t len);
    void Push(const std::vector<uint8_t>& datagram) { Push(datagram.data(), datagram.size()); }

    // Delivers every waiting datagram that is due and not held; returns how
    // many were delivered.
    size_t DeliverDue();
    // Delivers everything waiting, holds and delay ignored, in due order.
    size_t DeliverAll();
    size_t Pending() const;

    // Without a receiver, deliveries queue here.
    bool PopDelivered(std::vector<uint8_t>* out);

    LossyLinkStats Stats() const;
    std::vector<uint64_t> DroppedIndexes() const;
    uint64_t Seed() const { return m_rng.Seed(); }

private:
    struct Waiting {
        std::vector<uint8_t> bytes;
        // Place among datagrams due at once: twice the push index, or just
        // behind the datagram that a held one waits for.
        uint64_t rank;
        uint64_t order;  // insertion order, the last tie-break
        uint32_t dueMs;
        uint64_t holdUntil;  // deliverable once this many datagrams were pushed
    };

    bool ShouldDrop(uint64_t index, const uint8_t* data, size_t len);  // caller holds m_lock
    size_t Deliver(bool all);

    mutable std::mutex m_lock;
    SeededRandom m_rng;
    LossyLinkConfig m_config;
    ISDClock* m_clock;
    Receiver m_receiver;
    DropRule m_dropRule;
    std::vector<Waiting> m_waiting;
    std::deque<std::vector<uint8_t>> m_delivered;
    uint64_t m_nextOrder = 0;
    uint32_t m_burstLeft = 0;
    LossyLinkStats m_stats;
    std::vector<uint64_t> m_droppedIndexes;
};
