// Sound encoded again: all of it in encode mode, and in copy mode what the
// client cannot play as it is (another codec, or AAC of another kind, rate
// or channel count than AAC-LC at 44,100 Hz stereo). Decoded and resampled
// to 44,100 Hz stereo (SendAudioDecode.h), then encoded into ADTS frames
// with the system's own AAC coder at the stage's rate: kSendAacBitRate
// unless asked otherwise, as much as ffmpeg gives AAC by default, where the
// media engine's 56 kbit/s would cut everything above about 14 kHz and
// dull what lies below.
//
// The coder gives each block's frame out two frames later (a codec delay
// of 2,048 sample frames): the first two frames of a round carry only its
// start, and are left out, and at the round's end two blocks of silence
// push out the last two frames, leaving the coder as at the start. So every
// frame that goes out holds the sound of one block and carries its time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "SendAudioDecode.h"
#include "SendInput.h"
#include "SendStage.h"

class CSDAudioFdkAac;

// Bit/s of the sound the tool encodes: AAC-LC stereo.
constexpr int32_t kSendAacBitRate = 128000;

class CAudioReencodeStage : public ISendStage {
public:
    // The coder's delay in frames of 1,024 sample frames.
    static constexpr int kCoderDelayFrames = 2;

    explicit CAudioReencodeStage(const CSendInput& input, int32_t bitRate = kSendAacBitRate);
    ~CAudioReencodeStage() override;

    // False when the stream cannot be decoded or the coder cannot open.
    bool Open(const AVStream* stream, std::string* error);
    bool Push(const AVPacket* packet, std::vector<SendItem>* out, std::string* error) override;

private:
    // Encodes one block of PCM (kSendPcmBlockBytes) of this time (null: the
    // silence of a round's end); the frame that comes out goes to `out` with
    // the time of the block it holds.
    void Encode(const uint8_t* pcm, const int64_t* timeMs, std::vector<SendItem>* out);

    CAudioDecodeStage m_decode;
    int32_t m_bitRate;
    std::unique_ptr<CSDAudioFdkAac> m_coder;
    std::vector<uint8_t> m_encoded;       // the coder's output entries
    std::deque<int64_t> m_blockTimes;     // of the blocks whose frames are still in the coder
    int m_startLeft = kCoderDelayFrames;  // frames of the round's start still to leave out
};
