#include "SendAudioCopy.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "SDLog.h"
#include "SDLogEvery.h"

namespace {

CSDLogEvery g_unframedLog{100};
CSDLogEvery g_oversizeLog{100};

}  // namespace

CAudioCopyStage::CAudioCopyStage(const CSendInput& input) : m_input(input) {}

bool CAudioCopyStage::Open(const AVStream* stream, std::string* error) {
    m_timeBase = stream->time_base;
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_id != AV_CODEC_ID_AAC) {
        *error = std::string("--copy sends AAC audio only; the input's audio is ") +
                 avcodec_get_name(parameters->codec_id);
        return false;
    }
    if (parameters->extradata_size == 0) {
        return true;  // ADTS in the stream itself, or nothing that can be sent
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
