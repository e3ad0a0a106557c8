#include "SDH264_Codec_Common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FfmpegTools.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "LogCapture.h"
#include "MediaFiles.h"
#include "SDH264StartCode.h"
#include "SDMutex.h"
#include "SeededRandom.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mediatest::BitWriter;
using mediatest::MakeSps;

// A heap copy that ends exactly at its allocation, `offset` bytes past a
// 16-byte aligned start, so that AddressSanitizer sees any read past the end
// and every alignment of the first byte can be tried.
class ExactBuffer {
public:
    ExactBuffer(const uint8_t* data, size_t len, size_t offset = 0)
        : m_storage(new uint8_t[offset + len]), m_begin(m_storage.get() + offset), m_len(len) {
        if (len > 0) {
            std::memcpy(m_begin, data, len);
        }
    }
    explicit ExactBuffer(const Bytes& bytes, size_t offset = 0)
        : ExactBuffer(bytes.data(), bytes.size(), offset) {}
    uint8_t* begin() const { return m_begin; }
    uint8_t* end() const { return m_begin + m_len; }
    size_t size() const { return m_len; }

private:
    std::unique_ptr<uint8_t[]> m_storage;
    uint8_t* m_begin;
    size_t m_len;
};

// The contract of the search, one byte at a time.
size_t PlainScan(const Bytes& bytes) {
    for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            return i;
        }
    }
    return bytes.size();
}

// Random bytes rich in zeros and ones, so near-miss patterns (00 00 00,
// 00 01, 00 00 02) turn up all the time.
Bytes StartCodeNoise(SeededRandom& rng, size_t len) {
    Bytes bytes(len);
    for (uint8_t& b : bytes) {
        const uint32_t pick = rng.Below(8);
        b = pick < 3 ? 0 : pick < 5 ? 1 : static_cast<uint8_t>(rng.Below(256));
    }
    return bytes;
}

TEST(StartCodeSearch, EqualsAPlainScanAtEveryAlignmentAndBothEnds) {
    SeededRandom rng(SeededRandom::SeedFromEnv(20240601));
    SCOPED_TRACE(rng.Describe());
    for (int round = 0; round < 400; ++round) {
        const size_t len = round < 200 ? rng.Below(48) : 48 + rng.Below(400);
        Bytes bytes = StartCodeNoise(rng, len);
        // Plant a start code at both ends, or anywhere; sometimes keep only noise.
        const uint32_t plant = rng.Below(4);
        if (len >= 3 && plant < 3) {
            const size_t at = plant == 0 ? 0 : plant == 1 ? len - 3 : rng.Below(len - 2);
            bytes[at] = 0;
            bytes[at + 1] = 0;
            bytes[at + 2] = 1;
        }
        const size_t expected = PlainScan(bytes);
        for (size_t offset = 0; offset < 16; ++offset) {
            ExactBuffer buf(bytes, offset);
            const uint8_t* found = AVCFindStartCode(buf.begin(), buf.end());
            ASSERT_EQ(static_cast<size_t>(found - buf.begin()), expected)
                << "len " << len << " offset " << offset;
        }
    }
}

TEST(StartCodeSearch, EveryPositionOfOneStartCodeInALongWord) {
    // Clean bytes around one start code: each of the word loop's candidates.
    for (size_t len = 3; len < 80; ++len) {
        for (size_t at = 0; at + 3 <= len; ++at) {
            Bytes bytes(len, 0x55);
            bytes[at] = 0;
            bytes[at + 1] = 0;
            bytes[at + 2] = 1;
            for (size_t offset : {0u, 1u, 7u, 15u}) {
                ExactBuffer buf(bytes, offset);
                ASSERT_EQ(AVCFindStartCode(buf.begin(), buf.end()) - buf.begin(),
                          static_cast<ptrdiff_t>(at))
                    << "len " << len << " at " << at << " offset " << offset;
            }
        }
    }
}

