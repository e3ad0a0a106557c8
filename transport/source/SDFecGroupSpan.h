// Where a packet's FEC group lies among the sequence numbers. The sender
// numbers a group's k media packets and then its m parity packets one after
// the other, and each packet's FEC bytes (with, for a parity packet, the
// group size in its head) say where in its group it stands; so one packet
// of a group tells which numbers the whole group takes.
//
// A group that its sender finished early (the stream paused inside it)
// carries its real size k' only in its parity heads; its media packets still
// announce the planned k, so a span read from one of them may reach past the
// group's real end. Callers use a span to judge which numbers belong
// together, never to trust a length.
#pragma once

#include <cstdint>

struct T_PacketBuffer;

struct T_FecGroupSpan {
    uint16_t first;  // the number of the group's first media packet
    uint8_t media;   // k
    uint8_t parity;  // m; at least 1
};

// The span of the packet's group; false when its FEC bytes say nothing (FEC
// off, a control packet, values out of range, a parity head that is short
// or disagrees).
bool FecGroupSpan_Of(const T_PacketBuffer* packet, T_FecGroupSpan* span);

// The group's last number (its last parity packet).
uint16_t FecGroupSpan_Last(const T_FecGroupSpan& span);

// Whether seq is one of the group's numbers.
bool FecGroupSpan_Holds(const T_FecGroupSpan& span, uint16_t seq);
