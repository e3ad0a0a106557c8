// The byte reader and writer of wire fields: byte order, and a short buffer
// that fails for good instead of reading or writing past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "SDByteReader.h"
#include "SDByteWriter.h"

namespace {

TEST(SDByteCodecTest, WrittenFieldsReadBackInBothByteOrders) {
    uint8_t buffer[15] = {};
    SDByteWriter out(buffer, sizeof(buffer));
    out.U8(0x01);
    out.Be16(0x0203);
    out.Be32(0x04050607);
    out.Le16(0x0908);
    out.Le32(0x0D0C0B0A);
    const uint8_t tail[2] = {0xEE, 0xFF};
    out.Copy(tail, sizeof(tail));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.Remaining(), 0u);
    const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xEE, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof(buffer)), expected);

    SDByteReader in(buffer, sizeof(buffer));
    EXPECT_EQ(in.U8(), 0x01);
    EXPECT_EQ(in.Be16(), 0x0203);
    EXPECT_EQ(in.Be32(), 0x04050607u);
    EXPECT_EQ(in.Le16(), 0x0908);
    EXPECT_EQ(in.Le32(), 0x0D0C0B0Au);
    uint8_t back[2] = {};
    EXPECT_TRUE(in.Copy(back, sizeof(back)));
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(back[1], 0xFF);
}

TEST(SDByteCodecTest, AShortBufferFailsForGoodAndIsNeverOverrun) {
    uint8_t buffer[6] = {0, 0, 0, 0, 0, 0xAA};
    SDByteWriter out(buffer, 5);
    out.Be32(0x11223344);
    out.Le16(0x5566);  // one byte too many: nothing of it is written
    out.U8(0x77);      // a later write that would fit is refused too
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.Remaining(), 0u);
    EXPECT_EQ(buffer[4], 0);
    EXPECT_EQ(buffer[5], 0xAA);

    SDByteReader in(buffer, 5);
    EXPECT_EQ(in.Be32(), 0x11223344u);
    EXPECT_EQ(in.Le16(), 0);
    EXPECT_EQ(in.U8(), 0);
    EXPECT_FALSE(in.ok());
}

}  // namespace
