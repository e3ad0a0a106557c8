// The media header: 36 bytes in front of every media payload that the
// terminal hands to the transport and checks on every payload it gets back.
// All fields little-endian:
//
//   offset  size  field
//    0      4     payload length: bytes that follow the header
//    4      4     reserved, 0
//    8      4     reserved, 0
//   12      4     timestamp: ms since the first frame of this medium (low 32 bits)
//   16      4     timestamp copy: the same; the jitter buffers time releases by it
//   20      4     frame sequence (video); 0 for audio
//   24      2     slice count of the frame (video); 0 for audio
//   26      2     slice index within the frame (video); 0 for audio
//   28      1     marker, always 2
//   29      1     stream index, always 0
//   30      1     slice flag: 1 video, 0 audio
//   31      1     reserved, 0
//   32      4     reserved, 0
//
// One terminal packet (header and at most 900 payload bytes) is the data of
// one framing block of the transport, so it is at most 936 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t MEDIA_HEADER_LEN = 36;
constexpr uint8_t MEDIA_HEADER_MARKER = 2;
constexpr int32_t MEDIA_HEADER_MARKER_OFFSET = 28;
constexpr int32_t MEDIA_HEADER_STREAM_OFFSET = 29;
constexpr int32_t MEDIA_HEADER_PTS_OFFSET = 16;  // the timestamp copy

struct T_MediaHeader {
    uint32_t payloadLen = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t timestamp = 0;
    uint32_t timestampCopy = 0;
    uint32_t frameSeq = 0;
    uint16_t sliceCount = 0;
    uint16_t sliceIndex = 0;
    uint8_t marker = MEDIA_HEADER_MARKER;
    uint8_t streamIndex = 0;
    uint8_t sliceFlag = 0;
    uint8_t reserved3 = 0;
    uint32_t reserved4 = 0;
};

// Writes the 36 header bytes to out.
void MediaHeader_Write(const T_MediaHeader& header, uint8_t* out);
// Reads a header from the front of a received payload; false when fewer than
// 36 bytes are given (nothing is read then).
bool MediaHeader_Read(const uint8_t* data, size_t len, T_MediaHeader* out);
// The timestamp copy of a payload known to hold a whole header.
uint32_t MediaHeader_Pts(const uint8_t* data);
