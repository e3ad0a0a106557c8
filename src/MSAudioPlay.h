// Plays received PCM (44,100 Hz, 2 channels, signed 16-bit) on the default
// output device through SDL2.
//
// A fixed ring of 36 buffers of 4,096 bytes sits between the writer (the
// terminal's audio output thread) and SDL's device callback:
//
//   Write:    fills buffer[write], then write := write + 1   (only Write moves it)
//   callback: plays buffer[done],  then done  := done + 1    (only the callback moves it)
//
// The ring is full when write + 1 == done (mod 36): at most 35 buffers, about
// 0.81 s of sound, wait for the device. A write that finds the ring full drops
// the rest of its data, so the sound never lags far behind the stream.
//
// Open, Close and the volume belong to the owner's thread; Write may run on
// another thread at the same time as they do.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <SDL.h>

#include "SDEvent.h"

class CMSAudioPlay {
public:
    static constexpr int kBufferCount = 36;
    static constexpr int kBufferSize = 4096;
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    // SDL2 has no device volume: the callback scales the samples by a level
    // of 0..65535, set in steps of 655.35 per percent.
    static constexpr uint32_t kFullLevel = 65535;

    CMSAudioPlay();
    ~CMSAudioPlay();  // clears the open flag and closes
    CMSAudioPlay(const CMSAudioPlay&) = delete;
    CMSAudioPlay& operator=(const CMSAudioPlay&) = delete;

    // Opens the default device and allocates the ring; playback starts at
    // once (silence until the first write). False (logged) when the device
    // cannot be opened or the player is already open.
    bool Open();
    // Bytes taken: up to count, fewer when the ring fills, 0 when not open.
    int Write(const void* pcm, int count);
    // Stops the device (its callback has returned for good) and frees the ring.
    void Close();
    // Refuses later writes at once; the owner clears it before Close.
    void ClearOpenFlag() { m_bOpen.store(false); }
    bool IsOpen() const { return m_bOpen.load(); }

    int GetVolume() const;        // 0..100, 0 when not open
    void SetVolume(int percent);  // 0..100, only while open

    // While paused the device plays silence and the ring waits untouched
    // (tests then drive DeviceCallback themselves).
    void Pause(bool pause);

    // Waits until every written buffer has been played, at most timeoutMs.
    // True when the ring is empty.
    bool WaitUntilPlayed(uint32_t timeoutMs);
    // Buffers written and not yet played.
    int QueuedBuffers() const;

    // The device's completion side: SDL calls it on its audio thread with
    // the device locked; it fills `stream` from the ring and advances the
    // done index for every buffer used up.
    static void SDLCALL DeviceCallback(void* player, Uint8* stream, int length);

private:
    struct Slot {
        int32_t length;  // bytes valid in data; written only while the slot is the writer's
        uint8_t data[kBufferSize];
    };

    void FillFromRing(uint8_t* stream, int length);
    void ApplyVolume(uint8_t* samples, int bytes) const;

    std::mutex m_lifeLock;           // Open, Close and Write: the ring lives while it is held
    SDL_AudioDeviceID m_device = 0;  // guarded by m_lifeLock
    bool m_bAudioInit = false;       // guarded by m_lifeLock: we hold SDL's audio subsystem
    Slot* m_pRing = nullptr;         // guarded by m_lifeLock; slots shared with the callback
    std::atomic<uint32_t> m_nWriteIndex{0};  // moved by Write only
    std::atomic<uint32_t> m_nDoneIndex{0};   // moved by the callback only
    uint32_t m_nReadOffset = 0;              // the callback's position inside buffer[done]
    std::atomic<uint32_t> m_nLevel{kFullLevel};
    std::atomic<bool> m_bOpen{false};
    CSDEvent m_evPlayed;  // posted by the callback after each finished buffer
};
