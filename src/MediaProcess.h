// The media engine: the one object between the dialog and the terminal.
//
// It owns the terminal (CSDTerminal, with the engine as its owner), one x264
// encoder and at most one hardware H.264 encoder, six H.264 decoders, six
// AAC coders, the picture scaler, the encode queue with its encode thread
// "VideoEncodeThr", and the MPEG-TS recorders (one for the sent streams, six
// for the received ones). Only stream index 0 is ever used: the terminal
// hands on stream 0 alone.
//
//   receive:  terminal output threads -> OnRecvVideo / OnRecvAudio
//             (MediaProcessRecv.cpp): recording, the freeze-frame rule,
//             decoding -> DisplayRemoteVideo / PlayRemoteAudio, which the
//             dialog's subclass routes to its sinks
//   send:     PCM -> SendAudioData (AAC at once, caller's thread) -> terminal;
//             pictures -> SendVideoData (converted on the caller's thread,
//             MediaProcessSend.cpp) -> encode queue -> "VideoEncodeThr"
//             (MediaProcessEncode.cpp) -> encoder -> terminal; both are
//             recorded when the sent-streams recorder is on (the dialog
//             client never feeds this side)
//
// Create builds everything and undoes all of it on any failure; Close takes
// the terminal offline first (no receive callback runs after that), then
// stops the encode thread and frees the codecs. The receive callbacks take
// no engine lock: they run on the terminal's output threads, which going
// offline stops before anything they use is freed.
//
// Locks, in this order: create, audio-send, video-send, then the terminal's.
#pragma once

#include <atomic>
#include <cstdint>

#include "SDBmpZoom.h"
#include "SDClock.h"
#include "SDDualQueue.h"
#include "SDMutex.h"
#include "SDTerminal.h"
#include "SDThread.h"
#include "SDTsMux.h"
#include "SDVideoEncParams.h"
#include "SDWaiter.h"
#include "VideoOutputPack.h"

class CX264_Encoder;
class CQsv264_Encoder;
class CNvi264_Encoder;
class CX264_Decoder;
class CSDAudioFdkAac;
struct AVFrame;

constexpr int MEDIA_STREAM_COUNT = 6;
// A decoded picture's buffer: the decoder writes I420 (the layout it opens
// with and the display takes), so it has room for exactly the pictures that
// the display shows; a larger one is refused by the decoder, with its line.
constexpr int32_t MEDIA_VIDEO_DEC_OUT_BYTES = static_cast<int32_t>(VIDEO_OUTPUT_PICTURE_MAX);
constexpr int32_t MEDIA_AUDIO_STREAM_BUF_BYTES = 2048;
constexpr int32_t MEDIA_PCM_BUFFER_BYTES = 8192;
constexpr int32_t MEDIA_PCM_BLOCK_BYTES = 4096;  // what the audio player takes at once
constexpr int32_t MEDIA_ENCODE_PACKS = 60;
constexpr int32_t MEDIA_ENCODE_PACK_BYTES = 3110440;
constexpr int32_t MEDIA_HW_ENCODE_PACK_EXTRA = 1064;  // beyond the hardware frame size
constexpr int32_t MEDIA_VIDEO_QUALITY = 3;
constexpr int MEDIA_QUALITY_LEVELS = 10;
constexpr int32_t MEDIA_ONLINE_TYPE = 2;  // in the online call's log lines

// The pack of the encode queue: a 36-byte header, then the picture (I420 at
// the transmit size with x264, the hardware encoder's input format with a
// hardware encoder).
struct VideoEncodePack {
    int32_t type;    // PACK_TYPE_VIDEO (10002), PACK_TYPE_SKIP (10001) or PACK_TYPE_STOP (10004)
    int32_t length;  // picture bytes
    int32_t reserved;
    // 1: the picture carries its media time in ms (SendVideoDataAt), which
    // its access unit leaves with; 0: the terminal stamps the access unit
    // when it leaves the encoder. Two halves, so that the header stays 36
    // bytes without padding.
    uint32_t timed;
    uint32_t timeLow;
    uint32_t timeHigh;
    uint8_t reserved2[12];

