#include "SDEvent.h"

#include <chrono>
#include <cstring>

#include "SDLog.h"

namespace {

const char kDefaultName[] = "DefaultName";

void CopyName(char (&field)[SD_NAME_SIZE], const char* name) {
    strncpy(field, name, SD_NAME_SIZE - 1);
    field[SD_NAME_SIZE - 1] = '\0';
}

}  // namespace

CSDEvent::CSDEvent() {
    CopyName(m_szName, kDefaultName);
}

CSDEvent::~CSDEvent() = default;

int CSDEvent::Create() {
    // A second create starts over with a fresh, unsignalled event, as a new
    // system event would.
    std::lock_guard<std::mutex> guard(m_lock);
    m_bCreated = true;
    m_bSignalled = false;
    return 1;
}

void CSDEvent::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bCreated = false;
    m_bSignalled = false;
    // A thread still waiting would otherwise sleep forever on a dead event;
    // the count tells it so even when a new Create follows before it wakes.
    ++m_nCloses;
    m_cond.notify_all();
}

int CSDEvent::Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bCreated) {
        return 0;
    }
    m_bSignalled = false;
    return 1;
}

int CSDEvent::Wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_bCreated) {
        return 0;
    }
    const uint32_t closes = m_nCloses;
    m_cond.wait(guard, [&] { return m_bSignalled || m_nCloses != closes; });
    return TakeSignal();
}

int CSDEvent::WaitTime(uint32_t millis) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_bCreated) {
        return 0;
    }
    // wait_for measures on the steady clock, so a wall-clock step neither
    // shortens nor stretches the wait. The flag is read and reset under the
    // same lock, so a post that lands as the wait times out is still seen.
    const uint32_t closes = m_nCloses;
    m_cond.wait_for(guard, std::chrono::milliseconds(millis),
                    [&] { return m_bSignalled || m_nCloses != closes; });
    return TakeSignal();
}

// Caller holds m_lock. Every waiter resets the event, whatever woke it.
int CSDEvent::TakeSignal() {
    const bool signalled = m_bSignalled;
    m_bSignalled = false;
    return signalled ? 1 : 0;
}

int CSDEvent::Post() {
    {
        // Notified under the lock: a waiter that wakes and frees the event's
        // owner cannot do so while this call still touches the event.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bCreated) {
            m_bSignalled = true;
            m_cond.notify_all();
            return 1;
        }
    }
    SDLOG_ERROR("SDEvent:%s post failed point is null!!", m_szName);
    return 0;
}

void CSDEvent::SetName(const char* name) {
    if (name == nullptr) {
        return;
    }
    CopyName(m_szName, name);
}
