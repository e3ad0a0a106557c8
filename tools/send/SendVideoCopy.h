// Copy mode, video: the stream's H.264 access units as they are, in Annex B
// form (MP4's length-prefixed units converted by FFmpeg's h264_mp4toannexb
// filter, which also puts the parameter sets in front of key frames; Annex B
// input passes unchanged).
//
// Every access unit's picture size is checked as it goes: a stream whose pictures grow past what
// the client shows (VideoOutputPictureFits) part way through is refused there, as its start would
// have been (Push fails with tooLarge's line), rather than sent to a client that cannot show it.
#pragma once

#include <functional>

#include "SendInput.h"
#include "SendStage.h"

struct AVBSFContext;
struct AVCodecContext;
struct AVCodecParserContext;

class CVideoCopyStage : public ISendStage {
public:
    // tooLarge: the refusal for pictures of this size from this media time
    // on (null: a bare one).
    using TooLarge = std::function<std::string(int width, int height, int64_t timeMs)>;
    explicit CVideoCopyStage(const CSendInput& input, TooLarge tooLarge = nullptr);
    ~CVideoCopyStage() override;

    // False when the stream is not H.264.
    // Reads what it needs of the stream, which it does not keep: a new
    // round opens the input afresh.
    bool Open(const AVStream* stream, std::string* error);
    bool Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) override;

private:
    // False with *error when a unit's pictures are too large to send.
    bool Collect(std::vector<SendItem>* out, std::string* error);
    bool SizeFits(const SendItem& unit, std::string* error);

    const CSendInput& m_input;
    TooLarge m_tooLarge;
    AVRational m_timeBase{1, 1000};  // of the stream's time stamps
    AVBSFContext* m_filter = nullptr;
    AVPacket* m_packet = nullptr;
    AVCodecParserContext* m_parser = nullptr;  // reads each unit's picture size
    AVCodecContext* m_parserContext = nullptr;
    int m_checkedWidth = 0;  // the last size found to fit
    int m_checkedHeight = 0;
    int64_t m_lastMs = -1;
};