    uint8_t* Picture() { return reinterpret_cast<uint8_t*>(this + 1); }
    void SetTime(const uint64_t* timeMs) {
        timed = timeMs != nullptr ? 1 : 0;
        timeLow = timeMs != nullptr ? static_cast<uint32_t>(*timeMs) : 0;
        timeHigh = timeMs != nullptr ? static_cast<uint32_t>(*timeMs >> 32) : 0;
    }
    uint64_t Time() const { return uint64_t{timeHigh} << 32 | timeLow; }
};
static_assert(sizeof(VideoEncodePack) == 36, "the encode pack's header is 36 bytes");

// The region of interest inside a captured picture, in pixels.
struct T_VideoRoi {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

// Presets and profile by video quality 0..9.
const char* MediaX264Preset(int32_t quality);
const char* MediaHardwarePreset(int32_t quality);
int32_t MediaProfile(int32_t quality);

// The resource steps of Create, in order, for the failure seam.
enum class MediaCreateStep {
    kVideoStreamBuffer,
    kAudioStreamBuffer,
    kVideoDecodeBuffer,  // one per stream
    kPcmBuffer,          // one per stream
    kX264Open,
    kDecoderOpen,  // one per stream
    kAacOpen,      // one per stream
    kEncodeQueue,
    kEncodeThread,
    kOnline,
};

class CMediaProcess : public CSDTermCmdIFace {
public:
    // freezeFrame: stop decoding at a damaged frame until the next clean key
    // frame. clock and waiter: for the terminal and the encode thread (null:
    // the real ones).
    explicit CMediaProcess(int32_t freezeFrame, ISDClock* clock = nullptr,
                           ISDWaiter* waiter = nullptr);
    // Closes an engine that is still open, then frees the rest.
    ~CMediaProcess() override;
    CMediaProcess(const CMediaProcess&) = delete;
    CMediaProcess& operator=(const CMediaProcess&) = delete;

    // Opens the codecs, the encode queue and thread and takes the terminal
    // online on the local address (empty: any) and base port. 1, or 0 with
    // everything undone (logged); an open engine is refused and unchanged.
    int Create(const char* localIp, uint16_t port, uint32_t jitterMs, int32_t nack);
    // Offline, then frees what Create made; safe when closed.
    void Close();
    bool IsOpen() const { return m_bClosed.load() == 0; }

    // Loss in per cent (video reported by the peer, video here, the same for
    // audio) and bit rates in kbit/s (video sent, received, audio sent,
    // received); 100.0 and 0.0 while the terminal is offline.
    void GetLossPercent(float* videoRemote, float* videoLocal, float* audioRemote,
                        float* audioLocal);
    void GetBitrates(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv);

    // ---- receive side (MediaProcessRecv.cpp) ----
    void OnRecvVideo(const uint8_t* data, uint32_t length, uint32_t pts,
                     T_VideoFrameInfo info) override;
    void OnRecvAudio(const uint8_t* data, uint32_t length, uint32_t timestamp,
                     T_AudioFrameInfo info) override;
    // The AAC decoder's PCM sink; regroups into 4,096-byte blocks.
    static int32_t OnDecodedAudio(void* engine, int32_t streamIndex, const uint8_t* pcm,
                                  int32_t bytes);
    // Records the received streams into path; 1 when the recorder is open.
    int CreateDownTsMux(const char* path);
    // Stops the receive callbacks from writing, then closes the recorder.
    void CloseDownTsMux();

