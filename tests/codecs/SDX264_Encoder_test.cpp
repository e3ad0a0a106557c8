/*
 * Tests of the x264-backed encoder: how Open turns frame rate, rate, GOP seconds, preset and
 * profile into libx264 parameters, and how Encode stamps, lays out and refuses access units. The
 * EncoderTest fixture owns a fake clock that the encoder reads, an output buffer and a size list.
 * OpenClient must run before EncodePicture, which draws a numbered pattern and writes the stamps
 * into pts_ and dts_. A parameterized suite checks that each misuse is refused with its log
 * message exactly once. A last test decodes sixty encoded pictures back and bounds their quality
 * and bit rate.
 */
#include "SDX264_Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <x264.h>

#include "AnnexB.h"
#include "EncoderParams.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "SDH264_Codec_Common.h"
#include "SDX264_Decoder.h"
#include "TestPictures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mediatest::EncParams;

// One MiB of output room, far more than one access unit of these small pictures needs, so only the
// test that passes a smaller capacity sees a refusal.
constexpr int32_t kCapacity = 1 << 20;

// How many times a NAL unit type occurs in a list of types.
int Count(const std::vector<uint8_t>& types, uint8_t type) {
    return static_cast<int>(std::count(types.begin(), types.end(), type));
}

// An open encoder with its pictures, output buffer and size list.
class EncoderTest : public ::testing::Test {
protected:
    // Keeps the size so that EncodePicture draws pictures to match; the encoder opens at 30 fps,
    // 150 kbit/s and five seconds between key pictures.
    bool OpenClient(int width = 320, int height = 240, const char* preset = "faster") {
        width_ = width;
        height_ = height;
        const T_VideoEncParams params = EncParams(preset);
        return encoder_.Open(&params, width, height, 30, 150, 5);
    }

    // Encodes pattern picture `index`; the bytes written (or the result).
    int32_t EncodePicture(int index, int32_t capacity = kCapacity) {
        Bytes picture(mediatest::PictureBytes(width_, height_));
        mediatest::DrawPattern(picture.data(), width_, height_, index);
        // Returns the byte count of the access unit, or -1 when it is refused; the sizes go into
        // sizes_.
        return encoder_.Encode(&pts_, &dts_, picture.data(), out_.data(), capacity, sizes_.data());
    }
    std::vector<uint8_t> Types(int32_t len) const { return mediatest::NalTypes(out_.data(), len); }

    // The clock starts at 5000 ms, yet the first picture is stamped 0, because stamps count from
    // the first picture encoded.
    FakeClock clock_{5000};
    CX264_Encoder encoder_{&clock_};
    int width_ = 320;
    int height_ = 240;
    Bytes out_ = Bytes(kCapacity);
    // Each entry is filled with 0xEEEEEEEE, so an entry the encoder left unwritten stands out; the
    // tests expect a 0 after the last unit.
    std::vector<uint32_t> sizes_ = std::vector<uint32_t>(unMaxBlkCnt, 0xEEEEEEEE);
    // Both start at -1, so a stamp of 0 shows that the encoder wrote it.
    int64_t pts_ = -1;
    int64_t dts_ = -1;
};

// ---- the parameter recipe ---------------------------------------------------------

