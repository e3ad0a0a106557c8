/*
 * Adds a sender's duties to CMediaProcess: a key-frame request from a terminal thread only sets a
 * flag, which ServeRequests turns into RequestIDR on the sending thread; the frame-drop interval
 * is stored for reading.
 */
#include "SendEngine.h"

#include "SDLog.h"

namespace {

constexpr uint32_t kJitterMs = 100;  // the engine's receive side hears only reports
constexpr int32_t kNackOn = 1;

}  // namespace

CSendEngine::CSendEngine(ISDClock* clock, ISDWaiter* waiter) : CMediaProcess(0, clock, waiter) {}

CSendEngine::~CSendEngine() {
    Close();
}

int CSendEngine::Open(const char* localIp, uint16_t port) {
    // Clears a request or interval left from an earlier session before going online.
    m_bKeyPictureAsked = false;
    m_nFrameDropInterval = 0;
    return Create(localIp, port, kJitterMs, kNackOn);
}

void CSendEngine::OnIdrRequest() {
    m_bKeyPictureAsked = true;
}

int CSendEngine::OnFrameDropInterval(int32_t interval) {
    m_nFrameDropInterval = interval;
    SDLOG_INFO(
        "The network watch asks for frame-drop interval %d; the video redundancy "
        "offset follows its level",
        interval);
    return 1;
}

bool CSendEngine::ServeRequests() {
    // exchange reads and clears the flag in one step, so a request noted after it stays set for
    // the next picture.
    if (!m_bKeyPictureAsked.exchange(false)) {
        return false;
    }
    RequestIDR();
    m_nKeyPicturesForced.fetch_add(1);
    SDLOG_INFO("Key picture forced for the receiver's request");
    return true;
}