// Every kernel this processor runs against the byte loop, on blocks that end
// exactly at their allocation (AddressSanitizer sees any read past them).
TEST(StartCodeSearch, EveryKernelEqualsTheByteLoop) {
    SeededRandom rng(SeededRandom::SeedFromEnv(77));
    SCOPED_TRACE(rng.Describe());
    for (const sdh264::StartCodeKernel& kernel : sdh264::AllStartCodeKernels()) {
        if (!kernel.supported()) {
            continue;
        }
        SCOPED_TRACE(kernel.name);
        for (int round = 0; round < 300; ++round) {
            const size_t blocks = 1 + rng.Below(6);
            const size_t tail = rng.Below(64);  // bytes after the last whole block
            // Two bytes in front of the first block, and start codes only
            // rarely, so that many rounds scan every block.
            Bytes bytes = rng.Bytes(2 + blocks * 64 + tail);
            const int plants = static_cast<int>(rng.Below(3));
            for (int i = 0; i < plants; ++i) {
                const size_t at = rng.Below(static_cast<uint32_t>(bytes.size() - 2));
                bytes[at] = 0;
                bytes[at + 1] = 0;
                bytes[at + 2] = 1;
            }
            // The first block is aligned and the allocation ends where the bytes end.
            const size_t offset = 62;
            void* storage = nullptr;
            ASSERT_EQ(posix_memalign(&storage, 64, offset + bytes.size()), 0);
            std::unique_ptr<void, decltype(&std::free)> owner(storage, &std::free);
            uint8_t* start = static_cast<uint8_t*>(storage) + offset;
            std::memcpy(start, bytes.data(), bytes.size());
            const uint8_t* block = start + 2;
            const uint8_t* end = start + bytes.size();
            const uint8_t* restRef = nullptr;
            const uint8_t* rest = nullptr;
            const uint8_t* expected = sdh264::ScanBlocksBytewise(block, end, &restRef);
            const uint8_t* found = kernel.scan(block, end, &rest);
            ASSERT_EQ(found, expected) << "round " << round;
            if (found == nullptr) {
                ASSERT_EQ(rest, restRef) << "round " << round;
            }
        }
    }
}

TEST(StartCodeSearch, NalStartTakesTheFourthZero) {
    const Bytes four = {0xAA, 0, 0, 0, 1, 0x65};
    ExactBuffer buf(four);
    EXPECT_EQ(AVCFindStartCode(buf.begin(), buf.end()), buf.begin() + 2);
    EXPECT_EQ(AVCFindNalStart(buf.begin(), buf.end()), buf.begin() + 1);
    // At the very beginning there is nothing in front to take.
    EXPECT_EQ(AVCFindNalStart(buf.begin() + 2, buf.end()), buf.begin() + 2);
    const Bytes none = {0, 0, 2, 0, 1, 0, 0};
    ExactBuffer empty(none);
    EXPECT_EQ(AVCFindStartCode(empty.begin(), empty.end()), empty.end());
    EXPECT_EQ(AVCFindNalStart(empty.begin(), empty.end()), empty.end());
    EXPECT_EQ(AVCFindStartCode(empty.begin(), empty.begin()), empty.begin());
}

// ---- the filter ------------------------------------------------------------

struct FilterCase {
    const char* name;
    Bytes input;
    Bytes output;  // empty: the call fails
};

const FilterCase kFilterCases[] = {
    {"SpsPpsIdrPassUnchanged",
     {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84},
     {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84}},
    {"DelimiterAndSeiDropped",
     {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06, 0x05, 0x11, 0, 0, 0, 1, 0x41, 0x9A},
     {0, 0, 0, 1, 0x41, 0x9A}},
    {"PpsWithoutSpsDropped", {0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 0x9A}, {0, 0, 1, 0x41, 0x9A}},
    {"PpsAfterSpsKept",
     {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE},
     {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}},
    {"FillerDroppedBesideASlice",
     {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0, 0, 1, 0x41, 0x9A},
     {0, 0, 1, 0x41, 0x9A}},
    {"LoneFillerFails", {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80}, {}},
    {"NoStartCodeFails", {0x41, 0x9A, 0x00, 0x02, 0x00}, {}},
    {"BytesBeforeTheFirstStartCodeIgnored",
     {0x12, 0x34, 0, 0, 1, 0x41, 0x9A},
     {0, 0, 1, 0x41, 0x9A}},
    // Five zeros before a 01: the unit in front keeps two as its tail, the
    // next unit comes out with a four-byte start code.
    {"FiveZerosKeepTheirTail",
     {0, 0, 1, 0x65, 0x88, 0, 0, 0, 0, 0, 1, 0x41, 0x9A},
     {0, 0, 1, 0x65, 0x88, 0, 0, 0, 0, 0, 1, 0x41, 0x9A}},
    // A start code that ends the buffer leaves no unit behind it.
    {"StartCodeAtTheEnd", {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1}, {0, 0, 1, 0x41, 0x9A}},
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, KeepsTheUnitsAStreamNeeds) {
    const FilterCase& c = GetParam();
    LogCapture logs;
    ExactBuffer in(c.input);
    Bytes out(c.input.size(), 0xEE);
    int32_t outLen = -1;
    const bool ok =
        AVCFilterNalUnits(in.begin(), static_cast<int32_t>(in.size()), out.data(), &outLen);
    EXPECT_EQ(ok, !c.output.empty());
    ASSERT_EQ(outLen, static_cast<int32_t>(c.output.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), c.output);
    const std::string failure =
        "Invalid frame stream found with len:" + std::to_string(c.input.size()) + "!";
    EXPECT_EQ(logs.Count(failure), ok ? 0 : 1) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, RealAccessUnitsPassWhole) {
    // x264 puts an SEI (its version string) in front of the first picture.
    const mediatest::Stream stream = mediatest::Encode({});
    ASSERT_FALSE(stream.units.empty());
    const Bytes& first = stream.units[0];
    Bytes out(first.size());
    int32_t outLen = 0;
    ASSERT_TRUE(
        AVCFilterNalUnits(first.data(), static_cast<int32_t>(first.size()), out.data(), &outLen));
    std::vector<uint8_t> typesIn;
    std::vector<uint8_t> typesOut;
    AVCWalkNalUnits(first.data(), first.data() + first.size(), [&](const T_AVCNalUnit& u) {
        typesIn.push_back(AVCNalType(u.data[0]));
        return true;
    });
    AVCWalkNalUnits(out.data(), out.data() + outLen, [&](const T_AVCNalUnit& u) {
        typesOut.push_back(AVCNalType(u.data[0]));
        return true;
    });
    EXPECT_EQ(typesIn, (std::vector<uint8_t>{7, 8, 6, 5}));
    EXPECT_EQ(typesOut, (std::vector<uint8_t>{7, 8, 5}));
}

