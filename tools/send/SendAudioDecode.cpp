/*
 * Decodes the stream, resamples every decoded frame to 44,100 Hz stereo signed 16-bit into m_pcm,
 * and cuts m_pcm into 4,096-byte blocks, each stamped with the round's start time plus the sound
 * of the blocks already handed on. Collect drains the decoder, FollowTimeLine checks each later
 * frame against where the blocks stand, Resample appends converted sound, and CutBlocks emits
 * whole blocks. A null packet ends the round: the resampler is drained, the last block padded, and
 * the resampler, decoder and round state are reset so the next round starts fresh.
 */
#include "SendAudioDecode.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "SDLog.h"
#include "SDLogEvery.h"

namespace {

CSDLogEvery g_resampleLog{100};

// Two channels of two bytes give 4 bytes a sample frame, so a block holds 4096 / 4 = 1,024 sample
// frames.
constexpr int kBytesPerFrame = kSendAudioChannels * 2;
constexpr int kFramesPerBlock = static_cast<int>(kSendPcmBlockBytes) / kBytesPerFrame;

}  // namespace

CAudioDecodeStage::CAudioDecodeStage(const CSendInput& input) : m_input(input) {}

CAudioDecodeStage::~CAudioDecodeStage() {
    swr_free(&m_resampler);
}

bool CAudioDecodeStage::Open(const AVStream* stream, std::string* error) {
    return m_decoder.Open(stream, error);
}

bool CAudioDecodeStage::Push(const AVPacket* packet, std::vector<SendItem>* out,
                             std::string* /*error*/) {
    m_decoder.Feed(packet, [&] { Collect(out); });
    // Collect also runs after Feed, so frames still waiting in the decoder are handed on in this
    // call.
    Collect(out);
    if (packet != nullptr) {
        return true;
    }
    // The round's end: what the resampler holds, the last block filled up,
    // and everything set back for the next round.
    Resample(nullptr);
    CutBlocks(out, true);
    swr_free(&m_resampler);
    m_decoder.Restart();
    // With -1 the next round's first decoded frame sets its start again.
    m_roundStartMs = -1;
    m_roundBlocks = 0;
    return true;
}

void CAudioDecodeStage::Collect(std::vector<SendItem>* out) {
    while (m_decoder.Receive()) {
        const AVFrame* decoded = m_decoder.Frame();
        const int64_t at = decoded->best_effort_timestamp;
        // Only the round's first frame sets the start (0 when it has no time); later frames are
        // compared with the time line, and those without a time are taken to follow on.
        if (m_roundStartMs < 0) {
            m_roundStartMs = at != AV_NOPTS_VALUE ? m_input.ToMs(m_decoder.TimeBase(), at) : 0;
        } else if (at != AV_NOPTS_VALUE) {
            FollowTimeLine(m_input.ToMs(m_decoder.TimeBase(), at), *decoded, out);
        }
        // A frame that cannot be resampled loses its sound, but the blocks already held are still
        // cut.
        if (!Resample(decoded) && g_resampleLog.Tick()) {
            SDLOG_WARN("Sound of %d Hz, %d channels, format %d could not be resampled, skipped",
                       decoded->sample_rate, decoded->ch_layout.nb_channels, decoded->format);
        }
        CutBlocks(out, false);
    }
}

void CAudioDecodeStage::FollowTimeLine(int64_t frameMs, const AVFrame& frame,
                                       std::vector<SendItem>* out) {
    // Where the next frame should begin: the blocks handed on, the frames waiting in m_pcm and the
    // resampler's delay, all at 44,100 Hz. Start 0, 3 blocks (3,072) and 512 held give 3,584 ×
    // 1000 / 44100 = 81 ms.
    int64_t heldFrames = static_cast<int64_t>(m_pcm.size() / kBytesPerFrame);
    if (m_resampler != nullptr) {
        heldFrames += swr_get_delay(m_resampler, kSendAudioRate);
    }
    const int64_t nextMs =
        m_roundStartMs + (static_cast<int64_t>(m_roundBlocks) * kFramesPerBlock + heldFrames) *
                             1000 / kSendAudioRate;
    // Half the frame's length is the tolerance, but never below 1 ms: 1,024 samples at 48,000 Hz
    // give 512000 / 48000 = 10 ms.
    const int64_t halfFrameMs =
        frame.sample_rate > 0 ? int64_t{frame.nb_samples} * 500 / frame.sample_rate : 0;
    if (std::llabs(frameMs - nextMs) <= std::max<int64_t>(halfFrameMs, 1)) {
        return;
    }
    // What came before goes out whole, its last block filled up with
    // silence; the sound from here on is timed from this frame.
    Resample(nullptr);
    swr_free(&m_resampler);
    CutBlocks(out, true);
    m_roundStartMs = frameMs;
    m_roundBlocks = 0;
}

