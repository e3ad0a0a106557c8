// The media engine's life: construction, Create with the choice of encoder
// and the undo of a failed Create, Close, and the statistics.
#include "MediaProcess.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "SDAudioFdkAac.h"
#include "SDLog.h"
#include "SDNvi264_Encoder.h"
#include "SDQsv264_Encoder.h"
#include "SDStreamPack.h"
#include "SDX264_Decoder.h"
#include "SDX264_Encoder.h"

namespace {

// Indexed by a quality already clamped to 0..9; the default quality of 3 picks "faster", and only
// quality 9 reaches "placebo".
constexpr const char* kX264Presets[MEDIA_QUALITY_LEVELS] = {
    "ultrafast", "superfast", "veryfast", "faster",   "fast",
    "medium",    "slow",      "slower",   "veryslow", "placebo"};
// Same index as the x264 table, but the three lowest levels all map to "veryfast" and the two
// highest to "veryslow": quality 0 gives "ultrafast" to x264 and "veryfast" to a hardware encoder.
constexpr const char* kHardwarePresets[MEDIA_QUALITY_LEVELS] = {
    "veryfast", "veryfast", "veryfast", "faster",   "fast",
    "medium",   "slow",     "slower",   "veryslow", "veryslow"};
// MediaProfile returns 1 from this quality upward and 0 below it, so the default quality of 3 gets
// profile 0.
constexpr int32_t kHighProfileQuality = 5;
// Written into level_idc for every encoder, x264 and hardware alike, by EncoderParams.
constexpr int32_t kEncoderLevel = 40;
// Line alignment in bytes given to av_image_get_buffer_size when sizing one hardware input
// picture, which in turn sizes the encode queue's packs.
constexpr int32_t kHwImageAlign = 16;

// Keeps table lookups inside the ten entries: -3 becomes 0, 12 becomes 9, and 4 stays 4.
int32_t ClampQuality(int32_t quality) {
    return quality < 0 ? 0 : quality >= MEDIA_QUALITY_LEVELS ? MEDIA_QUALITY_LEVELS - 1 : quality;
}

// Shared by encoders, decoders and AAC coders, whose Open may have failed after construction.
template <class Encoder>
void CloseAndDelete(Encoder*& encoder, uint8_t& openFlag) {
    // Close is called only for an object whose open flag was set; one whose Open failed is deleted
    // without it.
    if (encoder != nullptr && openFlag != 0) {
        encoder->Close();
    }
    // Pointer null and flag 0 afterwards, so a second call is a no-op: deleting null does nothing.
    openFlag = 0;
    delete encoder;
    encoder = nullptr;
}

}  // namespace

const char* MediaX264Preset(int32_t quality) {
    return kX264Presets[ClampQuality(quality)];
}

const char* MediaHardwarePreset(int32_t quality) {
    return kHardwarePresets[ClampQuality(quality)];
}

int32_t MediaProfile(int32_t quality) {
    return quality >= kHighProfileQuality ? 1 : 0;
}

// The engine's own clock and waiter fall back to the real ones, but the terminal gets the raw
// arguments. A terminal that cannot be allocated leaves m_pTerminal null, which Create then
// refuses.
CMediaProcess::CMediaProcess(int32_t freezeFrame, ISDClock* clock, ISDWaiter* waiter)
    : m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_pWaiter(waiter != nullptr ? waiter : SD_RealWaiter()),
      m_pTerminal(new (std::nothrow) CSDTerminal(this, clock, waiter)),
      m_nFreezeFrame(freezeFrame) {
    m_thdEncode.SetName("VideoEncodeThr");
    // Every stream starts decoding; Create sets them all again.
    for (int32_t& enabled : m_aDecodeEnabled) {
        enabled = 1;
    }
}