TEST_F(EncoderTest, KeyIntervalIsFramesTimesSecondsWithinItsLimits) {
    // Worked rows: 25 x 3 gives 75; 100 x 3 = 300 is cut to 200; 1 x 2 = 2 is raised to 4; 1000 x
    // 2^30 and 65536 x 65536 overflow 32 bits (the second wraps to 0), yet both still come out at
    // the 200 limit.
    struct Case {
        int32_t fps;
        int32_t gopSeconds;
        int keyint;
    };
    // The product of the last rows does not fit 32 bits.
    for (const Case& c : {Case{25, 3, 75}, Case{100, 3, 200}, Case{1, 2, 4},
                          Case{1000, 1 << 30, 200}, Case{65536, 65536, 200}}) {
        CX264_Encoder encoder;
        const T_VideoEncParams params = EncParams("ultrafast");
        ASSERT_TRUE(encoder.Open(&params, 320, 240, c.fps, 500, c.gopSeconds));
        EXPECT_EQ(encoder.GetX264Params()->i_keyint_max, c.keyint) << c.fps << "x" << c.gopSeconds;
        EXPECT_EQ(encoder.GetX264Params()->i_keyint_min, 4);
        EXPECT_EQ(encoder.GetGopSeconds(), c.gopSeconds);
        // Control reopens with its own numbers.
        ASSERT_TRUE(encoder.Control(25, 500, 3, 320, 240));
        // Control(25, 500, 3, ...) gives 25 x 3 = 75, whatever numbers Open was given.
        EXPECT_EQ(encoder.GetX264Params()->i_keyint_max, 75);
    }
}

TEST_F(EncoderTest, VbvFollowsTheRateOnlyWhenSwitchedOn) {
    x264_param_t preset;
    x264_param_default_preset(&preset, "faster", "zerolatency");
    for (int32_t vbv : {1, 0}) {
        CX264_Encoder encoder;
        const T_VideoEncParams params = EncParams("faster", 0, vbv);
        ASSERT_TRUE(encoder.Open(&params, 320, 240, 25, 1000, 3));
        const x264_param_t* p = encoder.GetX264Params();
        // With VBV on, a 1000 kbit/s rate expects 949 for both the max rate and the buffer; with
        // it off, the zerolatency preset's own values stay.
        EXPECT_EQ(p->rc.i_vbv_max_bitrate, vbv ? 949 : preset.rc.i_vbv_max_bitrate);
        EXPECT_EQ(p->rc.i_vbv_buffer_size, vbv ? 949 : preset.rc.i_vbv_buffer_size);
        EXPECT_EQ(p->rc.i_bitrate, 1000);
        EXPECT_EQ(p->rc.i_rc_method, X264_RC_ABR);
    }
}

TEST_F(EncoderTest, AnEmptyPresetOpensAsSlow) {
    x264_param_t slow;
    x264_param_t medium;
    x264_param_default_preset(&slow, "slow", "zerolatency");
    x264_param_default_preset(&medium, "medium", "zerolatency");
    // Guards the test: if slow and medium shared this value, the check below could not tell them
    // apart.
    ASSERT_NE(slow.analyse.i_subpel_refine, medium.analyse.i_subpel_refine);
    const T_VideoEncParams params = EncParams("");
    ASSERT_TRUE(encoder_.Open(&params, 320, 240, 25, 500, 3));
    EXPECT_EQ(encoder_.GetX264Params()->analyse.i_subpel_refine, slow.analyse.i_subpel_refine);
    EXPECT_EQ(encoder_.GetX264Params()->analyse.i_me_range, slow.analyse.i_me_range);
    // The stored preset string stays empty, so a reopen maps it to slow once more.
    EXPECT_STREQ(encoder_.GetParams().preset, "");  // kept as given, "slow" again on reopen
}

