// The network watch's rule: a frame-drop level from 0 to 7 that rises on
// overload and falls after sustained calm, decided once per wake-up from the
// local send blocks and the hub's network state. A plain object: the media
// process's watch thread drives it and applies its changes.
//
//   level                       0   1   2   3   4   5   6   7
//   frame-drop interval         0  10   7   6   5   4   3   2
//   video redundancy offset %   0   0   0   0  10  15  20  25
//
// Overload (a key-frame request from the peer or a local send block): the
// level rises when the last raise is more than 2 wake-ups ago and the last
// overload at most 5 wake-ups ago (both start at tick 0, so an overload in
// the first five wake-ups counts as recent). Calm (no NACK, round trip below
// 600 ms): after 5 calm wake-ups in a row the level falls by one. A wake-up
// with NACKs or a long round trip, but no overload, only restarts the count.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t NETWATCH_MAX_LEVEL = 7;
constexpr uint32_t NETWATCH_RTT_LIMIT_MS = 600;
constexpr uint32_t NETWATCH_CALM_WAKEUPS = 5;
constexpr uint32_t NETWATCH_RAISE_SPACING = 2;  // wake-ups that must pass after a raise
constexpr uint32_t NETWATCH_RECENT_OVERLOAD = 5;

// What the hub reports for the wake-up (CSDAVCommn::GetNetState).
struct T_NetState {
    int32_t rttMs;  // weighted round-trip average
    int32_t nacks;  // NACK requests from the peer since the last wake-up
    int32_t idrs;   // key-frame requests from the peer since the last wake-up
};

class CSDNetworkWatch {
public:
    enum Change { kUnchanged, kRaised, kLowered };

    // Level 0, both ticks 0, no calm wake-ups.
    void Reset();
    // One wake-up that found a network state; logs a change.
    Change Step(int32_t blockFlag, uint32_t tick, const T_NetState& state);

    // Any thread.
    uint32_t Level() const { return m_nLevel.load(); }
    static int32_t FrameDropInterval(uint32_t level);
    static uint8_t RedundancyOffset(uint32_t level);

private:
    Change OnCalm(const T_NetState& state);
    Change OnOverload(uint32_t tick);

    // The watch thread's, or its owner's while the thread is stopped.
    std::atomic<uint32_t> m_nLevel{0};
    uint32_t m_nLastRaiseTick = 0;
    uint32_t m_nLastOverloadTick = 0;
    uint32_t m_nCalmCount = 0;
};
