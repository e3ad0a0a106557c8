// The hardware encoder classes. There is no Quick Sync Video or NVENC device
// here, so their whole encode path runs through FFmpeg's "libx264" named in
// their place; the probes run with their own encoder names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "AnnexB.h"
#include "EncoderParams.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "SDH264_Codec_Common.h"
#include "SDNvi264_Encoder.h"
#include "SDQsv264_Encoder.h"
#include "TestPictures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mediatest::EncParams;

// The FFmpeg encoder name passed to both hardware classes in place of their device encoders. The
// probe expects a yes for this name and a no for "no_such_encoder".
constexpr const char* kStandIn = "libx264";
// 1 << 20 is 1,048,576 bytes. Every encode gets this capacity except the capacity test, which
// passes 1, the packet size and the packet size plus one.
constexpr int32_t kCapacity = 1 << 20;

// A YUV420P frame of the test pattern, with FFmpeg's padded rows.
class PatternFrame {
public:
    // Alignment 0 lets av_frame_get_buffer choose its own row alignment, so linesize can exceed
    // the width. That is why Draw copies row by row instead of writing one packed block.
    PatternFrame(int width, int height) : m_frame(av_frame_alloc()) {
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = width;
        m_frame->height = height;
        av_frame_get_buffer(m_frame, 0);
    }
    ~PatternFrame() { av_frame_free(&m_frame); }
    // DrawPattern writes into a tightly packed buffer. With alignment 1, av_image_fill_arrays
    // describes its planes: for 320x240, Y starts at 0, U at 76,800 and V at 96,000, with strides
    // 320, 160 and 160. av_image_copy then moves each row into the frame's padded planes.
    AVFrame* Draw(int index) {
        Bytes packed(mediatest::PictureBytes(m_frame->width, m_frame->height));
        mediatest::DrawPattern(packed.data(), m_frame->width, m_frame->height, index);
        uint8_t* planes[4] = {};
        int strides[4] = {};
        av_image_fill_arrays(planes, strides, packed.data(), AV_PIX_FMT_YUV420P, m_frame->width,
                             m_frame->height, 1);
        // If another reference still shares the frame's buffer, FFmpeg gives this frame a buffer
        // of its own first. The new picture then cannot overwrite one that is still referenced
        // elsewhere.
        av_frame_make_writable(m_frame);
        av_image_copy(m_frame->data, m_frame->linesize, const_cast<const uint8_t**>(planes),
                      strides, AV_PIX_FMT_YUV420P, m_frame->width, m_frame->height);
        // Each call returns the same AVFrame. It stays owned by this object, and its contents
        // change on the next Draw.
        return m_frame;
    }
    // Gives access to the frame without redrawing, so tests can read or alter fields such as
    // pict_type or format.
    AVFrame* get() { return m_frame; }

private:
    AVFrame* m_frame;
};

// ---- probes ---------------------------------------------------------------------

TEST(Probe, AnswersWithItsInfoLine) {
    // The codec name is passed to the probe as it stands, nullptr included. The two strings are
    // the info lines expected for a yes and for a no.
    struct Case {
        bool (*probe)(const char*);
        const char* codecName;
        const char* supported;
        const char* notSupported;
    };
    const Case cases[] = {
        {CQsv264_Encoder::IsSupported, nullptr, "Qsv Hardware Enc is support!!",
         "Qsv Hardware Enc is not support!!"},
        {CNvi264_Encoder::IsSupported, nullptr, "Nvi Hardware Enc is support!!",
         "Nvi Hardware Enc is not support!!"},
        {CQsv264_Encoder::IsSupported, "no_such_encoder", "Qsv Hardware Enc is support!!",
         "Qsv Hardware Enc is not support!!"},
        {CQsv264_Encoder::IsSupported, kStandIn, "Qsv Hardware Enc is support!!",
         "Qsv Hardware Enc is not support!!"},
    };
    // Each case gets a fresh capture, so every count below covers one probe only.
    for (const Case& c : cases) {
        LogCapture logs;
        // Whatever the answer, exactly one matching info line must be logged at info level.
        const bool supported = c.probe(c.codecName);
        // Without the hardware (as here) the answer is no; with it, yes.
        EXPECT_EQ(
            logs.CountAtLevel(Orlimar::alog::kLevelInfo, supported ? c.supported : c.notSupported),
            1)
            << logs.Dump();
        // "not support!!" must appear once for a no and never for a yes.
        EXPECT_EQ(logs.Count("not support!!"), supported ? 0 : 1);
        if (c.codecName != nullptr) {
            EXPECT_EQ(supported, std::string(c.codecName) == kStandIn);
        }
    }
}