CMediaProcess::~CMediaProcess() {
    // Close takes the terminal offline and frees the codecs before the terminal itself is deleted.
    Close();
    delete m_pTerminal;  // offline already
    m_pTerminal = nullptr;
    m_objScaler.Destroy();
}

// ---- Create --------------------------------------------------------------------------------

int CMediaProcess::Create(const char* localIp, uint16_t port, uint32_t jitterMs, int32_t nack) {
    // Held for the whole of Create, and Close takes it first, so the two never interleave.
    CSDMutex create(&m_csCreate);
    // Returns before anything is touched, so an open engine keeps all it has and no undo runs.
    if (IsOpen()) {
        SDLOG_INFO("MediaProcess create failed, should close:%d first!", m_bClosed.load());
        return 0;
    }
    // Every stream's freeze-frame flag and received-streams recorder flag are reset before the
    // terminal can deliver anything.
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        m_aDecodeEnabled[i] = 1;
        m_aDownTsFlag[i] = 0;
    }
    m_nUpTsFlag = 0;
    SDLOG_INFO(
        "MediaProcess create with VideoQuality:%s JittBuff:%d Fec:%s RedunRatio:%d Group:%d "
        "Nack:%d",
        MediaX264Preset(m_nVideoQuality), static_cast<int32_t>(jitterMs), "fix", TERMINAL_FEC_RATIO,
        TERMINAL_FEC_GROUP, nack);
    // x264 must open before the probes: OpenX264 sets the current frame rate and bit rate that
    // OpenHardware passes on. No thread exists yet, so Undo(false).
    if (m_pTerminal == nullptr || !AllocateBuffers() || !OpenX264()) {
        Undo(false);
        return 0;
    }
    // Both probes share these parameters; Nvi is tried only when Qsv did not take the pictures.
    const T_VideoEncParams hardware = EncoderParams(MediaHardwarePreset(m_nVideoQuality));
    ProbeQsv(hardware);
    ProbeNvi(hardware);
    if (m_nHardwareEncode == 0) {
        SDLOG_INFO("Hardware encode is disable! use x264 enc!");
        m_bHardwareInUse = 0;
    }
    // Forgetting the last capture size, the canvas and the scaler makes the first picture after
    // Create prepare them again.
    m_nLastCaptureWidth = 0;
    m_nLastCaptureHeight = 0;
    m_nCanvasWidth = 0;
    m_nCanvasHeight = 0;
    m_nRoiWidth = 0;
    m_nRoiHeight = 0;
    ForgetScaler();
    // The queue comes after the probes because its pack size depends on whether a hardware encoder
    // takes the pictures.
    if (!OpenDecoders() || !OpenAacCoders() || !CreateEncodeQueue()) {
        Undo(false);
        return 0;
    }
    // The thread starts only once the queue it reads exists; a failure still has no thread to
    // stop.
    if (!StartEncodeThread()) {
        Undo(false);
        return 0;
    }
    // Going online is last, so a failure here must stop the running encode thread: Undo(true).
    if (!GoOnline(localIp, port, jitterMs, nack)) {
        Undo(true);
        return 0;
    }
    // Cleared only after every step succeeded; IsOpen stays false during Create.
    m_bClosed = 0;
    return 1;
}

T_VideoEncParams CMediaProcess::EncoderParams(const char* preset) const {
    T_VideoEncParams params{};
    params.level_idc = kEncoderLevel;
    params.profile = MediaProfile(m_nVideoQuality);
    params.vbv = 1;
    // Truncates a preset longer than params.preset rather than overrunning it.
    snprintf(params.preset, sizeof(params.preset), "%s", preset);
    return params;
}

