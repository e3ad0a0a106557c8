#include "RemoteVideoDisplay.h"

#include <cassert>
#include <cstring>

#include "PictureFit.h"
#include "SDCommon.h"
#include "SDLog.h"

namespace {

constexpr const char kDisplayThreadName[] = "RemoteVideoDisplayThr";
constexpr const char kTickerThreadName[] = "RemoteVideoRefreshThr";
// The display thread also looks at its run flag this often, so that a lost
// tick (a full SDL event queue) cannot keep it waiting forever.
constexpr int kEventWaitMs = 100;

}  // namespace

struct CRemoteVideoDisplay::Screen {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    uint32_t textureWidth = 0;
    uint32_t textureHeight = 0;
    VideoPixelAspect pixel;  // of the picture in the texture
};

CRemoteVideoDisplay::CRemoteVideoDisplay(ISDClock* clock)
    : m_exhaustedLog(SD_LOG_EVERY_PACKETS, clock != nullptr ? clock : SD_RealClock()) {
    m_thdDisplay.SetName(kDisplayThreadName);
    m_evChanged.Create();
    m_ptVideoOutputQue = CreateDualQueue(VIDEO_OUTPUT_PACK_COUNT, VIDEO_OUTPUT_PACK_SIZE);
    if (m_ptVideoOutputQue == nullptr) {
        SDLOG_INFO("CreateDualQueue for AudioPcmPack failed");
    }
}

CRemoteVideoDisplay::~CRemoteVideoDisplay() {
    Stop();
    FreeQueue();
    m_evChanged.Close();
}

int CRemoteVideoDisplay::Start(int width, int height) {
    m_nDisplayWidth.store(width);
    m_nDisplayHeight.store(height);
    m_nRunFlag.store(1);
    if (m_thdDisplay.CreateThread(&RemoteVideoDisplayThreadProc, this, &RemoteVideoThreadStop) !=
        1) {
        SDLOG_INFO("RemoteVideoDisplayThread create failed!.");
        return 0;
    }
    return 1;
}

void CRemoteVideoDisplay::Stop() {
    m_nRunFlag.store(0);
    m_thdDisplay.CloseThread();
}

void CRemoteVideoDisplay::FreeQueue() {
    assert(!m_thdDisplay.IsAlive());
    if (m_ptVideoOutputQue != nullptr) {
        DestroyDualQueue(&m_ptVideoOutputQue);
    }
}

void CRemoteVideoDisplay::DisplayRemoteVideo(const uint8_t* picture, uint32_t width,
                                             uint32_t height, uint32_t timestamp,
                                             VideoPixelAspect pixel) {
    assert(picture != nullptr);
    if (m_ptVideoOutputQue == nullptr) {
        SDLOG_INFO("DisplayRemoteVideo failed! m_ptVideoOutputQue is null");
        return;
    }
    // So that no upload reads past a pack (checked in 64 bits).
    if (!VideoOutputPictureFits(width, height)) {
        SDLOG_INFO("DisplayRemoteVideo refused picture %ux%u: larger than a display pack!", width,
                   height);
        return;
    }
    unsigned char* raw = GetEmptyPack(m_ptVideoOutputQue);
    if (raw == nullptr) {
        SDLOG_EVERY(m_exhaustedLog, INFO, "Empty pack is exhaust when call DisplayRemoteVideo!");
        return;
    }
    VideoOutputPack* pack = reinterpret_cast<VideoOutputPack*>(raw);
    pack->uiByteLength = width * height * 3 / 2;
    pack->pixelAspect = pixel;
    pack->ullTimestamp = timestamp;
    pack->ullTimestamp2 = timestamp;
    pack->uiWidth = width;
    pack->uiHeight = height;
    memcpy(pack->Picture(), picture, pack->uiByteLength);
    PushFullPack(m_ptVideoOutputQue, raw);
}

bool CRemoteVideoDisplay::WaitPicturesShown(uint32_t count, uint32_t timeoutMs) {
    return WaitUntil([&] { return m_nPicturesShown.load() >= count; }, timeoutMs);
}

