/*
 * Re-encodes sound: the decode stage's PCM blocks each go through the AAC coder, and each frame
 * that comes out is stamped with the oldest block time still queued in m_blockTimes. The first
 * kCoderDelayFrames frames of a round are dropped through m_startLeft, and a null packet feeds
 * that many silent blocks so the coder gives out the round's last frames.
 */
#include "SendAudioReencode.h"

#include "SDAudioFdkAac.h"
#include "SDLog.h"
#include "SDLogEvery.h"

namespace {

CSDLogEvery g_encodeLog{100};

}  // namespace

CAudioReencodeStage::CAudioReencodeStage(const CSendInput& input, int32_t bitRate)
    : m_decode(input), m_bitRate(bitRate) {}

CAudioReencodeStage::~CAudioReencodeStage() {
    if (m_coder != nullptr) {
        m_coder->Close();
    }
}

bool CAudioReencodeStage::Open(const AVStream* stream, std::string* error) {
    if (!m_decode.Open(stream, error)) {
        return false;
    }
    m_coder = std::make_unique<CSDAudioFdkAac>();
    // Only a return of 1 counts as opened; the coder is dropped otherwise, so the destructor does
    // not close it.
    if (m_coder->OpenAtBitRate(m_bitRate) != 1) {
        m_coder.reset();
        *error = "cannot open the AAC encoder";
        return false;
    }
    // One block is one frame.
    static_assert(kSendPcmBlockBytes == 1024 * AAC_CHANNELS * AAC_BITS_PER_SAMPLE / 8);
    // Room for the coder's entry header followed by one encoded frame.
    m_encoded.resize(AAC_ENTRY_HEADER_BYTES + AAC_ENCODE_OUT_BYTES);
    return true;
}

bool CAudioReencodeStage::Push(const AVPacket* packet, std::vector<SendItem>* out,
                               std::string* error) {
    std::vector<SendItem> blocks;
    if (!m_decode.Push(packet, &blocks, error)) {
        return false;
    }
    for (const SendItem& block : blocks) {
        Encode(block.bytes.data(), &block.timeMs, out);
    }
    if (packet == nullptr) {
        // The silent blocks carry no time: the frames they push out take the times of the round's
        // last real blocks.
        const std::vector<uint8_t> silence(kSendPcmBlockBytes, 0);
        for (int i = 0; i < kCoderDelayFrames; ++i) {
            Encode(silence.data(), nullptr, out);
        }
        // The silence is what the next round's first frames hold.
        m_blockTimes.clear();
        m_startLeft = kCoderDelayFrames;
    }
    return true;
}

void CAudioReencodeStage::Encode(const uint8_t* pcm, const int64_t* timeMs,
                                 std::vector<SendItem>* out) {
    int32_t written = 0;
    // A failed or short encode skips the block without queueing its time, so the queue stays
    // matched to the blocks in the coder.
    if (m_coder->Encode(pcm, static_cast<int32_t>(kSendPcmBlockBytes), m_encoded.data(),
                        static_cast<int32_t>(m_encoded.size()), &written) != 1 ||
        written < AAC_ENTRY_HEADER_BYTES) {
        if (g_encodeLog.Tick()) {
            SDLOG_WARN("A block of sound could not be encoded, skipped");
        }
        return;
    }
    if (timeMs != nullptr) {
        m_blockTimes.push_back(*timeMs);
    }
    // The frame's length is read from the entry header's first two bytes, low byte first: 0x10,
    // 0x01 give 272.
    const size_t length = m_encoded[0] | static_cast<size_t>(m_encoded[1]) << 8;
    if (length == 0) {
        return;  // nothing came out this time
    }
    // Only frames that came out count toward the round's start, so exactly kCoderDelayFrames of
    // them are left out.
    if (m_startLeft > 0) {
        --m_startLeft;
        return;
    }
    if (m_blockTimes.empty()) {
        return;  // only silence of the round's end
    }
    SendItem item;
    item.kind = SendItem::kAdts;
    item.timeMs = m_blockTimes.front();
    m_blockTimes.pop_front();
    item.bytes.assign(
        m_encoded.begin() + AAC_ENTRY_HEADER_BYTES,
        m_encoded.begin() + AAC_ENTRY_HEADER_BYTES + static_cast<std::ptrdiff_t>(length));
    out->push_back(std::move(item));
}
