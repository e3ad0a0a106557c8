/*
 * Simulates a lossy link. Push decides whether to drop each datagram; if it keeps one, it queues
 * it with a due time, possibly a reorder hold and possibly a duplicate. Deliver then hands out
 * whatever is ready. All of this state sits under m_lock with one seeded generator, so the same
 * seed and the same calls give the same losses and the same order.
 */
#include "LossyLink.h"

#include <algorithm>

LossyLink::LossyLink(uint64_t seed, LossyLinkConfig config, ISDClock* clock)
    : m_rng(seed), m_config(std::move(config)), m_clock(clock) {}

void LossyLink::SendFunc(int32_t len, const uint8_t* data, void* link, int32_t /*arg*/) {
    if (link != nullptr && data != nullptr && len > 0) {
        static_cast<LossyLink*>(link)->Push(data, static_cast<size_t>(len));
    }
}

void LossyLink::SetReceiver(Receiver receiver) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_receiver = std::move(receiver);
}

void LossyLink::SetDropRule(DropRule rule) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_dropRule = std::move(rule);
}

void LossyLink::SetConfig(const LossyLinkConfig& config) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_config = config;
}

// Caller holds m_lock. The first rule that matches wins, so a drop rule or a range skips the
// random draws for that index, which shifts every later draw.
bool LossyLink::ShouldDrop(uint64_t index, const uint8_t* data, size_t len) {
    if (m_dropRule && m_dropRule(index, data, len)) {
        return true;
    }
    for (const LossyLinkConfig::Range& range : m_config.dropRanges) {
        if (index >= range.first && index <= range.last) {
            return true;
        }
    }
    // index counts from 0, so dropEveryNth 3 drops indexes 2, 5 and 8.
    if (m_config.dropEveryNth != 0 && (index + 1) % m_config.dropEveryNth == 0) {
        return true;
    }
    if (m_burstLeft > 0) {
        --m_burstLeft;
        return true;
    }
    if (m_config.burstLength > 0 && m_rng.Chance(m_config.burstStartPercent)) {
        // The datagram that starts the burst is dropped as well, so burstLength 4 drops it and the
        // next 3 that reach this check.
        m_burstLeft = m_config.burstLength - 1;
        return true;
    }
    return m_rng.Chance(m_config.dropPercent);
}

void LossyLink::Push(const uint8_t* data, size_t len) {
    if (data == nullptr || len == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    const uint64_t index = m_stats.pushed++;
    if (ShouldDrop(index, data, len)) {
        ++m_stats.dropped;
        m_droppedIndexes.push_back(index);
        return;
    }
    // A datagram that is not held gets the even rank 2*index. A held one gets the odd rank
    // 2*(holdUntil-1)+1, so at equal due times it sorts just after index holdUntil-1.
    Waiting waiting{std::vector<uint8_t>(data, data + len), 2 * index, m_nextOrder++, 0, 0};
    if (m_clock != nullptr) {
        const uint32_t jitter = m_config.jitterMs != 0 ? m_rng.Below(m_config.jitterMs + 1) : 0;
        waiting.dueMs = m_clock->NowMs() + m_config.delayMs + jitter;
    }
    if (m_rng.Chance(m_config.reorderPercent)) {
        // Example: index 5 with reorderDepth 2 is held until 8 datagrams have been pushed and gets
        // rank 15, so it comes out after index 7.
        waiting.holdUntil = index + 1 + std::max<uint32_t>(m_config.reorderDepth, 1);
        waiting.rank = 2 * (waiting.holdUntil - 1) + 1;
        ++m_stats.reordered;
    }
    const bool duplicate = m_rng.Chance(m_config.duplicatePercent);
    m_waiting.push_back(waiting);
    if (duplicate) {
        // The copy keeps the same due time and rank and only takes a later order, so it follows
        // the original.
        waiting.order = m_nextOrder++;
        m_waiting.push_back(std::move(waiting));
        ++m_stats.duplicated;
    }
}

size_t LossyLink::Deliver(bool all) {
    std::vector<Waiting> ready;
    Receiver receiver;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const uint32_t now = m_clock != nullptr ? m_clock->NowMs() : 0;
        std::vector<Waiting> keep;
        for (Waiting& w : m_waiting) {
            const bool held = m_stats.pushed < w.holdUntil;
            // Casting now - dueMs to int32_t makes a due time just past the 32-bit wrap still
            // count as in the future.
            const bool early = m_clock != nullptr && static_cast<int32_t>(now - w.dueMs) < 0;
            if (all || (!held && !early)) {
                ready.push_back(std::move(w));
            } else {
                keep.push_back(std::move(w));
            }
        }
        m_waiting.swap(keep);
        // Due times are compared as wrapping differences, like every clock here.
        std::stable_sort(ready.begin(), ready.end(), [](const Waiting& a, const Waiting& b) {
            const int32_t diff = static_cast<int32_t>(a.dueMs - b.dueMs);
            if (diff != 0) {
                return diff < 0;
            }
            return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
        });
        m_stats.delivered += ready.size();
        receiver = m_receiver;
        if (!receiver) {
            for (Waiting& w : ready) {
                m_delivered.push_back(std::move(w.bytes));
            }
            // Without a receiver, the datagrams move to m_delivered while the lock is still held.
            // With a receiver, the calls come after the lock is released, so the receiver may push
            // into this link again.
            return ready.size();
        }
    }
    for (const Waiting& w : ready) {
        receiver(w.bytes.data(), w.bytes.size());
    }
    return ready.size();
}

size_t LossyLink::DeliverDue() {
    return Deliver(false);
}

size_t LossyLink::DeliverAll() {
    return Deliver(true);
}

size_t LossyLink::Pending() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting.size();
}

bool LossyLink::PopDelivered(std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_delivered.empty()) {
        return false;
    }
    *out = std::move(m_delivered.front());
    m_delivered.pop_front();
    return true;
}

LossyLinkStats LossyLink::Stats() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stats;
}

std::vector<uint64_t> LossyLink::DroppedIndexes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_droppedIndexes;
}
