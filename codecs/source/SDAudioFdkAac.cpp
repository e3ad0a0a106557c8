/*
 * Wraps the FDK AAC library: a single object holds an ADTS encoder and an ADTS decoder, both
 * opened at a fixed channel count, sample rate and the chosen bit rate. Open sets up the decoder,
 * then the encoder, then the delivery and encoder output buffers, and undoes all of it on failure;
 * Close releases them in the same order. Encode cuts PCM into whole encoder frames and writes each
 * frame's bitstream behind a two-byte length. Decode and DecodeAndDeliver push ADTS bytes into the
 * decoder's input buffer and decode at most one frame per call. ParseAdtsHeader reads only the
 * header bytes it is given and needs no open codec.
 */
#include "SDAudioFdkAac.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

#include "SDLog.h"

static_assert(sizeof(INT_PCM) == 2, "the library must work on 16-bit PCM");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "PCM arrives little-endian and is handed to the library as it is");

namespace {

// Encoder modules to allocate: AAC, SBR, PS and metadata.
constexpr UINT kEncoderModules = 0x01 | 0x02 | 0x04 | 0x10;
// Samples are 16 bits wide, so the byte size is halved.
constexpr int32_t kDecodeOutSamples = AAC_DECODE_OUT_BYTES / 2;

// The MPEG-4 sampling-frequency table, indexed by the ADTS sampling index.
constexpr int32_t kAdtsSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};

// Nothrow new yields null rather than throwing, and every caller checks for null.
template <typename T>
std::unique_ptr<T[]> AllocArray(size_t count) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

}  // namespace

// The decoder output buffer is allocated once and survives Close and Open; Open fails if this
// allocation failed.
CSDAudioFdkAac::CSDAudioFdkAac() : m_pDecOut(AllocArray<int16_t>(kDecodeOutSamples)) {}

CSDAudioFdkAac::~CSDAudioFdkAac() {
    Close();
}

int CSDAudioFdkAac::Open() {
    return OpenAtBitRate(AAC_BITRATE);
}

// Returns 1 on success and 0 on any failure, leaving nothing open after a failure.
int CSDAudioFdkAac::OpenAtBitRate(int32_t bitRate) {
    assert(bitRate > 0);
    try {
        Close();  // a second open starts afresh instead of leaking the first
        // Must be set before mfEncOpen, whose bit-rate setting reads m_nBitRate.
        m_nBitRate = bitRate;
        m_nChannels = AAC_CHANNELS;
        m_nBitsPerSample = AAC_BITS_PER_SAMPLE;
        m_nSampleRate = AAC_SAMPLE_RATE;
        if (m_pDecOut == nullptr) {
            SDLOG_ERROR("CSDAudioFdkAac::Open failed, alloc failed!");
            return 0;
        }
        if (!mfDecOpen()) {
            return 0;
        }
        if (!mfEncOpen()) {
            mfDecClose();
            return 0;
        }
        m_pDelivery = AllocArray<uint8_t>(AAC_DELIVERY_BYTES);
        m_pEncOut = AllocArray<uint8_t>(AAC_ENCODE_OUT_BYTES);
        if (m_pDelivery == nullptr || m_pEncOut == nullptr) {
            SDLOG_ERROR("CSDAudioFdkAac::Open failed, alloc failed!");
            mfDecClose();
            mfEncClose();
            // Releases whichever of the two allocations succeeded.
            FreeBuffers();
            return 0;
        }
        return 1;
    } catch (...) {
        SDLOG_ERROR("CSDAudioFdkAac::Open failed, something error happened!");
        return 0;
    }
}

// Each step releases only what is held and nulls it, so Close can run on an unopened or already
// closed object.
void CSDAudioFdkAac::Close() {
    mfDecClose();
    mfEncClose();
    FreeBuffers();
}

void CSDAudioFdkAac::FreeBuffers() {
    m_pDelivery.reset();
    m_pEncOut.reset();
}

void CSDAudioFdkAac::GetInputFormat(int32_t* channels, int32_t* bitsPerSample,
                                    int32_t* sampleRate) const {
    assert(channels != nullptr && bitsPerSample != nullptr && sampleRate != nullptr);
    *channels = m_nChannels;
    *bitsPerSample = m_nBitsPerSample;
    *sampleRate = m_nSampleRate;
}

