// The media engine that the dialog creates: it routes decoded pictures and
// sound to the main dialog's sinks, which it reaches through the
// process-wide main-dialog pointer (null: nothing is routed).
#pragma once

#include <cstdint>

#include "MediaProcess.h"

class CTerminal : public CMediaProcess {
public:
    explicit CTerminal(int32_t freezeFrame, ISDClock* clock = nullptr, ISDWaiter* waiter = nullptr)
        : CMediaProcess(freezeFrame, clock, waiter) {}
    // Closes first, so that no output thread calls the overrides below while
    // this object is being taken apart.
    ~CTerminal() override { Close(); }

    // Both forms reach the dialog; the four-value one with square pixels.
    void DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                            uint32_t timestamp) override;
    void DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                            uint32_t timestamp, VideoPixelAspect pixel) override;
    // The timestamp is not passed on.
    void PlayRemoteAudio(const uint8_t* pcm, uint32_t bytes, uint32_t timestamp) override;
};
