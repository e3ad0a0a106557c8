// ADTS framing of AAC frames: AudioSpecificConfigs of every shape the header
// can carry and those it cannot, the header's bit layout and its length
// limit, and the recognition of frames that are ADTS already.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SendAdts.h"

namespace {

TEST(SendAdts, ReadsAudioSpecificConfigs) {
    struct Case {
        const char* name;
        std::vector<uint8_t> asc;
        bool ok;
        AacStreamConfig expected;
        const char* why;
    };
    const Case cases[] = {
        {"LC 44.1 kHz stereo", {0x12, 0x10}, true, {2, 4, 2}, ""},
        {"LC 48 kHz mono", {0x11, 0x88}, true, {2, 3, 1}, ""},
        {"Main 8 kHz 5.1", {0x0D, 0xB0}, true, {1, 11, 6}, ""},
        // type 5 (SBR), core 22.05 kHz stereo, extension 44.1 kHz, core type LC
        {"HE-AAC explicit", {0x2B, 0x92, 0x08, 0x00}, true, {2, 7, 2}, ""},
        // index 15, then 44,100 as 24 bits: a table rate
        {"explicit rate 44100", {0x17, 0x80, 0x56, 0x22, 0x10}, true, {2, 4, 2}, ""},
        // index 15, then 44,000: no ADTS index
        {"explicit rate 44000", {0x17, 0x80, 0x55, 0xF0, 0x10}, false, {}, "no ADTS index"},
        // type 31 escape + 10 = 42 (USAC)
        {"escaped type 42", {0xF9, 0x48, 0x40}, false, {}, "object type 42"},
        {"channel configuration 0", {0x12, 0x00}, false, {}, "program config element"},
        {"one byte", {0x12}, false, {}, "no AudioSpecificConfig"},
        {"cut in the explicit rate", {0x17, 0x80, 0x56}, false, {}, "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AacStreamConfig config;
        std::string why;
        ASSERT_EQ(ParseAudioSpecificConfig(c.asc.data(), c.asc.size(), &config, &why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(config.objectType, c.expected.objectType);
            EXPECT_EQ(config.samplingIndex, c.expected.samplingIndex);
            EXPECT_EQ(config.channelConfig, c.expected.channelConfig);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

TEST(SendAdts, HeaderCarriesProfileRateChannelsAndLength) {
    uint8_t header[kAdtsHeaderBytes];
    // LC, 44.1 kHz, stereo, 100 bytes of payload: 107 in all.
    ASSERT_TRUE(MakeAdtsHeader({2, 4, 2}, 100, header));
    EXPECT_EQ(std::vector<uint8_t>(header, header + 7),
              (std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}));
    // Main, 8 kHz, 7.1 (channel bit across two bytes), the longest frame.
    ASSERT_TRUE(MakeAdtsHeader({1, 11, 7}, kAdtsMaxFrameBytes - 7, header));
    EXPECT_EQ(std::vector<uint8_t>(header, header + 7),
              (std::vector<uint8_t>{0xFF, 0xF1, 0x2D, 0xC3, 0xFF, 0xFF, 0xFC}));
    EXPECT_FALSE(MakeAdtsHeader({2, 4, 2}, kAdtsMaxFrameBytes - 6, header));
}

TEST(SendAdts, RecognisesFramesThatAreAdtsAlready) {
    std::vector<uint8_t> frame(20, 0);
    uint8_t header[kAdtsHeaderBytes];
    ASSERT_TRUE(MakeAdtsHeader({2, 4, 2}, 13, header));
    std::copy(header, header + 7, frame.begin());
    EXPECT_TRUE(StartsWithAdts(frame.data(), frame.size()));
    EXPECT_FALSE(StartsWithAdts(frame.data(), 19)) << "shorter than its length";
    EXPECT_FALSE(StartsWithAdts(frame.data(), 6));
    frame[1] = 0xF7;  // layer 3: not ADTS
    EXPECT_FALSE(StartsWithAdts(frame.data(), frame.size()));
    const uint8_t raw[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0x00, 0x00};
    EXPECT_FALSE(StartsWithAdts(raw, sizeof(raw)));
}

}  // namespace
