// The send path of the media process: frames are cut and queued by the
// submitting thread, and sent with their media headers by the two send
// threads; the video thread paces each frame through the send smoother.
#include <cstring>

#include "SDAVProcess.h"
#include "SDLog.h"
#include "SDMediaHeader.h"
#include "SDVideoSlicer.h"

namespace {

// Fills every field that the send thread reads. The timestamp goes into both timestamp fields.
// SendVideoPack passes both fields on to the header, while the audio path uses only the first. It
// copies length bytes without a check of its own, so the caller's bound on length is what keeps
// the copy inside pack->data.
void FillSendPack(StreamPack* pack, int32_t type, const uint8_t* data, uint32_t length,
                  uint64_t timestamp, uint32_t frameSeq, uint32_t sliceCount, uint32_t sliceIndex) {
    pack->type = type;
    pack->length = length;
    pack->reserved = 0;
    pack->sliceCount = sliceCount;
    pack->frameSeq = frameSeq;
    pack->sliceIndex = sliceIndex;
    pack->streamIndex = AVPROCESS_STREAM_INDEX;
    pack->timestamp = timestamp;
    pack->timestampCopy = timestamp;
    std::memcpy(pack->data, data, length);
}

}  // namespace

// The first call sets the origin, and every stamp is the milliseconds since then in uint32
// arithmetic. The subtraction wraps, so with firstMs 4294967000 and nowMs 200 the stamp is 496,
// not a negative value.
uint64_t CAVProcess::T_SendClock::Stamp(uint32_t nowMs) {
    if (!started) {
        started = true;
        firstMs = nowMs;
    }
    return nowMs - firstMs;
}

// ---- submission ------------------------------------------------------------------------------

// A frame larger than the peer's frame buffer could never be reassembled
// there; it is refused here rather than sent to be dropped.
void CAVProcess::SendVideoStreamData(uint32_t length, const uint8_t* data) {
    // The video lock keeps submissions one at a time, so the sequence read in SubmitVideo and its
    // increment stay paired.
    CSDMutex video(&m_csVideo);
    SubmitVideo(length, data, nullptr);
}

void CAVProcess::SendVideoStreamDataAt(uint32_t length, const uint8_t* data, uint64_t timestampMs) {
    CSDMutex video(&m_csVideo);
    SubmitVideo(length, data, &timestampMs);
}

// The caller holds the video lock.
void CAVProcess::SubmitVideo(uint32_t length, const uint8_t* data, const uint64_t* timestampMs) {
    if (!IsOpen()) {
        return;
    }
    // An empty or null frame, or a call before the send pool exists, is logged and dropped; the
    // frame sequence does not advance for it.
    if (length == 0 || data == nullptr || m_pVideoSendPool == nullptr) {
        SDLOG_ERROR("SendVideoStreamData failed unLen:%d, buf:%p!", static_cast<int32_t>(length),
                    static_cast<const void*>(data));
        return;
    }
    if (length > FRAME_BUFFER_SIZE) {
        SDLOG_ERROR("SendVideoStreamData failed unLen:%d is too big!",
                    static_cast<int32_t>(length));
        return;
    }
    // A caller's own timestamp is used unchanged. Without one, the frame is stamped relative to
    // the first self-stamped video frame.
    const uint64_t timestamp =
        timestampMs != nullptr ? *timestampMs : m_videoSendClock.Stamp(m_pClock->NowMs());
    const uint32_t frameSeq = m_nVideoFrameSeq.load();
    // The layout gives the slice count plus each slice's offset and length. Every slice carries
    // the same frameSeq and timestamp, together with the count and its own index, so the receiver
    // can put the frame back together.
    const T_SliceLayout layout = SD_CutVideoFrame(length, m_nFecGroupSize);
    bool whole = true;
    for (uint32_t index = 0; index < layout.count; ++index) {
        // A missing pack costs this slice only: the later ones are still
        // tried, since packs may have come free meanwhile.
        StreamPack* pack = AsStreamPack(GetEmptyPack(m_pVideoSendPool));
        if (pack == nullptr) {
            if (m_sendPoolEmptyLog.Tick()) {
                SDLOG_WARN("Empty pack is exhaust when call mfSendVideo!");
            }
            whole = false;
            continue;
        }
        FillSendPack(pack, PACK_TYPE_VIDEO, data + layout.Offset(index),
                     layout.Length(index, length), timestamp, frameSeq, layout.count, index);
        QueueSendPack(m_pVideoSendPool, pack, m_nVideoSendPacksOut);
    }
    // Also when packs ran out: the receiver then sees what was lost.
    m_nVideoFrameSeq = frameSeq + 1;
    // This counts frames that lost at least one slice, not the slices lost.
    if (!whole) {
        ++m_nUnsentVideoFrames;
    }
}

