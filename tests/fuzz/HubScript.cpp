/*
 * Converts between hub session bytes and Script values, and repairs framing fields inside
 * datagrams. Parse reads the settings byte and clock start, then appends records until a read
 * fails or no bytes are left; Write emits the same fields in the same order, which makes
 * Write(Parse(x)) the canonical form. The framing helpers first find where the framing head starts
 * behind the RTP header, then rewrite its CRC or length in place.
 */
#include "HubScript.h"

#include "FuzzSupport.h"
#include "SDByteReader.h"
#include "SDCrc32.h"
#include "SDRTPComm.h"
#include "SDRtp.h"

namespace hubscript {

namespace {

// Offsets inside the framing head: the four tag bytes the CRC covers in block and in slice
// framing, and the data length field.
constexpr int kBlockTagOffset = 12;
constexpr int kSliceTagOffset = 24;
constexpr int kLengthOffset = 8;

void PutLe16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

Record ReadRecord(SDByteReader& reader, const uint8_t* data, size_t size) {
    Record record;
    // Every op byte names an op: 7 % 4 is 3, a send.
    record.op = static_cast<Op>(reader.U8() % kOpCount);
    switch (record.op) {
        case kOpDatagram: {
            record.stream = reader.U8() % kStreamCount;
            const size_t length = reader.Le16();
            const size_t at = reader.Position();
            // When the reader has already failed, nothing counts as left, so a cut-off length
            // field yields an empty datagram.
            const size_t have = reader.ok() && at < size ? size - at : 0;
            // A length beyond what is left keeps the rest: length 300 with 120 bytes left takes
            // 120.
            const size_t take = length < have ? length : have;
            record.bytes.assign(data + at, data + at + take);
            reader.Skip(take);
            break;
        }
        case kOpClock:
            record.value = reader.Le16();
            break;
        case kOpPass:
        // kOpCount cannot come out of the modulo; it is listed so the switch names every
        // enumerator.
        case kOpCount:
            break;
        case kOpSend:
            // Modulo 2 keeps sends on kAudio or kVideo.
            record.stream = reader.U8() % 2;
            record.value = reader.Le16();
            record.sliceCount = reader.U8();
            record.sliceIndex = reader.U8();
            break;
    }
    return record;
}

}  // namespace

Script Parse(const uint8_t* data, size_t size) {
    Script script;
    // Empty input keeps the Script defaults (block framing, clock 1000), not what a header of
    // zeros would give.
    if (size == 0) {
        return script;
    }
    SDByteReader reader(data, size);
    script.settings = reader.U8();
    script.clockStart = reader.Le32();
    // The record is appended before the state is checked again, so a last record with missing
    // operands is kept.
    while (reader.ok() && reader.Remaining() > 0) {
        script.records.push_back(ReadRecord(reader, data, size));
    }
    return script;
}

std::vector<uint8_t> Write(const Script& script) {
    std::vector<uint8_t> out;
    out.push_back(script.settings);
    // Pads to the five header bytes so that PutLe32 can fill bytes 1 to 4.
    out.resize(kHeaderBytes);
    fuzzsupport::PutLe32(out.data() + 1, script.clockStart);
    for (const Record& record : script.records) {
        out.push_back(record.op);
        switch (record.op) {
            case kOpDatagram: {
                // Capped at 0xFFFF, the most the two-byte field holds; any further bytes are
                // dropped.
                const size_t length = record.bytes.size() < 0xFFFF ? record.bytes.size() : 0xFFFF;
                out.push_back(record.stream);
                PutLe16(&out, static_cast<uint16_t>(length));
                out.insert(out.end(), record.bytes.begin(), record.bytes.begin() + length);
                break;
            }
            case kOpClock:
                PutLe16(&out, record.value);
                break;
            case kOpPass:
            case kOpCount:
                break;
            case kOpSend:
                out.push_back(record.stream);
                PutLe16(&out, record.value);
                out.push_back(record.sliceCount);
                out.push_back(record.sliceIndex);
                break;
        }
    }
    return out;
}

std::vector<uint8_t> SendPayload(uint16_t length) {
    std::vector<uint8_t> payload(length);
    for (size_t i = 0; i < payload.size(); ++i) {
        // Byte i is (i*31 + length) mod 256: length 4 gives 4, 35, 66, 97.
        payload[i] = static_cast<uint8_t>(i * 31 + length);
    }
    return payload;
}

bool UsesSliceFraming(uint8_t settings, uint8_t stream) {
    // Audio and both NACK streams always count as block framing here.
    return stream == kVideo && (settings & kSetBlockFraming) == 0;
}

int FramingOffset(const std::vector<uint8_t>& datagram) {
    SDByteReader reader(datagram.data(), datagram.size());
    const uint8_t first = reader.U8();
    const uint8_t payloadType = reader.U8() & 0x7f;
    reader.Skip(RTP_FIXED_HEADER_LEN - 2);
    // Four bytes per CSRC, counted in the low four bits: a first byte of 0x82 skips 8 more.
    reader.Skip(size_t{4} * (first & 0x0f));
    if ((first & 0x10) != 0) {
        reader.Skip(2);
        // With the extension bit set, two profile bytes are skipped, then a big-endian count of
        // 32-bit words: a count of 3 skips 12 bytes.
        reader.Skip(size_t{4} * reader.Be16());
    }
    if (!reader.ok() || payloadType == RTP_PT_PARITY ||
        payloadType == RTP_PT_PARITY + RTP_PT_RETRANS_OFFSET) {
        return -1;
    }
    return static_cast<int>(reader.Position());
}

bool FixFramingCrc(std::vector<uint8_t>* datagram, bool sliceFraming) {
    const int at = FramingOffset(*datagram);
    const size_t head = sliceFraming ? NET_SLICE_HEAD_LEN : NET_BLOCK_HEAD_LEN;
    if (at < 0 || datagram->size() - static_cast<size_t>(at) < head) {
        return false;
    }
    uint8_t* framing = datagram->data() + at;
    const int tagOffset = sliceFraming ? kSliceTagOffset : kBlockTagOffset;
    // The CRC of the four tag bytes is stored little-endian in the head's first four bytes.
    fuzzsupport::PutLe32(framing, SD_Crc32(framing + tagOffset, 4));
    return true;
}

bool FixFramingLength(std::vector<uint8_t>* datagram, bool sliceFraming) {
    const int at = FramingOffset(*datagram);
    const size_t head = sliceFraming ? NET_SLICE_HEAD_LEN : NET_BLOCK_HEAD_LEN;
    if (at < 0 || datagram->size() - static_cast<size_t>(at) < head) {
        return false;
    }
    // Everything behind the head counts as data: framing at 12 in a 100-byte datagram gives 88
    // minus the head length.
    const size_t dataLen = datagram->size() - static_cast<size_t>(at) - head;
    fuzzsupport::PutLe32(datagram->data() + at + kLengthOffset, static_cast<uint32_t>(dataLen));
    return true;
}

}  // namespace hubscript
