// Sound to be encoded again, its first stage (SendAudioReencode.h): decodes
// the stream with FFmpeg, resamples it to 44,100 Hz stereo signed 16-bit
// (libswresample) and hands it on in blocks of 4,096 bytes (1,024 sample
// frames), each with the media time of its first sample. A round's last block is filled up with
// silence, so no sound is lost and the next round starts on a block of its own.
// The blocks follow one another without a gap as long as the decoded frames
// do; where a frame's time departs from that by more than half a frame (joined
// parts, a gap in the input, a frame the decoder drops), the block before is
// filled up with silence and the blocks go on from that frame's time.
#pragma once

#include "SendDecoder.h"
#include "SendInput.h"
#include "SendStage.h"

struct SwrContext;

constexpr int kSendAudioRate = 44100;
constexpr int kSendAudioChannels = 2;
constexpr size_t kSendPcmBlockBytes = 4096;

class CAudioDecodeStage : public ISendStage {
public:
    explicit CAudioDecodeStage(const CSendInput& input);
    ~CAudioDecodeStage() override;

    // Reads what it needs of the stream, which it does not keep: a new
    // round opens the input afresh.
    bool Open(const AVStream* stream, std::string* error);
    bool Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) override;

private:
    void Collect(std::vector<SendItem>* out);
    // A decoded frame of this time (not the round's first): where it does not
    // follow what was decoded before, the blocks go on from it.
    void FollowTimeLine(int64_t frameMs, const AVFrame& frame, std::vector<SendItem>* out);
    bool Resample(const AVFrame* frame);  // null: flush the resampler
    void CutBlocks(std::vector<SendItem>* out, bool padLast);

    const CSendInput& m_input;
    CStreamDecoder m_decoder{"audio"};
    SwrContext* m_resampler = nullptr;
    int m_inRate = 0;  // what m_resampler was made for
    int m_inFormat = -1;
    int m_inChannels = 0;
    std::vector<uint8_t> m_pcm;   // resampled, not yet handed on
    int64_t m_roundStartMs = -1;  // time of the round's first sound
    uint64_t m_roundBlocks = 0;   // blocks handed on in this round
};