// ---- the encode path through a stand-in encoder ---------------------------------------

class QsvStandInTest : public ::testing::Test {
protected:
    // Keeps FFmpeg's messages below error level out of the test output.
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }

    // Size and bit rate are fixed: 320x240 and 500, which the encoder turns into a bit_rate of
    // 500000.
    bool Open(CSDHw264Encoder& encoder, int32_t fps = 25, const char* preset = "ultrafast") {
        const T_VideoEncParams params = EncParams(preset);
        return encoder.Open(&params, 320, 240, fps, 500);
    }

    // The clock starts at 2000, yet the tests expect stamps from 0 at the first picture. Each test
    // advances it 40 ms per picture, which matches 25 fps.
    FakeClock clock_{2000};
    CQsv264_Encoder encoder_{&clock_, kStandIn};
    PatternFrame frame_{320, 240};
    Bytes out_ = Bytes(kCapacity);
    // Both stamps start at -1, so a call that leaves them unwritten would show up.
    int64_t pts_ = -1;
    int64_t dts_ = -1;
};

TEST_F(QsvStandInTest, OpensWithItsGopAndInputFormat) {
    ASSERT_TRUE(Open(encoder_));
    int32_t format = -2;
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_TRUE(encoder_.GetInputFormat(&format, &width, &height));
    EXPECT_EQ(format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    // At 25 fps the group is 75 pictures, which GetGopSeconds reports as 3 seconds.
    EXPECT_EQ(encoder_.GetCodecContext()->gop_size, 75);
    EXPECT_EQ(encoder_.GetCodecContext()->max_b_frames, 0);
    EXPECT_EQ(encoder_.GetCodecContext()->bit_rate, 500000);
    EXPECT_EQ(encoder_.GetGopSeconds(), 3);
    ASSERT_TRUE(encoder_.Control(1, 500, 2, 320, 240));
    EXPECT_EQ(encoder_.GetCodecContext()->gop_size, 4);
    EXPECT_EQ(encoder_.GetGopSeconds(), 2);
    ASSERT_TRUE(encoder_.Control(65536, 500, 65536, 320, 240));  // beyond 32 bits
    // Here fps and group seconds are each 65536, so their product is 2^32. The group still comes
    // out at 200, the same as opening at 100 fps gives below.
    EXPECT_EQ(encoder_.GetCodecContext()->gop_size, 200);
    encoder_.Close();
    CQsv264_Encoder fast(&clock_, kStandIn);
    ASSERT_TRUE(Open(fast, 100));
    EXPECT_EQ(fast.GetCodecContext()->gop_size, 200);
}

// The stand-in runs frame threads, so its packets trail the pictures by a
// few calls; they come in picture order.
TEST_F(QsvStandInTest, EncodesFilteredAccessUnitsWithTimeStamps) {
    ASSERT_TRUE(Open(encoder_));
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 25; ++i) {
        const int32_t len = encoder_.Encode(&pts_, frame_.Draw(i), out_.data(), kCapacity, &dts_);
        ASSERT_GE(len, 0) << "picture " << i;
        // The stamps are written on every call, even one that returns no packet. They follow the
        // picture index in 40 ms steps: picture 3 gets 120.
        EXPECT_EQ(pts_, i * 40);
        EXPECT_EQ(dts_, i * 40);
        if (len > 0) {
            packets.push_back(mediatest::NalTypes(out_.data(), len));
        }
        clock_.Advance(40);
    }
    // Of 25 calls, more than 10 must return a packet, although the frame threads hold some back.
    ASSERT_GT(packets.size(), 10u);
    // libx264 puts its version in an SEI unit in front of the first picture.
    EXPECT_EQ(packets[0], (std::vector<uint8_t>{7, 8, 5}));
    for (const std::vector<uint8_t>& types : packets) {
        // No packet may keep an SEI or an access unit delimiter, which shows that the encoder's
        // output filter removes them.
        EXPECT_EQ(std::count(types.begin(), types.end(), AVC_NAL_SEI), 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), AVC_NAL_AUD), 0);
    }
}

