#include "SendAudioCopy.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "SDAudioFdkAac.h"
#include "SDLog.h"
#include "SDLogEvery.h"

namespace {

CSDLogEvery g_unframedLog{100};
CSDLogEvery g_oversizeLog{100};

// The system's one audio format (AAC_SAMPLE_RATE, AAC_CHANNELS) as an
// AudioSpecificConfig says it.
constexpr int kAacLc = 2;               // audio object type
constexpr int kSamplingIndex44100 = 4;  // of the MPEG-4 sampling-frequency table
constexpr int kChannelsStereo = 2;      // channel configuration

}  // namespace

bool AacFitsCopy(const AVStream* stream) {
    const AVCodecParameters* p = stream->codecpar;
    if (p->codec_id != AV_CODEC_ID_AAC || p->sample_rate != AAC_SAMPLE_RATE ||
        p->ch_layout.nb_channels != AAC_CHANNELS ||
        (p->profile != FF_PROFILE_UNKNOWN && p->profile != FF_PROFILE_AAC_LOW)) {
        return false;
    }
    if (p->extradata_size == 0) {
        return true;  // the ADTS headers in the stream said so
    }
    // What the ADTS headers will say: a config with SBR or PS names its core.
    AacStreamConfig config;
    std::string ignored;
    return ParseAudioSpecificConfig(p->extradata, static_cast<size_t>(p->extradata_size), &config,
                                    &ignored) &&
           config.objectType == kAacLc && config.samplingIndex == kSamplingIndex44100 &&
           config.channelConfig == kChannelsStereo;
}

CAudioCopyStage::CAudioCopyStage(const CSendInput& input) : m_input(input) {}

bool CAudioCopyStage::Open(const AVStream* stream, std::string* error) {
    m_timeBase = stream->time_base;
    const AVCodecParameters* parameters = stream->codecpar;
    if (!AacFitsCopy(stream)) {
        *error =
            std::string("--copy copies AAC-LC at 44,100 Hz stereo only; the input's audio is ") +
            avcodec_get_name(parameters->codec_id);
        return false;
    }
    if (parameters->extradata_size == 0) {
        return true;  // ADTS in the stream itself
    }
    m_haveConfig = ParseAudioSpecificConfig(
        parameters->extradata, static_cast<size_t>(parameters->extradata_size), &m_config, error);
    return m_haveConfig;
}

bool CAudioCopyStage::Push(const AVPacket* packet, std::vector<SendItem>* out,
                           std::string* /*error*/) {
    if (packet == nullptr || packet->size <= 0) {
        return true;
    }
    const size_t size = static_cast<size_t>(packet->size);
    SendItem item;
    item.kind = SendItem::kAdts;
    const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if ((packet->flags & AV_PKT_FLAG_DISCARD) != 0 ||
        (at != AV_NOPTS_VALUE && packet->duration > 0 &&
         m_input.ToMs(m_timeBase, at + packet->duration) <= 0)) {
        // The coder's priming where the sound begins (an mp4's first frame,
        // stamped a frame before the start; SendTimeLine.h): players decode
        // it and throw its sound away. Stamps rise on the wire, so it would
        // take the first real frame's place and put all the sound a frame
        // after its pictures.
        return true;
    }
    item.timeMs = at != AV_NOPTS_VALUE ? m_input.ToMs(m_timeBase, at) : m_lastMs + 1;
    m_lastMs = item.timeMs;
    if (StartsWithAdts(packet->data, size)) {
        item.bytes.assign(packet->data, packet->data + size);
    } else if (!m_haveConfig) {
        if (g_unframedLog.Tick()) {
            SDLOG_WARN("AAC frame of %zu bytes without ADTS and without a stream config, skipped",
                       size);
        }
        return true;
    } else {
        uint8_t header[kAdtsHeaderBytes];
        if (!MakeAdtsHeader(m_config, size, header)) {
            if (g_oversizeLog.Tick()) {
                SDLOG_WARN("AAC frame of %zu bytes is too long for ADTS, skipped", size);
            }
            return true;
        }
        item.bytes.reserve(kAdtsHeaderBytes + size);
        item.bytes.assign(header, header + kAdtsHeaderBytes);
        item.bytes.insert(item.bytes.end(), packet->data, packet->data + size);
    }
    out->push_back(std::move(item));
    return true;
}