bool CAudioDecodeStage::Resample(const AVFrame* frame) {
    // Nothing to drain. Past this point a missing resampler implies a frame.
    if (frame == nullptr && m_resampler == nullptr) {
        return true;
    }
    // The resampler reads as many channels as it was made for: sound that
    // changes its shape gets one of its own.
    if (frame != nullptr && m_resampler != nullptr &&
        (frame->sample_rate != m_inRate || frame->format != m_inFormat ||
         frame->ch_layout.nb_channels != m_inChannels)) {
        // The old resampler's held sound is drained into m_pcm before a new one is made for the
        // new shape.
        Resample(nullptr);
        swr_free(&m_resampler);
    }
    if (m_resampler == nullptr) {
        m_inRate = frame->sample_rate;
        m_inFormat = frame->format;
        m_inChannels = frame->ch_layout.nb_channels;
        AVChannelLayout in{};
        // A layout with unspecified order gets the default layout for its channel count.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&in, frame->ch_layout.nb_channels);
        } else if (av_channel_layout_copy(&in, &frame->ch_layout) < 0) {
            return false;
        }
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;  // the call takes it non-const
        const int made = swr_alloc_set_opts2(
            &m_resampler, &stereo, AV_SAMPLE_FMT_S16, kSendAudioRate, &in,
            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        // On failure the resampler is freed, so the next frame tries to make one again.
        if (made < 0 || swr_init(m_resampler) < 0) {
            swr_free(&m_resampler);
            return false;
        }
    }
    const int inFrames = frame != nullptr ? frame->nb_samples : 0;
    // An upper bound on what comes out for inFrames plus what the resampler holds; m_pcm grows by
    // that much and is cut back to what swr_convert actually wrote.
    const int room = swr_get_out_samples(m_resampler, inFrames);
    if (room < 0) {
        return false;
    }
    const size_t used = m_pcm.size();
    m_pcm.resize(used + static_cast<size_t>(room) * kBytesPerFrame);
    uint8_t* target = m_pcm.data() + used;
    const int got = swr_convert(
        m_resampler, &target, room,
        frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, inFrames);
    // A negative result adds no sound but is reported as a failure.
    m_pcm.resize(used + static_cast<size_t>(got > 0 ? got : 0) * kBytesPerFrame);
    return got >= 0;
}

void CAudioDecodeStage::CutBlocks(std::vector<SendItem>* out, bool padLast) {
    // Zero bytes are silence in signed 16-bit: 5,000 bytes become 8,192, two blocks.
    if (padLast && m_pcm.size() % kSendPcmBlockBytes != 0) {
        m_pcm.resize((m_pcm.size() / kSendPcmBlockBytes + 1) * kSendPcmBlockBytes, 0);
    }
    size_t at = 0;
    for (; at + kSendPcmBlockBytes <= m_pcm.size(); at += kSendPcmBlockBytes) {
        SendItem item;
        item.kind = SendItem::kPcm;
        // Each time is reckoned from the block count, so rounding never accumulates: block 3 is
        // 3072 × 1000 / 44100 = 69 ms after the round's start.
        item.timeMs = m_roundStartMs +
                      static_cast<int64_t>(m_roundBlocks * kFramesPerBlock * 1000 / kSendAudioRate);
        item.bytes.assign(m_pcm.begin() + static_cast<std::ptrdiff_t>(at),
                          m_pcm.begin() + static_cast<std::ptrdiff_t>(at + kSendPcmBlockBytes));
        out->push_back(std::move(item));
        ++m_roundBlocks;
    }
    // Less than a block stays for the next call.
    m_pcm.erase(m_pcm.begin(), m_pcm.begin() + static_cast<std::ptrdiff_t>(at));
}