// Returns the configuration's length, or 0 when the buffer is too small or no encoder is open
// (mfEncClose zeroes the length).
int CSDAudioFdkAac::GetAudioSpecificConfig(uint8_t* buffer, int32_t bufferSize) const {
    if (buffer == nullptr || bufferSize < AAC_CONFIG_SIZE) {
        SDLOG_ERROR("GetAudioSpecificConfig failed, bufsize:%d is invalid!", bufferSize);
        return 0;
    }
    if (m_nConfigLength == 0) {
        SDLOG_ERROR("AAC enc is not invalid when call GetAudioSpecificConfig!");
        return 0;
    }
    std::memcpy(buffer, m_audioSpecificConfig, static_cast<size_t>(m_nConfigLength));
    return m_nConfigLength;
}

// ---- the two halves' open and close -------------------------------------

int CSDAudioFdkAac::mfDecOpen() {
    // ADTS transport with a single layer.
    m_hDecoder = aacDecoder_Open(TT_MP4_ADTS, 1);
    if (m_hDecoder == nullptr) {
        SDLOG_ERROR("mfDecOpen failed aacDecoder_Open failed!");
        return 0;
    }
    return 1;
}

void CSDAudioFdkAac::mfDecClose() {
    if (m_hDecoder != nullptr) {
        aacDecoder_Close(m_hDecoder);
        m_hDecoder = nullptr;
    }
}