// Zero-filled, as the decoders and the regrouping expect.
bool CMediaProcess::AllocateBuffers() {
    // The test seam is asked before calloc, so a forced failure allocates nothing. Buffers made
    // before a failure stay for Undo's FreeBuffers. With the default 320 x 240 transmit size this
    // buffer is 230,400 bytes.
    if (CreateStepFails(MediaCreateStep::kVideoStreamBuffer, 0) ||
        (m_pVideoStreamBuf = static_cast<uint8_t*>(
             calloc(static_cast<size_t>(m_nVideoStreamBufSize), 1))) == nullptr) {
        SDLOG_INFO("m_pVideoStreamBuf calloc failed");
        return false;
    }
    if (CreateStepFails(MediaCreateStep::kAudioStreamBuffer, 0) ||
        (m_pAudioStreamBuf = static_cast<uint8_t*>(calloc(MEDIA_AUDIO_STREAM_BUF_BYTES, 1))) ==
            nullptr) {
        SDLOG_INFO("m_pAudioStreamBuf calloc failed");
        return false;
    }
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        if (CreateStepFails(MediaCreateStep::kVideoDecodeBuffer, i) ||
            (m_pVideoDecOut[i] = static_cast<uint8_t*>(calloc(MEDIA_VIDEO_DEC_OUT_BYTES, 1))) ==
                nullptr) {
            SDLOG_INFO("m_pVideoDecOut:%d calloc failed", i);
            return false;
        }
    }
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        // Each regrouping buffer holds 8,192 bytes, twice the 4,096-byte block handed to the
        // player, and starts empty.
        m_aPcmCapacity[i] = MEDIA_PCM_BUFFER_BYTES;
        m_aPcmFill[i] = 0;
        if (CreateStepFails(MediaCreateStep::kPcmBuffer, i) ||
            (m_pAudioDecOut[i] = static_cast<uint8_t*>(calloc(MEDIA_PCM_BUFFER_BYTES, 1))) ==
                nullptr) {
            SDLOG_INFO("m_pAudioDecOut:%d calloc failed", i);
            return false;
        }
    }
    return true;
}

bool CMediaProcess::OpenX264() {
    // The flag is cleared before the new encoder exists, so a failed Open leads CloseAndDelete to
    // delete it without Close.
    m_bX264Open = 0;
    m_pX264Encoder = new (std::nothrow) CX264_Encoder;
    // The current rates return to the base 150 kbit/s and 30 frames per second, undoing any
    // earlier ChangeBitrate.
    m_nCurBitRate = m_nBitRate;
    m_nCurFrameRate = m_nFrameRate;
    const T_VideoEncParams params = EncoderParams(MediaX264Preset(m_nVideoQuality));
    if (m_pX264Encoder == nullptr || CreateStepFails(MediaCreateStep::kX264Open, 0) ||
        !m_pX264Encoder->Open(&params, m_nTransWidth, m_nTransHeight, m_nFrameRate, m_nBitRate,
                              m_nGopSeconds)) {
        SDLOG_INFO("X264 Enc open failed!");
        return false;
    }
    m_bX264Open = 1;
    // x264 holds the pictures until a probe's OpenHardware succeeds.
    m_bHardwareInUse = 0;
    return true;
}

namespace {

// What the engine logs about one hardware encoder: its open failed, it got
// no frame, it takes the pictures.
constexpr const char* kQsvLines[3] = {"QsvH264 Enc open failed, will use other enc!",
                                      "QsvH264 av_frame_alloc failed!, use other enc!",
                                      "QsvH264 Enc open success!, support qsv hardware enc!"};
// Same order as kQsvLines, as OpenHardware indexes them: 0 when Open fails, 1 when no frame can be
// had, 2 on success.
constexpr const char* kNviLines[3] = {"NviH264 Enc not support, will use other enc!",
                                      "NviH264 av_frame_alloc failed!, use other enc!",
                                      "NviH264 Enc open success!, support nvi hardware enc!"};

}  // namespace

void CMediaProcess::ProbeQsv(const T_VideoEncParams& params) {
    if (!CQsv264_Encoder::IsSupported() || m_bHardwareInUse != 0) {
        SDLOG_INFO("Qsv Hardware Encode is Not support by this machine!");
        return;
    }
    SDLOG_INFO("Qsv Hardware Encode is support by this machine!");
    OpenHardware(m_pQsvEncoder, m_bQsvOpen, params, kQsvLines);
}