// ---- bit readers -------------------------------------------------------------

TEST(ExpGolomb, ReadsTheListedCodes) {
    struct Code {
        const char* bits;
        uint32_t ue;
        int32_t se;
    };
    const Code codes[] = {{"1", 0, 0},          {"010", 1, 1},    {"011", 2, -1},
                          {"00100", 3, 2},      {"00111", 6, -3}, {"0001000", 7, 4},
                          {"000010001", 16, -8}};
    for (const Code& c : codes) {
        BitWriter w;
        w.Text(c.bits);
        w.Text("1");  // the next code, to show where the cursor stops
        ExactBuffer buf(w.bytes());
        const uint32_t len = static_cast<uint32_t>(buf.size());
        uint32_t pos = 0;
        EXPECT_EQ(AVCReadUE(pos, buf.begin(), len), c.ue) << c.bits;
        EXPECT_EQ(pos, std::strlen(c.bits)) << c.bits;
        pos = 0;
        EXPECT_EQ(AVCReadSE(pos, buf.begin(), len), c.se) << c.bits;
        EXPECT_EQ(AVCReadUE(pos, buf.begin(), len), 0u) << c.bits;
    }
}

TEST(ExpGolomb, ReadsConsecutiveCodesAtAnyCursor) {
    BitWriter w;
    w.Bits(0x5, 3);
    for (uint32_t v : {0u, 5u, 255u, 1000u, 65535u, 1u << 20}) {
        w.Ue(v);
    }
    w.Se(-77);
    w.Bits(0xABC, 12);
    ExactBuffer buf(w.bytes());
    const uint32_t len = static_cast<uint32_t>(buf.size());
    uint32_t pos = 3;
    for (uint32_t v : {0u, 5u, 255u, 1000u, 65535u, 1u << 20}) {
        EXPECT_EQ(AVCReadUE(pos, buf.begin(), len), v);
    }
    EXPECT_EQ(AVCReadSE(pos, buf.begin(), len), -77);
    uint32_t unbounded = pos;  // the form without a length reads the bits asked for alone
    EXPECT_EQ(AVCReadBits(12, unbounded, buf.begin()), 0xABCu);
    EXPECT_EQ(AVCReadBits(12, pos, buf.begin(), len), 0xABCu);
    EXPECT_EQ(unbounded, pos);
    EXPECT_EQ(AVCReadBits(0, pos, buf.begin(), len), 0u);
}

TEST(ExpGolomb, ReadsStopAtTheEndOfTheBuffer) {
    // 0000 0001 | 0000 0000: a code whose value bits run past the end.
    const Bytes bytes = {0x01, 0x00};
    ExactBuffer buf(bytes);
    uint32_t pos = 8;
    AVCReadUE(pos, buf.begin(), 2);  // eight leading zeros, then the buffer ends
    EXPECT_GT(pos, 16u);
    pos = 12;
    EXPECT_EQ(AVCReadBits(8, pos, buf.begin(), 2), 0u);
    EXPECT_EQ(pos, 20u);
    pos = 7;
    EXPECT_EQ(AVCReadBits(9, pos, buf.begin(), 1), 0x100u);  // the 1, then 8 bits of nothing
}

