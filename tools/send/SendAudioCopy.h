// Copy mode, audio: the stream's AAC frames as they are, each behind an ADTS
// header made from the stream's AudioSpecificConfig; frames that already
// carry ADTS (raw .aac files, transport streams) pass unchanged. Only audio
// that the client plays as it is goes this way (AacFitsCopy); other audio
// is encoded again (SendAudioReencode.h). The coder's priming frame where
// the sound begins (marked AV_PKT_FLAG_DISCARD by the input or its time line,
// or ending before the media's start), which players decode and discard, is
// not sent: the sound then starts where players start it.
#pragma once

#include "SendAdts.h"
#include "SendInput.h"
#include "SendStage.h"

// True when the stream is what the client plays: AAC-LC at 44,100 Hz, two
// channels (by its parameters and, when it has one, its AudioSpecificConfig).
bool AacFitsCopy(const AVStream* stream);

class CAudioCopyStage : public ISendStage {
public:
    explicit CAudioCopyStage(const CSendInput& input);

    // False when the stream does not fit (AacFitsCopy).
    // Reads what it needs of the stream, which it does not keep: a new
    // round opens the input afresh.
    bool Open(const AVStream* stream, std::string* error);
    bool Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) override;

private:
    const CSendInput& m_input;
    AVRational m_timeBase{1, 1000};  // of the stream's time stamps
    bool m_haveConfig = false;       // without one, only ADTS frames can pass
    AacStreamConfig m_config;
    int64_t m_lastMs = -1;
};
