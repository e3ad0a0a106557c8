/*
 * Reads a packet's FEC bytes to find the run of sequence numbers its whole group takes.
 * FecGroupSpan_Of tells media from parity by payload type, with a retransmitted packet's type
 * mapped back to its first sending. Each reader checks its counts and subtracts the packet's place
 * in the group from its own number, wrapping in uint16_t. FecGroupSpan_Last and FecGroupSpan_Holds
 * then measure numbers as forward distances from the group's first.
 */
#include "SDFecGroupSpan.h"

#include "SDFecEncProcess.h"
#include "SDPacketBufman.h"
#include "SDRtp.h"
#include "SDSeqNum.h"
#include "SDVanderCode.h"

namespace {

uint8_t FirstSendingType(const T_PacketBuffer* packet) {
    // A type above the retransmission offset is a resent packet; subtracting the offset gives the
    // type it was first sent with, so a resent parity packet is still read as parity.
    return packet->payloadType > RTP_PT_RETRANS_OFFSET
               ? static_cast<uint8_t>(packet->payloadType - RTP_PT_RETRANS_OFFSET)
               : packet->payloadType;
}

bool InRange(uint8_t count) {
    return count != 0 && count <= MAX_GROUP_SIZE;
}

// A media packet: group number, k, its position below k, the planned m.
bool MediaSpan(const T_PacketBuffer* packet, T_FecGroupSpan* span) {
    const uint8_t k = packet->fec[1];
    const uint8_t position = packet->fec[2];
    const uint8_t m = packet->fec[3];
    if (!InRange(k) || position >= k || !InRange(m)) {
        return false;  // m 0: the sender sends no parity for the group
    }
    *span = T_FecGroupSpan{static_cast<uint16_t>(packet->seq - position), k, m};
    return true;
}

// A parity packet: group number, m, its index below m, m again; k in its
// head.
bool ParitySpan(const T_PacketBuffer* packet, T_FecGroupSpan* span) {
    const uint8_t m = packet->fec[1];
    const uint8_t index = packet->fec[2];
    T_FecParityHead head{};
    if (!InRange(m) || index >= m || packet->fec[3] != m || packet->payloadLen <= 0 ||
        !FecParityHead_Read(packet->payload, static_cast<size_t>(packet->payloadLen), &head) ||
        !InRange(head.groupSize)) {
        return false;
    }
    // E.g. parity seq 1010 at index 2: the first parity is 1008, and with groupSize 8 in the head
    // the first media is 1000, so a group that ended early gets its real k here.
    const auto firstParity = static_cast<uint16_t>(packet->seq - index);
    *span = T_FecGroupSpan{static_cast<uint16_t>(firstParity - head.groupSize), head.groupSize, m};
    return true;
}

}  // namespace

bool FecGroupSpan_Of(const T_PacketBuffer* packet, T_FecGroupSpan* span) {
    if (packet == nullptr || span == nullptr || packet->fec[0] == 0) {
        return false;
    }
    const uint8_t type = FirstSendingType(packet);
    if (type == RTP_PT_PARITY) {
        return ParitySpan(packet, span);
    }
    return MediaSpan(packet, span);
}

uint16_t FecGroupSpan_Last(const T_FecGroupSpan& span) {
    return static_cast<uint16_t>(span.first + span.media + span.parity - 1);
}

bool FecGroupSpan_Holds(const T_FecGroupSpan& span, uint16_t seq) {
    // Both sides are distances forward from first, so the comparison survives wraparound: span
    // first 1000, k 8, m 2 holds 1000 through 1009.
    return ForwardDistance(span.first, seq) <= ForwardDistance(span.first, FecGroupSpan_Last(span));
}
