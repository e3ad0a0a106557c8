/*
 * Checks that a group's span (its first sequence number, media count and parity count) is read
 * from one packet's FEC bytes and, for parity, from the group size in its parity head. Each case
 * is staged in a pool buffer and checked. A final test checks that membership and the last number
 * wrap at 65536.
 */
#include "SDFecGroupSpan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "SDFecEncProcess.h"
#include "SDPacketBufman.h"
#include "SDRtp.h"

namespace {

struct SpanCase {
    const char* name;
    uint16_t seq;
    uint8_t type;
    uint8_t fec[4];
    uint8_t headGroupSize;  // written into a parity head; 0: no head
    bool known;
    // Expected span, given as {first, media, parity}; cases that are not known leave it zeroed.
    T_FecGroupSpan span;
};

// Media carry group, k, position, planned m; parity carry group, m, index, m
// and k in their head; a copy is read as its first sending.
const SpanCase kCases[] = {
    {"first media", 1000, RTP_PT_VIDEO, {7, 28, 0, 8}, 0, true, {1000, 28, 8}},
    {"media inside", 1010, RTP_PT_VIDEO, {7, 28, 10, 8}, 0, true, {1000, 28, 8}},
    {"media across the wrap", 3, RTP_PT_VIDEO, {7, 28, 10, 8}, 0, true, {65529, 28, 8}},
    {"a copy of media",
     1010,
     RTP_PT_VIDEO + RTP_PT_RETRANS_OFFSET,
     {7, 28, 10, 8},
     0,
     true,
     {1000, 28, 8}},
    {"first parity", 1028, RTP_PT_PARITY, {7, 8, 0, 8}, 28, true, {1000, 28, 8}},
    {"last parity of a group cut short",
     1012,
     RTP_PT_PARITY,
     {7, 3, 2, 3},
     10,
     true,
     {1000, 10, 3}},
    {"FEC off", 1010, RTP_PT_VIDEO, {7, 28, 10, 0}, 0, false, {}},
    {"no FEC bytes", 1010, RTP_PT_VIDEO, {0, 0, 0, 0}, 0, false, {}},
    {"position beyond k", 1010, RTP_PT_VIDEO, {7, 28, 28, 8}, 0, false, {}},
    {"k beyond the largest group", 1010, RTP_PT_VIDEO, {7, 77, 10, 8}, 0, false, {}},
    {"parity without a head", 1028, RTP_PT_PARITY, {7, 8, 0, 8}, 0, false, {}},
    {"parity whose two counts differ", 1028, RTP_PT_PARITY, {7, 8, 0, 9}, 28, false, {}},
};

TEST(FecGroupSpan, IsReadFromAPacketsOwnFecBytes) {
    PacketBufMan* pool = PacketBufMan_CreateNew(4);
    ASSERT_NE(pool, nullptr);
    // For media, first is seq minus position. For "across the wrap", 3 - 10 wraps to 65529. For
    // parity, first is seq minus k minus index: 1012 - 10 - 2 = 1000.
    for (const SpanCase& c : kCases) {
        T_PacketBuffer* packet = pool->get(pool);
        ASSERT_NE(packet, nullptr);
        packet->seq = c.seq;
        packet->payloadType = c.type;
        std::memcpy(packet->fec, c.fec, sizeof(packet->fec));
        packet->payloadLen = 100;
        std::memset(packet->payload, 0, 100);
        if (c.headGroupSize != 0) {
            // Only the fourth field, the group size k, matters to these cases; the three length
            // fields are just kept within the 100-byte payload.
            FecParityHead_Write(T_FecParityHead{100, 100, 100, c.headGroupSize}, packet->payload);
        } else if (c.type == RTP_PT_PARITY) {
            // A parity packet with no head is cut to 5 bytes, so no group size can be read from
            // it.
            packet->payloadLen = 5;  // too short for a head
        }
        T_FecGroupSpan span{};
        EXPECT_EQ(FecGroupSpan_Of(packet, &span), c.known) << c.name;
        if (c.known) {
            EXPECT_EQ(span.first, c.span.first) << c.name;
            EXPECT_EQ(span.media, c.span.media) << c.name;
            EXPECT_EQ(span.parity, c.span.parity) << c.name;
            EXPECT_TRUE(FecGroupSpan_Holds(span, c.seq)) << c.name;
        }
        // Each buffer goes back before the next case, so a pool of 4 is enough.
        packet->Release(packet);
    }
    PacketBufMan_Free(pool);
}

TEST(FecGroupSpan, HoldsItsNumbersAcrossTheWrap) {
    const T_FecGroupSpan span{65530, 8, 3};
    // 8 media plus 3 parity give 11 numbers: 65530 + 10 = 65540, which wraps to 4.
    EXPECT_EQ(FecGroupSpan_Last(span), 4);
    EXPECT_TRUE(FecGroupSpan_Holds(span, 65530));
    EXPECT_TRUE(FecGroupSpan_Holds(span, 0));
    EXPECT_TRUE(FecGroupSpan_Holds(span, 4));
    EXPECT_FALSE(FecGroupSpan_Holds(span, 65529));
    EXPECT_FALSE(FecGroupSpan_Holds(span, 5));
}

}  // namespace
