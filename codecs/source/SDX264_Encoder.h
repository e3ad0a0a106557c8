// The software H.264 encoder: one libx264 encoder that turns I420 pictures
// into Annex B access units, with each picture's time stamp and the size of
// every NAL unit. Tuned for latency: one thread, no look-ahead, no B-frames,
// the "zerolatency" tune, so every picture leaves at once.
//
// Open, Control, Close, Encode and the queries hold the object's lock for
// their whole run, so the encode thread and the user-interface thread may
// call them at any time. RequestIDR and ResetClock (CSDH264EncoderBase) take
// no lock and may run on any thread beside them.
#pragma once

#include <cstdint>

#include "SDClock.h"
#include "SDH264EncoderBase.h"

struct x264_param_t;
struct T_X264EncCtx;

// Entries of the NAL size list that Encode fills.
constexpr uint32_t unMaxBlkCnt = 1024;

// Switches of an open beyond the parameter block; Open uses the defaults.
struct T_X264EncSwitches {
    bool keepStartCodes = true;  // false: units leave without their start codes
    bool stamps90kHz = false;    // time stamps in 90 kHz units instead of milliseconds
    int32_t sliceMaxSize = 0;    // bytes; 0: no limit
};

class CX264_Encoder : public CSDH264EncoderBase {
public:
    // `clock` times the pictures (milliseconds); null selects the system clock.
    explicit CX264_Encoder(ISDClock* clock = nullptr);
    // Closes an encoder that is still open.
    virtual ~CX264_Encoder();
    CX264_Encoder(const CX264_Encoder&) = delete;
    CX264_Encoder& operator=(const CX264_Encoder&) = delete;

    // Opens for I420 pictures of width x height; the key-frame distance is
    // fps x gopSeconds, clamped to 4 ... 200. Restarts the time stamps.
    bool Open(const T_VideoEncParams* pExternParams, int32_t width, int32_t height, int32_t fps,
              int32_t kbps, int32_t gopSeconds);
    bool Open(const T_VideoEncParams* pExternParams, int32_t width, int32_t height, int32_t fps,
              int32_t kbps, int32_t gopSeconds, const T_X264EncSwitches& switches);
    // Reopens with new numbers and the stored parameters; time stamps go on.
    // A failed reopen leaves the encoder closed.
    bool Control(int32_t fps, int32_t kbps, int32_t gopSeconds, int32_t width, int32_t height);
    void Close();

    // Encodes one I420 picture of the opened size (Y, then U and V at W/2
    // stride) into pRetData. Returns the bytes written; 0 when closed (not an
    // error) or when the encoder gave nothing; -1 for a null buffer, an
    // encoder failure or an access unit larger than retCapacity (nothing is
    // written then). nalSizes, when given, has unMaxBlkCnt entries: it is
    // cleared and receives each unit's size in output order. pts and dts,
    // when both are given, receive the access unit's time stamps.
    int32_t Encode(int64_t* pts, int64_t* dts, const uint8_t* data, uint8_t* pRetData,
                   int32_t retCapacity, uint32_t* nalSizes);
    // The same for a caller that gives pRetData room for one whole access
    // unit without naming its size: nothing bounds what is written.
    int32_t Encode(int64_t* pts, int64_t* dts, const uint8_t* data, uint8_t* pRetData,
                   uint32_t* nalSizes);

    // libx264's parameters as the last open set them, for inspection while
    // no other thread opens or controls the encoder.
    const x264_param_t* GetX264Params() const;

private:
    // Caller holds m_lock.
    bool OpenCodec(int32_t width, int32_t height, int32_t fps, int32_t kbps, int32_t gopSeconds,
                   const T_VideoEncParams& params, const T_X264EncSwitches& switches);
    int32_t EncodePicture(int64_t* pts, int64_t* dts, uint8_t* pRetData, int32_t retCapacity,
                          uint32_t* nalSizes);

    T_X264EncCtx* m_ptCtx;          // guarded by m_lock
    T_X264EncSwitches m_tSwitches;  // guarded by m_lock
};
