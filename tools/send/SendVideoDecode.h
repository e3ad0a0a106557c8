// Encode mode, video: decodes the stream with FFmpeg and converts every
// picture to the pixel format the sink wants (BGR24 packed, or YUV420P), at
// the source's size.
#pragma once

#include "SendInput.h"
#include "SendStage.h"

struct AVCodecContext;
struct SwsContext;

class CVideoDecodeStage : public ISendStage {
public:
    CVideoDecodeStage(const CSendInput& input, AVPixelFormat target);
    ~CVideoDecodeStage() override;

    // Reads what it needs of the stream, which it does not keep: a new
    // round opens the input afresh.
    bool Open(const AVStream* stream, std::string* error);
    bool Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) override;

private:
    AVFramePtr Convert(const AVFrame& decoded);
    void Collect(std::vector<SendItem>* out);

    const CSendInput& m_input;
    AVRational m_timeBase{1, 1000};  // of the stream's time stamps
    AVPixelFormat m_target;
    AVCodecContext* m_decoder = nullptr;
    SwsContext* m_scaler = nullptr;
    AVFrame* m_decoded = nullptr;
    int64_t m_lastMs = -1;
};
