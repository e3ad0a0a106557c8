// The network watch of the media process: a thread that wakes every 6
// seconds, looks at the failed video sends since its last wake-up and at
// the hub's network state, and moves the frame-drop level.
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

// The owner decides whether a new level changes the redundancy; the
// offset is one atomic byte that the video channel reads on its own thread.
void CAVProcess::OnNetworkState(int32_t blockFlag, uint32_t tick) {
    if (blockFlag != 0) {
        SDLOG_WARN("Current Network Local Send Block found!");
    }
    int32_t state[3] = {0, 0, 0};
    if (GetNetState(state) == 0 || m_nWatchEnable.load() == 0) {
        return;
    }
    if (m_watch.Step(blockFlag, tick, T_NetState{state[0], state[1], state[2]}) ==
        CSDNetworkWatch::kUnchanged) {
        return;
    }
    const uint32_t level = m_watch.Level();
    if (OnFrameDropInterval(CSDNetworkWatch::FrameDropInterval(level)) != 0) {
        m_Avcom.SetVideoFecOffset(CSDNetworkWatch::RedundancyOffset(level));
    }
}

int CAVProcess::GetNetState(int32_t* out) {
    return m_Avcom.GetNetState(out);
}
