/*
 * Keeps one CSDEvent per message id in a map guarded by m_mapLock. Add creates and registers the
 * event for an id, and Wait, WaitTime and Post look it up and pass the call on. Waits are
 * serialized through m_waitLock, so only one thread waits in the group at a time. Post takes only
 * the map lock, so it can signal that waiter. No method removes an event, so a pointer from Find
 * stays valid until the destructor closes and deletes every event.
 */
#include "SDEventGroup.h"

#include <new>

#include "SDLog.h"

// The log tag is loaded from the atomic on every message.
#define GROUP_LOG_ERROR(...) SDLOG_AT(::Orlimar::alog::kLevelError, m_nLogTag.load(), __VA_ARGS__)

CSDEventGroup::CSDEventGroup() = default;

CSDEventGroup::~CSDEventGroup() {
    std::lock_guard<std::mutex> guard(m_mapLock);
    for (auto& entry : m_mapEvents) {
        // Closing first wakes any thread still blocked on the event before its memory goes.
        entry.second->Close();
        delete entry.second;
    }
    m_mapEvents.clear();
}

void CSDEventGroup::Add(int32_t msgId) {
    std::lock_guard<std::mutex> guard(m_mapLock);
    // A repeated id keeps its first event.
    if (m_mapEvents.count(msgId) != 0) {
        return;
    }
    CSDEvent* event = new (std::nothrow) CSDEvent;
    if (event == nullptr) {
        GROUP_LOG_ERROR("SDEvent:%s create failed!", "DefaultName");
        return;
    }
    if (event->Create() != 1) {
        delete event;
        return;
    }
    try {
        // emplace can throw bad_alloc. The event is then closed and deleted instead of leaking.
        m_mapEvents.emplace(msgId, event);
    } catch (const std::bad_alloc&) {
        GROUP_LOG_ERROR("SDEvent:%s create failed!", event->GetName());
        event->Close();
        delete event;
    }
}

CSDEvent* CSDEventGroup::Find(int32_t msgId) {
    std::lock_guard<std::mutex> guard(m_mapLock);
    auto found = m_mapEvents.find(msgId);
    return found != m_mapEvents.end() ? found->second : nullptr;
}

int CSDEventGroup::Wait(int32_t msgId) {
    // The guard stays held for the whole wait, so a second Wait or WaitTime blocks here until the
    // first returns.
    CSDMutex waitGuard(&m_waitLock);
    CSDEvent* event = Find(msgId);
    if (event == nullptr) {
        GROUP_LOG_ERROR("wait failed, msgid:%d invalid!", msgId);
        return 0;
    }
    return event->Wait();
}

int CSDEventGroup::WaitTime(int32_t msgId, uint32_t millis) {
    CSDMutex waitGuard(&m_waitLock);
    CSDEvent* event = Find(msgId);
    if (event == nullptr) {
        GROUP_LOG_ERROR("waittime failed, msgid:%d invalid!", msgId);
        return 0;
    }
    return event->WaitTime(millis);
}

int CSDEventGroup::Post(int32_t msgId) {
    // Post skips m_waitLock, so it can reach an event whose waiter holds that lock.
    CSDEvent* event = Find(msgId);
    if (event == nullptr) {
        GROUP_LOG_ERROR("post failed, msgid:%d invalid!", msgId);
        return 0;
    }
    return event->Post();
}