    // ---- send side (MediaProcessSend.cpp) ----
    // PCM of 44,100 Hz stereo 16-bit, a multiple of 4,096 bytes: encoded at
    // once and every AAC frame sent in order. Under the audio-send lock.
    void SendAudioData(uint32_t bytes, const uint8_t* pcm);
    // Encodes frame by frame into m_pAudioStreamBuf and sends each unit; 0.
    int EncodeAudio(uint32_t bytes, const uint8_t* pcm);
    // A packed BGR24 picture of width x height (bytes: at least width x
    // height x 3). With a region, only the region travels, centred on a
    // black canvas of the transmit aspect ratio. Converted to the encoder's
    // size and format here, encoded on the encode thread. Under the
    // video-send lock.
    void SendVideoData(const T_VideoRoi* roi, uint32_t width, uint32_t height, uint32_t bytes,
                       const uint8_t* picture);
    // A frame of any FFmpeg pixel format at any size (the caller keeps it).
    void SendVideoData(int32_t srcFormat, const AVFrame* frame);
    // The same two for a source whose pictures carry their own media times
    // (a file): the access unit leaves with the picture's time in ms
    // (IFace_SendVideoStreamAt) instead of the moment it leaves the encoder,
    // so that it keeps its place beside sound stamped the same way whatever
    // the queue and the encoder take. The encoders give each picture's
    // access unit out at once (no look-ahead, no B-frames).
    void SendVideoDataAt(const T_VideoRoi* roi, uint32_t width, uint32_t height, uint32_t bytes,
                         const uint8_t* picture, uint64_t timeMs);
    void SendVideoDataAt(int32_t srcFormat, const AVFrame* frame, uint64_t timeMs);
    // Copies the region (x, y, rw, rh) of a BGR24 picture of w x h into the
    // centre of a canvas of cw x ch; refuses (logged) a region that does not
    // fit the canvas or reaches beyond the picture. True when copied.
    bool CopyRoi(uint32_t w, const uint8_t* picture, uint32_t h, uint32_t x, uint32_t y,
                 uint32_t rw, uint32_t rh, uint8_t* canvas, uint32_t cw, uint32_t ch);
    // The next picture from x264 is an IDR picture and its time stamps restart.
    void RequestIDR();
    // The size of the last picture decoded on stream index; 1, or 0 when none.
    int GetDecodedSize(int index, uint32_t* width, uint32_t* height) const;
    // Records what is sent into path; 1 when the recorder is open.
    int CreateUpTsMux(const char* path);
    void CloseUpTsMux();
    // x264's bit rate := the engine's bit rate (150 kbit/s) x factor.
    void ChangeBitrate(float factor);

    // ---- what the dialog's subclass routes on (output threads) ----
    // One decoded I420 picture of width x height, valid only during the call.
    virtual void DisplayRemoteVideo(const uint8_t* /*picture*/, uint32_t /*width*/,
                                    uint32_t /*height*/, uint32_t /*timestamp*/) {}
    // One block of PCM (44,100 Hz, stereo, 16-bit), valid only during the call.
    virtual void PlayRemoteAudio(const uint8_t* /*pcm*/, uint32_t /*bytes*/,
                                 uint32_t /*timestamp*/) {}
    // The picture with the shape of its pixels as its stream gives it; the
    // engine calls this one. By default it drops the shape and hands the
    // picture to the four-value slot, so that a subclass that overrides only
    // that one still receives every picture. Declared after the two slots
    // above so that they keep their places.
    virtual void DisplayRemoteVideo(const uint8_t* picture, uint32_t width, uint32_t height,
                                    uint32_t timestamp, VideoPixelAspect /*pixel*/) {
        DisplayRemoteVideo(picture, width, height, timestamp);
    }

    // ---- encode thread (MediaProcessEncode.cpp) ----
    static int VideoEncodeThreadProc(void* engine);
    static int VideoEncodeThreadStop(void* engine);