TEST_F(EncoderTest, ProfilesGiveTheirStreams) {
    for (int32_t profile : {0, 1}) {
        CX264_Encoder encoder;
        const T_VideoEncParams params = EncParams("faster", profile);
        ASSERT_TRUE(encoder.Open(&params, 320, 240, 25, 500, 3));
        // Profile 0 turns CABAC off and uses one reference; profile 1 turns CABAC on and uses two;
        // neither uses B frames.
        EXPECT_EQ(encoder.GetX264Params()->b_cabac, profile);
        EXPECT_EQ(encoder.GetX264Params()->i_frame_reference, profile ? 2 : 1);
        EXPECT_EQ(encoder.GetX264Params()->i_bframe, 0);
        Bytes picture(mediatest::PictureBytes(320, 240));
        mediatest::DrawPattern(picture.data(), 320, 240, 0);
        Bytes out(kCapacity);  // room for the access unit, as the form without a capacity asks
        // The form without a capacity, with null stamp and size pointers.
        const int32_t len = encoder.Encode(nullptr, nullptr, picture.data(), out.data(), nullptr);
        ASSERT_GT(len, 0);
        int32_t sps = -1;
        AVCWalkNalUnits(out.data(), out.data() + len, [&](const T_AVCNalUnit& unit) {
            if (AVCNalType(unit.data[0]) == AVC_NAL_SPS) {
                // The byte after an SPS header is profile_idc: 66 for baseline, 100 for high.
                sps = unit.data[1];
            }
            // The walk is told to go on only while no SPS has been seen.
            return sps < 0;
        });
        EXPECT_EQ(sps, profile ? 100 : 66);
    }
}

// ---- encoding ---------------------------------------------------------------------

TEST_F(EncoderTest, TimeStampsCountMillisecondsFromTheFirstPicture) {
    ASSERT_TRUE(OpenClient());
    ASSERT_GT(EncodePicture(0), 0);
    EXPECT_EQ(pts_, 0);
    EXPECT_EQ(dts_, 0);
    // 40 ms on the fake clock becomes a stamp of 40.
    clock_.Advance(40);
    ASSERT_GT(EncodePicture(1), 0);
    EXPECT_EQ(pts_, 40);
    EXPECT_EQ(dts_, 40);
    EXPECT_EQ(encoder_.GetTimeStamp(), 40);
    // A reset restarts them (and asks for an IDR picture).
    clock_.Advance(1000);
    // Even after the 1000 ms advance, the next picture is stamped 0 and carries one IDR.
    encoder_.ResetClock();
    const int32_t len = EncodePicture(2);
    ASSERT_GT(len, 0);
    EXPECT_EQ(pts_, 0);
    EXPECT_EQ(Count(Types(len), AVC_NAL_IDR), 1);
}

TEST_F(EncoderTest, NinetyKilohertzStamps) {
    const T_VideoEncParams params = EncParams("ultrafast");
    T_X264EncSwitches switches;
    switches.stamps90kHz = true;
    ASSERT_TRUE(encoder_.Open(&params, 320, 240, 25, 500, 3, switches));
    ASSERT_GT(EncodePicture(0), 0);
    EXPECT_EQ(pts_, 0);
    clock_.Advance(40);
    ASSERT_GT(EncodePicture(1), 0);
    // At 90 kHz, 40 ms becomes 40 x 90 = 3600 ticks.
    EXPECT_EQ(pts_, 3600);
}

TEST_F(EncoderTest, ARequestForcesExactlyOneIdrPicture) {
    // With 150 pictures per GOP, only picture 0 and the picture after the request may be IDR among
    // these 20.
    ASSERT_TRUE(OpenClient());  // 30 fps x 5 s: 150 pictures between key pictures
    std::vector<int> idrs;
    for (int i = 0; i < 20; ++i) {
        if (i == 8) {
            EXPECT_TRUE(encoder_.RequestIDR());
        }
        const int32_t len = EncodePicture(i);
        ASSERT_GT(len, 0);
        const std::vector<uint8_t> types = Types(len);
        if (Count(types, AVC_NAL_IDR) > 0) {
            idrs.push_back(i);
            EXPECT_EQ(types.front(), AVC_NAL_SPS);  // parameter sets lead every key picture
        }
        // The size list tells where each unit (with its start code) begins.
        uint32_t sum = 0;
        for (size_t u = 0; u < types.size(); ++u) {
            // Each sizes_ entry counts one unit with its start code, so their running sum is the
            // offset of the next unit; a start code is 00 00 01 or 00 00 00 01.
            const uint8_t* unit = &out_[sum];
            EXPECT_TRUE(unit[0] == 0 && unit[1] == 0 &&
                        (unit[2] == 1 || (unit[2] == 0 && unit[3] == 1)))
                << "unit " << u;
            sum += sizes_[u];
        }
        EXPECT_EQ(sum, static_cast<uint32_t>(len));
        // The entry after the last unit is 0, which ends the list for a reader.
        EXPECT_EQ(sizes_[types.size()], 0u);
        clock_.Advance(33);
    }
    EXPECT_EQ(idrs, (std::vector<int>{0, 8}));
}

