// What the relay does to the datagrams of one direction of one medium: a
// plain data structure with no socket and no thread, driven by the calls of
// its owner and an injectable millisecond clock.
//
//   CImpairmentPipe pipe(config, seed, &clock);
//   pipe.Submit(data, len);                 // a datagram arrived
//   std::vector<RelayDatagram> due;
//   pipe.TakeDue(&due);                     // what must leave now, in order
//   int32_t wait = pipe.MsUntilNextDue();   // when to look again (-1: nothing waits)
//
// Every datagram draws the same random values in the same order, whatever the
// settings, so one seed drops the same datagrams at any delay or jitter, and
// a run with the same seed and the same arrivals makes the same decisions.
// Datagrams chosen by their arrival number are dropped on top of that, and
// choosing them changes no decision about the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "RelayRandom.h"
#include "SDClock.h"

// Two-state (Gilbert-Elliott) loss: before each datagram the state may change
// (good to bad, bad to good), then the datagram is lost with the loss chance
// of its state. All values are per cent.
struct GilbertElliott {
    double goodToBad = 0.0;
    double badToGood = 100.0;
    double lossGood = 0.0;
    double lossBad = 100.0;

    // About `averagePercent` lost on average, in bursts of `meanBurst`
    // datagrams on average: nothing lost in the good state, all in the bad.
    static GilbertElliott ForAverage(double averagePercent, double meanBurst);
    // The long-run share lost, per cent.
    double AverageLossPercent() const;
};

struct ImpairmentConfig {
    double lossPercent = 0.0;  // independent loss of each datagram
    bool bursty = false;       // apply `burst` as well
    GilbertElliott burst;
    uint32_t delayMs = 0;   // one-way delay of every datagram
    uint32_t jitterMs = 0;  // plus 0..jitterMs at random (reorders when it exceeds the spacing)
    double reorderPercent = 0.0;    // datagrams held back ...
    uint32_t reorderMs = 20;        // ... this much longer, so later ones overtake them
    double duplicatePercent = 0.0;  // datagrams sent twice
    size_t maxQueued = 65536;       // datagrams waiting; more are dropped as overflow
    // 0-based arrival numbers of datagrams that are dropped whatever the
    // draws say, ascending.
    std::vector<uint64_t> dropArrivals;
};

struct ImpairmentStats {
    uint64_t in = 0;  // datagrams submitted
    uint64_t inBytes = 0;
    uint64_t out = 0;  // datagrams taken out (duplicates included)
    uint64_t outBytes = 0;
    uint64_t lostRandom = 0;  // dropped by the independent loss
    uint64_t lostBurst = 0;   // dropped by the two-state loss
    uint64_t lostChosen = 0;  // dropped by their arrival number
    uint64_t duplicated = 0;
    uint64_t reordered = 0;  // held back by reorderMs
    uint64_t overflow = 0;   // dropped because maxQueued were waiting
    uint64_t pending = 0;    // waiting now (duplicates included)
};

struct RelayDatagram {
    std::vector<uint8_t> bytes;
};

class CImpairmentPipe {
public:
    CImpairmentPipe(const ImpairmentConfig& config, uint64_t seed,
                    ISDClock* clock = SD_RealClock());

    void Submit(const uint8_t* data, size_t len);
    // Appends every datagram whose time has come to *out, earliest first
    // (equal times in arrival order); returns how many.
    size_t TakeDue(std::vector<RelayDatagram>* out);
    // Milliseconds until the next datagram is due: 0 when one is due now,
    // -1 when none waits.
    int32_t MsUntilNextDue();

    const ImpairmentStats& Stats() const { return m_stats; }
    bool InBadState() const { return m_bad; }

private:
    // The clock read as a 64-bit count, so due times sort across the wrap.
    uint64_t Now64();
    void Enqueue(uint64_t dueMs, const uint8_t* data, size_t len);

    ImpairmentConfig m_config;
    CRelayRandom m_random;
    ISDClock* m_clock;
    uint32_t m_lastClockMs;
    uint64_t m_nowMs = 0;
    bool m_bad = false;  // the two-state loss model's state
    uint64_t m_arrivals = 0;
    // Keyed by (due time, arrival number): the map's order is the send order.
    std::map<std::pair<uint64_t, uint64_t>, RelayDatagram> m_waiting;
    ImpairmentStats m_stats;
};
