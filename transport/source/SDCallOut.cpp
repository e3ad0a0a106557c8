#include "SDCallOut.h"

#include <chrono>

#include "SDThread.h"

namespace {

// The outermost scope that collects calls on this thread, or null.
thread_local CSDCallOutScope* t_collecting = nullptr;

}  // namespace

CSDCallOutScope::CSDCallOutScope() {
    if (t_collecting == nullptr) {
        t_collecting = this;
        m_bOutermost = true;
    }
}

CSDCallOutScope::~CSDCallOutScope() {
    if (!m_bOutermost) {
        return;
    }
    // No longer collecting: a callback that enters the transport again makes
    // its own calls when its own entry point returns.
    t_collecting = nullptr;
    for (std::function<void()>& call : m_calls) {
        call();
    }
}

bool CSDCallOutScope::Collecting() {
    return t_collecting != nullptr;
}

void SD_CallOut(std::function<void()> call) {
    if (t_collecting != nullptr) {
        t_collecting->m_calls.push_back(std::move(call));
    } else {
        call();
    }
}

void CSDCallGate::Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bOpen = true;
}

bool CSDCallGate::Enter() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bOpen) {
        return false;
    }
    ++m_nInside;
    return true;
}

void CSDCallGate::Leave() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_nInside;
    }
    m_idle.notify_all();
}

bool CSDCallGate::Close() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_bOpen = false;
    const auto budget = std::chrono::milliseconds(SD_STOP_WAITS * SD_STOP_WAIT_MS);
    return m_idle.wait_for(lock, budget, [this] { return m_nInside == 0; });
}