bool CRemoteVideoDisplay::WaitWindowShown(bool shown, uint32_t timeoutMs) {
    return WaitUntil([&] { return m_bWindowShown.load() == shown; }, timeoutMs);
}

template <typename Done>
bool CRemoteVideoDisplay::WaitUntil(Done done, uint32_t timeoutMs) {
    const uint32_t start = SD_GetTickCount();
    while (!done()) {
        const uint32_t waited = SD_GetTickCount() - start;
        if (waited >= timeoutMs) {
            return false;
        }
        m_evChanged.WaitTime(timeoutMs - waited);
    }
    return true;
}

int CRemoteVideoDisplay::RemoteVideoThreadStop(void* display) {
    if (display != nullptr) {
        static_cast<CRemoteVideoDisplay*>(display)->m_nRunFlag.store(0);
    }
    return 0;
}

int CRemoteVideoDisplay::RemoteVideoRefreshThreadProc(void* display) {
    if (display == nullptr) {
        return 0;
    }
    return static_cast<CRemoteVideoDisplay*>(display)->RunTicker();
}

int CRemoteVideoDisplay::RemoteVideoDisplayThreadProc(void* display) {
    if (display == nullptr) {
        return -1;
    }
    return static_cast<CRemoteVideoDisplay*>(display)->RunDisplay();
}

int CRemoteVideoDisplay::RunTicker() {
    SDL_Event tick{};
    tick.type = kTickEvent;
    while (m_nRunFlag.load() != 0) {
        SDL_PushEvent(&tick);
        SDL_Delay(kTickMs);
    }
    // One more, so that the display thread wakes and sees the cleared flag.
    SDL_PushEvent(&tick);
    return 0;
}

int CRemoteVideoDisplay::RunDisplay() {
    Screen screen;
    // Hidden and resizable. No OpenGL flag: an OpenGL renderer turns the
    // window into an OpenGL one itself, and a software renderer then needs
    // no OpenGL library at all.
    screen.window = SDL_CreateWindow(
        "Remote Video", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, m_nDisplayWidth.load(),
        m_nDisplayHeight.load(), SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (screen.window == nullptr) {
        SDLOG_INFO("SDL: could not create window - exiting:%s\n", SDL_GetError());
        return -1;
    }
    screen.renderer = SDL_CreateRenderer(screen.window, -1, SDL_RENDERER_ACCELERATED);
    if (screen.renderer == nullptr) {
        screen.renderer = SDL_CreateRenderer(screen.window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (screen.renderer != nullptr) {
        SDL_SetRenderDrawColor(screen.renderer, 0, 0, 0, SDL_ALPHA_OPAQUE);  // the bars
    }

    CSDThread ticker;
    ticker.SetName(kTickerThreadName);
    int result = 0;
    if (ticker.CreateThread(&RemoteVideoRefreshThreadProc, this, &RemoteVideoThreadStop) != 1) {
        SDLOG_INFO("RemoteVideoRefreshThread create failed!.");
        result = -1;
    }
    if (result == 0) {
        SDLOG_INFO("Remote video display ready: window hidden until the first picture");
    }
    while (result == 0 && m_nRunFlag.load() != 0) {
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, kEventWaitMs) == 0) {
            continue;
        }
        if (event.type == kTickEvent) {
            ShowNextPicture(screen);
        } else if (event.type == SDL_WINDOWEVENT) {
            int width = 0;
            int height = 0;
            SDL_GetWindowSize(screen.window, &width, &height);
            m_nDisplayWidth.store(width);
            m_nDisplayHeight.store(height);
            // A new size or a window uncovered: the picture shown last is
            // laid out again at once, not only when the next one arrives.
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                event.window.event == SDL_WINDOWEVENT_EXPOSED) {
                Present(screen);
            }
        } else if (event.type == SDL_QUIT) {
            // The user closed the window: hide it until the next picture.
            SDL_HideWindow(screen.window);
            m_bWindowShown.store(false);
            m_evChanged.Post();
        }
    }

    ticker.CloseThread();
    if (screen.texture != nullptr) {
        SDL_DestroyTexture(screen.texture);
    }
    if (screen.renderer != nullptr) {
        SDL_DestroyRenderer(screen.renderer);
    }
    // Destroyed on the thread that made it rather than left to SDL_Quit.
    SDL_DestroyWindow(screen.window);
    m_bWindowShown.store(false);
    return result;
}