void CMediaProcess::ProbeNvi(const T_VideoEncParams& params) {
    // Asked even when the probe is then skipped.
    const bool supported = CNvi264_Encoder::IsSupported();
    // Qsv already took the pictures; a second hardware encoder is never opened.
    if (m_bHardwareInUse != 0) {
        return;
    }
    if (!supported) {
        SDLOG_INFO("Nvi Hardware Encode is Not support by this machine!");
        return;
    }
    OpenHardware(m_pNviEncoder, m_bNviOpen, params, kNviLines);
}

// A hardware encoder that opens but gets no frame to carry pictures is
// given up, and x264 keeps the pictures.
template <class Encoder>
void CMediaProcess::OpenHardware(Encoder*& encoder, uint8_t& openFlag,
                                 const T_VideoEncParams& params, const char* const (&lines)[3]) {
    // Reset here; CreateEncodeQueue computes it again when a hardware encoder wins.
    m_nHwFrameSize = 0;
    openFlag = 0;
    encoder = new (std::nothrow) Encoder;
    if (encoder == nullptr ||
        !encoder->Open(&params, m_nTransWidth, m_nTransHeight, m_nCurFrameRate, m_nCurBitRate)) {
        SDLOG_ERROR("%s", lines[0]);
        delete encoder;
        encoder = nullptr;
        return;
    }
    m_pHwFrame = av_frame_alloc();
    if (m_pHwFrame == nullptr) {
        encoder->Close();
        delete encoder;
        encoder = nullptr;
        SDLOG_ERROR("%s", lines[1]);
        // x264 keeps the pictures; the encoder pointer is null again, so it will not be probed as
        // open later.
        m_bHardwareInUse = 0;
        return;
    }
    SDLOG_INFO("%s", lines[2]);
    openFlag = 1;
    m_bHardwareInUse = 1;
}

bool CMediaProcess::OpenDecoders() {
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        // Cleared before the new decoder, so one whose Open fails is deleted without Close by
        // CloseDecoders.
        m_bDecoderOpen[i] = 0;
        m_pX264Decoder[i] = new (std::nothrow) CX264_Decoder;
        if (m_pX264Decoder[i] == nullptr || CreateStepFails(MediaCreateStep::kDecoderOpen, i) ||
            !m_pX264Decoder[i]->Open()) {
            SDLOG_INFO("X264 Dec:%d open failed!", i);
            // Stops at the first failing stream; the streams before it stay open until Undo closes
            // them.
            return false;
        }
        m_bDecoderOpen[i] = 1;
        m_aLastDecWidth[i] = 0;
        m_aLastDecHeight[i] = 0;
    }
    return true;
}

bool CMediaProcess::OpenAacCoders() {
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        m_bAacOpen[i] = 0;
        m_pAacCoder[i] = new (std::nothrow) CSDAudioFdkAac;
        if (m_pAacCoder[i] == nullptr || CreateStepFails(MediaCreateStep::kAacOpen, i) ||
            m_pAacCoder[i]->Open() != 1) {
            SDLOG_INFO("CSDAudioFdkAac:%d open fail...\n", i);
            return false;
        }
        m_bAacOpen[i] = 1;
        m_aLastAudioTs[i] = 0;
    }
    return true;
}

