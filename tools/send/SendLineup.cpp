/*
 * Queues each lane's items in arrival order and gives out the earliest lane front once it is due;
 * the read, released and per-lane latest times decide when that is. After EndRound, a lineup that
 * has run empty resets itself for the next round.
 */
#include "SendLineup.h"

#include <algorithm>
#include <limits>

namespace {

// Below any real time: max() then takes the first real value, and a lane that gave nothing never
// counts as having reached a time.
constexpr int64_t kNothingYet = std::numeric_limits<int64_t>::min();

}  // namespace

CSendLineup::CSendLineup(size_t lanes) : m_lanes(lanes) {
    StartRound();
}

void CSendLineup::StartRound() {
    for (Lane& lane : m_lanes) {
        lane.latestMs = kNothingYet;
    }
    m_readMs = kNothingYet;
    m_releasedMs = kNothingYet;
    m_roundEnded = false;
}

void CSendLineup::Add(size_t lane, std::vector<SendItem>* items, int64_t offsetMs) {
    Lane& to = m_lanes.at(lane);
    for (SendItem& item : *items) {
        item.timeMs += offsetMs;
        to.latestMs = std::max(to.latestMs, item.timeMs);
        to.items.push_back(std::move(item));
    }
    items->clear();
}

void CSendLineup::Read(int64_t timeMs) {
    m_readMs = std::max(m_readMs, timeMs);
}

void CSendLineup::ReleaseHeld() {
    for (const Lane& lane : m_lanes) {
        m_releasedMs = std::max(m_releasedMs, lane.latestMs);
    }
}

void CSendLineup::EndRound() {
    m_roundEnded = true;
}

bool CSendLineup::Pop(SendItem* item) {
    // The earliest front; on a tie the first lane's.
    Lane* earliest = nullptr;
    for (Lane& lane : m_lanes) {
        if (!lane.items.empty() &&
            (earliest == nullptr || lane.items.front().timeMs < earliest->items.front().timeMs)) {
            earliest = &lane;
        }
    }
    if (earliest == nullptr) {
        if (m_roundEnded) {
            // Only an empty lineup resets, so everything queued before or after EndRound is given
            // out first.
            StartRound();
        }
        return false;
    }
    const int64_t at = earliest->items.front().timeMs;
    // Example: lanes whose latest times are 120 and 80, with the front at 100. That front is not
    // due until lane 1 passes 100 or the input is read to 1100.
    const bool due = m_roundEnded || at <= m_releasedMs ||
                     (m_readMs != kNothingYet && m_readMs - at >= kReadAheadMs) ||
                     std::all_of(m_lanes.begin(), m_lanes.end(),
                                 [at](const Lane& lane) { return lane.latestMs >= at; });
    if (!due) {
        return false;
    }
    *item = std::move(earliest->items.front());
    earliest->items.pop_front();
    return true;
}
