// AAC coder for the system's one audio format: 44,100 Hz, two channels,
// signed 16-bit interleaved PCM, AAC-LC at 56,000 bit/s (or another rate that
// its owner opens it with) carried in ADTS frames. One object couples an FDK-AAC encoder and an
// FDK-AAC decoder; it owns no thread and no lock, and its two halves share no buffer, so one thread
// may encode while another decodes. Open and Close must not overlap with either.
//
// Encoder output: entries back to back, each a 16-bit little-endian length n
// followed by n bytes of one ADTS frame (header included); n = 0 stands for
// a frame that produced no output yet.
#pragma once

#include <cstdint>
#include <memory>

#include "SDLogEvery.h"

struct AACENCODER;
struct AAC_DECODER_INSTANCE;

// Sink of decoded PCM: (context, stream index, PCM, byte count); the result
// is not used. The PCM is interleaved signed 16-bit samples in the decoder's
// channel order, valid only during the call; a byte count of 0 means that the
// decoder needs more input.
typedef int32_t (*DecodedAudioFunc)(void* context, int32_t streamIndex, const uint8_t* pcm,
                                    int32_t bytes);

constexpr int32_t AAC_CHANNELS = 2;
constexpr int32_t AAC_BITS_PER_SAMPLE = 16;
constexpr int32_t AAC_SAMPLE_RATE = 44100;
constexpr int32_t AAC_BITRATE = 56000;
constexpr int32_t AAC_CONFIG_SIZE = 64;          // AudioSpecificConfig buffer
constexpr int32_t AAC_DECODE_OUT_BYTES = 16384;  // largest PCM frame the decoder yields
constexpr int32_t AAC_DELIVERY_BYTES = 20480;    // PCM handed to the sink
constexpr int32_t AAC_ENCODE_OUT_BYTES = 20480;  // one ADTS frame from the encoder
constexpr int32_t AAC_ENTRY_HEADER_BYTES = 2;    // length in front of each encoded frame

class CSDAudioFdkAac {
public:
    CSDAudioFdkAac();
    // Closes whatever the owner left open.
    virtual ~CSDAudioFdkAac();
    CSDAudioFdkAac(const CSDAudioFdkAac&) = delete;
    CSDAudioFdkAac& operator=(const CSDAudioFdkAac&) = delete;

    // Opens the decoder and the encoder (at the system's 56,000 bit/s) and
    // allocates the buffers; 1 or 0.
    int Open();
    // The same with the encoder at bitRate bit/s. The media engine's coders
    // keep the system's rate; the sending tool asks for more, so that sound
    // it encodes again keeps its highs (at 56,000 bit/s the encoder cuts
    // everything above about 14 kHz). A name of its own keeps
    // &CSDAudioFdkAac::Open unambiguous.
    int OpenAtBitRate(int32_t bitRate);
    void Close();

    void GetInputFormat(int32_t* channels, int32_t* bitsPerSample, int32_t* sampleRate) const;
    // Bytes of PCM the encoder takes per frame: 4096 once open.
    int32_t GetFrameBytes() const { return m_nFrameBytes; }
    // The encoder's bit rate as opened.
    int32_t GetBitRate() const { return m_nBitRate; }
    // Copies the encoder's AudioSpecificConfig; its byte count, 0 on failure.
    int GetAudioSpecificConfig(uint8_t* buffer, int32_t bufferSize) const;

    // Encodes `bytes` of PCM (a multiple of the frame bytes) into entries at
    // `out`, which holds `outCapacity` bytes; stores the bytes written and
    // returns the number of frames. 0 on failure: a wrong size, an encoder
    // failure or an entry that does not fit; entries already written stay and
    // *outBytes is not written.
    int Encode(const uint8_t* pcm, int32_t bytes, uint8_t* out, int32_t outCapacity,
               int32_t* outBytes);
    // The same for a caller that sized `out` for the worst case: per frame
    // AAC_ENTRY_HEADER_BYTES + AAC_ENCODE_OUT_BYTES.
    int Encode(const uint8_t* pcm, int32_t bytes, uint8_t* out, int32_t* outBytes);
    // Feeds ADTS data and decodes one frame into `pcm` (capacity bytes);
    // *pcmBytes is the PCM produced, 0 when more input is needed. 1 or 0.
    // Data beyond one frame waits in the decoder's input buffer (tens of
    // kilobytes) for later calls; when that buffer cannot take new data, what
    // waits there is dropped in favour of the new data.
    int Decode(const uint8_t* adts, int32_t length, uint8_t* pcm, int32_t pcmCapacity,
               int32_t* pcmBytes);
    // The same for a caller whose `pcm` holds AAC_DECODE_OUT_BYTES, the most
    // the decoder yields per frame.
    int Decode(const uint8_t* adts, int32_t length, uint8_t* pcm, int32_t* pcmBytes);
    // Feeds ADTS data, decodes one frame and hands its PCM (or 0 bytes when
    // more input is needed) to the sink with stream index 0. 1, or 0 without
    // calling the sink when the data cannot be decoded.
    int DecodeAndDeliver(const uint8_t* adts, int32_t length, DecodedAudioFunc sink, void* context);

    // Reads the fixed ADTS header fields. 1 for an AAC header of a known
    // sample rate and one or two channels; 0 otherwise.
    static int ParseAdtsHeader(const uint8_t* data, int32_t length, int32_t* sampleRate,
                               int32_t* channels, int32_t* bits);

private:
    int mfEncOpen();
    void mfEncClose();
    int mfEncode(const uint8_t* pcm, int32_t bytes, int32_t* outLength);
    int mfDecOpen();
    void mfDecClose();
    int mfDecode(const uint8_t* data, int32_t length, uint8_t* pcm, int32_t pcmCapacity,
                 int32_t* pcmBytes);
    bool Feed(const uint8_t* data, int32_t length);
    void FreeBuffers();

    AACENCODER* m_hEncoder = nullptr;
    AAC_DECODER_INSTANCE* m_hDecoder = nullptr;
    int32_t m_nFrameBytes = 2048;
    std::unique_ptr<int16_t[]> m_pStaging;  // one PCM frame for the encoder
    int32_t m_nDecOutSize = AAC_DECODE_OUT_BYTES;
    std::unique_ptr<int16_t[]> m_pDecOut;  // the decoder writes each frame here
    std::unique_ptr<uint8_t[]> m_pDelivery;
    std::unique_ptr<uint8_t[]> m_pEncOut;
    uint8_t m_audioSpecificConfig[AAC_CONFIG_SIZE] = {};
    int32_t m_nConfigLength = 0;
    int32_t m_nChannels = 0;
    int32_t m_nBitsPerSample = 0;
    int32_t m_nSampleRate = 0;
    int32_t m_nBitRate = AAC_BITRATE;

    // Frames from the wire that do not fit, backlogs dropped, and payloads
    // larger than the decoder's whole input buffer.
    CSDLogEvery m_oversizeLog{100};
    CSDLogEvery m_fillLog{100};
    CSDLogEvery m_hugeInputLog{100};
};
