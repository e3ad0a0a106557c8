#include "SDSendOrder.h"

#include <utility>

#include "SDLog.h"

CSDSendOrder::CSDSendOrder(ISDClock* clock)
    : m_fullLog(SD_LOG_EVERY_PACKETS, clock != nullptr ? clock : SD_RealClock()) {}

bool CSDSendOrder::Push(SendFunc send, void* user, const uint8_t* data, int32_t len, int32_t arg) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_queue.size() >= SEND_ORDER_MAX_QUEUED) {
        lock.unlock();
        SDLOG_EVERY(m_fullLog, ERROR, "Send queue is full (%d datagrams), datagram dropped!",
                    static_cast<int32_t>(SEND_ORDER_MAX_QUEUED));
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!m_spare.empty()) {
        bytes = std::move(m_spare.back());
        m_spare.pop_back();
    }
    bytes.assign(data, data + len);
    m_queue.push_back(Entry{send, user, arg, std::move(bytes)});
    return true;
}

void CSDSendOrder::Drain() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_bDraining) {
        return;  // the running drain hands these out too
    }
    m_bDraining = true;
    DrainLocked(lock);
}

bool CSDSendOrder::SendNow(SendFunc send, void* user, const uint8_t* data, int32_t len,
                           int32_t arg) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_bDraining || !m_queue.empty()) {
        lock.unlock();
        if (!Push(send, user, data, len, arg)) {
            return false;
        }
        Drain();
        return true;
    }
    m_bDraining = true;
    lock.unlock();
    send(len, data, user, arg);
    lock.lock();
    DrainLocked(lock);  // what was pushed while it was being sent
    return true;
}

// Caller holds the lock and has set m_bDraining.
void CSDSendOrder::DrainLocked(std::unique_lock<std::mutex>& lock) {
    while (!m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        entry.send(static_cast<int32_t>(entry.bytes.size()), entry.bytes.data(), entry.user,
                   entry.arg);
        lock.lock();
        if (m_spare.size() < kSpareBuffers) {
            m_spare.push_back(std::move(entry.bytes));
        }
    }
    // Under the lock with an empty queue: a datagram pushed after this finds
    // no drain running, and its pusher's own Drain hands it out.
    m_bDraining = false;
}

size_t CSDSendOrder::Queued() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.size();
}
