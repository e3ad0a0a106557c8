// The 20-byte request message that a receiver sends to ask its peer for
// retransmissions (NACK) or for a new key frame. It travels as the data of a
// framing block with the data magic, as payload type 24, and every message is
// sent three times with one serial so that the peer can drop the repeats.
//
// Wire layout, all fields little-endian:
//
//   offset 0   4  magic 0xFABC1234
//   offset 4   4  serial
//   offset 8   4  type: 0 retransmission, 1 key frame
//   offset 12  4  constant 1 (any other value is refused)
//   offset 16  2  first missing sequence number (type 0), else 0
//   offset 18  2  last missing sequence number, inclusive (type 0), else 0
#pragma once

#include <cstddef>
#include <cstdint>

#include "SDByteReader.h"
#include "SDByteWriter.h"
#include "SDCommon.h"

constexpr uint32_t NACK_REQUEST_MAGIC = 0xFABC1234;
constexpr uint32_t NACK_REQUEST_VERSION = 1;
constexpr uint32_t NACK_TYPE_RETRANS = 0;
constexpr uint32_t NACK_TYPE_IDR = 1;
constexpr size_t NACK_REQUEST_BYTES = 20;

// The message in host order. The FEC encoder also uses `version` as the
// occupied mark of its request tables: 0 means an empty entry.
struct T_NackRequest {
    uint32_t magic;
    uint32_t serial;
    uint32_t type;
    uint32_t version;
    uint16_t first;
    uint16_t last;
};
static_assert(sizeof(T_NackRequest) == NACK_REQUEST_BYTES, "the request message is 20 bytes");

// Reads a message; false (out untouched) unless exactly 20 bytes are given.
// The magic and the constant word are the caller's to check.
inline bool NackRequest_Read(const uint8_t* data, size_t len, T_NackRequest* out) {
    if (data == nullptr || out == nullptr || len != NACK_REQUEST_BYTES) {
        return false;
    }
    SDByteReader reader(data, len);
    T_NackRequest request{};
    request.magic = reader.Le32();
    request.serial = reader.Le32();
    request.type = reader.Le32();
    request.version = reader.Le32();
    request.first = reader.Le16();
    request.last = reader.Le16();
    if (!reader.ok()) {
        return false;
    }
    *out = request;
    return true;
}

// Writes the 20 wire bytes of a message.
inline void NackRequest_Write(const T_NackRequest& request, uint8_t out[NACK_REQUEST_BYTES]) {
    SDByteWriter writer(out, NACK_REQUEST_BYTES);
    writer.Le32(request.magic);
    writer.Le32(request.serial);
    writer.Le32(request.type);
    writer.Le32(request.version);
    writer.Le16(request.first);
    writer.Le16(request.last);
}

// True for a well-formed message: the magic and the constant word.
inline bool NackRequest_IsValid(const T_NackRequest& request) {
    return request.magic == NACK_REQUEST_MAGIC && request.version == NACK_REQUEST_VERSION;
}

// A message of this system: the magic, the serial, the type and the range
// (0 and 0 for a key-frame request).
inline T_NackRequest NackRequest_Make(uint32_t serial, uint32_t type, uint16_t first,
                                      uint16_t last) {
    return T_NackRequest{NACK_REQUEST_MAGIC, serial, type, NACK_REQUEST_VERSION, first, last};
}

// The first serial of a sender, drawn at each create: the common generator
// seeded with the millisecond clock, two draws a and b, and
// (a >> 8) << 16 | ((b >> 8) & 0xFFFF).
inline uint32_t NackRequest_DrawSerial(uint32_t nowMs) {
    SD_SRandom(nowMs);
    const uint32_t a = static_cast<uint32_t>(SD_Random());
    const uint32_t b = static_cast<uint32_t>(SD_Random());
    return (a >> 8) << 16 | ((b >> 8) & 0xFFFF);
}

// At most one key-frame request a second. The age is an unsigned difference
// and the first request after a reset always goes out, whatever the clock
// reads (a clock past 2^31 ms must not hold it back). Its owner serialises
// the calls.
class CSDKeyFrameLimit {
public:
    static constexpr uint32_t kIntervalMs = 1000;

    bool Due(uint32_t nowMs) const { return !m_bSent || nowMs - m_nLastMs >= kIntervalMs; }
    void Sent(uint32_t nowMs) {
        m_nLastMs = nowMs;
        m_bSent = true;
    }
    void Reset() { m_bSent = false; }

private:
    uint32_t m_nLastMs = 0;
    bool m_bSent = false;  // none since the reset
};
