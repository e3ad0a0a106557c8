// The 36-byte media header: every field at its offset, little-endian, and a
// payload too short to hold one is not read.
#include "SDMediaHeader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MediaHeader, WritesEveryFieldAtItsOffsetAndReadsItBack) {
    T_MediaHeader h;
    h.payloadLen = 0x04030201;
    h.timestamp = 0x14131211;
    h.timestampCopy = 0x18171615;
    h.frameSeq = 0x1C1B1A19;
    h.sliceCount = 0x1E1D;
    h.sliceIndex = 0x201F;
    h.streamIndex = 0;
    h.sliceFlag = 1;
    uint8_t wire[MEDIA_HEADER_LEN];
    MediaHeader_Write(h, wire);

    const std::vector<uint8_t> expected = {
        0x01, 0x02, 0x03, 0x04, 0,    0,    0,    0,    0, 0, 0, 0,  // length, two reserved words
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,              // timestamp and its copy
        0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,              // sequence, count, index
        2,    0,    1,    0,    0,    0,    0,    0};                // marker, stream, slice flag
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + MEDIA_HEADER_LEN), expected);

    T_MediaHeader back;
    ASSERT_TRUE(MediaHeader_Read(wire, sizeof(wire), &back));
    EXPECT_EQ(back.payloadLen, h.payloadLen);
    EXPECT_EQ(back.timestamp, h.timestamp);
    EXPECT_EQ(back.timestampCopy, h.timestampCopy);
    EXPECT_EQ(back.frameSeq, h.frameSeq);
    EXPECT_EQ(back.sliceCount, h.sliceCount);
    EXPECT_EQ(back.sliceIndex, h.sliceIndex);
    EXPECT_EQ(back.marker, MEDIA_HEADER_MARKER);
    EXPECT_EQ(back.sliceFlag, 1);
    EXPECT_EQ(MediaHeader_Pts(wire), h.timestampCopy);
}

TEST(MediaHeader, ShortPayloadIsNotRead) {
    uint8_t wire[MEDIA_HEADER_LEN] = {};
    T_MediaHeader out;
    out.frameSeq = 77;
    EXPECT_FALSE(MediaHeader_Read(wire, MEDIA_HEADER_LEN - 1, &out));
    EXPECT_FALSE(MediaHeader_Read(nullptr, MEDIA_HEADER_LEN, &out));
    EXPECT_EQ(out.frameSeq, 77u);
}

}  // namespace