void CRemoteVideoDisplay::ShowNextPicture(Screen& screen) {
    if (m_ptVideoOutputQue == nullptr) {
        return;
    }
    unsigned char* raw = PopFullPack(m_ptVideoOutputQue);
    if (raw == nullptr) {
        return;  // one tick shows at most one picture
    }
    if ((SDL_GetWindowFlags(screen.window) & SDL_WINDOW_SHOWN) == 0) {
        SDL_ShowWindow(screen.window);
        const auto* pack = reinterpret_cast<const VideoOutputPack*>(raw);
        SDLOG_INFO("Remote video window shown with a %ux%u picture", pack->uiWidth, pack->uiHeight);
    }
    m_bWindowShown.store(true);
    const auto& pack = *reinterpret_cast<const VideoOutputPack*>(raw);
    Upload(screen, pack);
    Present(screen);
    // One line per picture, for measuring the delay from send to display.
    SDLOG_DEBUG("Remote video shown ts:%u", static_cast<uint32_t>(pack.ullTimestamp));
    ReleaseEmptyPack(m_ptVideoOutputQue, raw);
    m_nPicturesShown.fetch_add(1);
    m_evChanged.Post();
}

// The texture (the picture shown last) at its own aspect ratio, its pixels'
// shape included, centred on black bars.
void CRemoteVideoDisplay::Present(Screen& screen) {
    if (screen.renderer == nullptr || screen.texture == nullptr) {
        return;
    }
    const PictureRect fit =
        FitPicture(screen.textureWidth, screen.textureHeight, m_nDisplayWidth.load(),
                   m_nDisplayHeight.load(), screen.pixel);
    const SDL_Rect target{fit.x, fit.y, fit.width, fit.height};
    SDL_RenderClear(screen.renderer);
    SDL_RenderCopy(screen.renderer, screen.texture, nullptr, &target);
    SDL_RenderPresent(screen.renderer);
}

// The texture follows the picture's size: re-created only when it changes.
void CRemoteVideoDisplay::Upload(Screen& screen, const VideoOutputPack& pack) {
    if (screen.texture != nullptr &&
        (screen.textureWidth != pack.uiWidth || screen.textureHeight != pack.uiHeight)) {
        SDL_DestroyTexture(screen.texture);
        screen.texture = nullptr;
    }
    if (screen.texture == nullptr) {
        screen.texture =
            SDL_CreateTexture(screen.renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                              static_cast<int>(pack.uiWidth), static_cast<int>(pack.uiHeight));
        screen.textureWidth = screen.texture != nullptr ? pack.uiWidth : 0;
        screen.textureHeight = screen.texture != nullptr ? pack.uiHeight : 0;
        if (screen.texture != nullptr) {
            m_nTexturesCreated.fetch_add(1);
            SDLOG_INFO("Remote video picture size %ux%u", pack.uiWidth, pack.uiHeight);
        }
    }
    if (screen.texture != nullptr) {
        SDL_UpdateTexture(screen.texture, nullptr, pack.Picture(), static_cast<int>(pack.uiWidth));
    }
    // The shape may change without the size (a stream's new parameter sets).
    if (!(pack.pixelAspect == screen.pixel)) {
        screen.pixel = pack.pixelAspect;
        SDLOG_INFO("Remote video pixel aspect %u:%u", static_cast<unsigned>(screen.pixel.width),
                   static_cast<unsigned>(screen.pixel.height));
    }
}