void CAVProcess::SendAudioStreamData(uint32_t length, const uint8_t* data) {
    CSDMutex audio(&m_csAudio);
    SubmitAudio(length, data, nullptr);
}

void CAVProcess::SendAudioStreamDataAt(uint32_t length, const uint8_t* data, uint64_t timestampMs) {
    CSDMutex audio(&m_csAudio);
    SubmitAudio(length, data, &timestampMs);
}

// The caller holds the audio lock.
void CAVProcess::SubmitAudio(uint32_t length, const uint8_t* data, const uint64_t* timestampMs) {
    if (!IsOpen()) {
        return;
    }
    if (length == 0 || data == nullptr || m_pAudioSendPool == nullptr) {
        SDLOG_ERROR("SendAudioStreamData failed unLen:%d, buf:%p!", static_cast<int32_t>(length),
                    static_cast<const void*>(data));
        return;
    }
    // The bound is strict, so a frame exactly AVPROCESS_AUDIO_FRAME_LIMIT long is refused.
    if (length >= AVPROCESS_AUDIO_FRAME_LIMIT) {
        SDLOG_ERROR("SendAudioStreamData failed unLen:%d is too big!",
                    static_cast<int32_t>(length));
        return;
    }
    const uint64_t timestamp =
        timestampMs != nullptr ? *timestampMs : m_audioSendClock.Stamp(m_pClock->NowMs());
    StreamPack* pack = AsStreamPack(GetEmptyPack(m_pAudioSendPool));
    if (pack == nullptr) {
        SDLOG_WARN("Empty pack is exhaust when call SendAudioStreamData!");
        // An audio frame uses a single pack, so a missing pack loses the whole frame. The sequence
        // below still advances for it.
        ++m_nUnsentAudioFrames;
    } else {
        FillSendPack(pack, PACK_TYPE_AUDIO, data, length, timestamp, m_nAudioFrameSeq, 1, 0);
        QueueSendPack(m_pAudioSendPool, pack, m_nAudioSendPacksOut);
    }
    ++m_nAudioFrameSeq;
}

// Counted before it is queued, so that the send thread never gives back a
// pack that is not counted yet.
void CAVProcess::QueueSendPack(DualQueue* pool, StreamPack* pack, std::atomic<int32_t>& out) {
    out.fetch_add(1);
    if (PushFullPack(pool, reinterpret_cast<unsigned char*>(pack)) != 0) {
        out.fetch_sub(1);
    }
}

// ---- end of the stream -----------------------------------------------------------------------

void CAVProcess::FinishSending(uint32_t lingerMs) {
    if (!IsOpen()) {
        return;
    }
    // FinishSending waits for both send threads to drain the packs counted as out, checking again
    // every AVPROCESS_IDLE_MS. The wait gives up after AVPROCESS_FINISH_WAIT_MS, or when the
    // process closes. The unsigned difference keeps the timeout right across a clock wrap.
    const uint32_t startMs = m_pClock->NowMs();
    while (IsOpen() && (m_nVideoSendPacksOut.load() > 0 || m_nAudioSendPacksOut.load() > 0)) {
        if (m_pClock->NowMs() - startMs >= AVPROCESS_FINISH_WAIT_MS) {
            SDLOG_WARN(
                "FinishSending: %d video and %d audio packs still unsent after %u ms; the FEC "
                "groups are finished without them",
                m_nVideoSendPacksOut.load(), m_nAudioSendPacksOut.load(), AVPROCESS_FINISH_WAIT_MS);
            break;
        }
        m_pWaiter->Sleep(AVPROCESS_IDLE_MS);
    }
    // The flush comes after the drain so that the last queued packs get into their FEC groups
    // before those groups are finished.
    m_Avcom.FlushSendGroups();
    if (lingerMs > 0) {
        // The optional linger gives the flushed groups time to leave before the caller goes on.
        m_pWaiter->Sleep(lingerMs);
    }
}

