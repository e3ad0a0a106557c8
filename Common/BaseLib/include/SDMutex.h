// Locks. A critical section is re-entrant: the holding thread may take it
// again and must then leave it as often.
#pragma once

#include <mutex>

using SDCriticalSection = std::recursive_mutex;

// Scoped lock over a critical section that another object owns; a null
// section means that no lock is taken. Build it at the top of the guarded
// block so that every way out of the block leaves the section.
class CSDMutex {
public:
    explicit CSDMutex(SDCriticalSection* section) : m_pSection(section) {
        if (m_pSection != nullptr) {
            m_pSection->lock();
        }
    }
    virtual ~CSDMutex() {
        if (m_pSection != nullptr) {
            m_pSection->unlock();
        }
    }
    CSDMutex(const CSDMutex&) = delete;
    CSDMutex& operator=(const CSDMutex&) = delete;

private:
    SDCriticalSection* m_pSection;
};

// A lock that owns its critical section, for locks that must outlive one block.
class CSDMutexX {
public:
    CSDMutexX() : m_pSection(new SDCriticalSection) {}
    virtual ~CSDMutexX() {
        if (m_pSection != nullptr) {
            // Let a thread that still holds it finish first.
            m_pSection->lock();
            m_pSection->unlock();
            delete m_pSection;
            m_pSection = nullptr;
        }
    }
    CSDMutexX(const CSDMutexX&) = delete;
    CSDMutexX& operator=(const CSDMutexX&) = delete;

    bool Lock() {
        if (m_pSection == nullptr) {
            return false;
        }
        m_pSection->lock();
        return true;
    }
    bool Unlock() {
        if (m_pSection == nullptr) {
            return false;
        }
        m_pSection->unlock();
        return true;
    }
    SDCriticalSection* Section() { return m_pSection; }

private:
    SDCriticalSection* m_pSection;
};