    // ---- inspection ----
    CSDTerminal* Terminal() const { return m_pTerminal; }
    DualQueue* EncodeQueue() const { return m_pEncodeQueue; }
    bool HardwareInUse() const { return m_bHardwareInUse != 0; }
    // The size of every picture the encoder takes (SendVideoData scales to it).
    int32_t TransmitWidth() const { return m_nTransWidth; }
    int32_t TransmitHeight() const { return m_nTransHeight; }
    CX264_Encoder* X264Encoder() const { return m_pX264Encoder; }
    CQsv264_Encoder* QsvEncoder() const { return m_pQsvEncoder; }
    CNvi264_Encoder* NviEncoder() const { return m_pNviEncoder; }
    CX264_Decoder* Decoder(int index) const { return m_pX264Decoder[index]; }
    CSDAudioFdkAac* AacCoder(int index) const { return m_pAacCoder[index]; }
    bool DownTsMuxOn() const { return m_aDownTsFlag[0].load() != 0; }
    int32_t PcmFill(int index) const { return m_aPcmFill[index]; }
    int32_t CurrentBitRate() const { return m_nCurBitRate.load(); }
    bool UpTsMuxOn() const { return m_nUpTsFlag.load() != 0; }

protected:
    // Test seam: true makes that step of Create fail as if its resource
    // could not be had (index: the stream of a per-stream step).
    virtual bool CreateStepFails(MediaCreateStep /*step*/, int /*index*/) { return false; }

private:
    // ---- Create and its undo (MediaProcess.cpp); caller holds m_csCreate ----
    bool AllocateBuffers();
    bool OpenX264();
    void ProbeQsv(const T_VideoEncParams& params);
    void ProbeNvi(const T_VideoEncParams& params);
    // lines: what to log when the open fails, when no frame can be had, and
    // when the encoder takes the pictures.
    template <class Encoder>
    void OpenHardware(Encoder*& encoder, uint8_t& openFlag, const T_VideoEncParams& params,
                      const char* const (&lines)[3]);
    bool OpenDecoders();
    bool OpenAacCoders();
    bool CreateEncodeQueue();
    bool StartEncodeThread();
    bool GoOnline(const char* localIp, uint16_t port, uint32_t jitterMs, int32_t nack);
    void Undo(bool threadStarted);
    void StopEncodeThread();
    void FreeBuffers();
    void CloseEncoders();
    void CloseDecoders();
    T_VideoEncParams EncoderParams(const char* preset) const;

    // ---- receive side ----
    void RegroupPcm(int index, const uint8_t* pcm, int32_t bytes);

    // ---- send side; the caller holds the video-send lock ----
    // The two forms of SendVideoData; timeMs: the picture's media time, or
    // null to have it stamped when it leaves the encoder. They take the lock.
    void SendCapture(const T_VideoRoi* roi, uint32_t width, uint32_t height, uint32_t bytes,
                     const uint8_t* picture, const uint64_t* timeMs);
    void SendFrame(int32_t srcFormat, const AVFrame* frame, const uint64_t* timeMs);
    // Makes the scaler convert srcFormat pictures of width x height to the
    // transmit size, unless it does so already; false on failure (the
    // caller logs it, in the words of its form).
    bool PrepareScaler(int32_t srcFormat, int32_t width, int32_t height, bool quality);
    void LogScalerFailure(int32_t width, int32_t height) const;
    void ForgetScaler();
    // Makes the region canvas for a region of rw x rh; false when it cannot.
    bool PrepareCanvas(uint32_t rw, uint32_t rh);
    // Queues one picture, converted by zoom into the pack's picture, with
    // its media time (null: none).
    template <class Zoom>
    void QueuePicture(Zoom&& zoom, const uint64_t* timeMs);
    // Hands one encoded video or audio frame to the sent-streams recorder.
    void RecordSentVideo(const uint8_t* data, int32_t bytes);
    void RecordSentAudio(const uint8_t* data, int32_t bytes);

    // ---- encode thread ----
    void EncodeLoop();
    void EncodePicture(VideoEncodePack* pack);
    void EncodeHardware(VideoEncodePack* pack);
    // Returns the pack to the pool and sends its access unit of bytes (none
    // when 0 or less) from m_pVideoStreamBuf.
    void SendEncoded(VideoEncodePack* pack, int32_t bytes);

    ISDClock* m_pClock;  // the sent-streams recording's time stamps
    ISDWaiter* m_pWaiter;
    CSDTerminal* m_pTerminal;
    CSDThread m_thdEncode;  // "VideoEncodeThr"
    std::atomic<int32_t> m_nEncodeRun{1};
    DualQueue* m_pEncodeQueue = nullptr;
    CSDBmpZoom m_objScaler;
    int32_t m_nVideoQuality = MEDIA_VIDEO_QUALITY;
    int32_t m_nHardwareEncode = 1;  // nothing changes it
    int32_t m_nTransWidth = 320;
    int32_t m_nTransHeight = 240;
    int32_t m_nVideoStreamBufSize = 320 * 240 * 3;

