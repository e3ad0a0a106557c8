// The receive side of the media process: the hub's delivery threads queue
// every terminal packet with its arrival time, and one output thread per
// medium releases the packets by the jitter buffer's rule and hands them on
// (video through the frame reassembly).
//
// Audio packs are queued in the order of their timestamps: a frame that the
// transport hands on a place or a few late (its datagram was overtaken on
// the way) goes directly behind the last queued frame stamped no later, when
// that is one of the last AVPROCESS_AUDIO_MAX_PASS + 1 frames queued; behind
// frames stamped later the jitter buffer would drop it as out of line. It
// passes only frames of its own time line (stamped at most the step limit
// later). It
// never goes in front of the head, which the output thread may be judging:
// a frame whose successor is at the head or has left is queued at the tail
// and dropped as before. Video packs keep their order of arrival: the
// transport's reorder buffer already puts a frame's slices in order, and
// they share one timestamp.
#include <cassert>
#include <cstring>

#include "SDAVProcess.h"
#include "SDLog.h"
#include "SDMediaHeader.h"
#include "SDMediaTime.h"

namespace {

// Receive packs in the order of their timestamps, on one time line: a pack
// passes one stamped later within the step limit. Packs of another time line
// (a jump, or forged ones beside the stream) keep their order of arrival,
// which the jitter buffer's judgement of a new line reads as the order in
// which the lines went on. Nothing passes a pack that is not audio (a stop
// pack).
bool AudioPackBefore(const unsigned char* a, const unsigned char* b) {
    const StreamPack* first = reinterpret_cast<const StreamPack*>(a);
    const StreamPack* second = reinterpret_cast<const StreamPack*>(b);
    if (first->type != PACK_TYPE_AUDIO || second->type != PACK_TYPE_AUDIO) {
        return false;
    }
    const int64_t ahead =
        MediaTimeDiff(MediaHeader_Pts(second->data), MediaHeader_Pts(first->data));
    return ahead > 0 && ahead <= JITTER_AUDIO_STEP_RESYNC_MS;
}

}  // namespace

// ---- receive handlers (the hub's delivery threads) ---------------------------------------------

void CAVProcess::OnReciveVideoData(int32_t length, const uint8_t* data) {
    QueueReceived(Medium::kVideo, length, data);
}

void CAVProcess::OnReciveAudioData(int32_t length, const uint8_t* data) {
    QueueReceived(Medium::kAudio, length, data);
}

// A packet without a whole media header is refused before any header byte
// is read.
void CAVProcess::QueueReceived(Medium medium, int32_t length, const uint8_t* data) {
    if (!IsQueueable(medium, length, data)) {
        return;
    }
    const bool video = medium == Medium::kVideo;
    DualQueue* pool = video ? m_pVideoRecvPool : m_pAudioRecvPool;
    StreamPack* pack = AsStreamPack(GetEmptyPack(pool));
    if (pack == nullptr) {
        if (m_recvPoolEmptyLog.Tick()) {
            SDLOG_WARN(video ? "Empty pack is exhaust when call OnReciveVideoData for queue:%d!"
                             : "Empty pack is exhaust when call OnReciveAudioData for queue:%d!",
                       AVPROCESS_STREAM_INDEX);
        }
        return;
    }
    pack->type = video ? PACK_TYPE_VIDEO : PACK_TYPE_AUDIO;
    pack->length = static_cast<uint32_t>(length);
    pack->reserved = 0;
    pack->arrival = SD_GetTimeval(m_pClock);
    pack->sourceEpoch = static_cast<uint8_t>((video ? m_videoSource : m_audioSource).Epoch());
    std::memcpy(pack->data, data, static_cast<size_t>(length));
    if (video) {
        PushFullPack(pool, reinterpret_cast<unsigned char*>(pack));
    } else {
        PushFullPackOrdered(pool, reinterpret_cast<unsigned char*>(pack), AVPROCESS_AUDIO_MAX_PASS,
                            &AudioPackBefore);
    }
}

