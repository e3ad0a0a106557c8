#include "QuorvelDlg.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <new>

#include <glib-unix.h>
#include <SDL.h>

#include "PortMonitoring.h"
#include "QuorvelConfig.h"
#include "QuorvelView.h"
#include "RecordingPath.h"
#include "SDClock.h"
#include "SDCommon.h"
#include "SDHostLookup.h"
#include "SDLog.h"
#include "SDSocket.h"
#include "Terminal.h"

CQuorvelDlg* g_pMainDlg = nullptr;

namespace {

constexpr const char kWebAddress[] = "https://quorvel.example.org";
constexpr const char kCaption[] = "RTP(FEC-QOS) DEMO音视频接收端";
constexpr const char kNoFreePort[] = "获取可用的本地端口失败，将使用默认端口";
constexpr const char kLoginFailed[] = "登录服务器失败, 原因见日志";

std::atomic<uint16_t> g_firstBasePort{CQuorvelDlg::kFirstBasePort};

std::string ModuleDir() {
    char directory[SD_MAX_PATH] = {};
    SD_GetModuleDir(directory, sizeof(directory));
    return directory;
}

}  // namespace

CQuorvelDlg::CQuorvelDlg(ISDClock* clock) : m_pClock(clock) {}

CQuorvelDlg::~CQuorvelDlg() {
    OnDestroy();  // a dialog that never ran or was not closed still lets go of everything
}

int CQuorvelDlg::DoModal() {
    const guint sigint = g_unix_signal_add(SIGINT, &CQuorvelDlg::OnQuitSignal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, &CQuorvelDlg::OnQuitSignal, this);
    OnInitDialog();
    if (m_bCloseRequested) {
        RequestClose();
    }
    if (!m_bDestroyed) {
        gtk_main();
    }
    g_source_remove(sigint);
    g_source_remove(sigterm);
    return 0;
}

bool CQuorvelDlg::OnInitDialog() {
    m_pView = std::make_unique<CQuorvelView>(*this);
    m_pView->Create(std::string(kCaption) + "   " + kWebAddress, ModuleDir());
    m_pView->ShowMaximised();

    ReadSettings();
    FindLocalAddress();
    FindBasePort();
    ShowAddress();
    InitSdl();

    int screenWidth = 0;
    int screenHeight = 0;
    m_pView->ScreenSize(&screenWidth, &screenHeight);
    m_display.Start(screenWidth, screenHeight);
    OpenAudioPlayer();
    // The engine binds the outward address: it goes online once the probe
    // host's name has answered or its time is up. The window is up and
    // painted meanwhile, and a close goes through at once.
    m_uLookupStartMs = m_pClock->NowMs();
    if (AddressLookupSettled()) {
        CompleteStartUp();
    } else {
        m_uLookupSource = g_timeout_add(kLookupPollMs, &CQuorvelDlg::OnLookupPoll, this);
    }
    return true;
}

bool CQuorvelDlg::AddressLookupSettled() {
    return m_pAddressLookup->IsAnswered() ||
           m_pClock->NowMs() - m_uLookupStartMs >= SD_PROBE_LOOKUP_MS;
}

gboolean CQuorvelDlg::OnLookupPoll(gpointer dialog) {
    auto* self = static_cast<CQuorvelDlg*>(dialog);
    if (!self->AddressLookupSettled()) {
        return G_SOURCE_CONTINUE;
    }
    self->m_uLookupSource = 0;
    self->CompleteStartUp();
    return G_SOURCE_REMOVE;
}

void CQuorvelDlg::CompleteStartUp() {
    TakeLookedUpAddress();
    ShowAddress();
    StartMediaEngine();
    if (m_szLocalAddress[0] != '\0') {
        SDLOG_INFO("Quorvel receives on %s:%d (audio %d, video %d)", m_szLocalAddress, m_nPort,
                   m_nPort, m_nPort + 2);
    } else {
        SDLOG_INFO(
            "Quorvel receives on every local address, port %d (audio %d, video %d); "
            "no outward address was found",
            m_nPort, m_nPort, m_nPort + 2);
    }
}