bool CMediaProcess::CreateEncodeQueue() {
    // Asked once, before the branch, so the seam fails either kind of queue.
    const bool failed = CreateStepFails(MediaCreateStep::kEncodeQueue, 0);
    if (m_bHardwareInUse == 0) {
        // x264 packs have a fixed size: 60 packs of 3,110,440 bytes.
        m_pEncodeQueue =
            failed ? nullptr : CreateDualQueue(MEDIA_ENCODE_PACKS, MEDIA_ENCODE_PACK_BYTES);
        if (m_pEncodeQueue == nullptr) {
            SDLOG_INFO("MsgQCreate for video encode failed!\n");
            return false;
        }
        return true;
    }
    // At most one hardware pointer is non-null here, since every failed open nulls its own and Nvi
    // is probed only when Qsv did not win; -1 stays when neither reports a format.
    int32_t format = -1;
    int32_t width = 0;
    int32_t height = 0;
    if (m_pQsvEncoder != nullptr) {
        m_pQsvEncoder->GetInputFormat(&format, &width, &height);
    }
    if (m_pNviEncoder != nullptr) {
        m_pNviEncoder->GetInputFormat(&format, &width, &height);
    }
    m_nHwPixelFormat = format;
    // A negative size from av_image_get_buffer_size is its error. NV12 at 320 x 240, for instance,
    // needs 115,200 bytes, so each pack would be 116,264 bytes with the 1,064 extra.
    m_nHwFrameSize = format == -1
                         ? -1
                         : av_image_get_buffer_size(static_cast<AVPixelFormat>(format),
                                                    m_nTransWidth, m_nTransHeight, kHwImageAlign);
    if (m_nHwFrameSize < 0 || format == -1) {
        SDLOG_ERROR("av_image_get_buffer_size failed:%d! format:%d\n", m_nHwFrameSize, format);
        return false;
    }
    m_pEncodeQueue =
        failed ? nullptr
               : CreateDualQueue(MEDIA_ENCODE_PACKS, m_nHwFrameSize + MEDIA_HW_ENCODE_PACK_EXTRA);
    if (m_pEncodeQueue == nullptr) {
        SDLOG_ERROR("MsgQCreate for video hw encode failed, size:%d!\n", m_nHwFrameSize);
        return false;
    }
    return true;
}

bool CMediaProcess::StartEncodeThread() {
    // Set before the thread exists, so it starts in the running state.
    m_nEncodeRun = 1;
    if (CreateStepFails(MediaCreateStep::kEncodeThread, 0) ||
        m_thdEncode.CreateThread(&CMediaProcess::VideoEncodeThreadProc, this,
                                 &CMediaProcess::VideoEncodeThreadStop) != 1) {
        SDLOG_INFO("VideoEncodeThread create failed!.");
        return false;
    }
    return true;
}

bool CMediaProcess::GoOnline(const char* localIp, uint16_t port, uint32_t jitterMs, int32_t nack) {
    // A null address becomes empty, which the header documents as any local address.
    const char* local = localIp != nullptr ? localIp : "";
    // Jitter buffer and NACK settings are given to the terminal before it goes online.
    m_pTerminal->IFace_SetTransParams(jitterMs, nack);
    if (CreateStepFails(MediaCreateStep::kOnline, 0) ||
        m_pTerminal->IFace_OnlineUser(local, port) != 0) {
        SDLOG_ERROR(
            "IFace_OnlineUser failed with type:%d  Local ip:%s port:%d  Remote ip:%s "
            "port:%d!",
            MEDIA_ONLINE_TYPE, local, port, "", 0);
        return false;
    }
    SDLOG_INFO("IFace_OnlineUser success with type:%d  Local ip:%s port:%d  Remote ip:%s port:%d!",
               MEDIA_ONLINE_TYPE, local, port, "", 0);
    return true;
}

// Everything a failed Create made, in the reverse order of need: the encode
// thread before its queue and buffers, the codecs last. The terminal, whose
// online call is the last step, is never left online.
void CMediaProcess::Undo(bool threadStarted) {
    // The thread goes first because it reads the queue, the buffers and the encoders freed below.
    if (threadStarted) {
        StopEncodeThread();
    }
    DestroyDualQueue(&m_pEncodeQueue);
    FreeBuffers();
    CloseEncoders();
    CloseDecoders();
}