void CAVProcess::SetVideoFrameRateForSmoother(int32_t fps) {
    if (fps <= 0) {
        SDLOG_ERROR("SetVideoFrameRateForSmoother with invalid framerate:%d!", fps);
        return;
    }
    // Integer division gives 30 fps an interval of 33 ms, and any rate above 1000 an interval of
    // 0.
    m_smoother.SetFrameInterval(1000u / static_cast<uint32_t>(fps));
    SDLOG_INFO("SetVideoFrameRateForSmoother with framerate:%d!", fps);
}

// ---- send threads ----------------------------------------------------------------------------

int CAVProcess::VideoSendThreadProc(void* process) {
    // A null owner ends the thread at once with -1, and no loop runs.
    if (process == nullptr) {
        SDLOG_ERROR("Point is NULL!");
        return -1;
    }
    static_cast<CAVProcess*>(process)->SendLoop(Medium::kVideo);
    return 0;
}

int CAVProcess::AudioSendThreadProc(void* process) {
    if (process == nullptr) {
        SDLOG_ERROR("Point is NULL!");
        return -1;
    }
    static_cast<CAVProcess*>(process)->SendLoop(Medium::kAudio);
    return 0;
}

int CAVProcess::VideoSendThreadStop(void* process) {
    auto* self = static_cast<CAVProcess*>(process);
    self->m_nVideoSendRun = 0;
    // The post wakes a video thread that is waiting out its pacing delay in SendVideoPack, so the
    // thread sees the cleared flag without sleeping through the rest of the wait.
    self->m_evSmoother.Post();
    return 0;
}

int CAVProcess::AudioSendThreadStop(void* process) {
    static_cast<CAVProcess*>(process)->m_nAudioSendRun = 0;
    return 0;
}

// The pool outlives the thread: Close destroys it after the join.
void CAVProcess::SendLoop(Medium medium) {
    const bool video = medium == Medium::kVideo;
    const std::atomic<int32_t>& run = video ? m_nVideoSendRun : m_nAudioSendRun;
    DualQueue* pool = video ? m_pVideoSendPool : m_pAudioSendPool;
    // An empty queue costs an idle sleep, not a busy spin.
    while (run.load() == 1 && pool != nullptr) {
        StreamPack* pack = AsStreamPack(PopFullPack(pool));
        if (pack == nullptr) {
            m_pWaiter->Sleep(AVPROCESS_IDLE_MS);
            continue;
        }
        const bool stopPack = pack->type == PACK_TYPE_STOP;
        // A stop pack ends the loop, and so does a cleared run flag. A pack popped after either is
        // given back without being sent.
        const bool stop = stopPack || run.load() != 1;
        if (!stop && video && pack->type == PACK_TYPE_VIDEO) {
            SendVideoPack(*pack);
        } else if (!stop && !video && pack->type == PACK_TYPE_AUDIO) {
            SendAudioFrame(pack->data, pack->length, pack->timestamp, pack->streamIndex);
        }
        ReleaseEmptyPack(pool, reinterpret_cast<unsigned char*>(pack));
        // Only media packs are subtracted from the count. Each was added in QueueSendPack, which
        // lets FinishSending reach zero.
        if (!stopPack) {
            (video ? m_nVideoSendPacksOut : m_nAudioSendPacksOut).fetch_sub(1);
        }
        if (stop) {
            break;
        }
    }
}