void CQuorvelDlg::ReadSettings() {
    char iniPath[SD_MAX_PATH] = {};
    SD_GetIniPath(iniPath, sizeof(iniPath));
    const T_QuorvelConfig config = ReadQuorvelConfig(iniPath);
    m_nBufferTime = config.bufferTime;
    m_nFreezeFrame = config.useFreezeFrame;
    m_nFecEnableNack = config.fecEnableNack;
    m_nCaptureDownStream = config.captureDownStream;
    if (!config.probeHost.empty()) {
        single_set_probe_host(config.probeHost.c_str());
    }
}

// The address of the default route is known at once, from the routing
// table; the probe host's name is looked up on a thread of its own.
void CQuorvelDlg::FindLocalAddress() {
    SetLocalAddress(single_GetRoutedIp());
    m_pAddressLookup = std::make_unique<CSDHostLookup>(single_probe_host());
}

void CQuorvelDlg::TakeLookedUpAddress() {
    SetLocalAddress(single_ExportIpFromLookup(*m_pAddressLookup));
    m_pAddressLookup.reset();
}

void CQuorvelDlg::SetLocalAddress(const char* address) {
    memset(m_szLocalAddress, 0, sizeof(m_szLocalAddress));
    if (address != nullptr) {
        snprintf(m_szLocalAddress, sizeof(m_szLocalAddress), "%s", address);
    }
}

void CQuorvelDlg::ShowAddress() {
    m_pView->SetShownAddress(m_szLocalAddress, m_nPort, kWebAddress);
}

void CQuorvelDlg::SetFirstBasePort(uint16_t base) {
    g_firstBasePort = base != 0 ? base : kFirstBasePort;
}

void CQuorvelDlg::FindBasePort() {
    uint16_t base = g_firstBasePort;
    if (CPortMonitoring::GetPort(base) == 1) {
        m_nPort = base;
        return;
    }
    m_pView->MessageBox(kNoFreePort);
    m_nPort = kFallbackPort;
}

void CQuorvelDlg::InitSdl() {
    // SDL must leave SIGINT and SIGTERM to the dialog.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
        SDLOG_INFO("Could not initialize SDL - %s\n", SDL_GetError());
    }
}

bool CQuorvelDlg::OpenAudioPlayer() {
    if (m_pAudioPlay == nullptr) {
        m_pAudioPlay = new CMSAudioPlay;
    }
    return m_pAudioPlay->Open();
}

void CQuorvelDlg::CloseAudioPlayer() {
    if (m_pAudioPlay == nullptr) {
        return;
    }
    m_pAudioPlay->ClearOpenFlag();  // a late write is refused at once
    m_pAudioPlay->Close();
    delete m_pAudioPlay;
    m_pAudioPlay = nullptr;
}

void CQuorvelDlg::StartMediaEngine() {
    if (!CreateMediaEngine()) {
        m_pView->MessageBox(kLoginFailed);
        return;
    }
    if (GoOnline() != 1) {
        m_pView->MessageBox(kLoginFailed);
        m_bOnline = false;  // the engine object stays until the dialog goes
        return;
    }
    if (m_nCaptureDownStream == 1) {
        StartRecording();
    }
    m_bOnline = true;
    SetTimer();
}

void CQuorvelDlg::StartRecording() {
    m_strRecordDir = RecordingDirectory(ModuleDir());
    SD_CreateDir(m_strRecordDir.c_str());
    uint32_t seconds = 0;
    uint32_t millis = 0;
    SD_GetCurrentTime(&seconds, &millis);
    const std::string path = RecordingFilePath(m_strRecordDir, seconds);
    if (!path.empty()) {
        StartDownStreamRecording(path);
    }
}

void CQuorvelDlg::SetTimer() {
    m_uTimerSource = g_timeout_add(kTimerPeriodMs, &CQuorvelDlg::OnTimerSource, this);
}

void CQuorvelDlg::KillTimer() {
    if (m_uTimerSource != 0) {
        g_source_remove(m_uTimerSource);
        m_uTimerSource = 0;
    }
}

