// A hub session as bytes, so that a fuzzer can replay and mutate it: the
// settings the hub is created with, the fake clock's start, then a script of
// received datagrams, clock steps, housekeeping passes and sends.
//
//   byte 0     settings (kSet* bits)
//   bytes 1-4  the fake clock's start, little-endian
//   then records, each an op byte (taken modulo kOpCount) and its operands:
//     datagram  stream (modulo 4), length (2 bytes LE), that many bytes
//     clock     milliseconds (2 bytes LE)
//     pass      (none)
//     send      stream (modulo 2), length (2 bytes LE), slice count, slice index
//
// Every byte string reads as a script: operands missing at the end read as 0,
// and a datagram cut short keeps the bytes that are there. Writing a parsed
// script gives the canonical form of those bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hubscript {

enum Setting : uint8_t {
    kSetInbandNack = 0x01,      // CreateWithInbandNack (NackMuxMode 1)
    kSetVideoNack = 0x02,       // SetVideoNack(1)
    kSetBlockFraming = 0x04,    // DisableVideoSliceMode: video in framing blocks
    kSetDynamicFec = 0x08,      // redundancy follows the peer's reports
    kSetDynamicGroup = 0x10,    // EnableDynamicFecGroupSize
    kSetQueuedDelivery = 0x20,  // RecvFunc on the delivery workers, not inline
    kSetIdrCallback = 0x40,     // SetRemoteIdrCallback
    kSetFecOff = 0x80,          // fixed redundancy of 0: FEC off
};

enum Op : uint8_t { kOpDatagram = 0, kOpClock = 1, kOpPass = 2, kOpSend = 3, kOpCount = 4 };

// The hub's receive entry points, in this order.
enum Stream : uint8_t { kAudio = 0, kVideo = 1, kAudioNack = 2, kVideoNack = 3, kStreamCount = 4 };

constexpr size_t kHeaderBytes = 5;
constexpr size_t kMaxDatagram = 2048;  // what a receive thread reads at most

struct Record {
    Op op = kOpPass;
    uint8_t stream = 0;
    uint16_t value = 0;  // clock: milliseconds; send: payload length
    uint8_t sliceCount = 0;
    uint8_t sliceIndex = 0;
    std::vector<uint8_t> bytes;  // datagram
};

struct Script {
    uint8_t settings = kSetBlockFraming;
    uint32_t clockStart = 1000;
    std::vector<Record> records;
};

Script Parse(const uint8_t* data, size_t size);
std::vector<uint8_t> Write(const Script& script);

// The payload that a send record sends: a pattern of `length` bytes.
std::vector<uint8_t> SendPayload(uint16_t length);

// True when the stream's channel reads framing slices rather than blocks
// (video in slice framing).
bool UsesSliceFraming(uint8_t settings, uint8_t stream);

// Where the framing block of a datagram starts: behind its RTP header. -1
// when the header does not fit or the datagram carries parity, which has no
// framing of its own.
int FramingOffset(const std::vector<uint8_t>& datagram);

// Stores the CRC of the framing tag, as the sender does, so that a mutated
// datagram still passes the framing check. False when the datagram has no
// complete framing head.
bool FixFramingCrc(std::vector<uint8_t>* datagram, bool sliceFraming);

// Sets the framing head's data length to the bytes that follow the head.
bool FixFramingLength(std::vector<uint8_t>* datagram, bool sliceFraming);

}  // namespace hubscript