int CSDAudioFdkAac::mfEncOpen() {
    // The handle stays local until every step has succeeded, so a failure leaves m_hEncoder null.
    HANDLE_AACENCODER handle = nullptr;
    if (aacEncOpen(&handle, kEncoderModules, AAC_CHANNELS) != AACENC_OK) {
        SDLOG_ERROR("aacEncOpen failed!");
        return 0;
    }
    const struct {
        AACENC_PARAM param;
        UINT value;
    } settings[] = {
        {AACENC_AOT, AOT_AAC_LC},
        {AACENC_SBR_MODE, 1},
        {AACENC_SAMPLERATE, AAC_SAMPLE_RATE},
        {AACENC_CHANNELMODE, MODE_2},
        {AACENC_CHANNELORDER, 0},
        {AACENC_BITRATE, static_cast<UINT>(m_nBitRate)},
        {AACENC_TRANSMUX, TT_MP4_ADTS},
        {AACENC_AFTERBURNER, 0},
    };
    for (const auto& setting : settings) {
        if (aacEncoder_SetParam(handle, setting.param, setting.value) != AACENC_OK) {
            SDLOG_ERROR("aacEncoder_SetParam failed!");
            aacEncClose(&handle);
            return 0;
        }
    }
    // An encode without buffers applies the settings.
    if (aacEncEncode(handle, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        SDLOG_ERROR("aacEncEncode failed!");
        aacEncClose(&handle);
        return 0;
    }
    AACENC_InfoStruct info = {};
    if (aacEncInfo(handle, &info) != AACENC_OK) {
        SDLOG_ERROR("aacEncInfo failed!");
        aacEncClose(&handle);
        return 0;
    }
    // Bytes of one input frame: samples per channel times channels times 2 bytes, e.g. 1024
    // samples in stereo give 4096 bytes.
    const int32_t frameBytes = static_cast<int32_t>(info.frameLength) * AAC_CHANNELS * 2;
    m_pStaging = AllocArray<int16_t>(static_cast<size_t>(frameBytes / 2));
    // A configuration too large for m_audioSpecificConfig is refused rather than cut short.
    if (m_pStaging == nullptr || info.confSize > sizeof(m_audioSpecificConfig)) {
        SDLOG_ERROR("aacEncInfo failed!");
        m_pStaging.reset();
        aacEncClose(&handle);
        return 0;
    }
    m_hEncoder = handle;
    m_nFrameBytes = frameBytes;
    // Kept for GetAudioSpecificConfig.
    std::memcpy(m_audioSpecificConfig, info.confBuf, info.confSize);
    m_nConfigLength = static_cast<int32_t>(info.confSize);
    return 1;
}

void CSDAudioFdkAac::mfEncClose() {
    if (m_hEncoder != nullptr) {
        // aacEncClose takes a pointer to the handle, so a local copy is passed and the member is
        // cleared separately.
        HANDLE_AACENCODER handle = m_hEncoder;
        aacEncClose(&handle);
        m_hEncoder = nullptr;
    }
    m_pStaging.reset();
    // Clearing the configuration makes GetAudioSpecificConfig fail until the next successful open.
    std::memset(m_audioSpecificConfig, 0, sizeof(m_audioSpecificConfig));
    m_nConfigLength = 0;
}

// ---- encoder ------------------------------------------------------------

int CSDAudioFdkAac::Encode(const uint8_t* pcm, int32_t bytes, uint8_t* out, int32_t* outBytes) {
    // Capacity for the worst case of every whole frame: 8192 bytes at 4096 per frame give 2 *
    // (header + AAC_ENCODE_OUT_BYTES), clamped to the int32 range.
    const int64_t frames = m_nFrameBytes > 0 ? std::max<int32_t>(bytes, 0) / m_nFrameBytes : 0;
    const int64_t worstCase = frames * (AAC_ENTRY_HEADER_BYTES + AAC_ENCODE_OUT_BYTES);
    const int32_t capacity =
        static_cast<int32_t>(std::min<int64_t>(worstCase, std::numeric_limits<int32_t>::max()));
    return Encode(pcm, bytes, out, capacity, outBytes);
}

int CSDAudioFdkAac::Encode(const uint8_t* pcm, int32_t bytes, uint8_t* out, int32_t outCapacity,
                           int32_t* outBytes) {
    // Input must be a whole number of frames; 0 bytes encode nothing, return 0 and set *outBytes
    // to 0.
    if (bytes < 0 || bytes % m_nFrameBytes != 0) {
        SDLOG_ERROR("aacEncEncode sample size:%d not support!", bytes);
        return 0;
    }
    assert(outBytes != nullptr);
    assert(bytes == 0 || (pcm != nullptr && out != nullptr));
    int32_t offset = 0;
    int frames = 0;
    for (int32_t done = 0; done < bytes; done += m_nFrameBytes) {
        int32_t length = 0;
        if (!mfEncode(pcm + done, m_nFrameBytes, &length)) {
            SDLOG_ERROR("aacEncEncode mfEncode failed!");
            return 0;
        }
        // Checked in 64 bits so the sum cannot overflow; on failure the frames already written
        // stay in out, but *outBytes is not set.
        if (int64_t{length} + AAC_ENTRY_HEADER_BYTES > int64_t{outCapacity} - offset) {
            SDLOG_ERROR("aacEncEncode output buffer size:%d too small for frame %d!", outCapacity,
                        frames);
            return 0;
        }
        // Length is stored low byte first, e.g. 300 is written as 0x2C, 0x01; a frame the encoder
        // still holds back gives an entry of length 0.
        out[offset] = static_cast<uint8_t>(length & 0xFF);
        out[offset + 1] = static_cast<uint8_t>(length >> 8);
        std::memcpy(out + offset + AAC_ENTRY_HEADER_BYTES, m_pEncOut.get(),
                    static_cast<size_t>(length));
        offset += length + AAC_ENTRY_HEADER_BYTES;
        ++frames;
    }
    *outBytes = offset;
    return frames;
}

// Encodes one frame into the encoder output buffer; 0 bytes ask the encoder
// to flush what it still holds.
int CSDAudioFdkAac::mfEncode(const uint8_t* pcm, int32_t bytes, int32_t* outLength) {
    // Refuses work before Open or after Close.
    if (m_hEncoder == nullptr || m_pEncOut == nullptr) {
        return 0;
    }
    if (bytes > 0) {
        // Encode always passes exactly m_nFrameBytes, the staging buffer's size.
        std::memcpy(m_pStaging.get(), pcm, static_cast<size_t>(bytes));
    }
    void* inPtr = m_pStaging.get();
    INT inId = IN_AUDIO_DATA;
    INT inSize = bytes;
    INT inElSize = 2;
    AACENC_BufDesc inDesc = {};
    // For a flush the input descriptor stays empty and numInSamples below is -1.
    if (bytes > 0) {
        inDesc = {1, &inPtr, &inId, &inSize, &inElSize};
    }
    void* outPtr = m_pEncOut.get();
    INT outId = OUT_BITSTREAM_DATA;
    INT outSize = AAC_ENCODE_OUT_BYTES;
    INT outElSize = 1;
    AACENC_BufDesc outDesc = {1, &outPtr, &outId, &outSize, &outElSize};
    // numInSamples counts 16-bit samples, so bytes are halved.
    AACENC_InArgs inArgs = {bytes > 0 ? bytes / 2 : -1, 0};
    AACENC_OutArgs outArgs = {};
    const AACENC_ERROR result = aacEncEncode(m_hEncoder, &inDesc, &outDesc, &inArgs, &outArgs);
    // End of stream counts as success, with no output bytes once the flush has drained.
    if (result != AACENC_OK && result != AACENC_ENCODE_EOF) {
        return 0;
    }
    *outLength = outArgs.numOutBytes > 0 ? outArgs.numOutBytes : 0;
    return 1;
}

// ---- decoder ------------------------------------------------------------

int CSDAudioFdkAac::Decode(const uint8_t* adts, int32_t length, uint8_t* pcm, int32_t* pcmBytes) {
    // The default capacity is the full decoder output size.
    return Decode(adts, length, pcm, AAC_DECODE_OUT_BYTES, pcmBytes);
}

int CSDAudioFdkAac::Decode(const uint8_t* adts, int32_t length, uint8_t* pcm, int32_t pcmCapacity,
                           int32_t* pcmBytes) {
    assert(pcmBytes != nullptr);
    assert(pcm != nullptr || pcmCapacity <= 0);
    *pcmBytes = 0;
    return mfDecode(adts, length, pcm, pcmCapacity, pcmBytes);
}

int CSDAudioFdkAac::DecodeAndDeliver(const uint8_t* adts, int32_t length, DecodedAudioFunc sink,
                                     void* context) {
    // The delivery buffer exists only between a successful Open and Close.
    if (m_pDelivery == nullptr) {
        return 0;
    }
    int32_t bytes = 0;
    if (!mfDecode(adts, length, m_pDelivery.get(), AAC_DELIVERY_BYTES, &bytes)) {
        return 0;
    }
    if (sink != nullptr) {
        // The sink is called even when no frame was ready yet, with 0 bytes.
        sink(context, 0, m_pDelivery.get(), bytes);
    }
    return 1;
}

// Hands the data to the decoder's input buffer; false when the decoder
// refuses it. Each call decodes one frame, so a sender that packs several
// frames into one payload fills the buffer with a backlog. Once the buffer
// cannot take a payload, the backlog is dropped and decoding goes on with
// the new data: refusing it instead would leave the buffer full for good
// and every later frame refused.
bool CSDAudioFdkAac::Feed(const uint8_t* data, int32_t length) {
    UCHAR* buffers[1] = {const_cast<UCHAR*>(data)};  // the library only reads it
    const UINT sizes[1] = {static_cast<UINT>(length)};
    // Goes in as the full length and comes back as the bytes the decoder did not take.
    UINT left = static_cast<UINT>(length);
    if (aacDecoder_Fill(m_hDecoder, buffers, sizes, &left) != AAC_DEC_OK) {
        return false;
    }
    if (left == 0) {
        return true;
    }
    // Logged only when m_fillLog.Tick() returns true.
    if (m_fillLog.Tick()) {
        SDLOG_ERROR("AAC decoder input full, queued audio dropped for %d new bytes!", length);
    }
    left = static_cast<UINT>(length);
    // After the buffer is cleared, the same data is offered again from its first byte.
    if (aacDecoder_SetParam(m_hDecoder, AAC_TPDEC_CLEAR_BUFFER, 1) != AAC_DEC_OK ||
        aacDecoder_Fill(m_hDecoder, buffers, sizes, &left) != AAC_DEC_OK) {
        return false;
    }
    // Even a partial fill returns true; the bytes that did not fit are lost.
    if (left != 0 && m_hugeInputLog.Tick()) {
        // Larger than the whole buffer: only a hostile sender gets here.
        SDLOG_ERROR("AAC decoder input holds %d of %d bytes, the rest dropped!",
                    length - static_cast<int32_t>(left), length);
    }
    return true;
}

// Feeds the data and decodes one frame. Whatever the data holds beyond one
// frame stays in the decoder's input buffer for later calls.
int CSDAudioFdkAac::mfDecode(const uint8_t* data, int32_t length, uint8_t* pcm, int32_t pcmCapacity,
                             int32_t* pcmBytes) {
    // A length of 0 with null data is accepted: nothing is fed, and a frame may still come from
    // the backlog.
    if (m_hDecoder == nullptr || m_pDecOut == nullptr || length < 0 ||
        (data == nullptr && length > 0)) {
        return 0;
    }
    if (!Feed(data, length)) {
        return 0;
    }
    const AAC_DECODER_ERROR result =
        aacDecoder_DecodeFrame(m_hDecoder, m_pDecOut.get(), kDecodeOutSamples, 0);
    // Not enough data for a frame yet: success with 0 bytes, the input kept for the next call.
    if (result == AAC_DEC_NOT_ENOUGH_BITS) {
        return 1;
    }
    if (result == AAC_DEC_OUTPUT_BUFFER_TOO_SMALL) {
        if (m_oversizeLog.Tick()) {
            SDLOG_ERROR("Decoded audio frame larger than %d bytes, frame dropped!",
                        AAC_DECODE_OUT_BYTES);
        }
        return 0;
    }
    if (result != AAC_DEC_OK) {
        return 0;
    }
    const CStreamInfo* info = aacDecoder_GetStreamInfo(m_hDecoder);
    // A frame without a positive sample rate is treated as a failure.
    if (info == nullptr || info->sampleRate <= 0) {
        return 0;
    }
    // Samples of all channels, e.g. 1024 per channel in stereo give 2048 samples or 4096 bytes,
    // which must fit both the internal buffer and the caller's capacity.
    const int64_t samples = int64_t{info->frameSize} * info->numChannels;
    if (samples < 0 || samples > kDecodeOutSamples || samples * 2 > pcmCapacity) {
        if (m_oversizeLog.Tick()) {
            SDLOG_ERROR("Decoded audio frame of %lld bytes does not fit %d bytes, frame dropped!",
                        static_cast<long long>(samples * 2), pcmCapacity);
        }
        return 0;
    }
    std::memcpy(pcm, m_pDecOut.get(), static_cast<size_t>(samples * 2));
    *pcmBytes = static_cast<int32_t>(samples * 2);
    return 1;
}

// ---- ADTS header --------------------------------------------------------

int CSDAudioFdkAac::ParseAdtsHeader(const uint8_t* data, int32_t length, int32_t* sampleRate,
                                    int32_t* channels, int32_t* bits) {
    assert(sampleRate != nullptr && channels != nullptr && bits != nullptr);
    // The ADTS header itself is 7 bytes, so at least 8 are required.
    if (data == nullptr || length <= 7) {
        SDLOG_ERROR("Invalid audio adts packet found, len:%d!", length);
        return 0;
    }
    // The 12-bit syncword must be all ones.
    if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        SDLOG_ERROR("Invalid audio adts packet found!");
        return 0;
    }
    int result = 1;
    // Bits 2 to 5 of byte 2, e.g. index 3 gives 48000 Hz.
    const int index = (data[2] >> 2) & 0x0F;
    if (index < 13) {
        *sampleRate = kAdtsSampleRates[index];
    } else {
        *sampleRate = 0;
        SDLOG_ERROR("Unsupport audio sample rate with index:%d!", index);
        result = 0;
    }
    // Three bits spanning the low bit of byte 2 and the top two of byte 3; byte 3 = 0x80 with that
    // low bit clear gives 2.
    const int channelConfig = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    if (channelConfig == 1 || channelConfig == 2) {
        *channels = channelConfig;
    } else {
        *channels = 0;
        SDLOG_ERROR("Unsupport audio channel num:%d!", channelConfig);
        result = 0;
    }
    *bits = 16;
    // Returns 0 if the rate or the channel count is unsupported, though every output is still
    // written.
    return result;
}
