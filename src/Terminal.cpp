/*
 * Forwards the engine's decoded pictures and PCM sound to the main dialog through the global
 * dialog pointer, and drops them while that pointer is null.
 */
#include "Terminal.h"

#include "QuorvelDlg.h"

void CTerminal::DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                                   uint32_t timestamp) {
    // A value-initialised aspect is 0:0, which VideoPixelAspect::Square counts as square pixels.
    DisplayRemoteVideo(picture, width, height, timestamp, VideoPixelAspect{});
}

void CTerminal::DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                                   uint32_t timestamp, VideoPixelAspect pixel) {
    if (g_pMainDlg != nullptr) {
        g_pMainDlg->DisplayRemoteVideo(picture, width, height, timestamp, pixel);
    }
}

void CTerminal::PlayRemoteAudio(const uint8_t* pcm, uint32_t bytes, uint32_t /*timestamp*/) {
    if (g_pMainDlg != nullptr) {
        g_pMainDlg->PlayRemoteAudio(pcm, bytes);
    }
}
