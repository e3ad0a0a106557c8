// The network watch of the media process: a thread that wakes every 6
// seconds and looks at the failed video sends since its last wake-up.
#include "SDAVProcess.h"
#include "SDLog.h"

int CAVProcess::NetworkWatchThreadProc(void* process) {
    if (process != nullptr) {
        static_cast<CAVProcess*>(process)->WatchLoop();
    }
    return 0;
}

// Close ends the watch by posting its event.
int CAVProcess::NetworkWatchThreadStop(void* /*process*/) {
    return 0;
}

void CAVProcess::WatchLoop() {
    uint32_t tick = 0;
    uint32_t lastFailures = 0;
    while (m_pWaiter->WaitEvent(m_evWatch, AVPROCESS_WATCH_PERIOD_MS) != 1) {
        const uint32_t failures = m_nSendFailures.load();
        const int32_t blocked = failures != lastFailures ? 1 : 0;
        lastFailures = failures;
        OnNetworkState(blocked, ++tick);
    }
}

void CAVProcess::OnNetworkState(int32_t blockFlag, uint32_t /*tick*/) {
    if (blockFlag != 0) {
        SDLOG_WARN("Current Network Local Send Block found!");
    }
}
