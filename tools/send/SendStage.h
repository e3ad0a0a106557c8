// One medium's way from packets to what a sink takes: the stages of encode
// mode decode and convert, those of copy mode re-frame. A stage gets the
// packets of its stream in file order and, at the end of each round, a null
// packet, after which it has given out everything and is ready for the next
// round.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

struct AVFrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameFree>;

struct SendItem {
    enum Kind { kPicture, kPcm, kAccessUnit, kAdts };
    Kind kind = kPicture;
    int64_t timeMs = 0;          // from the file's start
    AVFramePtr picture;          // kPicture
    std::vector<uint8_t> bytes;  // the other kinds
    bool keyFrame = false;       // kAccessUnit
};

class ISendStage {
public:
    virtual ~ISendStage() = default;
    // Appends what the packet (null: the round's end) yields; false with
    // *error only when the stage cannot go on. Damaged packets are logged and
    // skipped.
    virtual bool Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) = 0;
};