// The header's whole, of the stream served, and the packet fits a pack.
bool CAVProcess::IsQueueable(Medium medium, int32_t length, const uint8_t* data) {
    const bool video = medium == Medium::kVideo;
    if (data == nullptr || length < MEDIA_HEADER_LEN) {
        LogBadReceiveLength(medium, length, AVPROCESS_STREAM_INDEX);
        return false;
    }
    const uint8_t index = data[MEDIA_HEADER_STREAM_OFFSET];
    if (index != AVPROCESS_STREAM_INDEX) {
        CSDLogEvery& log = video ? m_wrongVideoIndexLog : m_wrongAudioIndexLog;
        if (log.Tick()) {
            SDLOG_ERROR(video ? "invalid video packet recv with index:%d!"
                              : "invalid audio packet recv with index:%d!",
                        index);
        }
        return false;
    }
    if (length > STREAM_PACK_DATA_SIZE ||
        (video ? m_pVideoRecvPool : m_pAudioRecvPool) == nullptr) {
        LogBadReceiveLength(medium, length, index);
        return false;
    }
    return true;
}

void CAVProcess::LogBadReceiveLength(Medium medium, int32_t length, int32_t index) {
    if (m_badLengthLog.Tick()) {
        SDLOG_ERROR(medium == Medium::kVideo
                        ? "Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!"
                        : "Invalid len:%d with index:%d when call OnReciveAudioData!!",
                    length, index);
    }
}

// ---- output threads -----------------------------------------------------------------------------

// The output threads' routines and stop callbacks serve stream index 0 only.
CAVProcess* CAVProcess::OutputThreadOwner(void* process, void* index) {
    const int32_t served = index != nullptr ? *static_cast<int32_t*>(index) : -1;
    if (process == nullptr || served != AVPROCESS_STREAM_INDEX) {
        SDLOG_ERROR("Point is NULL!, Thread:%d", served);
        return nullptr;
    }
    return static_cast<CAVProcess*>(process);
}

int CAVProcess::VideoOutputThreadProc(void* process, void* index) {
    CAVProcess* self = OutputThreadOwner(process, index);
    if (self == nullptr) {
        return -1;
    }
    self->OutputLoop(Medium::kVideo);
    return 0;
}

int CAVProcess::AudioOutputThreadProc(void* process, void* index) {
    CAVProcess* self = OutputThreadOwner(process, index);
    if (self == nullptr) {
        return -1;
    }
    self->OutputLoop(Medium::kAudio);
    return 0;
}

int CAVProcess::VideoOutputThreadStop(void* process, void* index) {
    CAVProcess* self = OutputThreadOwner(process, index);
    if (self == nullptr) {
        return -1;
    }
    self->m_nVideoOutputRun = 0;
    return 0;
}

int CAVProcess::AudioOutputThreadStop(void* process, void* index) {
    CAVProcess* self = OutputThreadOwner(process, index);
    if (self == nullptr) {
        return -1;
    }
    self->m_nAudioOutputRun = 0;
    return 0;
}

// The jitter buffer: the head pack stays queued until the release rule lets
// it go. The release state lives as long as the thread. Every queued pack
// holds a whole media header (QueueReceived made sure of it).
void CAVProcess::OutputLoop(Medium medium) {
    const bool video = medium == Medium::kVideo;
    const std::atomic<int32_t>& run = video ? m_nVideoOutputRun : m_nAudioOutputRun;
    DualQueue* pool = video ? m_pVideoRecvPool : m_pAudioRecvPool;
    T_OutputState state(video ? CSDJitterBuffer::kVideo : CSDJitterBuffer::kAudio, m_jitterLimits,
                        m_pClock);
    while (run.load() == 1 && pool != nullptr) {
        const OutputStep step = OutputOnce(medium, state);
        if (step == OutputStep::kPause) {
            m_pWaiter->Sleep(AVPROCESS_IDLE_MS);
        } else if (step == OutputStep::kStop) {
            break;
        }
    }
    DropHeld(pool, state);
}

