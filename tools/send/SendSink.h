// Where the sending tool hands its media: one small interface, so that the
// tool's input half (read, decode or copy, pace) stays the same whatever
// sends the media on.
//
// In encode mode a sink receives decoded pictures, in copy mode H.264 access
// units, never both kinds in one run; the sound comes as ADTS frames in both
// modes (the file's own, or encoded again by the tool at its own rate). Every
// call comes from the tool's one thread, in this order: Open, the media calls
// at the file's pace (Stats in between, for the progress line), Close.
// Times are milliseconds of media time since the start of the run (they keep
// rising across --loop rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SDMediaTime.h"
#include "SendPictureShape.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct SendStreamInfo {
    bool copy = false;  // access units and ADTS frames, else pictures and PCM
    bool hasVideo = false;
    bool hasAudio = false;
    int width = 0;  // the source's picture size; 0 without video
    int height = 0;
    SendPictureShape shape;  // how players turn the pictures and shape their pixels
    double frameRate = 0.0;  // --fps, else the source's (0 when unknown)
    AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;  // of the pictures (encode mode)
    int bitrateKbps = 0;                             // --bitrate; 0: the sink's default
    int lossPercent = 0;      // --loss: for the transport's send loss simulator
    std::string peerAddress;  // ADDRESS of ADDRESS:PORT (IPv4)
    uint16_t peerPort = 0;    // the receiver's base port: audio on it, video on it + 2
};

// What a sink knows of its receiver and of what it could not send.
//
// The loss is the receiver's own figure from its reports, per medium: the
// share of datagrams that its reorder buffer found missing when their turn
// came, before the parity or a retransmission repairs them; here the mean
// over the run of the reports in which anything arrived (each report speaks
// of its last 400 ms). The sound's reorder buffer never waits for a late
// datagram, so for the sound that share counts every datagram that came out
// of order as well: a jittery link shows sound "lost" that played whole.
// What the sender knows was repaired: datagrams it sent again at the
// receiver's request, and the key frames the receiver asked for (each one a
// group that nothing could rebuild: the picture froze until a key frame
// came). Both come only from a receiver that asks (FecEnableNack=1).
struct SendSinkStats {
    int64_t bytesSent = -1;          // put on the network so far; -1: not known
    bool network = false;            // a receiver is expected to report
    uint32_t reports = 0;            // reports received so far, both media
    int64_t silentMs = 0;            // since the last report (since the start without one)
    double videoLossPercent = -1.0;  // before repair; -1: no report on that medium yet
    double audioLossPercent = -1.0;  // the same, late datagrams counted as lost (see above)
    // The medium's latest report says that nothing arrived for a while.
    bool videoNothingArriving = false;
    bool audioNothingArriving = false;
    uint32_t videoResent = 0;     // datagrams sent again at the receiver's request
    uint32_t keyFramesAsked = 0;  // the receiver's requests for a key frame
    // Frames handed to the sink that it had no room to send, whole or in part.
    uint64_t videoNotSent = 0;
    uint64_t audioNotSent = 0;
    int32_t rttMs = -1;  // round-trip time; -1: none yet
};

// A network sink's end: once the last frames have left and the parity of
// the FEC groups they began has gone out, it stays this long for the
// receiver to ask for what that parity cannot rebuild, and for the answer
// (a few round trips and the receiver's reorder wait).
constexpr uint32_t kSendLingerMs = 300;

// A network sink's stamps: the media time as the session hands it, kept
// strictly rising per medium (a frame that would not rise gets the last
// stamp + 1 ms), so that a frame handed over late, or two in one
// millisecond, still leave the receiver's jitter buffer at their own pace
// and stay apart in its recording.
struct SendStamper {
    int64_t lastStamp = -1;  // -1: nothing stamped yet
    uint64_t Stamp(int64_t timeMs) {
        lastStamp = MediaTimeRising64(lastStamp, timeMs, 1);
        return static_cast<uint64_t>(lastStamp);
    }
};

class ISendSink {
public:
    virtual ~ISendSink() = default;

    // Before any media. False refuses the run, with the reason in *error.
    virtual bool Open(const SendStreamInfo& info, std::string* error) = 0;

    // Encode mode: one decoded picture at the source's size (as stored, not
    // yet turned or reshaped as info.shape says), in
    // info.pixelFormat: BGR24 packed without padding (linesize[0] == width * 3,
    // so data[0] holds width * height * 3 bytes) or YUV420P (I420) with the
    // frame's own line sizes.
    virtual void OnVideoPicture(const AVFrame& picture, int64_t timeMs) = 0;

    // Copy mode: one H.264 access unit in Annex B form, in decode order; key
    // frames carry their parameter sets.
    virtual void OnVideoAccessUnit(const uint8_t* data, size_t bytes, int64_t timeMs,
                                   bool keyFrame) = 0;
    // Both modes: one AAC-LC frame, 44,100 Hz stereo, with its 7-byte ADTS
    // header; timeMs is the media time of the sound it holds.
    virtual void OnAudioAdts(const uint8_t* data, size_t bytes, int64_t timeMs) = 0;

    // While open, the figures so far; after Close, those at the close (and
    // nothing known before the first Open, or after an Open that was refused
    // once the sink had gone online).
    virtual SendSinkStats Stats() = 0;
    // After the last media, also after a stop: the sink finishes and lets go.
    virtual void Close() = 0;
};
