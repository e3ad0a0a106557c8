// One stream's FFmpeg decoder with the frame it decodes into, as both decode
// stages use it.
#pragma once

#include <functional>
#include <string>

#include "SDLogEvery.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

class CStreamDecoder {
public:
    explicit CStreamDecoder(const char* medium) : m_medium(medium) {}  // "video", "audio"
    ~CStreamDecoder();
    CStreamDecoder(const CStreamDecoder&) = delete;
    CStreamDecoder& operator=(const CStreamDecoder&) = delete;

    // Opens FFmpeg's decoder for the stream, with its time base and as many
    // threads as the machine has; false with *error set.
    bool Open(const AVStream* stream, std::string* error);
    // Sends a packet (null: the end, which drains the decoder); when the
    // decoder first wants its output read, calls `collect` and sends again.
    // A refused packet is logged and skipped.
    void Feed(const AVPacket* packet, const std::function<void()>& collect);
    // The next decoded frame into Frame(); false when none waits. The frame
    // stays until the next call.
    bool Receive();
    AVFrame* Frame() { return m_frame; }
    // After the drain: ready for the next round.
    void Restart();
    AVRational TimeBase() const { return m_timeBase; }

private:
    const char* m_medium;
    AVCodecContext* m_decoder = nullptr;
    AVFrame* m_frame = nullptr;
    AVRational m_timeBase{1, 1000};
    CSDLogEvery m_refusedLog{100};
};