// One pass: the head pack is released and handed on, held, or taken aside
// out of line; packs taken aside are judged by the heads behind them, and go
// on first, in order, when the stream jumped to them (the old time line fell
// silent while they went on), else they are dropped. The first pack of a new
// source of the medium (each pack carries its source's epoch) starts a new
// time line: a new sender's timing starts at its own first packet, not while
// the old one's last frames still wait. Should the old source's tail reach
// the queue only after the change (a group the transport still held for
// it), the new source's packets are off the line that tail began and are
// taken aside until the tail has been silent for the window: nothing is
// lost. The frame reassembly forgets the old source's frames, so that none
// of the new one's is taken for a late slice of them.
CAVProcess::OutputStep CAVProcess::OutputOnce(Medium medium, T_OutputState& state) {
    const bool video = medium == Medium::kVideo;
    const std::atomic<int32_t>& run = video ? m_nVideoOutputRun : m_nAudioOutputRun;
    DualQueue* pool = video ? m_pVideoRecvPool : m_pAudioRecvPool;
    const StreamPack* head = AsStreamPack(FrontFullPack(pool));
    if (head != nullptr && head->type != PACK_TYPE_STOP && head->sourceEpoch != state.sourceEpoch) {
        state.sourceEpoch = head->sourceEpoch;
        state.jitter.Restart();
        DropHeld(pool, state);  // judged against the old source's time line
        if (video) {
            m_assembler.NewLine();  // a restarted sender may number its frames as before
        }
    }
    if (!state.held.empty() && !state.heldConfirmed && JudgeHeld(pool, head, state)) {
        return OutputStep::kAgain;
    }
    const bool fromHeld = state.heldConfirmed && !state.held.empty();
    const StreamPack* subject = fromHeld ? state.held.front() : head;
    if (subject == nullptr) {
        return OutputStep::kPause;
    }
    if (subject->type != PACK_TYPE_STOP) {
        const CSDJitterBuffer::Step step =
            state.jitter.Decide(SD_TimevalToMs(subject->arrival), MediaHeader_Pts(subject->data));
        if (step == CSDJitterBuffer::kWait) {
            return OutputStep::kPause;
        }
        if (step == CSDJitterBuffer::kAgain) {
            return OutputStep::kAgain;
        }
        if (step == CSDJitterBuffer::kHold) {
            // Packs confirmed as the start of a time line are in line with it.
            assert(!fromHeld);
            state.held.push_back(AsStreamPack(PopFullPack(pool)));
            state.heldConfirmed = false;
            return run.load() == 1 ? OutputStep::kAgain : OutputStep::kStop;
        }
    }
    StreamPack* pack = nullptr;
    if (fromHeld) {
        pack = state.held.front();
        state.held.pop_front();
        state.heldConfirmed = !state.held.empty();
    } else {
        pack = AsStreamPack(PopFullPack(pool));
    }
    if (pack == nullptr) {
        return OutputStep::kPause;
    }
    const bool goOn = run.load() == 1 && HandOn(medium, *pack);
    ReleaseEmptyPack(pool, reinterpret_cast<unsigned char*>(pack));
    return goOn ? OutputStep::kHandedOn : OutputStep::kStop;
}

bool CAVProcess::JudgeHeld(DualQueue* pool, const StreamPack* head, T_OutputState& state) {
    const bool media = head != nullptr && head->type != PACK_TYPE_STOP;
    const CSDJitterBuffer::Verdict verdict =
        media ? state.jitter.Judge(SD_TimevalToMs(head->arrival), MediaHeader_Pts(head->data))
              : state.jitter.JudgeWithoutHead();
    switch (verdict) {
        case CSDJitterBuffer::kUndecided:
            return false;
        case CSDJitterBuffer::kRefuted:
            DropHeld(pool, state);
            break;
        case CSDJitterBuffer::kJoined:
            state.held.push_back(AsStreamPack(PopFullPack(pool)));
            break;
        case CSDJitterBuffer::kConfirmed:
            state.heldConfirmed = true;
            break;
    }
    return true;
}

void CAVProcess::DropHeld(DualQueue* pool, T_OutputState& state) {
    for (StreamPack* pack : state.held) {
        ReleaseEmptyPack(pool, reinterpret_cast<unsigned char*>(pack));
    }
    state.held.clear();
    state.heldConfirmed = false;
}

// ---- the receive side on the caller's thread ------------------------------------------------