void CMediaProcess::StopEncodeThread() {
    // A stop pack wakes a thread waiting on the queue before the run flag clears and CloseThread
    // is called.
    if (m_pEncodeQueue != nullptr) {
        StreamPack_PostStop(m_pEncodeQueue);
    }
    m_nEncodeRun = 0;
    m_thdEncode.CloseThread();
}

void CMediaProcess::FreeBuffers() {
    // free of null does nothing, so a Create that stopped halfway is undone by the same loop as a
    // full one.
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        free(m_pAudioDecOut[i]);
        m_pAudioDecOut[i] = nullptr;
        m_aPcmFill[i] = 0;
        free(m_pVideoDecOut[i]);
        m_pVideoDecOut[i] = nullptr;
    }
    free(m_pVideoStreamBuf);
    m_pVideoStreamBuf = nullptr;
    free(m_pAudioStreamBuf);
    m_pAudioStreamBuf = nullptr;
    // The region canvas is made by the send road, not by Create, but is freed here too.
    free(m_pRegionCanvas);
    m_pRegionCanvas = nullptr;
}

// Every pointer ends null, so that a later Create or Close never touches a
// deleted encoder.
void CMediaProcess::CloseEncoders() {
    CloseAndDelete(m_pX264Encoder, m_bX264Open);
    CloseAndDelete(m_pQsvEncoder, m_bQsvOpen);
    CloseAndDelete(m_pNviEncoder, m_bNviOpen);
    // With every encoder gone, pictures cannot be meant for hardware; av_frame_free accepts a null
    // frame and leaves the pointer null.
    m_bHardwareInUse = 0;
    av_frame_free(&m_pHwFrame);
}

void CMediaProcess::CloseDecoders() {
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        CloseAndDelete(m_pX264Decoder[i], m_bDecoderOpen[i]);
    }
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        CloseAndDelete(m_pAacCoder[i], m_bAacOpen[i]);
    }
}

// ---- Close ---------------------------------------------------------------------------------

void CMediaProcess::Close() {
    // All three engine locks, in the header's order, so no send is in progress while its buffers
    // and coders are freed.
    CSDMutex create(&m_csCreate);
    CSDMutex audio(&m_csAudioSend);
    CSDMutex video(&m_csVideoSend);
    if (!IsOpen()) {
        return;
    }
    // Set first, so IsOpen is false from here on.
    m_bClosed = 1;
    m_pTerminal->IFace_OfflineUser();  // no receive callback runs after this
    // After going offline, so no receive callback runs while the encode side is torn down.
    StopEncodeThread();
    DestroyDualQueue(&m_pEncodeQueue);
    FreeBuffers();
    CloseEncoders();
    CloseDecoders();
    m_objUpTsMux.Close();
    m_nUpTsFlag = 0;
    // Each received-streams recorder flag is cleared before its recorder is closed.
    for (int i = 0; i < MEDIA_STREAM_COUNT; ++i) {
        m_aDownTsFlag[i] = 0;
        m_aDownTsMux[i].Close();
    }
    // The next Create starts with no scaler set up.
    ForgetScaler();
}

// ---- statistics ----------------------------------------------------------------------------

void CMediaProcess::GetLossPercent(float* videoRemote, float* videoLocal, float* audioRemote,
                                   float* audioLocal) {
    // A terminal that failed to allocate leaves the caller's values untouched.
    if (m_pTerminal != nullptr) {
        m_pTerminal->IFace_GetLossPercent(videoRemote, videoLocal, audioRemote, audioLocal);
    }
}

void CMediaProcess::GetBitrates(float* videoSend, float* videoRecv, float* audioSend,
                                float* audioRecv) {
    if (m_pTerminal != nullptr) {
        m_pTerminal->IFace_GetBitrates(videoSend, videoRecv, audioSend, audioRecv);
    }
}
