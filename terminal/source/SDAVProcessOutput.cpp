// The receive side of the media process: the hub's delivery threads queue
// every terminal packet with its arrival time, and one output thread per
// medium releases the packets by the jitter buffer's rule and hands them on
// (video through the frame reassembly).
#include <cstring>

#include "SDAVProcess.h"
#include "SDLog.h"
#include "SDMediaHeader.h"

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
    const bool video = medium == Medium::kVideo;
    if (data == nullptr || length < MEDIA_HEADER_LEN) {
        if (m_badLengthLog.Tick()) {
            SDLOG_ERROR(video ? "Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!"
                              : "Invalid len:%d with index:%d when call OnReciveAudioData!!",
                        length, AVPROCESS_STREAM_INDEX);
        }
        return;
    }
    const uint8_t index = data[MEDIA_HEADER_STREAM_OFFSET];
    if (index != AVPROCESS_STREAM_INDEX) {
        CSDLogEvery& log = video ? m_wrongVideoIndexLog : m_wrongAudioIndexLog;
        if (log.Tick()) {
            SDLOG_ERROR(video ? "invalid video packet recv with index:%d!"
                              : "invalid audio packet recv with index:%d!",
                        index);
        }
        return;
    }
    DualQueue* pool = video ? m_pVideoRecvPool : m_pAudioRecvPool;
    if (length > STREAM_PACK_DATA_SIZE || pool == nullptr) {
        if (m_badLengthLog.Tick()) {
            SDLOG_ERROR(video ? "Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!"
                              : "Invalid len:%d with index:%d when call OnReciveAudioData!!",
                        length, index);
        }
        return;
    }
    StreamPack* pack = AsStreamPack(GetEmptyPack(pool));
    if (pack == nullptr) {
        if (m_recvPoolEmptyLog.Tick()) {
            SDLOG_WARN(video ? "Empty pack is exhaust when call OnReciveVideoData for queue:%d!"
                             : "Empty pack is exhaust when call OnReciveAudioData for queue:%d!",
                       index);
        }
        return;
    }
    pack->type = video ? PACK_TYPE_VIDEO : PACK_TYPE_AUDIO;
    pack->length = static_cast<uint32_t>(length);
    pack->reserved = 0;
    pack->arrival = SD_GetTimeval(m_pClock);
    std::memcpy(pack->data, data, static_cast<size_t>(length));
    PushFullPack(pool, reinterpret_cast<unsigned char*>(pack));
}

// ---- output threads
// ------------------------------------------------------------------------------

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
    CSDJitterBuffer jitter(video ? CSDJitterBuffer::kVideo : CSDJitterBuffer::kAudio,
                           AVPROCESS_STREAM_INDEX, m_jitterLimits, m_pClock);
    while (run.load() == 1 && pool != nullptr) {
        const StreamPack* head = AsStreamPack(FrontFullPack(pool));
        if (head == nullptr) {
            m_pWaiter->Sleep(AVPROCESS_IDLE_MS);
            continue;
        }
        if (head->type != PACK_TYPE_STOP) {
            const CSDJitterBuffer::Step step =
                jitter.Decide(SD_TimevalToMs(head->arrival), MediaHeader_Pts(head->data));
            if (step == CSDJitterBuffer::kWait) {
                m_pWaiter->Sleep(AVPROCESS_IDLE_MS);
                continue;
            }
            if (step == CSDJitterBuffer::kAgain) {
                continue;
            }
        }
        StreamPack* pack = AsStreamPack(PopFullPack(pool));
        if (pack == nullptr) {
            m_pWaiter->Sleep(AVPROCESS_IDLE_MS);
            continue;
        }
        const bool goOn = run.load() == 1 && HandOn(medium, *pack);
        ReleaseEmptyPack(pool, reinterpret_cast<unsigned char*>(pack));
        if (!goOn) {
            break;
        }
    }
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
