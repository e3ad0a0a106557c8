/*
 * Implements the watch's per-wake-up rule. Step sends a wake-up with neither a key-frame request
 * nor a send block to OnCalm, and any other to OnOverload. Both share the level and the tick and
 * calm counters that Reset zeroes. The two tables turn a level into the drop interval and the
 * redundancy offset that callers apply.
 */
#include "SDNetworkWatch.h"

#include "SDLog.h"

namespace {

constexpr int32_t kFrameDropInterval[NETWATCH_MAX_LEVEL + 1] = {0, 10, 7, 6, 5, 4, 3, 2};
constexpr uint8_t kRedundancyOffset[NETWATCH_MAX_LEVEL + 1] = {0, 0, 0, 0, 10, 15, 20, 25};

}  // namespace

int32_t CSDNetworkWatch::FrameDropInterval(uint32_t level) {
    // Levels past the top clamp to it: level 9 reads entry 7, an interval of 2.
    return kFrameDropInterval[level <= NETWATCH_MAX_LEVEL ? level : NETWATCH_MAX_LEVEL];
}

uint8_t CSDNetworkWatch::RedundancyOffset(uint32_t level) {
    return kRedundancyOffset[level <= NETWATCH_MAX_LEVEL ? level : NETWATCH_MAX_LEVEL];
}

void CSDNetworkWatch::Reset() {
    m_nLevel = 0;
    m_nLastRaiseTick = 0;
    m_nLastOverloadTick = 0;
    m_nCalmCount = 0;
}

CSDNetworkWatch::Change CSDNetworkWatch::Step(int32_t blockFlag, uint32_t tick,
                                              const T_NetState& state) {
    // NACKs or a slow round trip alone still take the calm path, where they only zero the count.
    if (state.idrs == 0 && blockFlag == 0) {
        return OnCalm(state);
    }
    return OnOverload(tick);
}

// The round trip is compared as unsigned: a negative average is no calm.
CSDNetworkWatch::Change CSDNetworkWatch::OnCalm(const T_NetState& state) {
    if (state.nacks == 0 && static_cast<uint32_t>(state.rttMs) < NETWATCH_RTT_LIMIT_MS) {
        ++m_nCalmCount;
    } else {
        m_nCalmCount = 0;
    }
    const uint32_t level = m_nLevel.load();
    // At level 0 the count is not zeroed and keeps growing, so nothing lowers. At level 3, the
    // fifth calm wake-up in a row drops it to 2, and the next fall needs five more.
    if (m_nCalmCount < NETWATCH_CALM_WAKEUPS || level == 0) {
        return kUnchanged;
    }
    m_nLevel = level - 1;
    SDLOG_INFO("Current Network free found, change frame drop interval from:%d to %d!",
               FrameDropInterval(level), FrameDropInterval(level - 1));
    m_nCalmCount = 0;
    return kLowered;
}

// Tick differences are unsigned, so they stay right across the tick's wrap.
CSDNetworkWatch::Change CSDNetworkWatch::OnOverload(uint32_t tick) {
    const uint32_t level = m_nLevel.load();
    Change change = kUnchanged;
    // Last raise at tick 10 and an overload at tick 13: 13 - 10 = 3 > 2, so the level rises if the
    // previous overload was at most 5 ticks back. Overloads at ticks 11 or 12 would not raise.
    if (tick - m_nLastRaiseTick > NETWATCH_RAISE_SPACING &&
        tick - m_nLastOverloadTick <= NETWATCH_RECENT_OVERLOAD && level < NETWATCH_MAX_LEVEL) {
        m_nLevel = level + 1;
        m_nLastRaiseTick = tick;
        SDLOG_INFO("Current Network overload found, change frame drop interval from:%d to %d!",
                   FrameDropInterval(level), FrameDropInterval(level + 1));
        change = kRaised;
    }
    // This is recorded even without a raise, so a lone overload after a long calm only arms the
    // next one.
    m_nLastOverloadTick = tick;
    m_nCalmCount = 0;
    return change;
}