TEST_F(QsvStandInTest, AKeyFrameRequestMakesThatPictureAKeyPicture) {
    ASSERT_TRUE(Open(encoder_));
    std::vector<int> keyPackets;
    int packet = 0;
    for (int i = 0; i < 30; ++i) {
        // The request comes just before picture 6. Since packets come out in picture order,
        // keyPackets {0, 6} means the key picture is picture 6 itself, not a later one.
        if (i == 6) {
            EXPECT_TRUE(encoder_.RequestIDR());
        }
        const int32_t len = encoder_.Encode(&pts_, frame_.Draw(i), out_.data(), kCapacity, &dts_);
        ASSERT_GE(len, 0);
        if (len > 0) {
            const std::vector<uint8_t> types = mediatest::NalTypes(out_.data(), len);
            if (std::count(types.begin(), types.end(), AVC_NAL_IDR) > 0) {
                keyPackets.push_back(packet);
            }
            ++packet;
        }
        // The caller's frame keeps its own picture type.
        EXPECT_EQ(frame_.get()->pict_type, AV_PICTURE_TYPE_NONE);
        clock_.Advance(40);
    }
    ASSERT_GT(packet, 10);
    EXPECT_EQ(keyPackets, (std::vector<int>{0, 6}));
}

// Feeds pattern pictures until the encoder answers something other than 0.
int32_t FirstPacket(CSDHw264Encoder& encoder, PatternFrame& frame, uint8_t* out, int32_t capacity) {
    // Tries up to 40 pictures and returns the first nonzero result, or 0 if every call returned 0.
    // It passes null stamp pointers.
    for (int i = 0; i < 40; ++i) {
        const int32_t result = encoder.Encode(nullptr, frame.Draw(i), out, capacity, nullptr);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

// The size of the packet, read from its refusal with a one-byte buffer.
int PacketSize(const LogCapture& logs) {
    std::smatch match;
    const std::string dump = logs.Dump();
    // Matches the refusal logged for a one-byte buffer; the number in parentheses is the packet's
    // size. The function returns -1 when no such line was logged.
    const std::regex pattern("Output stream buf is too small:1 \\((\\d+)\\)!");
    return std::regex_search(dump, match, pattern) ? std::stoi(match[1]) : -1;
}

TEST_F(QsvStandInTest, APacketMustBeSmallerThanTheCapacity) {
    // The stand-in is deterministic: every fresh encoder gives the same first packet.
    int size = -1;
    {
        LogCapture logs;
        ASSERT_TRUE(Open(encoder_));
        // A one-byte buffer refuses the first packet with -1 and logs that packet's real size.
        EXPECT_EQ(FirstPacket(encoder_, frame_, out_.data(), 1), -1);
        size = PacketSize(logs);
        ASSERT_GT(size, 100) << logs.Dump();
    }
    CQsv264_Encoder exact(&clock_, kStandIn);
    ASSERT_TRUE(Open(exact));
    LogCapture logs;
    std::fill(out_.begin(), out_.end(), 0xEE);
    // A capacity equal to the packet size is still refused, so the packet must be strictly smaller
    // than the capacity.
    EXPECT_EQ(FirstPacket(exact, frame_, out_.data(), size), -1);
    EXPECT_EQ(logs.Count("Output stream buf is too small:" + std::to_string(size) + " (" +
                         std::to_string(size) + ")!"),
              1)
        << logs.Dump();
    // A refusal leaves the caller's buffer untouched.
    EXPECT_EQ(out_[0], 0xEE);
    CQsv264_Encoder roomy(&clock_, kStandIn);
    ASSERT_TRUE(Open(roomy));
    // One byte more than the logged size is enough for the packet to be accepted.
    const int32_t len = FirstPacket(roomy, frame_, out_.data(), size + 1);
    EXPECT_GT(len, 0);
    EXPECT_LT(len, size);  // the filter took the SEI unit out
}

TEST_F(QsvStandInTest, TheRateHoldsWithMillisecondStamps) {
    // 500 kbit/s over 200 pictures at 25 per second (8 seconds).
    ASSERT_TRUE(Open(encoder_, 25, "faster"));
    int64_t bytes = 0;
    // 200 pictures at 40 ms is 8 seconds. At 500 kbit/s that is 500,000 bytes, so the bounds below
    // allow from half of it to one and a half times.
    for (int i = 0; i < 200; ++i) {
        const int32_t len = encoder_.Encode(&pts_, frame_.Draw(i), out_.data(), kCapacity, &dts_);
        ASSERT_GE(len, 0);
        bytes += len;
        clock_.Advance(40);
    }
    EXPECT_LT(bytes * 8 / 8, 500000 * 3 / 2);
    EXPECT_GT(bytes * 8 / 8, 500000 / 2);
}

TEST_F(QsvStandInTest, AFrameOfAnotherFormatIsRefused) {
    ASSERT_TRUE(Open(encoder_));
    PatternFrame large(640, 480);
    LogCapture logs;
    EXPECT_EQ(encoder_.Encode(&pts_, large.Draw(0), out_.data(), kCapacity, &dts_), -1);
    // The message gives width, height and pixel format as an enum number, and 0 is YUV420P.
    EXPECT_EQ(logs.Count("Input format 640x480-0 is invalid(request: 320x240-0)!"), 1)
        << logs.Dump();
    // A frame with the right size but another pixel format is refused too; NV12 prints as 23 in
    // the message below.
    frame_.get()->format = AV_PIX_FMT_NV12;
    EXPECT_EQ(encoder_.Encode(&pts_, frame_.get(), out_.data(), kCapacity, &dts_), -1);
    EXPECT_EQ(logs.Count("Input format 320x240-23 is invalid(request: 320x240-0)!"), 1)
        << logs.Dump();
}

// Each call returns -1 when the encoder refuses. A bool result becomes an int by casting and
// subtracting 1, so true gives 0 and false gives -1.
struct HwMisuseCase {
    const char* name;
    int32_t (*call)(CQsv264_Encoder& encoder, AVFrame* frame, uint8_t* out);
    const char* message;
};

const HwMisuseCase kHwMisuse[] = {
    {"EncodeWhileClosed",
     [](CQsv264_Encoder& e, AVFrame* f, uint8_t* out) {
         return e.Encode(nullptr, f, out, kCapacity, nullptr);
     },
     "Already closed then call encode!"},
    {"EncodeNullFrame",
     [](CQsv264_Encoder& e, AVFrame*, uint8_t* out) {
         const T_VideoEncParams params = EncParams("ultrafast");
         // Opens first, so the refusal comes from the null frame rather than from a closed
         // encoder.
         e.Open(&params, 320, 240, 25, 500);
         return e.Encode(nullptr, nullptr, out, kCapacity, nullptr);
     },
     "(ptEncFrame == (nil)) || (pRetData == 0x"},
    {"OpenTwice",
     [](CQsv264_Encoder& e, AVFrame*, uint8_t*) {
         const T_VideoEncParams params = EncParams("ultrafast");
         // The first open succeeds. The second is refused, so the && is false and the call gives
         // -1.
         return static_cast<int32_t>(e.Open(&params, 320, 240, 25, 500) &&
                                     e.Open(&params, 320, 240, 25, 500)) -
                1;
     },
     "Already opened then call open, should closed first!"},
    {"OpenWithoutParameters",
     [](CQsv264_Encoder& e, AVFrame*, uint8_t*) {
         return static_cast<int32_t>(e.Open(nullptr, 320, 240, 25, 500)) - 1;
     },
     "pExternParams is invalid NULL!"},
    {"ControlWhileClosed",
     [](CQsv264_Encoder& e, AVFrame*, uint8_t*) {
         return static_cast<int32_t>(e.Control(25, 500, 3, 320, 240)) - 1;
     },
     "Already closed then call Control!"},
    {"InputFormatWhileClosed",
     [](CQsv264_Encoder& e, AVFrame*, uint8_t*) {
         int32_t format = 0;
         return static_cast<int32_t>(e.GetInputFormat(&format, nullptr, nullptr)) - 1;
     },
     "Already closed then call GetInputFormat!"},
};

class HwMisuseTest : public ::testing::TestWithParam<HwMisuseCase> {};

TEST_P(HwMisuseTest, RefusesWithItsMessage) {
    av_log_set_level(AV_LOG_ERROR);
    // Each case starts from a fresh encoder that has never been opened and has no clock.
    CQsv264_Encoder encoder(nullptr, kStandIn);
    PatternFrame frame(320, 240);
    Bytes out(kCapacity);
    LogCapture logs;
    EXPECT_EQ(GetParam().call(encoder, frame.Draw(0), out.data()), -1);
    EXPECT_EQ(logs.Count(GetParam().message), 1) << logs.Dump();
}

// Test names come from each case's name, which therefore has to be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Cases, HwMisuseTest, ::testing::ValuesIn(kHwMisuse),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what differs between the two classes ------------------------------------------------

TEST(Nvi, OpensWithItsOwnOptionsAndMessages) {
    // The log level is global. It is silenced here so that libx264's complaints about the failed
    // open stay hidden, and it is reset to info at the end.
    av_log_set_level(AV_LOG_QUIET);
    // The stand-in knows some of NVENC's options, not its "ll" preset: the
    // unknown options are logged and skipped, the preset fails the open.
    CNvi264_Encoder encoder(nullptr, kStandIn);
    const T_VideoEncParams params = EncParams("ultrafast", 1);
    LogCapture logs;
    EXPECT_FALSE(encoder.Open(&params, 320, 240, 25, 500));
    EXPECT_EQ(logs.Count("av_opt_set cbr failed:"), 1) << logs.Dump();
    EXPECT_EQ(logs.Count("av_opt_set delay failed:"), 1);
    EXPECT_EQ(logs.Count("av_opt_set zerolatency failed:"), 1);
    EXPECT_EQ(logs.Count("av_opt_set strict_gop failed:"), 1);
    EXPECT_EQ(logs.Count("av_opt_set rc-lookahead failed:"), 0);
    EXPECT_EQ(logs.Count("av_opt_set profile high failed:"), 0);
    EXPECT_EQ(logs.Count("av_opt_set forced-idr failed:"), 0);
    EXPECT_EQ(logs.Count("avcodec_open2 for h264_nvenc failed, return:"), 1);
    // A failed open leaves the encoder closed with no codec context.
    EXPECT_FALSE(encoder.IsOpen());
    EXPECT_EQ(encoder.GetCodecContext(), nullptr);
    av_log_set_level(AV_LOG_INFO);
}

TEST(Nvi, AMissingEncoderFailsTheOpen) {
    CNvi264_Encoder encoder(nullptr, "no_such_encoder");
    const T_VideoEncParams params = EncParams("ultrafast");
    LogCapture logs;
    EXPECT_FALSE(encoder.Open(&params, 320, 240, 25, 500));
    // The message names h264_nvenc, whatever name the encoder was given.
    EXPECT_EQ(logs.Count("avcodec_find_encoder_by_name find h264_nvenc failed!"), 1) << logs.Dump();
}

}  // namespace
