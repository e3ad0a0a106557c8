// H.264 decoder: turns Annex B access units (one received frame per call)
// into raw pictures through FFmpeg's H.264 parser and decoder.
//
// The parser and the decoder keep state between calls: a call may complete a
// picture whose data came partly in an earlier one, and the parser hands a
// unit on once the next one begins. One object is not safe for concurrent
// use; its owner serialises Open, Decode and Close.
//
// Output layouts (W x H is the stream's picture size):
//   X264_DEC_OUT_I420   Y plane, H rows of W bytes; U plane from W*H, H/2 rows
//                       of W/2 bytes; V plane from W*H + W*H/4; W*H*3/2 bytes
//   X264_DEC_OUT_RGBA,  packed 32-bit pixels, W*4 bytes a row, W*H*4 bytes
//   X264_DEC_OUT_BGRA
//   X264_DEC_OUT_RGB24, packed 24-bit pixels, W*3 bytes a row, W*H*3 bytes
//   X264_DEC_OUT_BGR24
#pragma once

#include <cstdint>

#include "SDLogEvery.h"

struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

constexpr int32_t X264_DEC_OUT_RGBA = 0;
constexpr int32_t X264_DEC_OUT_BGRA = 1;
constexpr int32_t X264_DEC_OUT_RGB24 = 2;
constexpr int32_t X264_DEC_OUT_BGR24 = 3;
constexpr int32_t X264_DEC_OUT_I420 = 4;

// Longest access unit that Decode takes.
constexpr int32_t X264_DEC_MAX_INPUT = 2097152;
// Largest picture that the decoder takes, in pixels: 4096 x 2304, the
// largest frame of H.264 levels up to 5.2. A stream that announces more is
// not decoded, so its sequence parameter set cannot make FFmpeg allocate
// pictures of any size the wire names.
constexpr int64_t X264_DEC_MAX_PIXELS = 4096 * 2304;
// The room that a caller of Decode without a capacity gives: a 1920 x 1080
// picture of three bytes a pixel (every output format but RGBA).
constexpr int32_t X264_DEC_OUT_BYTES = 1920 * 1080 * 3;

class CX264_Decoder {
public:
    CX264_Decoder();
    // Closes what is still open.
    virtual ~CX264_Decoder();
    CX264_Decoder(const CX264_Decoder&) = delete;
    CX264_Decoder& operator=(const CX264_Decoder&) = delete;

    // True when decoder, context, frame and parser are ready; selects I420.
    bool Open();
    // Releases what Open made; the object may be opened again.
    void Close();

    // Decodes one access unit (it must begin with a start code) and writes
    // the last picture that it completes into `out` in the selected layout.
    // Returns that picture's byte count; 0 when no picture came out, the
    // input was refused, or the picture needs more than `outCapacity` bytes
    // (then nothing is written) or the stream's pictures exceed
    // X264_DEC_MAX_PIXELS; -1 when decoding raised an exception. When both
    // are given, *width and *height receive the stream's picture size (1920
    // x 1080 until the first sequence parameter set was decoded).
    int32_t Decode(const uint8_t* data, int32_t len, uint8_t* out, int32_t outCapacity,
                   int32_t* width, int32_t* height);
    // The same into `out` of X264_DEC_OUT_BYTES: a larger picture is refused.
    int32_t Decode(const uint8_t* data, int32_t len, uint8_t* out, int32_t* width, int32_t* height);

    // The shape of the pixels of the last picture written, width to height,
    // as the stream's sequence parameter set gives it (its sample aspect
    // ratio, 64:45 for a 720x576 picture shown at 16:9); 0:0 when it gives
    // none, and before the first picture.
    void GetSampleAspectRatio(int32_t* width, int32_t* height) const;

    // One of X264_DEC_OUT_*; Open selects X264_DEC_OUT_I420. False for others.
    bool SetOutputFormat(int32_t format);
    int32_t GetOutputFormat() const { return m_nOutputFormat; }

    // The class-wide set-up step of the constructor; FFmpeg itself needs no
    // registration any more, so this only marks it done.
    static void RegisterFFmpeg();
    static bool IsFFmpegRegistered();
    // FFmpeg has no process-wide lock manager any more: nothing to remove; 0.
    static int UnregisterLockManager();
    // Reverses the row order of a 24-bit picture in place; rows are width x 3
    // bytes rounded up to a multiple of 4. Returns 0.
    static int FlipRows(int32_t width, uint8_t* buffer, int32_t rows);

private:
    // Runs data through the parser and decodes every packet that it completes.
    int32_t ParseAndDecode(AVPacket* packet, const uint8_t* data, int len, uint8_t* out,
                           int32_t outCapacity, int32_t result);
    // Decodes the packet that the parser completed and writes every picture
    // that comes out; returns the last written picture's byte count, or `result`.
    int32_t DecodePacket(AVPacket* packet, uint8_t* out, int32_t outCapacity, int32_t result);
    int32_t WritePicture(uint8_t* out, int32_t outCapacity);
    int32_t WriteI420(uint8_t* out, int32_t width, int32_t height);
    int32_t WriteConverted(uint8_t* out, int32_t width, int32_t height, int pixelFormat);

    const AVCodec* m_pCodec;
    AVCodecContext* m_pContext;
    AVFrame* m_pFrame;
    AVCodecParserContext* m_pParser;
    int32_t m_nOutputFormat;
    uint8_t* m_pStaging;      // the input with zero padding behind it for the parser
    SwsContext* m_pScaler;    // kept for the conversions between calls
    int32_t m_nSarWidth = 0;  // of the last picture written
    int32_t m_nSarHeight = 0;

    CSDLogEvery m_tooLargeLog{100};
    CSDLogEvery m_tooShortLog{100};
    CSDLogEvery m_badHeadLog{100};
    CSDLogEvery m_tooSmallOutLog{100};
    CSDLogEvery m_hugePictureLog{100};
};
