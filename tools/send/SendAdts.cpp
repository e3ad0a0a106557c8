/*
 * Reads an AAC AudioSpecificConfig into the three fields an ADTS header needs, builds an ADTS
 * header for a payload, and checks whether a buffer begins with one. ParseAudioSpecificConfig
 * reads through a BitReader whose failure persists, checks once at the end, then rejects whatever
 * ADTS cannot express. MakeAdtsHeader packs a config that ParseAudioSpecificConfig filled in.
 */
#include "SendAdts.h"

namespace {

// A big-endian bit reader whose failure sticks: reads past the end give 0.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : m_data(data), m_bits(size * 8) {}

    // Once past the end, m_at stays there, so every later read also fails and returns 0; bits come
    // most significant first.
    uint32_t Read(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_at >= m_bits) {
                m_ok = false;
                return 0;
            }
            const uint32_t bit = (m_data[m_at / 8] >> (7 - m_at % 8)) & 1u;
            value = (value << 1) | bit;
            ++m_at;
        }
        return value;
    }
    bool ok() const { return m_ok; }

private:
    const uint8_t* m_data;
    size_t m_bits;
    size_t m_at = 0;
    bool m_ok = true;
};

constexpr uint32_t kSamplingRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};

int ReadObjectType(BitReader& bits) {
    const int type = static_cast<int>(bits.Read(5));
    // Type 31 escapes to 32 plus six more bits; 31 followed by 3 gives 35.
    return type == 31 ? 32 + static_cast<int>(bits.Read(6)) : type;
}

// The index of a sampling rate; an explicit rate must be one of the table's.
int ReadSamplingIndex(BitReader& bits) {
    const int index = static_cast<int>(bits.Read(4));
    if (index != 15) {
        return index;
    }
    // The explicit 24-bit rate is mapped back to the table's index; a rate not in the table gives
    // -1, which the caller rejects.
    const uint32_t rate = bits.Read(24);
    for (int i = 0; i < 13; ++i) {
        if (kSamplingRates[i] == rate) {
            return i;
        }
    }
    return -1;
}

}  // namespace

bool ParseAudioSpecificConfig(const uint8_t* data, size_t size, AacStreamConfig* config,
                              std::string* why) {
    if (data == nullptr || size < 2) {
        *why = "the AAC stream has no AudioSpecificConfig";
        return false;
    }
    BitReader bits(data, size);
    // The fields come in this order: object type, sampling index, channel configuration. The bytes
    // 0x12 0x10 read as type 2, index 4 (44100 Hz) and 2 channels.
    int type = ReadObjectType(bits);
    const int index = ReadSamplingIndex(bits);
    const int channels = static_cast<int>(bits.Read(4));
    // SBR and PS (HE-AAC) name the extension's rate and then the core's type;
    // ADTS carries the core, and decoders find the extension in the payload.
    if (type == 5 || type == 29) {
        // The extension's sampling rate is read only to skip past it.
        ReadSamplingIndex(bits);
        type = ReadObjectType(bits);
    }
    // One check is enough, because a read past the end leaves ok() false and the values read as 0.
    if (!bits.ok()) {
        *why = "the AudioSpecificConfig is cut short";
        return false;
    }
    // Types 1 to 4 fit the header's two profile bits as 0 to 3.
    if (type < 1 || type > 4) {
        *why = "AAC object type " + std::to_string(type) + " has no ADTS profile";
        return false;
    }
    if (index < 0 || index > 12) {
        *why = "the AAC sampling rate has no ADTS index";
        return false;
    }
    if (channels < 1 || channels > 7) {
        *why = "AAC channel configuration " + std::to_string(channels) +
               " needs a program config element, which is not supported";
        return false;
    }
    *config = AacStreamConfig{type, index, channels};
    return true;
}

bool MakeAdtsHeader(const AacStreamConfig& config, size_t payloadBytes,
                    uint8_t (&header)[kAdtsHeaderBytes]) {
    // The 13-bit length counts the header and the payload together, so the payload may use only
    // what is left of kAdtsMaxFrameBytes.
    if (payloadBytes > kAdtsMaxFrameBytes - kAdtsHeaderBytes) {
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(payloadBytes + kAdtsHeaderBytes);
    const uint32_t profile = static_cast<uint32_t>(config.objectType - 1);
    const uint32_t index = static_cast<uint32_t>(config.samplingIndex);
    const uint32_t channels = static_cast<uint32_t>(config.channelConfig);
    constexpr uint32_t kFullness = 0x7FF;  // variable bit rate
    // sync 0xFFF | MPEG-4 | layer 0 | no CRC
    header[0] = 0xFF;
    header[1] = 0xF1;
    // profile(2) index(4) private(1) channels(3) original(1) home(1)
    // copyright id(1) copyright start(1) length(13) fullness(11) blocks - 1 (2)
    header[2] = static_cast<uint8_t>(profile << 6 | index << 2 | channels >> 2);
    header[3] = static_cast<uint8_t>((channels & 0x3) << 6 | length >> 11);
    header[4] = static_cast<uint8_t>(length >> 3);
    header[5] = static_cast<uint8_t>((length & 0x7) << 5 | kFullness >> 6);
    header[6] = static_cast<uint8_t>((kFullness & 0x3F) << 2);
    return true;
}

bool StartsWithAdts(const uint8_t* data, size_t size) {
    // The mask 0xF6 checks the rest of the sync word and layer 0 but ignores the MPEG version and
    // CRC bits, so MPEG-2 headers and headers with CRC also pass.
    if (data == nullptr || size < kAdtsHeaderBytes || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        return false;
    }
    // The 13-bit frame length spans bytes 3 to 5; it must at least cover the header and must fit
    // within the given bytes.
    const size_t length = (data[3] & 0x3u) << 11 | data[4] << 3 | data[5] >> 5;
    return length >= kAdtsHeaderBytes && length <= size;
}
