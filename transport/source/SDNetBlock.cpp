#include "SDNetBlock.h"

#include <cstring>
#include <initializer_list>

#include "SDByteReader.h"
#include "SDByteWriter.h"
#include "SDCommon.h"
#include "SDCrc32.h"

namespace {

constexpr int kBlockTagOffset = 12;
constexpr int kSliceTagOffset = 24;
constexpr int kTagBytes = 4;

int PackTagCrc(uint8_t* head, size_t len, int headLen, int tagOffset) {
    if (head == nullptr || len < static_cast<size_t>(headLen)) {
        return 0;
    }
    SDByteWriter::PutLe32(head, SD_Crc32(head + tagOffset, kTagBytes));
    return 1;
}

int CheckTagCrc(const uint8_t* head, size_t len, int headLen, int tagOffset) {
    if (head == nullptr || len < static_cast<size_t>(headLen)) {
        return 0;
    }
    const uint32_t stored = SDByteReader::Le32At(head);
    return stored == SD_Crc32(head + tagOffset, kTagBytes) ? 1 : 0;
}

// The data must lie wholly inside what arrived: a length field is never
// trusted beyond the received bytes.
bool DataFits(const SDByteReader& reader, uint32_t dataLen) {
    return reader.ok() && dataLen <= RECIVE_BLOCK_SIZE && dataLen <= reader.Remaining();
}

}  // namespace

uint32_t SDRC_TagCrc(uint32_t tag) {
    uint8_t stored[kTagBytes];
    SDByteWriter::PutLe32(stored, tag);
    return SD_Crc32(stored, kTagBytes);
}

uint32_t SDRC_RandomTag() {
    return static_cast<uint32_t>(SD_ThreadRand() * static_cast<double>(NET_TAG_MAX) / 32767.0);
}

int SDRC_Pack_Netblock_CRC(uint8_t* block, size_t len) {
    return PackTagCrc(block, len, NET_BLOCK_HEAD_LEN, kBlockTagOffset);
}

int SDRC_Pack_NetSlice_CRC(uint8_t* slice, size_t len) {
    return PackTagCrc(slice, len, NET_SLICE_HEAD_LEN, kSliceTagOffset);
}

int SDRC_Check_Netblock_CRC(const uint8_t* block, size_t len) {
    return CheckTagCrc(block, len, NET_BLOCK_HEAD_LEN, kBlockTagOffset);
}

int SDRC_Check_NetSlice_CRC(const uint8_t* slice, size_t len) {
    return CheckTagCrc(slice, len, NET_SLICE_HEAD_LEN, kSliceTagOffset);
}

namespace {

// Writes a head of little-endian words (the CRC word, then `fields`, then a
// fresh tag as the last word), the data, and the CRC of the tag.
int WriteFramed(uint8_t* out, size_t outSize, std::initializer_list<uint32_t> fields, int headLen,
                const uint8_t* data, uint32_t len) {
    if (out == nullptr || len > RECIVE_BLOCK_SIZE || (len > 0 && data == nullptr) ||
        outSize < static_cast<size_t>(headLen) + len) {
        return -1;
    }
    SDByteWriter writer(out, outSize);
    writer.Skip(kTagBytes);  // the CRC, filled in last
    for (const uint32_t field : fields) {
        writer.Le32(field);
    }
    writer.Le32(SDRC_RandomTag());
    writer.Copy(data, len);
    const int tagOffset = headLen - kTagBytes;
    if (!writer.ok() || PackTagCrc(out, outSize, headLen, tagOffset) == 0) {
        return -1;
    }
    return headLen + static_cast<int>(len);
}

// Reads the head's words (the data length is the third); on failure the
// length word says what is known: the field when the head was there, else
// the bytes given.
bool ReadFramed(const uint8_t* bytes, size_t len, uint32_t* words, size_t count,
                const uint8_t** data) {
    SDByteReader reader(bytes, bytes != nullptr ? len : 0);
    for (size_t i = 0; i < count; ++i) {
        words[i] = reader.Le32();
    }
    const bool ok = DataFits(reader, words[2]);
    *data = ok ? reader.Current() : nullptr;
    if (!reader.ok()) {
        words[2] = static_cast<uint32_t>(len);
    }
    return ok;
}

}  // namespace

int NetBlock_Write(uint8_t* out, size_t outSize, uint32_t magic, const uint8_t* data,
                   uint32_t len) {
    return WriteFramed(out, outSize, {magic, len}, NET_BLOCK_HEAD_LEN, data, len);
}

int NetSlice_Write(uint8_t* out, size_t outSize, uint32_t magic, uint32_t frameNo,
                   uint32_t sliceCount, uint32_t sliceIndex, const uint8_t* data, uint32_t len) {
    return WriteFramed(out, outSize, {magic, len, frameNo, sliceCount, sliceIndex},
                       NET_SLICE_HEAD_LEN, data, len);
}

bool NetBlock_Read(const uint8_t* bytes, size_t len, T_NetBlock* out) {
    if (out == nullptr) {
        return false;
    }
    uint32_t w[4] = {};
    const uint8_t* data = nullptr;
    const bool ok = ReadFramed(bytes, len, w, 4, &data);
    *out = T_NetBlock{w[0], w[1], w[2], w[3], data};
    return ok;
}

bool NetSlice_Read(const uint8_t* bytes, size_t len, T_NetSlice* out) {
    if (out == nullptr) {
        return false;
    }
    uint32_t w[7] = {};
    const uint8_t* data = nullptr;
    const bool ok = ReadFramed(bytes, len, w, 7, &data);
    *out = T_NetSlice{w[0], w[1], w[2], w[3], w[4], w[5], w[6], data};
    return ok;
}
