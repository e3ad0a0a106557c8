#include "MSAudioPlay.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "SDCommon.h"
#include "SDLog.h"

namespace {

// The device pulls 1,024 sample frames (4,096 bytes, about 23 ms) per call.
constexpr Uint16 kDeviceFrames = 1024;

uint32_t NextIndex(uint32_t index) {
    return (index + 1) % CMSAudioPlay::kBufferCount;
}

}  // namespace

CMSAudioPlay::CMSAudioPlay() {
    m_evPlayed.SetName("MSAudioPlayed");
    m_evPlayed.Create();
}

CMSAudioPlay::~CMSAudioPlay() {
    ClearOpenFlag();
    Close();
    m_evPlayed.Close();
}

bool CMSAudioPlay::Open() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (m_pRing != nullptr) {
        SDLOG_ERROR("CMSAudioPlay Open refused: the player is already open!");
        return false;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        SDLOG_ERROR("Wave out open failed:%d!", 0);
        SDLOG_INFO("SDL audio init: %s", SDL_GetError());
        return false;
    }
    m_bAudioInit = true;

    // The ring exists before the device, so the first callback finds it.
    m_pRing = new (std::nothrow) Slot[kBufferCount]();
    if (m_pRing == nullptr) {
        SDLOG_ERROR("CMSAudioPlay Open failed: no memory for the ring!");
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_bAudioInit = false;
        return false;
    }
    m_nWriteIndex.store(0);
    m_nDoneIndex.store(0);
    m_nReadOffset = 0;

    SDL_AudioSpec wanted{};
    wanted.freq = kSampleRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = kChannels;
    wanted.samples = kDeviceFrames;
    wanted.callback = &CMSAudioPlay::DeviceCallback;
    wanted.userdata = this;
    // No changes allowed: SDL converts for a device that wants another format,
    // which is what the Windows mapper's format retry achieved.
    m_device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (m_device == 0) {
        SDLOG_ERROR("Wave out open failed:%d!", 0);
        SDLOG_INFO("SDL audio: %s", SDL_GetError());
        delete[] m_pRing;
        m_pRing = nullptr;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_bAudioInit = false;
        return false;
    }
    m_bOpen.store(true);
    SDL_PauseAudioDevice(m_device, 0);
    return true;
}

int CMSAudioPlay::Write(const void* pcm, int count) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (!m_bOpen.load() || m_pRing == nullptr || count <= 0) {
        return 0;
    }
    assert(pcm != nullptr);
    const uint8_t* from = static_cast<const uint8_t*>(pcm);
    int written = 0;
    uint32_t write = m_nWriteIndex.load(std::memory_order_relaxed);
    while (written < count) {
        const uint32_t next = NextIndex(write);
        if (next == m_nDoneIndex.load(std::memory_order_acquire)) {
            break;  // full: the rest is dropped so that the sound keeps up
        }
        Slot& slot = m_pRing[write];
        const int n = std::min(count - written, kBufferSize);
        memcpy(slot.data, from + written, n);
        slot.length = n;
        write = next;
        // Publishes the slot's bytes to the callback.
        m_nWriteIndex.store(write, std::memory_order_release);
        written += n;
    }
    return written;
}

void CMSAudioPlay::Close() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_bOpen.store(false);
    if (m_device != 0) {
        // Returns once the device thread has stopped: no callback runs after it.
        SDL_CloseAudioDevice(m_device);
        m_device = 0;
    }
    delete[] m_pRing;
    m_pRing = nullptr;
    m_nWriteIndex.store(0);
    m_nDoneIndex.store(0);
    m_nReadOffset = 0;
    if (m_bAudioInit) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_bAudioInit = false;
    }
    m_evPlayed.Post();  // a waiter sees the empty ring at once
}

int CMSAudioPlay::GetVolume() const {
    if (!m_bOpen.load()) {
        return 0;
    }
    // Rounded, so that a volume read back after SetVolume is the one set
    // (50 is stored as 32,767, which truncation would read as 49).
    return static_cast<int>((m_nLevel.load() * 100 + kFullLevel / 2) / kFullLevel);
}

void CMSAudioPlay::SetVolume(int percent) {
    if (!m_bOpen.load()) {
        return;
    }
    percent = std::clamp(percent, 0, 100);
    const uint32_t level = static_cast<uint32_t>(percent * 655.35) & 0xFFFF;
    m_nLevel.store(level);
}

void CMSAudioPlay::Pause(bool pause) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (m_device != 0) {
        // SDL returns from this only when no callback is running.
        SDL_PauseAudioDevice(m_device, pause ? 1 : 0);
    }
}

bool CMSAudioPlay::WaitUntilPlayed(uint32_t timeoutMs) {
    const uint32_t start = SD_GetTickCount();
    while (QueuedBuffers() > 0) {
        const uint32_t waited = SD_GetTickCount() - start;
        if (waited >= timeoutMs) {
            return false;
        }
        m_evPlayed.WaitTime(timeoutMs - waited);
    }
    return true;
}

int CMSAudioPlay::QueuedBuffers() const {
    const uint32_t write = m_nWriteIndex.load(std::memory_order_acquire);
    const uint32_t done = m_nDoneIndex.load(std::memory_order_acquire);
    return static_cast<int>((write + kBufferCount - done) % kBufferCount);
}

void SDLCALL CMSAudioPlay::DeviceCallback(void* player, Uint8* stream, int length) {
    static_cast<CMSAudioPlay*>(player)->FillFromRing(stream, length);
}

// Runs on the device thread only; the done index and the read offset are its own.
void CMSAudioPlay::FillFromRing(uint8_t* stream, int length) {
    if (length <= 0) {
        return;
    }
    int filled = 0;
    bool finishedOne = false;
    uint32_t done = m_nDoneIndex.load(std::memory_order_relaxed);
    while (filled < length && done != m_nWriteIndex.load(std::memory_order_acquire)) {
        const Slot& slot = m_pRing[done];
        const int n = std::min(length - filled, slot.length - static_cast<int>(m_nReadOffset));
        memcpy(stream + filled, slot.data + m_nReadOffset, n);
        filled += n;
        m_nReadOffset += n;
        if (static_cast<int>(m_nReadOffset) >= slot.length) {
            // The buffer is used up: hand its slot back to the writer.
            m_nReadOffset = 0;
            done = NextIndex(done);
            m_nDoneIndex.store(done, std::memory_order_release);
            finishedOne = true;
        }
    }
    if (filled < length) {
        memset(stream + filled, 0, static_cast<size_t>(length - filled));  // the ring ran dry
    }
    ApplyVolume(stream, filled);
    if (finishedOne) {
        m_evPlayed.Post();
    }
}

// Applies the volume to whole samples of the device stream (which is always
// sample-aligned, whatever the lengths of the writes were).
void CMSAudioPlay::ApplyVolume(uint8_t* samples, int bytes) const {
    const uint32_t level = m_nLevel.load(std::memory_order_relaxed);
    if (level == kFullLevel) {
        return;  // full volume passes the written bytes on unchanged
    }
    for (int i = 0; i + 1 < bytes; i += 2) {
        int16_t sample;
        memcpy(&sample, samples + i, sizeof(sample));
        sample = static_cast<int16_t>(static_cast<int32_t>(sample) * static_cast<int32_t>(level) /
                                      static_cast<int32_t>(kFullLevel));
        memcpy(samples + i, &sample, sizeof(sample));
    }
}
