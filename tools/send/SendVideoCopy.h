// Copy mode, video: the stream's H.264 access units as they are, in Annex B
// form (MP4's length-prefixed units converted by FFmpeg's h264_mp4toannexb
// filter, which also puts the parameter sets in front of key frames; Annex B
// input passes unchanged).
#pragma once

#include "SendInput.h"
#include "SendStage.h"

struct AVBSFContext;

class CVideoCopyStage : public ISendStage {
public:
    explicit CVideoCopyStage(const CSendInput& input);
    ~CVideoCopyStage() override;

    // False when the stream is not H.264.
    // Reads what it needs of the stream, which it does not keep: a new
    // round opens the input afresh.
    bool Open(const AVStream* stream, std::string* error);
    bool Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) override;

private:
    void Collect(std::vector<SendItem>* out);

    const CSendInput& m_input;
    AVRational m_timeBase{1, 1000};  // of the stream's time stamps
    AVBSFContext* m_filter = nullptr;
    AVPacket* m_packet = nullptr;
    int64_t m_lastMs = -1;
};
