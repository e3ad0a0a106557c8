// The framing block that every data packet, loss report and request message
// of a media channel carries as its RTP payload, in its two forms.
//
// Framing block (block framing), all fields little-endian:
//
//   offset 0   4  CRC-32 of the four bytes at offset 12..15 (the tag as stored)
//   offset 4   4  magic: 0x9AC97DFD data and requests, 0xDAC97CFE loss reports
//   offset 8   4  data length n, at most 1000
//   offset 12  4  random tag, 0..10000
//   offset 16  n  data
//
// Framing slice (slice framing), all fields little-endian:
//
//   offset 0   4  CRC-32 of the four bytes at offset 24..27
//   offset 4   4  magic, as in the block
//   offset 8   4  data length n, at most 1000
//   offset 12  4  frame number (0 in reports and requests)
//   offset 16  4  slice count of the frame (0 in reports and requests)
//   offset 20  4  slice index, from 0 (0 in reports and requests)
//   offset 24  4  random tag, 0..10000
//   offset 28  n  data
//
// The CRC covers the tag only, never the data: it tells this system's blocks
// from stray datagrams, it does not protect the data. A received block is
// used only when the datagram holds its whole head and all n data bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t NET_DATA_MAGIC = 0x9AC97DFD;    // data and request messages
constexpr uint32_t NET_REPORT_MAGIC = 0xDAC97CFE;  // loss reports
constexpr uint32_t RECIVE_BLOCK_SIZE = 1000;       // largest data of one block or slice
constexpr int NET_BLOCK_HEAD_LEN = 16;
constexpr int NET_SLICE_HEAD_LEN = 28;
constexpr uint32_t NET_TAG_MAX = 10000;

// The head of a received block in host order; data points into the payload.
struct T_NetBlock {
    uint32_t crc;
    uint32_t magic;
    uint32_t len;
    uint32_t tag;
    const uint8_t* data;
};

// The head of a received slice in host order; data points into the payload.
struct T_NetSlice {
    uint32_t crc;
    uint32_t magic;
    uint32_t len;
    uint32_t frameNo;
    uint32_t sliceCount;
    uint32_t sliceIndex;
    uint32_t tag;
    const uint8_t* data;
};

// A fresh random tag: a draw of the calling thread's 15-bit generator scaled
// to 0..10000.
uint32_t SDRC_RandomTag();
// Store the CRC of the tag in the first word; 1, or 0 when the buffer is
// shorter than the head.
int SDRC_Pack_Netblock_CRC(uint8_t* block, size_t len);
int SDRC_Pack_NetSlice_CRC(uint8_t* slice, size_t len);
// Recompute the CRC of the tag: 1 on a match; 0 on a mismatch or a buffer
// shorter than the head. Nothing is logged: a receiver says what it refused
// in one line of its own, rate-limited.
int SDRC_Check_Netblock_CRC(const uint8_t* block, size_t len);
int SDRC_Check_NetSlice_CRC(const uint8_t* slice, size_t len);
// The CRC that a head carrying `tag` must store.
uint32_t SDRC_TagCrc(uint32_t tag);

// Write a whole block or slice (head, fresh tag, CRC, data) into out; the
// bytes written, or -1 when len is above 1000 or out is too small.
int NetBlock_Write(uint8_t* out, size_t outSize, uint32_t magic, const uint8_t* data, uint32_t len);
int NetSlice_Write(uint8_t* out, size_t outSize, uint32_t magic, uint32_t frameNo,
                   uint32_t sliceCount, uint32_t sliceIndex, const uint8_t* data, uint32_t len);
// Read a received head: true when the bytes hold the head, the data length
// is at most 1000 and all of the data is there. The CRC is not checked.
// On false, out->len is the length field when the head was readable, else
// the number of bytes given.
bool NetBlock_Read(const uint8_t* bytes, size_t len, T_NetBlock* out);
bool NetSlice_Read(const uint8_t* bytes, size_t len, T_NetSlice* out);
