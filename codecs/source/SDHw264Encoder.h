// The common body of the hardware H.264 encoders (Quick Sync Video and
// NVENC through FFmpeg's "h264_qsv" and "h264_nvenc"): the same fields, the
// same operations and the same encode contract; what differs between them
// (encoder name, private options, messages) comes in a T_Hw264EncoderKind.
//
// Every encoded packet is cleaned by AVCFilterNalUnits: the caller gets the
// access unit without SEI, delimiter and filler units, and without a PPS that
// no SPS precedes in the same packet.
//
// Open, Control, GetInputFormat, Close, Encode and the queries hold the
// object's lock for their whole run; RequestIDR and ResetClock
// (CSDH264EncoderBase) take no lock and may run on any thread beside them.
// The probe uses only local objects.
#pragma once

#include <cstdint>

#include "SDClock.h"
#include "SDH264EncoderBase.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// What tells one hardware encoder class from the other. The messages are
// printf formats; their arguments are noted beside them.
struct T_Hw264EncoderKind {
    const char* module;          // the class's source file, named in its log lines
    const char* codecName;       // FFmpeg's encoder name
    const char* probeSupported;  // info lines of the probe
    const char* probeNotSupported;
    const char* notFoundMessage;     // the encoder is missing at open
    const char* openFailedFormat;    // FFmpeg's code (%d) and text (%s)
    const char* encodeFailedFormat;  // FFmpeg's code (%d), and its text (%s) when encodeFailedText
    bool encodeFailedText;
    bool zeroMaxRate;  // rc_max_rate 0 in the probe and the open
    void (*setProbeOptions)(AVCodecContext* context);
    void (*setOpenOptions)(AVCodecContext* context, const T_VideoEncParams& params, int32_t fps,
                           int32_t kbps);
};

class CSDHw264Encoder : public CSDH264EncoderBase {
public:
    // Closes an encoder that is still open.
    virtual ~CSDHw264Encoder();
    CSDHw264Encoder(const CSDHw264Encoder&) = delete;
    CSDHw264Encoder& operator=(const CSDHw264Encoder&) = delete;

    // Opens for pictures of width x height with a key picture every 3 seconds
    // (fps x 3, clamped to 4 ... 200). Restarts the time stamps.
    bool Open(const T_VideoEncParams* pExternParams, int32_t width, int32_t height, int32_t fps,
              int32_t kbps);
    // The picture format (an FFmpeg pixel format) and size that Encode takes.
    bool GetInputFormat(int32_t* pixelFormat, int32_t* width, int32_t* height);
    // Reopens with new numbers and the stored parameters; time stamps go on.
    // A failed reopen leaves the encoder closed.
    bool Control(int32_t fps, int32_t kbps, int32_t gopSeconds, int32_t width, int32_t height);
    void Close();

    // Encodes one frame of the input format into pRetData. Returns the bytes
    // written; 0 when the encoder gave no packet or the filter kept nothing;
    // -1 when closed, for a null frame or buffer, a frame of another format
    // or size, or a packet of retCapacity bytes or more (nothing is written
    // then); FFmpeg's negative code when encoding failed. pts and dts (each
    // when given) receive the picture's time stamp, in milliseconds, which is
    // also written into the frame's pts; the frame stays the caller's. A
    // raised key-frame request makes this picture a key picture.
    int32_t Encode(int64_t* pts, AVFrame* ptEncFrame, uint8_t* pRetData, int32_t retCapacity,
                   int64_t* dts);

    // The open encoder's context, for inspection while no other thread opens,
    // controls or closes the encoder; null when closed.
    const AVCodecContext* GetCodecContext() const { return m_pContext; }

protected:
    // codecName: null for the kind's own encoder (tests may name another).
    CSDHw264Encoder(const T_Hw264EncoderKind& kind, ISDClock* clock, const char* codecName);
    // A trial open at 1280x720, 25 frames per second and 1,024,000 bit/s.
    static bool Probe(const T_Hw264EncoderKind& kind, const char* codecName);

private:
    // Caller holds m_lock.
    bool OpenCodec(const T_VideoEncParams& params, int32_t width, int32_t height, int32_t fps,
                   int32_t kbps, int32_t gopSeconds);
    void FreeContext();
    // Sends the frame and takes at most one packet; < 0 is FFmpeg's failure.
    int SendAndReceive(AVFrame* frame, AVPacket* packet, bool* gotPacket);
    int32_t CopyPacket(const AVPacket* packet, uint8_t* pRetData, int32_t retCapacity);

    const T_Hw264EncoderKind& m_kind;
    const char* const m_codecName;
    AVCodecContext* m_pContext;  // guarded by m_lock
    int32_t m_nPixelFormat;      // guarded by m_lock
    int32_t m_nWidth;            // guarded by m_lock
    int32_t m_nHeight;           // guarded by m_lock
};