    // Capture and region of interest of the send road; cleared by Create.
    int32_t m_nLastCaptureWidth = 0;
    int32_t m_nLastCaptureHeight = 0;
    uint8_t* m_pRegionCanvas = nullptr;
    int32_t m_nCanvasWidth = 0;
    int32_t m_nCanvasHeight = 0;
    uint32_t m_nRoiWidth = 0;  // the region size the canvas was made for
    uint32_t m_nRoiHeight = 0;
    // What the scaler converts from; the scaler is re-made whenever a
    // picture differs in any of these.
    bool m_bScalerReady = false;
    int32_t m_nScalerFormat = -1;
    int32_t m_nScalerWidth = 0;
    int32_t m_nScalerHeight = 0;
    bool m_bScalerQuality = false;

    uint8_t* m_pVideoStreamBuf = nullptr;              // one encoded video frame (encode thread)
    uint8_t* m_pAudioStreamBuf = nullptr;              // encoded audio (send road)
    uint8_t* m_pVideoDecOut[MEDIA_STREAM_COUNT] = {};  // decoded pictures
    uint8_t* m_pAudioDecOut[MEDIA_STREAM_COUNT] = {};  // PCM regrouping
    int32_t m_aPcmCapacity[MEDIA_STREAM_COUNT] = {};
    int32_t m_aPcmFill[MEDIA_STREAM_COUNT] = {};  // the audio output thread's while open

    CX264_Encoder* m_pX264Encoder = nullptr;
    uint8_t m_bX264Open = 0;
    uint8_t m_bHardwareInUse = 0;  // pictures go to the hardware encoder
    CQsv264_Encoder* m_pQsvEncoder = nullptr;
    uint8_t m_bQsvOpen = 0;
    CNvi264_Encoder* m_pNviEncoder = nullptr;
    uint8_t m_bNviOpen = 0;
    int32_t m_nHwFrameSize = 0;
    int32_t m_nHwPixelFormat = -1;
    AVFrame* m_pHwFrame = nullptr;

    CX264_Decoder* m_pX264Decoder[MEDIA_STREAM_COUNT] = {};
    uint8_t m_bDecoderOpen[MEDIA_STREAM_COUNT] = {};
    int32_t m_nBitRate = 150;  // kbit/s
    int32_t m_nFrameRate = 30;
    int32_t m_nGopSeconds = 5;
    std::atomic<int32_t> m_nCurBitRate{150};
    std::atomic<int32_t> m_nCurFrameRate{30};
    // Written by the video output thread, read by GetDecodedSize.
    std::atomic<uint32_t> m_aLastDecWidth[MEDIA_STREAM_COUNT] = {};
    std::atomic<uint32_t> m_aLastDecHeight[MEDIA_STREAM_COUNT] = {};

    CSDAudioFdkAac* m_pAacCoder[MEDIA_STREAM_COUNT] = {};
    uint8_t m_bAacOpen[MEDIA_STREAM_COUNT] = {};

    SDCriticalSection m_csCreate;
    std::atomic<uint8_t> m_bClosed{1};
    SDCriticalSection m_csAudioSend;  // the send road's; after m_csCreate
    SDCriticalSection m_csVideoSend;  // after m_csAudioSend

    uint32_t m_aLastAudioTs[MEDIA_STREAM_COUNT] = {};   // the audio output thread's
    int32_t m_aDecodeEnabled[MEDIA_STREAM_COUNT] = {};  // the freeze-frame state (video thread)
    int32_t m_nFreezeFrame;

    std::atomic<int32_t> m_nUpTsFlag{0};
    CTsMux m_objUpTsMux;  // the sent streams
    // The last time stamps recorded (90 kHz), -1 for none: the encode
    // thread's and the audio sender's.
    std::atomic<int64_t> m_nUpVideoTs{-1};
    std::atomic<int64_t> m_nUpAudioTs{-1};
    // The received streams: the flag says whether the output threads write.
    std::atomic<int32_t> m_aDownTsFlag[MEDIA_STREAM_COUNT] = {};
    CTsMux m_aDownTsMux[MEDIA_STREAM_COUNT];

    CSDLogEvery m_badPcmLog{100};
    // The send side's refusals, which a capture loop would repeat.
    CSDLogEvery m_badAudioLog{100};
    CSDLogEvery m_pcmSizeLog{100};
    CSDLogEvery m_badVideoLog{100};
    CSDLogEvery m_nullFrameLog{100};
    CSDLogEvery m_badRoiLog{100};
    CSDLogEvery m_noPackLog{100};
    CSDLogEvery m_zoomLog{100};
};
