// The main dialog: the client's start-up, its window, its 2-second timer and
// its shut-down, and the two media sinks through which the media engine
// hands over pictures and sound.
//
// Start-up (OnInitDialog): window, settings, outward address, free base
// port, SDL, the display thread, the audio player, then the media engine.
// The window shows the default route's address at once; the engine goes
// online, on the probe host's route when its name answers, as soon as the
// lookup has answered or SD_PROBE_LOOKUP_MS have passed. Without any address
// the window says so rather than show a bare port.
// Shut-down (OnDestroy, from a window close or SIGINT/SIGTERM): the engine
// first (no more sink calls), then the display thread, the audio player, the
// display queue and SDL.
//
// The media engine (CTerminal, a CMediaProcess) is reached only through the
// small "engine step" functions below. A start whose engine create fails
// shows a message box and stays up, offline, showing its address and port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glib.h>

#include "MSAudioPlay.h"
#include "RemoteVideoDisplay.h"
#include "SDClock.h"

class CSDHostLookup;
class CTerminal;  // the media engine: a CMediaProcess that feeds the two sinks below
class CQuorvelView;

class CQuorvelDlg {
public:
    static constexpr int kTimerId = 344;
    static constexpr unsigned kTimerPeriodMs = 2000;
    static constexpr uint16_t kFirstBasePort = 4000;
    static constexpr int kFallbackPort = 9090;
    static constexpr int kAboutCommand = 16;
    static constexpr uint32_t kMaxPcmBlock = 4096;
    // How often the main loop looks whether the probe host's name answered.
    static constexpr unsigned kLookupPollMs = 20;

    // Creates the display queue; no window yet. The clock times the probe
    // host's lookup.
    explicit CQuorvelDlg(ISDClock* clock = SD_RealClock());
    ~CQuorvelDlg();
    CQuorvelDlg(const CQuorvelDlg&) = delete;
    CQuorvelDlg& operator=(const CQuorvelDlg&) = delete;

    // Runs the dialog until it closes: start-up, the GTK main loop, shut-down.
    // SIGINT and SIGTERM close it as its close button does. Needs gtk_init.
    int DoModal();

    bool OnInitDialog();
    void OnDestroy();  // runs once, while the window goes
    void OnTimer(int timerId);
    void OnSysCommand(int command);
    // Closes the dialog through the same path as the window's close button.
    void RequestClose();

    // ---- media sinks, called on the engine's output threads ----
    void DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                            uint32_t timestamp, VideoPixelAspect pixel = {});
    // Bytes the player took; blocks above 4,096 bytes, or without a player,
    // are dropped with a line.
    int PlayRemoteAudio(const uint8_t* pcm, uint32_t count);

    // ---- start-up steps that tests also drive ----
    bool OpenAudioPlayer();
    void CloseAudioPlayer();

    // The base the port search starts from: kFirstBasePort unless a test
    // points it elsewhere (0 restores it).
    static void SetFirstBasePort(uint16_t base);

    bool IsOnline() const { return m_bOnline; }
    int Port() const { return m_nPort; }
    const char* LocalAddress() const { return m_szLocalAddress; }
    CRemoteVideoDisplay& Display() { return m_display; }

private:
    void ReadSettings();
    void FindLocalAddress();
    void TakeLookedUpAddress();
    void SetLocalAddress(const char* address);  // null: none
    void ShowAddress();
    // The probe host's lookup has answered or had its SD_PROBE_LOOKUP_MS.
    bool AddressLookupSettled();
    void CompleteStartUp();  // once the outward address is settled
    void FindBasePort();
    void InitSdl();
    void StartMediaEngine();
    void StartRecording();
    void SetTimer();
    void KillTimer();
    static gboolean OnTimerSource(gpointer dialog);
    static gboolean OnQuitSignal(gpointer dialog);
    static gboolean OnLookupPoll(gpointer dialog);

    // ---- engine steps: each one call into the media engine ----
    bool CreateMediaEngine();
    int GoOnline();
    void StartDownStreamRecording(const std::string& path);
    void PollEngineStatistics();
    void StopDownStreamRecording();
    void CloseMediaEngine();
    void DeleteMediaEngine();

    std::unique_ptr<CQuorvelView> m_pView;
    CTerminal* m_pEngine = nullptr;  // the media engine; null until created
    bool m_bOnline = false;          // the engine's create succeeded
    int m_nFreezeFrame = 1;          // "UseFreezeFrameWhenLost"
    int m_nFecEnableNack = 0;        // "FecEnableNack"
    int m_nCaptureDownStream = 0;    // "CaptureDownStream"
    int m_nBufferTime = 300;         // "BufferTime", for the engine's create
    std::string m_strRecordDir;      // filled when recording is on
    char m_szLocalAddress[64] = {};  // outward IPv4 address, empty when unknown
    int m_nPort = 0;                 // UDP base port: audio; video is port + 2
    CRemoteVideoDisplay m_display;   // display queue and threads
    CMSAudioPlay* m_pAudioPlay = nullptr;
    unsigned m_uTimerSource = 0;                      // the GLib source of timer 344, 0 when off
    std::unique_ptr<CSDHostLookup> m_pAddressLookup;  // the probe host's, until settled
    unsigned m_uLookupSource = 0;                     // polls it; 0 when off
    uint32_t m_uLookupStartMs = 0;                    // on m_pClock
    ISDClock* m_pClock;
    bool m_bDestroyed = false;
    bool m_bCloseRequested = false;  // a close asked for before the window existed
};

// The process-wide main dialog, set before the dialog runs: the engine's
// dialog subclass reaches the sinks through it.
extern CQuorvelDlg* g_pMainDlg;
