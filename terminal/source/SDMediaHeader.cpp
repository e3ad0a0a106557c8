/*
 * Converts the 36-byte media header between T_MediaHeader and bytes: MediaHeader_Write lays the
 * fields out little-endian in declaration order, MediaHeader_Read checks the length and decodes
 * that same order, and MediaHeader_Pts reads only the timestamp copy.
 */
#include "SDMediaHeader.h"

#include "SDByteReader.h"

namespace {

uint8_t* PutLe16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    return out + 2;
}

// Low half first, so 0x11223344 is written as bytes 44 33 22 11.
uint8_t* PutLe32(uint8_t* out, uint32_t v) {
    out = PutLe16(out, static_cast<uint16_t>(v));
    return PutLe16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

void MediaHeader_Write(const T_MediaHeader& h, uint8_t* out) {
    out = PutLe32(out, h.payloadLen);
    out = PutLe32(out, h.reserved1);
    out = PutLe32(out, h.reserved2);
    out = PutLe32(out, h.timestamp);
    out = PutLe32(out, h.timestampCopy);
    out = PutLe32(out, h.frameSeq);
    out = PutLe16(out, h.sliceCount);
    out = PutLe16(out, h.sliceIndex);
    *out++ = h.marker;
    *out++ = h.streamIndex;
    *out++ = h.sliceFlag;
    *out++ = h.reserved3;
    PutLe32(out, h.reserved4);
}

bool MediaHeader_Read(const uint8_t* data, size_t len, T_MediaHeader* out) {
    if (data == nullptr || len < static_cast<size_t>(MEDIA_HEADER_LEN)) {
        return false;
    }
    SDByteReader r(data, static_cast<size_t>(MEDIA_HEADER_LEN));
    T_MediaHeader h;
    h.payloadLen = r.Le32();
    h.reserved1 = r.Le32();
    h.reserved2 = r.Le32();
    h.timestamp = r.Le32();
    h.timestampCopy = r.Le32();
    h.frameSeq = r.Le32();
    h.sliceCount = r.Le16();
    h.sliceIndex = r.Le16();
    h.marker = r.U8();
    h.streamIndex = r.U8();
    h.sliceFlag = r.U8();
    h.reserved3 = r.U8();
    h.reserved4 = r.Le32();
    if (!r.ok()) {
        return false;
    }
    *out = h;
    return true;
}

// Unchecked: data must hold at least 20 bytes, the copy's offset 16 plus its 4.
uint32_t MediaHeader_Pts(const uint8_t* data) {
    SDByteReader r(data + MEDIA_HEADER_PTS_OFFSET, 4);
    return r.Le32();
}
