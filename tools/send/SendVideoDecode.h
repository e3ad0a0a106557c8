// Encode mode, video: decodes the stream with FFmpeg and converts every
// picture to the pixel format the sink wants (BGR24 packed, or YUV420P), at
// the source's size.
#pragma once

#include "SendDecoder.h"
#include "SendInput.h"
#include "SendStage.h"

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
    AVPixelFormat m_target;
    CStreamDecoder m_decoder{"video"};
    SwsContext* m_scaler = nullptr;
    int64_t m_lastMs = -1;
};
