// The display of received video: the display queue of VideoOutputPacks, its
// sink, and two threads.
//
//   engine's video output thread --DisplayRemoteVideo--> full queue
//   "RemoteVideoRefreshThr" (ticker): pushes a tick event every 2 ms
//   "RemoteVideoDisplayThr": owns the SDL window "Remote Video"; on each tick
//       it shows at most one waiting picture and returns its pack
//
// The queue is the only hand-over: its free and full queues have their own
// locks, so the sink and the display thread need no further one. All SDL
// rendering happens on the display thread; the ticker only pushes events.
// The window stays hidden until the first picture; closing it hides it, and
// the next picture shows it again. Each picture is drawn at its own aspect
// ratio, its pixels' shape included, centred on black bars (PictureFit.h),
// and laid out again when the window's size changes.
//
// SDL's video subsystem must be initialised before Start and quit only after
// Stop (the owner does both).
#pragma once

#include <atomic>
#include <cstdint>

#include <SDL.h>

#include "SDClock.h"
#include "SDDualQueue.h"
#include "SDEvent.h"
#include "SDLogEvery.h"
#include "SDThread.h"
#include "VideoOutputPack.h"

class CRemoteVideoDisplay {
public:
    // The ticker's event: the first user event type + 1.
    static constexpr uint32_t kTickEvent = SDL_USEREVENT + 1;
    static constexpr uint32_t kTickMs = 2;

    // Creates the display queue (logged when that fails). clock: the rate
    // limit of the sink's log line (null: the real one).
    explicit CRemoteVideoDisplay(ISDClock* clock = nullptr);
    ~CRemoteVideoDisplay();  // stops the threads and frees the queue
    CRemoteVideoDisplay(const CRemoteVideoDisplay&) = delete;
    CRemoteVideoDisplay& operator=(const CRemoteVideoDisplay&) = delete;

    // Starts the display thread with a window of the given size (the screen's).
    // 1, or 0 (logged) when the thread cannot be started.
    int Start(int width, int height);
    // Tells both threads to end and joins them; the ticker ends first.
    void Stop();
    // Frees the display queue; only once both threads have ended.
    void FreeQueue();

    // The sink, on the engine's video output thread: copies the picture into a
    // free pack and queues it; without a free pack the picture is dropped.
    // pixel: the shape of its pixels (square by default).
    void DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                            uint32_t timestamp, VideoPixelAspect pixel = {});

    DualQueue* Queue() const { return m_ptVideoOutputQue; }
    int WindowWidth() const { return m_nDisplayWidth.load(); }
    int WindowHeight() const { return m_nDisplayHeight.load(); }
    // Observers: pictures shown so far, and whether the window is visible.
    uint32_t PicturesShown() const { return m_nPicturesShown.load(); }
    bool WaitPicturesShown(uint32_t count, uint32_t timeoutMs);
    bool WindowShown() const { return m_bWindowShown.load(); }
    bool WaitWindowShown(bool shown, uint32_t timeoutMs);
    uint32_t TexturesCreated() const { return m_nTexturesCreated.load(); }

    // Thread routines and their stop callback; the argument is the display.
    static int RemoteVideoDisplayThreadProc(void* display);
    static int RemoteVideoRefreshThreadProc(void* display);
    static int RemoteVideoThreadStop(void* display);

private:
    struct Screen;  // the display thread's SDL objects

    int RunDisplay();
    int RunTicker();
    void ShowNextPicture(Screen& screen);
    void Upload(Screen& screen, const VideoOutputPack& pack);
    void Present(Screen& screen);
    template <typename Done>
    bool WaitUntil(Done done, uint32_t timeoutMs);

    DualQueue* m_ptVideoOutputQue = nullptr;     // null when it could not be made
    std::atomic<int32_t> m_nRunFlag{1};          // cleared to end both threads
    std::atomic<int32_t> m_nDisplayWidth{960};   // written by the owner before Start, then
    std::atomic<int32_t> m_nDisplayHeight{540};  // by the display thread on window events
    CSDThread m_thdDisplay;
    std::atomic<uint32_t> m_nPicturesShown{0};
    std::atomic<bool> m_bWindowShown{false};
    std::atomic<uint32_t> m_nTexturesCreated{0};
    CSDEvent m_evChanged;  // posted after each picture shown and when the window hides
    // A burst of pictures that find no free pack logs a few lines, not one each.
    CSDLogEvery m_exhaustedLog;
};
