// The framing block codec: the tag CRC, both forms written and read back, and
// heads whose length names more data than arrived.
#include "SDNetBlock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SDRTPCommTestSupport.h"

namespace {

using namespace rtpcomm_test;

TEST(SDNetBlockTest, TagCrcMatchesTheStandardCrc32) {
    uint8_t block[NET_BLOCK_HEAD_LEN] = {};
    ASSERT_EQ(SDRC_Pack_Netblock_CRC(block, sizeof(block)), 1);
    const uint8_t expected[4] = {0x1C, 0xDF, 0x44, 0x21};  // CRC-32 of four zero bytes
    EXPECT_EQ(std::memcmp(block, expected, 4), 0);
    EXPECT_EQ(SDRC_Check_Netblock_CRC(block, sizeof(block)), 1);
    EXPECT_EQ(SDRC_Check_Netblock_CRC(block, sizeof(block) - 1), 0);  // shorter than a head
}

TEST(SDNetBlockTest, WriteAndReadBackBlocksAndSlices) {
    const Bytes data = {1, 2, 3, 4, 5};
    Bytes block = Block(NET_DATA_MAGIC, data);
    T_NetBlock head{};
    ASSERT_TRUE(NetBlock_Read(block.data(), block.size(), &head));
    EXPECT_EQ(head.magic, NET_DATA_MAGIC);
    EXPECT_EQ(head.len, 5u);
    EXPECT_EQ(Bytes(head.data, head.data + head.len), data);
    EXPECT_EQ(SDRC_Check_Netblock_CRC(block.data(), block.size()), 1);

    Bytes slice(NET_SLICE_HEAD_LEN + data.size());
    ASSERT_EQ(NetSlice_Write(slice.data(), slice.size(), NET_REPORT_MAGIC, 7, 3, 2, data.data(), 5),
              NET_SLICE_HEAD_LEN + 5);
    T_NetSlice view{};
    ASSERT_TRUE(NetSlice_Read(slice.data(), slice.size(), &view));
    EXPECT_EQ(view.frameNo, 7u);
    EXPECT_EQ(view.sliceCount, 3u);
    EXPECT_EQ(view.sliceIndex, 2u);
    EXPECT_EQ(SDRC_Check_NetSlice_CRC(slice.data(), slice.size()), 1);

    // A head whose length names more data than arrived is not a block.
    EXPECT_FALSE(NetBlock_Read(block.data(), block.size() - 1, &head));
    EXPECT_EQ(head.len, 5u);
    Bytes big(NET_BLOCK_HEAD_LEN + RECIVE_BLOCK_SIZE + 1);
    EXPECT_EQ(NetBlock_Write(big.data(), big.size(), NET_DATA_MAGIC, big.data(), 1001), -1);
}

}  // namespace
