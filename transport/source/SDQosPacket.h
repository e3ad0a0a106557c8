// What the reorder buffer's files share about the packets it holds: the raw
// RTP header bytes kept in front of the payload, and how a slot is emptied.
#pragma once

#include <cstdint>

#include "SDPacketBufman.h"
#include "SDQos.h"

namespace qos {

constexpr uint8_t kRetransThreshold = 100;  // a copy's payload type is its first's + 100
constexpr uint32_t kUsPerMs = 1000;
constexpr uint16_t kNackRangeSlack = 1000;      // "inside the range" tolerance behind its last
constexpr uint16_t kFlushOutputJumpMin = 1501;  // a jump just past a full ring keeps its packets
constexpr uint16_t kFlushOutputJumpMax = 1699;
constexpr uint32_t kRttSampleMinMs = 11;
constexpr uint32_t kRttSampleMaxMs = 199;
// Share of a round trip added to it for the retransmission wait.
constexpr float kRttFactor = 0.6f;

// The raw RTP header stays in the header room in front of the payload; byte 1
// carries the marker bit and the payload type as it came off the wire. The
// parser accepts headers of up to 48 bytes (CSRCs, longer extensions), but
// only one that fits the room's reserve survives the parsed fields written
// over the front of the room. A longer one has lost its raw byte: such a
// packet is taken as a first sending, and nothing is written into the room.
// Where the raw payload-type byte lies in the header room, or -1.
inline int32_t RawPayloadTypeOffset(const T_PacketBuffer* packet) {
    constexpr int32_t kReserveBytes = static_cast<int32_t>(sizeof(packet->reserve));
    if (packet->headerLen < 2 || packet->headerLen > kReserveBytes) {
        return -1;
    }
    // The offset is formed first, so the pointer never leaves the room.
    return MAX_HEADER_LEN - packet->headerLen + 1;
}

inline uint8_t* RawPayloadTypeByte(T_PacketBuffer* packet) {
    const int32_t offset = RawPayloadTypeOffset(packet);
    return offset >= 0 ? PacketBuffer_HeaderRoom(packet) + offset : nullptr;
}

inline const uint8_t* RawPayloadTypeByte(const T_PacketBuffer* packet) {
    const int32_t offset = RawPayloadTypeOffset(packet);
    return offset >= 0 ? PacketBuffer_HeaderRoom(packet) + offset : nullptr;
}

inline uint8_t RawPayloadType(const T_PacketBuffer* packet) {
    const uint8_t* byte = RawPayloadTypeByte(packet);
    return byte != nullptr ? static_cast<uint8_t>(*byte & 0x7F) : packet->payloadType;
}

// The sender's SSRC from the raw header (bytes 8 to 11), when the header is
// whole in the room: packets the FEC rebuilt carry none.
inline bool RawSsrc(const T_PacketBuffer* packet, uint32_t* ssrc) {
    constexpr int32_t kSsrcEnd = 12;
    const uint8_t* first = RawPayloadTypeByte(packet);
    if (first == nullptr || packet->headerLen < kSsrcEnd) {
        return false;
    }
    const uint8_t* bytes = first + 7;  // byte 1 of the header is the payload type
    *ssrc = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
            uint32_t{bytes[3]};
    return true;
}

inline void ReleasePacket(T_PacketBuffer* packet) {
    if (packet != nullptr && packet->Release != nullptr) {
        packet->Release(packet);
    }
}

inline void EmptySlot(T_QosSlot* slot) {
    ReleasePacket(slot->contender);
    slot->contender = nullptr;
    slot->packet = nullptr;
    slot->payloadLen = 0;
}

}  // namespace qos
