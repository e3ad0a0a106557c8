#include "SendTimeLine.h"

#include <algorithm>
#include <limits>

#include "SDLog.h"
#include "SDLogEvery.h"
#include "SendInput.h"

namespace {

constexpr AVRational kMs = {1, 1000};
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::min();
// A file whose time goes back at every packet is damaged, not joined: its
// lines are few.
CSDLogEvery g_joinLog{100};
CSDLogEvery g_aloneLog{100};

// The decoding time, or the showing time of a packet that has only that.
int64_t DecodingTime(const AVPacket& packet) {
    return packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
}

// The samples of a sound packet: the stream's frame size, else what its
// codec says for its size, else AAC's 1,024; 0 when unknown.
int64_t FrameSamples(const AVStream* stream, const AVPacket& packet) {
    AVCodecParameters* codec = stream->codecpar;
    if (codec->frame_size > 0) {
        return codec->frame_size;
    }
    const int samples = av_get_audio_frame_duration2(codec, packet.size);
    if (samples > 0) {
        return samples;
    }
    return codec->codec_id == AV_CODEC_ID_AAC ? 1024 : 0;
}

double Seconds(int64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

}  // namespace

void CSendTimeLine::Start(const AVStream* video, const AVStream* audio, int64_t startMs) {
    m_video = Track{};
    m_video.stream = video;
    m_audio = Track{};
    m_audio.stream = audio;
    m_startMs = startMs;
    m_roundEndMs = 0;
    m_shiftsMs.assign(1, 0);
}

int64_t CSendTimeLine::ToMs(AVRational timeBase, int64_t timestamp) const {
    return av_rescale_q(timestamp, timeBase, kMs) - m_startMs;
}

void CSendTimeLine::Stamp(AVPacket* packet, const Ahead& ahead) {
    const bool video = m_video.stream != nullptr && packet->stream_index == m_video.stream->index;
    Track& own = video ? m_video : m_audio;
    Track& other = video ? m_audio : m_video;
    StampIfBare(own, packet);
    StampOnAcrossJoins(own, other, packet, ahead);
    if (IsAudio(own) && own.soundBegins) {
        own.soundBegins = false;
        if (own.stream->codecpar->codec_id == AV_CODEC_ID_AAC) {
            packet->flags |= AV_PKT_FLAG_DISCARD;
        }
    }
    const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    m_roundEndMs = std::max(m_roundEndMs, ToMs(own.stream->time_base, at + packet->duration));
}

int64_t CSendTimeLine::FrameTicks(const Track& track, const AVPacket& packet) const {
    const AVStream* stream = track.stream;
    if (IsAudio(track)) {
        const int64_t samples = FrameSamples(stream, packet);
        const int rate = stream->codecpar->sample_rate;
        if (samples > 0 && rate > 0) {
            return av_rescale_q(samples, AVRational{1, rate}, stream->time_base);
        }
    } else if (const AVRational rate = SendFrameRate(stream); rate.num > 0) {
        return av_rescale_q(1, av_inv_q(rate), stream->time_base);
    }
    return av_rescale_q(40, kMs, stream->time_base);
}

void CSendTimeLine::StampIfBare(Track& track, AVPacket* packet) {
    if (packet->duration <= 0) {
        packet->duration = FrameTicks(track, *packet);
    }
    const bool bare = packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE;
    const bool audio = IsAudio(track);
    const int rate = audio ? track.stream->codecpar->sample_rate : 0;
    if (bare && track.given != AV_NOPTS_VALUE && rate > 0) {
        // Its place after the last time given, to the sample: no rounding
        // adds up over the frames of a PES.
        packet->dts = packet->pts =
            track.given +
            av_rescale_q(track.samplesSinceGiven, AVRational{1, rate}, track.stream->time_base);
    } else if (bare) {
        packet->dts = packet->pts = track.next == AV_NOPTS_VALUE ? 0 : track.next;
    } else if (audio) {
        track.given = DecodingTime(*packet);
        track.samplesSinceGiven = 0;
    }
    if (audio) {
        track.samplesSinceGiven += FrameSamples(track.stream, *packet);
    }
    track.next = DecodingTime(*packet) + packet->duration;
}

void CSendTimeLine::StampOnAcrossJoins(Track& own, Track& other, AVPacket* packet,
                                       const Ahead& ahead) {
    const int64_t raw = DecodingTime(*packet);
    const AVRational timeBase = own.stream->time_base;
    // Decoding time never goes back within one stream (B-frames move only
    // the showing time): where it does, parts were joined, or the stream
    // went back alone.
    if (own.lastRaw != AV_NOPTS_VALUE && raw < own.lastRaw) {
        const int64_t backToMs = ToMs(timeBase, raw);
        int64_t otherStartMs = 0;
        int64_t otherTailEndMs = kNoEnd;
        if (own.part + 1 < m_shiftsMs.size()) {
            ++own.part;  // the other stream has crossed this join already
            own.soundBegins = IsAudio(own);
        } else if (other.stream == nullptr || other.lastRaw == AV_NOPTS_VALUE) {
            Join(own, m_roundEndMs - backToMs, backToMs);
        } else if (OtherStepsBack(other, ahead, &otherStartMs, &otherTailEndMs)) {
            // The part goes on where everything read before it ends, the
            // other stream's last packets (read after this one) included,
            // from the earlier of the two streams' starts in it.
            Join(own, std::max(m_roundEndMs, otherTailEndMs) - std::min(backToMs, otherStartMs),
                 backToMs);
        } else if (g_aloneLog.Tick()) {
            SDLOG_INFO(
                "The input's %s time goes back from %.3f s to %.3f s, the %s's does not: sent "
                "as it comes",
                IsAudio(own) ? "sound" : "picture", Seconds(ToMs(timeBase, own.lastRaw)),
                Seconds(backToMs), IsAudio(own) ? "pictures" : "sound");
        }
    }
    own.lastRaw = raw;
    const int64_t shiftMs = m_shiftsMs[own.part];
    if (shiftMs != 0) {
        const int64_t shift = av_rescale_q(shiftMs, kMs, timeBase);
        packet->pts = packet->pts != AV_NOPTS_VALUE ? packet->pts + shift : AV_NOPTS_VALUE;
        packet->dts = packet->dts != AV_NOPTS_VALUE ? packet->dts + shift : AV_NOPTS_VALUE;
    }
}

bool CSendTimeLine::OtherStepsBack(const Track& other, const Ahead& ahead, int64_t* startMs,
                                   int64_t* tailEndMs) const {
    const AVRational timeBase = other.stream->time_base;
    const int64_t shiftMs = m_shiftsMs[other.part];
    const int64_t fromMs = ToMs(timeBase, other.lastRaw);
    int64_t last = other.lastRaw;
    int64_t endMs = kNoEnd;
    for (size_t i = 0; i < kJoinLookPackets; ++i) {
        const AVPacket* packet = ahead(i);
        if (packet == nullptr) {
            return false;
        }
        if (packet->stream_index != other.stream->index) {
            continue;
        }
        const int64_t frameMs = av_rescale_q(
            packet->duration > 0 ? packet->duration : FrameTicks(other, *packet), timeBase, kMs);
        const int64_t raw = DecodingTime(*packet);
        if (raw == AV_NOPTS_VALUE) {
            // Stamped later after the one before.
            endMs = endMs == kNoEnd ? kNoEnd : endMs + frameMs;
            continue;
        }
        if (raw < last) {
            *startMs = ToMs(timeBase, raw);
            *tailEndMs = endMs;
            return true;
        }
        endMs = std::max(endMs, ToMs(timeBase, raw) + shiftMs + frameMs);
        if (ToMs(timeBase, raw) - fromMs > kJoinLookMs) {
            return false;
        }
        last = raw;
    }
    return false;
}

void CSendTimeLine::Join(Track& own, int64_t shiftMs, int64_t backToMs) {
    ++own.part;
    own.soundBegins = IsAudio(own);
    m_shiftsMs.push_back(shiftMs);
    if (g_joinLog.Tick()) {
        SDLOG_INFO(
            "The input's time goes back to %.3f s at %.3f s (parts joined): stamped on from there",
            Seconds(backToMs), Seconds(m_roundEndMs));
    }
}