void CAVProcess::SendVideoPack(const StreamPack& pack) {
    const uint32_t index = pack.sliceIndex;
    const uint32_t count = pack.sliceCount;
    // The smoother is told when each slice starts. After the send it answers with how long to wait
    // before the next slice, which spreads a frame's slices over the frame interval.
    m_smoother.BeginSlice(index, count, m_pClock->NowMs());
    SendVideoSlice(pack.data, pack.length, pack.timestamp, pack.timestampCopy, pack.frameSeq, count,
                   index, pack.streamIndex);
    const uint32_t wait = m_smoother.WaitAfterSlice(index, count, m_pClock->NowMs());
    if (wait > 0) {
        // The wait is on the smoother event, not a plain sleep, so VideoSendThreadStop can cut it
        // short.
        m_pWaiter->WaitEvent(m_evSmoother, wait);
    }
    if (index + 1 == count) {
        // The second argument counts the frames submitted since this one. With m_nVideoFrameSeq at
        // 105 and this frame's seq at 102, it is 3.
        m_smoother.EndFrame(m_pClock->NowMs(), m_nVideoFrameSeq.load() - pack.frameSeq);
    }
}

// ---- media headers ---------------------------------------------------------------------------

void CAVProcess::SendVideoSlice(const uint8_t* data, uint32_t length, uint64_t timestamp,
                                uint64_t timestampCopy, uint32_t frameSeq, uint32_t sliceCount,
                                uint32_t sliceIndex, uint8_t streamIndex) {
    // A pack whose payload would not fit the packet buffer is skipped here, before any byte is
    // copied.
    if (!IsOpen() || data == nullptr || length > STREAM_PACK_DATA_SIZE) {
        return;
    }
    T_MediaHeader header = SendHeader(length, timestamp, timestampCopy, streamIndex);
    header.frameSeq = frameSeq;
    header.sliceCount = static_cast<uint16_t>(sliceCount);
    header.sliceIndex = static_cast<uint16_t>(sliceIndex);
    // The video header marks itself as sliced and carries the frame and slice numbers; audio
    // headers leave these fields unset.
    header.sliceFlag = 1;
    // The buffer is on the stack and sized for a header plus the largest payload a pack can hold.
    uint8_t packet[MEDIA_HEADER_LEN + STREAM_PACK_DATA_SIZE];
    m_Avcom.SendVideo(Packetize(header, data, packet), packet, static_cast<int32_t>(sliceCount),
                      static_cast<int32_t>(sliceIndex));
}

// Audio headers carry no frame sequence, slice count or index.
void CAVProcess::SendAudioFrame(const uint8_t* data, uint32_t length, uint64_t timestamp,
                                uint8_t streamIndex) {
    if (!IsOpen() || data == nullptr || length > STREAM_PACK_DATA_SIZE) {
        return;
    }
    // Audio has only one timestamp, so it fills both header timestamp fields.
    const T_MediaHeader header = SendHeader(length, timestamp, timestamp, streamIndex);
    uint8_t packet[MEDIA_HEADER_LEN + STREAM_PACK_DATA_SIZE];
    m_Avcom.SendAudio(Packetize(header, data, packet), packet);
}

// The fields both media fill; the header carries the low 32 bits of the
// timestamps.
T_MediaHeader CAVProcess::SendHeader(uint32_t length, uint64_t timestamp, uint64_t timestampCopy,
                                     uint8_t streamIndex) {
    T_MediaHeader header;
    header.payloadLen = length;
    // Only the low 32 bits are kept, so a stamp of 4294967396 ms goes out as 100.
    header.timestamp = static_cast<uint32_t>(timestamp);
    header.timestampCopy = static_cast<uint32_t>(timestampCopy);
    header.streamIndex = streamIndex;
    return header;
}

// Callers checked that the payload fits a pack.
int32_t CAVProcess::Packetize(const T_MediaHeader& header, const uint8_t* data,
                              uint8_t (&packet)[MEDIA_HEADER_LEN + STREAM_PACK_DATA_SIZE]) {
    // The header is written first, then the payload right behind it. The return value is the whole
    // packet length, so a payload of 1000 bytes gives MEDIA_HEADER_LEN + 1000.
    MediaHeader_Write(header, packet);
    std::memcpy(packet + MEDIA_HEADER_LEN, data, header.payloadLen);
    return MEDIA_HEADER_LEN + static_cast<int32_t>(header.payloadLen);
}