// ---- sequence parameter sets --------------------------------------------------

// The first SPS unit (from its header byte) of an access unit.
Bytes FirstSps(const Bytes& unit) {
    Bytes sps;
    AVCWalkNalUnits(unit.data(), unit.data() + unit.size(), [&](const T_AVCNalUnit& nal) {
        if (AVCNalType(nal.data[0]) != AVC_NAL_SPS) {
            return true;
        }
        sps.assign(nal.data, nal.data + nal.len);
        return false;
    });
    return sps;
}

struct SizeCase {
    int width;
    int height;
    bool high;
    int expectedHeight;
};

TEST(SpsSize, ReadsTheCodedSizeOfGeneratedStreams) {
    for (const SizeCase& c : {SizeCase{1280, 720, false, 720}, SizeCase{1920, 1080, true, 1088},
                              SizeCase{320, 240, true, 240}}) {
        mediatest::StreamOptions options;
        options.width = c.width;
        options.height = c.height;
        options.high = c.high;
        options.frames = 1;
        const mediatest::Stream stream = mediatest::Encode(options);
        ASSERT_EQ(stream.units.size(), 1u);
        const Bytes& unit = stream.units[0];
        int32_t w = 0;
        int32_t h = 0;
        ASSERT_TRUE(AVCFindSpsSize(unit.data(), static_cast<uint32_t>(unit.size()), &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.expectedHeight);
        EXPECT_EQ(FirstSps(unit)[1], c.high ? 100 : 66);
    }
}

// Every prefix of `sps` (in a buffer that ends with it) is refused with the
// outputs untouched up to some length, and from there on reads the size.
void ExpectPrefixesRefusedThenRead(const Bytes& sps, int32_t width, int32_t height,
                                   const std::string& name) {
    size_t firstGood = 0;
    for (size_t len = 0; len <= sps.size(); ++len) {
        ExactBuffer buf(sps.data(), len);
        int32_t w = -1;
        int32_t h = -1;
        if (!AVCParseSpsSize(buf.begin(), static_cast<uint32_t>(len), &w, &h)) {
            ASSERT_EQ(firstGood, 0u) << name << ": length " << len << " failed after a good one";
            EXPECT_EQ(w, -1) << name;
            EXPECT_EQ(h, -1) << name;
            continue;
        }
        firstGood = firstGood == 0 ? len : firstGood;
        EXPECT_EQ(w, width) << name << ", length " << len;
        EXPECT_EQ(h, height) << name << ", length " << len;
    }
    EXPECT_GT(firstGood, 4u) << name;
}

struct PictureCase {
    const char* name;
    int width;
    int height;
    const char* pixelFormat;
    const char* encoderArgs;
    uint8_t profileIdc;  // what libx264 signals for it
    int32_t codedWidth;  // whole macroblocks, cropping not applied
    int32_t codedHeight;
};

// Every chroma format and bit depth that libx264 makes, from the ffmpeg
// program: the High 4:4:4 Predictive profile (244) carries the chroma format
// like High, so a reader that skips it takes its size from the wrong bits.
TEST(SpsSize, ReadsEveryChromaFormatOfTheFfmpegProgram) {
    const PictureCase cases[] = {
        {"baseline", 320, 240, "yuv420p", "-profile:v baseline", 66, 320, 240},
        {"4:2:0", 320, 240, "yuv420p", "", 100, 320, 240},
        {"4:2:0 cropped", 322, 242, "yuv420p", "", 100, 336, 256},
        {"4:2:0 jvt matrices", 320, 240, "yuv420p", "-x264-params cqm=jvt", 100, 320, 240},
        {"4:2:0 10 bits", 320, 240, "yuv420p10le", "", 110, 320, 240},
        {"4:2:0 lossless", 320, 240, "yuv420p", "-qp 0", 244, 320, 240},
        {"4:2:2", 320, 240, "yuv422p", "", 122, 320, 240},
        {"4:2:2 cropped", 322, 242, "yuv422p", "", 122, 336, 256},
        {"4:2:2 10 bits jvt", 322, 242, "yuv422p10le", "-x264-params cqm=jvt", 122, 336, 256},
        {"4:4:4", 320, 240, "yuv444p", "", 244, 320, 240},
        {"4:4:4 cropped", 321, 241, "yuv444p", "", 244, 336, 256},
        {"4:4:4 jvt matrices", 321, 241, "yuv444p", "-x264-params cqm=jvt", 244, 336, 256},
        {"4:4:4 lossless 10 bits", 320, 240, "yuv444p10le", "-qp 0", 244, 320, 240},
        {"4:0:0", 320, 240, "gray", "", 100, 320, 240},
        {"4:0:0 cropped", 321, 241, "gray", "", 100, 336, 256},
        {"4:0:0 10 bits", 320, 240, "gray10le", "", 110, 320, 240},
    };
    TempDir dir("sps");
    ASSERT_FALSE(dir.Path().empty());
    for (const PictureCase& c : cases) {
        const std::string path = dir.Path() + "picture.h264";
        const mediatest::CommandResult made =
            mediatest::MakeH264Picture(path, c.width, c.height, c.pixelFormat, c.encoderArgs);
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.output;
        const Bytes stream = mediatest::ReadFileBytes(path);
        const Bytes sps = FirstSps(stream);
        ASSERT_GT(sps.size(), 4u) << c.name;
        EXPECT_EQ(sps[1], c.profileIdc) << c.name;
        int32_t w = 0;
        int32_t h = 0;
        ASSERT_TRUE(AVCFindSpsSize(stream.data(), static_cast<uint32_t>(stream.size()), &w, &h))
            << c.name;
        EXPECT_EQ(w, c.codedWidth) << c.name;
        EXPECT_EQ(h, c.codedHeight) << c.name;
        ExpectPrefixesRefusedThenRead(sps, c.codedWidth, c.codedHeight, c.name);
    }
}

TEST(SpsSize, TruncatedUnitsAreRefusedWithoutReadingPastThem) {
    for (bool high : {false, true}) {
        mediatest::StreamOptions options;
        options.width = 1920;
        options.height = 1080;
        options.high = high;
        options.frames = 1;
        const Bytes sps = FirstSps(mediatest::Encode(options).units.at(0));
        ASSERT_GT(sps.size(), 8u);
        // Short units fail, from some length on every unit reads the size.
        size_t firstGood = 0;
        for (size_t len = 0; len <= sps.size(); ++len) {
            ExactBuffer buf(sps.data(), len);
            int32_t w = -1;
            int32_t h = -1;
            const bool ok = AVCParseSpsSize(buf.begin(), static_cast<uint32_t>(len), &w, &h);
            if (!ok) {
                ASSERT_EQ(firstGood, 0u) << "length " << len << " failed after a good one";
                EXPECT_EQ(w, -1);
                EXPECT_EQ(h, -1);
                continue;
            }
            if (firstGood == 0) {
                firstGood = len;
            }
            EXPECT_EQ(w, 1920);
            EXPECT_EQ(h, 1088);
        }
        EXPECT_GT(firstGood, 4u);
        EXPECT_LT(firstGood, sps.size());  // the VUI behind the size is not needed
    }
}

// scaling_list(): `deltas` as delta_scale codes (a list that ends early
// carries fewer than its size).
void WriteScalingList(BitWriter& w, std::initializer_list<int32_t> deltas) {
    for (int32_t d : deltas) {
        w.Se(d);
    }
}

TEST(SpsSize, WalksEveryBranchOfTheHeader) {
    // High 4:4:4 with separate planes and twelve scaling list flags (one 8x8
    // chroma list present), poc type 1 with a cycle.
    const Bytes full = MakeSps(144, [](BitWriter& w) {
        w.Ue(0);       // sps id
        w.Ue(3);       // chroma_format_idc
        w.Bit(1);      // separate_colour_plane_flag
        w.Ue(2);       // bit_depth_luma_minus8
        w.Ue(2);       // bit_depth_chroma_minus8
        w.Bit(0);      // qpprime bypass
        w.Bit(1);      // seq_scaling_matrix_present_flag
        w.Bits(0, 9);  // list-present flags 0 to 8
        w.Bit(1);      // list 9, 64 coefficients
        for (int i = 0; i < 64; ++i) {
            w.Se(i % 2 == 0 ? 3 : -2);
        }
        w.Bits(0, 2);  // lists 10 and 11
        w.Ue(4);       // log2_max_frame_num_minus4
        w.Ue(1);       // pic_order_cnt_type
        w.Bit(0);      // delta_pic_order_always_zero_flag
        w.Se(-3);      // offset_for_non_ref_pic
        w.Se(2);       // offset_for_top_to_bottom_field
        w.Ue(3);       // cycle
        w.Se(1);
        w.Se(-1);
        w.Se(5);
        w.Ue(4);   // max_num_ref_frames
        w.Bit(0);  // gaps
        w.Ue(39);  // width in mbs - 1
        w.Ue(29);  // height in map units - 1
        w.Bit(1);
    });
    const Bytes type2 = MakeSps(77, [](BitWriter& w) {
        w.Ue(1);
        w.Ue(0);
        w.Ue(2);  // pic_order_cnt_type 2: nothing more
        w.Ue(1);
        w.Bit(1);
        w.Ue(21);
        w.Ue(17);
        w.Bit(1);
    });
    // High 4:2:0 with scaling lists: a full 4x4 one, one that ends at its
    // first delta (next scale 0), a full 8x8 one with large steps.
    const Bytes scaled = MakeSps(100, [](BitWriter& w) {
        w.Ue(0);
        w.Ue(1);  // chroma_format_idc
        w.Ue(0);  // bit depths
        w.Ue(0);
        w.Bit(0);  // qpprime bypass
        w.Bit(1);  // seq_scaling_matrix_present_flag
        w.Bit(1);  // list 0
        WriteScalingList(w, {8, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, -4, -4, -4, 5});
        w.Bit(1);  // list 1: -8 makes the next scale 0
        WriteScalingList(w, {-8});
        w.Bits(0, 4);  // lists 2 to 5
        w.Bit(1);      // list 6
        for (int i = 0; i < 64; ++i) {
            w.Se(i % 3 == 0 ? -100 : 60);
        }
        w.Bit(0);  // list 7
        w.Ue(0);   // log2_max_frame_num_minus4
        w.Ue(0);   // pic_order_cnt_type 0
        w.Ue(2);   // log2_max_pic_order_cnt_lsb_minus4
        w.Ue(3);   // max_num_ref_frames
        w.Bit(0);  // gaps
        w.Ue(79);  // width in mbs - 1
        w.Ue(44);  // height in map units - 1
        w.Bit(1);
    });
    struct Case {
        const Bytes* sps;
        int32_t width;
        int32_t height;
    };
    for (const Case& c :
         {Case{&full, 640, 480}, Case{&type2, 352, 288}, Case{&scaled, 1280, 720}}) {
        ExactBuffer buf(*c.sps);
        int32_t w = 0;
        int32_t h = 0;
        ASSERT_TRUE(AVCParseSpsSize(buf.begin(), static_cast<uint32_t>(buf.size()), &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

// An SPS of the given size fields (pic_width_in_mbs_minus1 and
// pic_height_in_map_units_minus1).
Bytes SpsWithSize(uint32_t widthMinus1, uint32_t heightMinus1, uint8_t profile = 66) {
    return MakeSps(profile, [=](BitWriter& w) {
        w.Ue(0);
        w.Ue(0);
        w.Ue(2);  // pic_order_cnt_type 2
        w.Ue(1);
        w.Bit(0);
        w.Ue(widthMinus1);
        w.Ue(heightMinus1);
    });
}

// The header of a High-family SPS, field by field. `lists` holds the
// delta_scale codes of each scaling list (empty: the list is absent); no
// lists at all: no scaling matrix.
struct HighHeader {
    uint8_t profileIdc = 100;
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    uint32_t bitDepthMinus8 = 0;
    std::vector<std::vector<int32_t>> lists;
    uint32_t widthMinus1 = 19;   // 320
    uint32_t heightMinus1 = 14;  // 240
};

Bytes MakeHighSps(const HighHeader& header) {
    return MakeSps(header.profileIdc, [&](BitWriter& w) {
        w.Ue(0);  // seq_parameter_set_id
        w.Ue(header.chromaFormat);
        if (header.chromaFormat == 3) {
            w.Bit(header.separatePlanes ? 1 : 0);
        }
        w.Ue(header.bitDepthMinus8);
        w.Ue(header.bitDepthMinus8);
        w.Bit(0);  // qpprime_y_zero_transform_bypass_flag
        w.Bit(header.lists.empty() ? 0 : 1);
        const size_t flags = header.chromaFormat == 3 ? 12 : 8;
        for (size_t i = 0; i < flags && !header.lists.empty(); ++i) {
            const bool present = i < header.lists.size() && !header.lists[i].empty();
            w.Bit(present ? 1 : 0);
            for (int32_t delta : present ? header.lists[i] : std::vector<int32_t>{}) {
                w.Se(delta);
            }
        }
        w.Ue(0);   // log2_max_frame_num_minus4
        w.Ue(0);   // pic_order_cnt_type
        w.Ue(2);   // log2_max_pic_order_cnt_lsb_minus4
        w.Ue(1);   // max_num_ref_frames
        w.Bit(0);  // gaps_in_frame_num_value_allowed_flag
        w.Ue(header.widthMinus1);
        w.Ue(header.heightMinus1);
        w.Bit(1);  // frame_mbs_only_flag
        w.Bit(1);  // direct_8x8_inference_flag
        w.Bit(0);  // frame_cropping_flag
        w.Bit(0);  // vui_parameters_present_flag
        w.Bit(1);  // rbsp_stop_one_bit
    });
}

// `count` deltas that never reach a next scale of 0 (a full list).
std::vector<int32_t> FullList(size_t count, int32_t step) {
    std::vector<int32_t> deltas;
    for (size_t i = 0; i < count; ++i) {
        deltas.push_back(i % 2 == 0 ? step : 1 - step);
    }
    return deltas;
}

TEST(SpsSize, EveryHighFamilyProfileCarriesTheChromaFormat) {
    // The profiles whose SPS carries chroma_format_idc and the scaling
    // matrix; with 4:4:4 and twelve lists, a reader that skips them for one
    // of these reads another size, and one that reads them for another
    // profile reads the size from within them.
    for (uint8_t profile : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144}) {
        HighHeader header;
        header.profileIdc = profile;
        header.chromaFormat = 3;
        header.lists = {FullList(16, 3), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, FullList(64, 5)};
        header.widthMinus1 = 44;
        header.heightMinus1 = 29;
        ExactBuffer buf(MakeHighSps(header));
        int32_t w = 0;
        int32_t h = 0;
        ASSERT_TRUE(AVCParseSpsSize(buf.begin(), static_cast<uint32_t>(buf.size()), &w, &h))
            << int{profile};
        EXPECT_EQ(w, 720) << int{profile};
        EXPECT_EQ(h, 480) << int{profile};
    }
    for (uint8_t profile : {66, 77, 88, 0, 99, 101, 245, 255}) {
        ExactBuffer buf(SpsWithSize(44, 29, profile));
        int32_t w = 0;
        int32_t h = 0;
        ASSERT_TRUE(AVCParseSpsSize(buf.begin(), static_cast<uint32_t>(buf.size()), &w, &h))
            << int{profile};
        EXPECT_EQ(w, 720) << int{profile};
        EXPECT_EQ(h, 480) << int{profile};
    }
}

TEST(SpsSize, StepsOverTheScalingListsOfEveryChromaFormat) {
    // libx264 carries its matrices in the PPS, so the lists of an SPS are
    // written here by hand: lists 6 to 11 are 8x8 (64 deltas), the others
    // 4x4 (16); a delta that makes the next scale 0 ends a list early.
    const std::vector<int32_t> none;
    const std::vector<int32_t> endsAtOnce = {-8};
    const std::vector<int32_t> endsInside = {4, 7, -19};  // 8, 12, 19, then 0
    struct Case {
        const char* name;
        HighHeader header;
        int32_t width;
        int32_t height;
    };
    auto header = [](uint8_t profile, uint32_t chroma, bool planes,
                     std::vector<std::vector<int32_t>> lists, uint32_t widthMinus1,
                     uint32_t heightMinus1) {
        HighHeader h;
        h.profileIdc = profile;
        h.chromaFormat = chroma;
        h.separatePlanes = planes;
        h.lists = std::move(lists);
        h.widthMinus1 = widthMinus1;
        h.heightMinus1 = heightMinus1;
        return h;
    };
    const Case cases[] = {
        {"4:2:0 no matrix", header(100, 1, false, {}, 19, 14), 320, 240},
        {"4:2:0 matrix, no list present", header(100, 1, false, {none}, 20, 15), 336, 256},
        {"4:2:0 every list",
         header(100, 1, false,
                {FullList(16, 9), FullList(16, 9), FullList(16, 9), FullList(16, 9),
                 FullList(16, 9), FullList(16, 9), FullList(64, 9), FullList(64, 9)},
                79, 44),
         1280, 720},
        {"4:2:2 4x4 and 8x8 lists",
         header(122, 2, false,
                {FullList(16, 2), endsInside, none, endsAtOnce, none, none, FullList(64, -7),
                 FullList(64, 60)},
                119, 67),
         1920, 1088},
        {"4:4:4 twelve lists",
         header(244, 3, false,
                {FullList(16, 1), FullList(16, -1), none, none, endsAtOnce, none, FullList(64, 3),
                 none, FullList(64, -120), endsInside, FullList(64, 2), FullList(64, 127)},
                20, 15),
         336, 256},
        {"4:4:4 separate planes", header(244, 3, true, {none, endsInside}, 19, 14), 320, 240},
        {"4:0:0 lists",
         header(100, 0, false, {FullList(16, 4), none, none, none, none, none, FullList(64, 4)}, 19,
                14),
         320, 240},
        {"4:0:0 high 10", header(110, 0, false, {}, 19, 14), 320, 240},
    };
    for (const Case& c : cases) {
        ExpectPrefixesRefusedThenRead(MakeHighSps(c.header), c.width, c.height, c.name);
    }
}

TEST(SpsSize, LimitsOfTheStandardHold) {
    struct Case {
        const char* name;
        Bytes sps;
        bool ok;
    };
    const Case cases[] = {
        {"255 offsets", mediatest::SpsWithPocCycle(255, 255), true},
        {"256 offsets", mediatest::SpsWithPocCycle(256, 256), false},
        // Refused at once instead of reading two billion codes.
        {"2^31 offsets announced, none present", mediatest::SpsWithPocCycle(0x80000000u, 0), false},
        {"largest size", SpsWithSize(AVC_MAX_SIZE_MBS - 1, AVC_MAX_SIZE_MBS - 1), true},
        {"too wide", SpsWithSize(AVC_MAX_SIZE_MBS, 0), false},
        {"too high", SpsWithSize(0, AVC_MAX_SIZE_MBS), false},
        {"2^32 - 1 macroblocks wide", SpsWithSize(0xFFFFFFFEu, 0), false},
    };
    for (const Case& c : cases) {
        ExactBuffer buf(c.sps);
        int32_t w = -1;
        int32_t h = -1;
        EXPECT_EQ(AVCParseSpsSize(buf.begin(), static_cast<uint32_t>(buf.size()), &w, &h), c.ok)
            << c.name;
        EXPECT_EQ(w != -1, c.ok) << c.name;
    }
}

TEST(SpsSize, OtherUnitsAndBuffersWithoutSpsAreRefused) {
    const Bytes pps = {0x68, 0xCE, 0x38, 0x80};
    int32_t w = -1;
    int32_t h = -1;
    EXPECT_FALSE(AVCParseSpsSize(pps.data(), static_cast<uint32_t>(pps.size()), &w, &h));
    EXPECT_FALSE(AVCParseSpsSize(pps.data(), 0, &w, &h));
    const Bytes noSps = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
    EXPECT_FALSE(AVCFindSpsSize(noSps.data(), static_cast<uint32_t>(noSps.size()), &w, &h));
    const Bytes noStartCode = {0x67, 0x42, 0x00, 0x1E, 0xAB};
    EXPECT_FALSE(
        AVCFindSpsSize(noStartCode.data(), static_cast<uint32_t>(noStartCode.size()), &w, &h));
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
}

// ---- FFmpeg set-up -------------------------------------------------------------

TEST(LockManager, CreatesLocksAndRefusesUnknownOperations) {
    void* slot = nullptr;
    ASSERT_EQ(SD_AVLockMgrCallback(&slot, SD_AVLOCK_CREATE), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(SD_AVLockMgrCallback(&slot, SD_AVLOCK_OBTAIN), 0);
    // Held: another thread cannot take the section until it is released.
    auto* mutex = static_cast<CSDMutexX*>(slot);
    bool taken = true;
    std::thread([&] {
        taken = mutex->Section()->try_lock();
        if (taken) {
            mutex->Section()->unlock();
        }
    }).join();
    EXPECT_FALSE(taken);
    EXPECT_EQ(SD_AVLockMgrCallback(&slot, SD_AVLOCK_RELEASE), 0);
    void* before = slot;
    EXPECT_EQ(SD_AVLockMgrCallback(&slot, 4), 1);
    EXPECT_EQ(slot, before);
    EXPECT_EQ(SD_AVLockMgrCallback(&slot, SD_AVLOCK_DESTROY), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(SD_AVLockMgrCallback(&slot, SD_AVLOCK_DESTROY), 0);
    EXPECT_EQ(SD_AVLockMgrCallback(&slot, SD_AVLOCK_OBTAIN), 0);
    EXPECT_EQ(SD_AVLockMgrCallback(nullptr, SD_AVLOCK_CREATE), 1);
}

TEST(GlobalInit, SetsAndClearsItsFlag) {
    SD_AVGlobalUninit();
    EXPECT_FALSE(SD_AVGlobalIsInit());
    SD_AVGlobalInit();
    SD_AVGlobalInit();
    EXPECT_TRUE(SD_AVGlobalIsInit());
    SD_AVGlobalUninit();
    EXPECT_FALSE(SD_AVGlobalIsInit());
}

}  // namespace