TEST_F(EncoderTest, UnitsWithoutStartCodesAndLimitedSlices) {
    const T_VideoEncParams params = EncParams("faster");
    T_X264EncSwitches switches;
    switches.keepStartCodes = false;
    // Each slice is kept to 400 bytes, so one 320x240 picture at 2000 kbit/s is cut into many
    // slices.
    switches.sliceMaxSize = 400;
    ASSERT_TRUE(encoder_.Open(&params, 320, 240, 25, 2000, 3, switches));
    const int32_t len = EncodePicture(0);
    ASSERT_GT(len, 0);
    // Back to back without start codes: walk them by the size list.
    int units = 0;
    int32_t at = 0;
    // With no start codes the units can only be found through sizes_, which ends at a 0 entry or
    // at unMaxBlkCnt.
    for (; units < static_cast<int>(unMaxBlkCnt) && sizes_[units] != 0; ++units) {
        // With no start code, each unit begins directly with its NAL header byte.
        const uint8_t type = AVCNalType(out_[at]);
        EXPECT_TRUE(type == AVC_NAL_SPS || type == AVC_NAL_PPS || type == AVC_NAL_SEI ||
                    type == AVC_NAL_IDR)
            << "unit " << units << " type " << int(type);
        if (type == AVC_NAL_IDR) {
            EXPECT_LE(sizes_[units], 400u);
        }
        at += static_cast<int32_t>(sizes_[units]);
    }
    EXPECT_EQ(at, len);
    EXPECT_GT(units, 6);  // the picture came in several slices
}

TEST_F(EncoderTest, AnAccessUnitLargerThanTheCapacityIsRefused) {
    ASSERT_TRUE(OpenClient());
    LogCapture logs;
    // Filled with 0xEE so the checks below show that a refused picture writes nothing.
    std::fill(out_.begin(), out_.end(), 0xEE);
    // 100 bytes cannot hold the first IDR picture with its parameter sets, so Encode returns -1
    // and logs the capacity.
    EXPECT_EQ(EncodePicture(0, 100), -1);
    EXPECT_EQ(logs.Count("Output stream buf is too small:100 ("), 1) << logs.Dump();
    EXPECT_EQ(out_[0], 0xEE);
    EXPECT_EQ(out_[99], 0xEE);
    // The next picture fits a large buffer again.
    EXPECT_GT(EncodePicture(1), 0);
}

TEST_F(EncoderTest, ClosedAndNullBuffers) {
    LogCapture logs;
    Bytes picture(mediatest::PictureBytes(320, 240));
    // A closed encoder returns 0 and logs nothing.
    EXPECT_EQ(encoder_.Encode(&pts_, &dts_, picture.data(), out_.data(), kCapacity, sizes_.data()),
              0);
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    ASSERT_TRUE(OpenClient());
    EXPECT_EQ(encoder_.Encode(&pts_, &dts_, picture.data(), nullptr, kCapacity, sizes_.data()), -1);
    // The log names both pointers with %p, so the expected text is built the same way.
    char expected[96];
    std::snprintf(expected, sizeof(expected), " (data == %p) || (pRetData == %p)",
                  static_cast<void*>(picture.data()), nullptr);
    EXPECT_EQ(logs.Count(expected), 1) << logs.Dump();
    encoder_.Close();
    EXPECT_FALSE(encoder_.IsOpen());
    EXPECT_EQ(encoder_.Encode(&pts_, &dts_, picture.data(), out_.data(), kCapacity, sizes_.data()),
              0);
}