gboolean CQuorvelDlg::OnTimerSource(gpointer dialog) {
    static_cast<CQuorvelDlg*>(dialog)->OnTimer(kTimerId);
    return G_SOURCE_CONTINUE;
}

void CQuorvelDlg::OnTimer(int timerId) {
    if (timerId == kTimerId && m_bOnline) {
        PollEngineStatistics();
    }
}

void CQuorvelDlg::OnSysCommand(int command) {
    if ((command & ~0xF) == kAboutCommand && m_pView != nullptr) {
        m_pView->ShowAbout();
    }
}

void CQuorvelDlg::RequestClose() {
    if (m_pView == nullptr) {
        m_bCloseRequested = true;  // start-up has not made the window yet
        return;
    }
    m_pView->Close();
}

gboolean CQuorvelDlg::OnQuitSignal(gpointer dialog) {
    SDLOG_INFO("Quit signal: closing the main dialog");
    static_cast<CQuorvelDlg*>(dialog)->RequestClose();
    return G_SOURCE_CONTINUE;
}

void CQuorvelDlg::OnDestroy() {
    if (m_bDestroyed) {
        return;
    }
    m_bDestroyed = true;
    if (m_uLookupSource != 0) {
        g_source_remove(m_uLookupSource);  // the engine never started
        m_uLookupSource = 0;
    }
    m_pAddressLookup.reset();  // a lookup still running ends by itself
    if (m_bOnline) {
        KillTimer();
        if (m_nCaptureDownStream == 1) {
            StopDownStreamRecording();
        }
        CloseMediaEngine();
        m_bOnline = false;
    }
    DeleteMediaEngine();  // no sink call comes after this
    m_display.Stop();     // ends the ticker, then the display thread
    CloseAudioPlayer();
    m_display.FreeQueue();
    SDL_Quit();
    SDLOG_INFO("Main dialog closed");
}

void CQuorvelDlg::DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                                     uint32_t timestamp, VideoPixelAspect pixel) {
    m_display.DisplayRemoteVideo(picture, width, height, timestamp, pixel);
}

int CQuorvelDlg::PlayRemoteAudio(const uint8_t* pcm, uint32_t count) {
    if (count > kMaxPcmBlock || m_pAudioPlay == nullptr) {
        SDLOG_INFO("Invalid Audio PCM data len:%d when call PlayRemoteAudio!!",
                   static_cast<int>(count));
        return 0;
    }
    return m_pAudioPlay->Write(pcm, static_cast<int>(count));
}

// ---- engine steps -------------------------------------------------------
// Each is the one place where the dialog calls the media engine.

bool CQuorvelDlg::CreateMediaEngine() {
    m_pEngine = new (std::nothrow) CTerminal(m_nFreezeFrame);
    return m_pEngine != nullptr;
}

// 1 when online.
int CQuorvelDlg::GoOnline() {
    return m_pEngine->Create(m_szLocalAddress, static_cast<uint16_t>(m_nPort),
                             static_cast<uint32_t>(m_nBufferTime), m_nFecEnableNack);
}

// Its answer is not looked at: without a recording the client still runs.
void CQuorvelDlg::StartDownStreamRecording(const std::string& path) {
    m_pEngine->CreateDownTsMux(path.c_str());
}

// The values are not shown; polling keeps the statistics' windows fresh.
void CQuorvelDlg::PollEngineStatistics() {
    float loss[4];
    float rates[4];
    m_pEngine->GetLossPercent(&loss[0], &loss[1], &loss[2], &loss[3]);
    m_pEngine->GetBitrates(&rates[0], &rates[1], &rates[2], &rates[3]);
}

// The engine's recording flag goes first, then its recorder closes.
void CQuorvelDlg::StopDownStreamRecording() {
    m_pEngine->CloseDownTsMux();
}

void CQuorvelDlg::CloseMediaEngine() {
    try {
        m_pEngine->Close();
    } catch (...) {
        SDLOG_ERROR("IFace_OfflineUser failed");
    }
}

void CQuorvelDlg::DeleteMediaEngine() {
    delete m_pEngine;
    m_pEngine = nullptr;
}