int CAVProcess::OpenReceiveSide(uint32_t jitterMs) {
    CSDMutex create(&m_csCreate);
    if (IsOpen()) {
        SDLOG_ERROR("CAVProcess open receive side failed, close flag:%d!", m_nClosed.load());
        return 0;
    }
    PrepareSession(jitterMs, 0, 0, "");
    if (!MakeReceiveSide()) {
        DestroyDualQueue(&m_pVideoRecvPool);
        DestroyDualQueue(&m_pAudioRecvPool);
        m_assembler.Free();
        ForgetSession();
        return 0;
    }
    m_pVideoOutput =
        std::make_unique<T_OutputState>(CSDJitterBuffer::kVideo, m_jitterLimits, m_pClock);
    m_pAudioOutput =
        std::make_unique<T_OutputState>(CSDJitterBuffer::kAudio, m_jitterLimits, m_pClock);
    m_nVideoOutputRun = 1;
    m_nAudioOutputRun = 1;
    m_nClosed = 0;
    return 1;
}

int CAVProcess::RunVideoOutput() {
    return RunOutput(Medium::kVideo);
}

int CAVProcess::RunAudioOutput() {
    return RunOutput(Medium::kAudio);
}

int CAVProcess::RunOutput(Medium medium) {
    T_OutputState* state = (medium == Medium::kVideo ? m_pVideoOutput : m_pAudioOutput).get();
    if (!IsOpen() || state == nullptr) {
        return 0;
    }
    int handedOn = 0;
    for (;;) {
        const OutputStep step = OutputOnce(medium, *state);
        if (step == OutputStep::kHandedOn) {
            ++handedOn;
        } else if (step != OutputStep::kAgain) {
            return handedOn;
        }
    }
}

// Close's part for a receive side opened by OpenReceiveSide; the caller
// holds the create lock.
void CAVProcess::UndoReceiveSide() {
    m_nClosed = 1;
    m_pVideoOutput.reset();
    m_pAudioOutput.reset();
    DestroyDualQueue(&m_pVideoRecvPool);
    DestroyDualQueue(&m_pAudioRecvPool);
    m_assembler.Free();
    ForgetSession();
}

bool CAVProcess::HandOn(Medium medium, const StreamPack& pack) {
    if (pack.type == PACK_TYPE_STOP) {
        return false;
    }
    if (medium == Medium::kAudio) {
        if (pack.type == PACK_TYPE_AUDIO) {
            HandOnAudio(pack);
        }
    } else if (pack.type == PACK_TYPE_VIDEO) {
        HandOnVideo(pack);
    } else if (m_badTypeLog.Tick()) {
        SDLOG_ERROR("Local VideoStreamPack type:%d invalid!", pack.type);
    }
    return true;
}

void CAVProcess::HandOnAudio(const StreamPack& pack) {
    T_MediaHeader header;
    const uint32_t payloadLen = pack.length - MEDIA_HEADER_LEN;
    if (!MediaHeader_Read(pack.data, pack.length, &header) || header.payloadLen != payloadLen) {
        if (m_badAudioLog.Tick()) {
            SDLOG_ERROR("invalid audio:%d avpacket with desc len: %d, real len:%d!",
                        AVPROCESS_STREAM_INDEX, static_cast<int32_t>(header.payloadLen),
                        static_cast<int32_t>(payloadLen));
        }
        return;
    }
    OnAudioFrame(pack.data + MEDIA_HEADER_LEN, payloadLen, header.timestamp);
}

void CAVProcess::HandOnVideo(const StreamPack& pack) {
    T_MediaHeader header;
    if (!MediaHeader_Read(pack.data, pack.length, &header)) {
        return;
    }
    m_assembler.Push(header, pack.data + MEDIA_HEADER_LEN, pack.length - MEDIA_HEADER_LEN);
}

void CAVProcess::DeliverVideoFrame(void* process, const uint8_t* frame, uint32_t length,
                                   uint32_t pts, int32_t complete, int32_t gap) {
    static_cast<CAVProcess*>(process)->OnVideoFrame(frame, length, pts, complete, gap);
}