// The name becomes the test name; call returns the result of its last step; the message must be
// logged exactly once.
struct MisuseCase {
    const char* name;
    bool (*call)(CX264_Encoder& encoder);
    const char* message;
};

bool OpenClient320(CX264_Encoder& encoder) {
    const T_VideoEncParams params = EncParams("ultrafast");
    return encoder.Open(&params, 320, 240, 25, 500, 3);
}

const MisuseCase kMisuse[] = {
    {"OpenTwice", [](CX264_Encoder& e) { return OpenClient320(e) && OpenClient320(e); },
     "Already opened then call open, should closed first!"},
    {"OpenWithoutParameters",
     [](CX264_Encoder& e) { return e.Open(nullptr, 320, 240, 25, 500, 3); },
     "pExternParams is invalid NULL!"},
    {"OpenRefusedByLibx264",
     [](CX264_Encoder& e) {
         const T_VideoEncParams params = EncParams("ultrafast");
         // Width 0 makes libx264 refuse to open.
         return e.Open(&params, 0, 240, 25, 500, 3);
     },
     "x264_encoder_open failed!"},
    {"ControlWhileClosed", [](CX264_Encoder& e) { return e.Control(25, 500, 3, 320, 240); },
     "Already closed then call Control!"},
    {"ControlAfterClose",
     [](CX264_Encoder& e) {
         OpenClient320(e);
         e.Close();
         return e.Control(25, 500, 3, 320, 240);
     },
     "Already closed then call Control!"},
    {"ControlRefusedLeavesItClosed",
     [](CX264_Encoder& e) { return OpenClient320(e) && e.Control(25, 500, 3, 0, 240); },
     "x264_encoder_open failed!"},
};

class MisuseTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(MisuseTest, RefusesWithItsMessage) {
    CX264_Encoder encoder;
    LogCapture logs;
    EXPECT_FALSE(GetParam().call(encoder));
    EXPECT_EQ(logs.Count(GetParam().message), 1) << logs.Dump();
    // In OpenTwice the first Open stays in force, so only that case may leave the encoder open.
    if (std::string(GetParam().name) != "OpenTwice") {
        EXPECT_FALSE(encoder.IsOpen());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MisuseTest, ::testing::ValuesIn(kMisuse),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the client's stream, decoded back ------------------------------------------------

TEST_F(EncoderTest, TheClientsStreamDecodesBackAboveItsPsnrBound) {
    ASSERT_TRUE(OpenClient());
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    Bytes picture(mediatest::PictureBytes(320, 240));
    // A 4:2:0 picture of 320x240 takes 320 x 240 x 3 / 2 = 115200 bytes, the count Decode must
    // return.
    Bytes decoded(320 * 240 * 3 / 2);
    double worst = 100;
    // Sixty pictures at 30 fps make two seconds, so bytes x 8 / 2 is bits per second; the bound is
    // 150000 x 3 / 2 = 225000.
    int64_t bytes = 0;
    for (int i = 0; i < 60; ++i) {
        const int32_t len = EncodePicture(i);
        ASSERT_GT(len, 0);
        bytes += len;
        ASSERT_EQ(decoder.Decode(out_.data(), len, decoded.data(),
                                 static_cast<int32_t>(decoded.size()), nullptr, nullptr),
                  115200);
        // Redraws the source pattern of picture i to compare against what came back.
        mediatest::DrawPattern(picture.data(), 320, 240, i);
        worst = std::min(worst, mediatest::Psnr(decoded.data(), picture.data(), decoded.size()));
        clock_.Advance(33);
    }
    // Measured: the worst picture at 28.2 dB (the busy test pattern at 150 kbit/s).
    EXPECT_GT(worst, 26.0);
    // Two seconds at 150 kbit/s, with the rate control's slack.
    EXPECT_LT(bytes * 8 / 2, 150000 * 3 / 2);
}

}  // namespace
