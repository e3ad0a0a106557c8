/*
 * Checks CX264_Decoder against FFmpeg itself: test streams from mediatest::Encode are fed unit by
 * unit, and each output is compared byte for byte with ReferenceH264Decoder's frame. That frame is
 * either packed by PackI420 or converted by Convert with swscale, and output is also compared by
 * PSNR with the source pictures. Further groups cover pixel aspect, packed RGB layouts, refused
 * inputs with their exact log lines and untouched output, the input and picture size limits, and
 * the open/close lifecycle. A seeded fuzz loop feeds damaged units, and FlipRows is checked on its
 * own. Each test opens its own decoder; none share state.
 */
#include "SDX264_Decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "H264Stream.h"
#include "LogCapture.h"
#include "ReferenceH264Decoder.h"
#include "SeededRandom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big enough for any output the tests ask for: 6220800 bytes is exactly 1920x1080 RGB24, and twice
// a 1080p I420 picture (3110400).
constexpr int32_t kMediaEngineCapacity = 1920 * 1080 * 3;

// The packed I420 layout, written from the frame with the offsets the
// decoder documents (U at W*H, V at W*H*5/4).
Bytes PackI420(const AVFrame* f) {
    const int w = f->width;
    const int h = f->height;
    // Strips the frame's row padding (linesize may exceed width). For 320x240: Y takes 76800
    // bytes, U starts at 76800, V at 96000, 115200 bytes in all.
    Bytes out(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y) {
        std::memcpy(&out[static_cast<size_t>(y) * w], f->data[0] + y * f->linesize[0], w);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        const size_t base =
            plane == 1 ? static_cast<size_t>(w) * h : static_cast<size_t>(w) * h * 5 / 4;
        // Assumes even width and height: each chroma plane is h/2 rows of w/2 bytes.
        for (int y = 0; y < h / 2; ++y) {
            std::memcpy(&out[base + static_cast<size_t>(y) * (w / 2)],
                        f->data[plane] + y * f->linesize[plane], w / 2);
        }
    }
    return out;
}

// swscale's conversion of a decoded frame (bicubic, as the decoder converts).
Bytes Convert(const AVFrame* f, AVPixelFormat target) {
    // Alignment 1 gives the tightly packed size, e.g. 320*240*3 = 230400 for RGB24, matching what
    // the decoder writes.
    Bytes out(static_cast<size_t>(av_image_get_buffer_size(target, f->width, f->height, 1)));
    // Same size in and out, so only the pixel format changes; bicubic must match the decoder's own
    // conversion or memcmp fails.
    SwsContext* sws =
        sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                       f->height, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    // Points planes and strides into out with no row padding, so swscale writes the packed layout
    // directly.
    av_image_fill_arrays(planes, strides, out.data(), target, f->width, f->height, 1);
    sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
    sws_freeContext(sws);
    return out;
}

mediatest::Stream MakeStream(int width, int height, bool high, int frames, int keyint = 0) {
    mediatest::StreamOptions options;
    options.width = width;
    options.height = height;
    options.high = high;
    options.frames = frames;
    options.keyint = keyint;
    return mediatest::Encode(options);
}

// ---- decoding whole streams -----------------------------------------------------

struct StreamCase {
    const char* name;
    int width;
    int height;
    bool high;
    int frames;
};

class DecodeStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Every access unit gives its own picture in the same call, equal byte for
// byte to FFmpeg's own decoding and close to the source picture.
TEST_P(DecodeStreamTest, EveryPictureEqualsFFmpegsOwn) {
    const StreamCase& c = GetParam();
    // A key picture every 4 units, so the longer cases also cross a key picture.
    const mediatest::Stream stream = MakeStream(c.width, c.height, c.high, c.frames, 4);
    // One unit per frame, so index i names both the unit and its source picture.
    ASSERT_EQ(stream.units.size(), static_cast<size_t>(c.frames));
    mediatest::ReferenceH264Decoder reference;
    ASSERT_TRUE(reference.ok());
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    // E.g. 1920x1080 gives 3110400 bytes.
    const size_t pictureBytes = static_cast<size_t>(c.width) * c.height * 3 / 2;
    // The fixed capacity is passed rather than pictureBytes, so the capacity check never refuses
    // here.
    Bytes out(kMediaEngineCapacity);
    for (size_t i = 0; i < stream.units.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        Bytes expected;
        // The callback overwrites expected, so after the call it holds the last frame output; the
        // size check below fails if no frame came out in this same call.
        ASSERT_GE(
            reference.Decode(stream.units[i], [&](const AVFrame* f) { expected = PackI420(f); }),
            0);
        ASSERT_EQ(expected.size(), pictureBytes);
        int32_t w = 0;
        int32_t h = 0;
        const Bytes& unit = stream.units[i];
        // Decode returns the bytes it wrote; nonzero here means the picture came out without
        // delay.
        ASSERT_EQ(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(),
                                 kMediaEngineCapacity, &w, &h),
                  static_cast<int32_t>(pictureBytes));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        ASSERT_EQ(0, std::memcmp(out.data(), expected.data(), pictureBytes));
        // Byte equality with FFmpeg proves the packing; PSNR above 33 dB against the source proves
        // the stream itself is sound.
        EXPECT_GT(mediatest::Psnr(out.data(), stream.pictures[i].data(), pictureBytes), 33.0);
    }
    decoder.Close();
}

// The name field becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Streams, DecodeStreamTest,
                         ::testing::Values(StreamCase{"Baseline320x240", 320, 240, false, 12},
                                           StreamCase{"High1280x720", 1280, 720, true, 6},
                                           StreamCase{"Baseline1280x720", 1280, 720, false, 3},
                                           StreamCase{"High1920x1080", 1920, 1080, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, PlaneOffsetsOf1280x720) {
    const mediatest::Stream stream = MakeStream(1280, 720, false, 1);
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    // The form without a capacity: the caller's buffer holds X264_DEC_OUT_BYTES.
    Bytes out(X264_DEC_OUT_BYTES);
    const Bytes& unit = stream.units.at(0);
    // 1280*720*3/2 = 1382400: Y is 921600 bytes, U 230400 at 921600, V 230400 at 1152000
    // (921600*5/4).
    ASSERT_EQ(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(), nullptr,
                             nullptr),
              1382400);
    // The pattern's chroma has its own values: compare each plane where it lies.
    const Bytes& src = stream.pictures[0];
    EXPECT_GT(mediatest::Psnr(out.data(), src.data(), 921600), 33.0);
    EXPECT_GT(mediatest::Psnr(out.data() + 921600, src.data() + 921600, 230400), 33.0);
    EXPECT_GT(mediatest::Psnr(out.data() + 1152000, src.data() + 1152000, 230400), 33.0);
}

// The pixels' shape comes from the stream's own parameter sets, picture by
// picture: 0:0 before the first and for a stream that gives none.
TEST(Decode, GivesThePixelShapeOfTheStream) {
    struct Shape {
        int width;
        int height;
    };
    // 0:0 asks the encoder for no aspect ratio, the case where the decoder must keep reporting
    // 0:0.
    for (const Shape sar : {Shape{64, 45}, Shape{16, 11}, Shape{1, 1}, Shape{0, 0}}) {
        SCOPED_TRACE(std::to_string(sar.width) + ":" + std::to_string(sar.height));
        mediatest::StreamOptions options;
        options.width = 176;
        options.height = 144;
        options.frames = 1;
        options.sarWidth = sar.width;
        options.sarHeight = sar.height;
        const mediatest::Stream stream = mediatest::Encode(options);
        ASSERT_EQ(stream.units.size(), 1u);
        CX264_Decoder decoder;
        ASSERT_TRUE(decoder.Open());
        // -1 sentinels show that GetSampleAspectRatio does write 0 before any decode.
        int32_t w = -1;
        int32_t h = -1;
        decoder.GetSampleAspectRatio(&w, &h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        Bytes out(kMediaEngineCapacity);
        const Bytes& unit = stream.units[0];
        ASSERT_GT(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(),
                                 kMediaEngineCapacity, nullptr, nullptr),
                  0);
        // Read after a decode, the ratio comes from the stream's own parameter sets.
        decoder.GetSampleAspectRatio(&w, &h);
        EXPECT_EQ(w, sar.width);
        EXPECT_EQ(h, sar.height);
    }
}

TEST(Decode, SeveralUnitsInOneCallGiveTheLastPicture) {
    const mediatest::Stream stream = MakeStream(320, 240, true, 5);
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    Bytes out(kMediaEngineCapacity);
    // All five units back to back in one buffer; only the last picture (320*240*3/2 = 115200
    // bytes) is returned.
    const Bytes all = stream.Joined();
    ASSERT_EQ(decoder.Decode(all.data(), static_cast<int32_t>(all.size()), out.data(),
                             kMediaEngineCapacity, nullptr, nullptr),
              115200);
    EXPECT_GT(mediatest::Psnr(out.data(), stream.pictures.back().data(), 115200), 33.0);
}

// 4:2:2 input must be turned into I420 the way swscale does it; the default stream size gives
// 115200 output bytes.
TEST(Decode, FourTwoTwoStreamsComeOutAsI420) {
    mediatest::StreamOptions options;
    options.chroma422 = true;
    options.frames = 3;
    const mediatest::Stream stream = mediatest::Encode(options);
    ASSERT_EQ(stream.units.size(), 3u);
    mediatest::ReferenceH264Decoder reference;
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    Bytes out(kMediaEngineCapacity);
    for (const Bytes& unit : stream.units) {
        Bytes expected;
        ASSERT_GE(reference.Decode(unit,
                                   [&](const AVFrame* f) {
                                       // ASSERT inside the lambda only leaves the lambda; the size
                                       // check below still catches a missing frame.
                                       ASSERT_EQ(f->format, AV_PIX_FMT_YUV422P);
                                       expected = Convert(f, AV_PIX_FMT_YUV420P);
                                   }),
                  0);
        ASSERT_EQ(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(),
                                 kMediaEngineCapacity, nullptr, nullptr),
                  115200);
        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), expected.size()));
    }
}

TEST(Decode, PackedRgbLayoutsEqualSwscale) {
    const mediatest::Stream stream = MakeStream(320, 240, false, 2);
    struct Layout {
        int32_t format;
        AVPixelFormat pixelFormat;
        int32_t bytes;
    };
    // Four bytes per pixel for RGBA/BGRA (307200), three for RGB24/BGR24 (230400).
    for (const Layout& layout : {Layout{X264_DEC_OUT_RGBA, AV_PIX_FMT_RGBA, 320 * 240 * 4},
                                 Layout{X264_DEC_OUT_BGRA, AV_PIX_FMT_BGRA, 320 * 240 * 4},
                                 Layout{X264_DEC_OUT_RGB24, AV_PIX_FMT_RGB24, 320 * 240 * 3},
                                 Layout{X264_DEC_OUT_BGR24, AV_PIX_FMT_BGR24, 320 * 240 * 3}}) {
        SCOPED_TRACE("format " + std::to_string(layout.format));
        mediatest::ReferenceH264Decoder reference;
        CX264_Decoder decoder;
        ASSERT_TRUE(decoder.Open());
        ASSERT_TRUE(decoder.SetOutputFormat(layout.format));
        // Sixteen spare bytes filled with 0xEE; the one right after the picture must stay
        // untouched.
        Bytes out(layout.bytes + 16, 0xEE);
        for (const Bytes& unit : stream.units) {
            Bytes expected;
            ASSERT_GE(
                reference.Decode(
                    unit, [&](const AVFrame* f) { expected = Convert(f, layout.pixelFormat); }),
                0);
            // The capacity given is exactly the picture size, so one byte too few is never needed.
            ASSERT_EQ(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(),
                                     layout.bytes, nullptr, nullptr),
                      layout.bytes);
            EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), expected.size()));
            EXPECT_EQ(out[layout.bytes], 0xEE);
        }
    }
    CX264_Decoder decoder;
    // Values 0 to 4 are accepted by the fuzz test below; 5 and -1 are refused, and refusal leaves
    // the default I420 in place, even on a decoder never opened.
    EXPECT_FALSE(decoder.SetOutputFormat(5));
    EXPECT_FALSE(decoder.SetOutputFormat(-1));
    EXPECT_EQ(decoder.GetOutputFormat(), X264_DEC_OUT_I420);
}

// ---- refusals ------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    Bytes input;
    const char* message;  // null: goes to the parser, refused by nothing
};

// Pads the given head with 0x5A bytes to len, so only the head and length decide the refusal.
Bytes WithHead(std::initializer_list<uint8_t> head, size_t len) {
    Bytes bytes(head);
    bytes.resize(len, 0x5A);
    return bytes;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithItsMessageAndWritesNothing) {
    const RefusalCase& c = GetParam();
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    LogCapture logs;
    // Any write into out, even of zeros, would break the equality check below.
    Bytes out(64, 0xEE);
    int32_t w = -1;
    int32_t h = -1;
    // Every case returns 0: refused ones log, the last two reach the parser but give no picture.
    EXPECT_EQ(decoder.Decode(c.input.data(), static_cast<int32_t>(c.input.size()), out.data(),
                             static_cast<int32_t>(out.size()), &w, &h),
              0);
    EXPECT_EQ(out, Bytes(64, 0xEE));
    // A non-null message must appear exactly once, so a second refusal path firing would fail too.
    if (c.message != nullptr) {
        EXPECT_EQ(logs.Count(c.message), 1) << logs.Dump();
        EXPECT_EQ(w, -1);  // a refused input reports no size
    } else {
        EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
        EXPECT_EQ(w, 1920);  // nothing decoded yet: the size set at open
        EXPECT_EQ(h, 1080);
    }
}

// TooLarge is 2097153 bytes, one past the size the next test shows is accepted; the message quotes
// the length. Five bytes with a valid start code are refused as too short while six go on; heads
// 0,0,2 and 0,1 and 1,0,0,1 are refused; 0,0,1 is accepted as a start code. 0x09 is an access unit
// delimiter, which yields no picture.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"TooLarge", WithHead({0, 0, 0, 1, 0x65}, 2097153),
                    "Invalid NALU with too large size:2097153!"},
        RefusalCase{"FiveBytes", {0, 0, 0, 1, 0x65}, "Invalid NALU with too short Head!!!"},
        RefusalCase{"Empty", {}, "Invalid NALU with too short Head!!!"},
        RefusalCase{"ZeroZeroTwo", WithHead({0, 0, 2, 0x65}, 32), "Invalid NALU Head!!!"},
        RefusalCase{"ZeroOne", WithHead({0, 1, 0x65}, 32), "Invalid NALU Head!!!"},
        RefusalCase{"NoZeroFirst", WithHead({1, 0, 0, 1, 0x65}, 32), "Invalid NALU Head!!!"},
        RefusalCase{"SixBytesGoToTheParser", {0, 0, 0, 1, 0x09, 0xF0}, nullptr},
        RefusalCase{"ThreeByteStartCode", WithHead({0, 0, 1, 0x09, 0xF0}, 8), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, TakesAnInputOfExactlyTheLargestSize) {
    const mediatest::Stream stream = MakeStream(320, 240, false, 1);
    Bytes unit = stream.units.at(0);
    // Exactly X264_DEC_MAX_INPUT bytes: the limit itself is allowed, only one more is refused.
    unit.resize(X264_DEC_MAX_INPUT, 0);  // trailing zero bytes are allowed after a unit
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    Bytes out(115200);
    EXPECT_EQ(decoder.Decode(unit.data(), X264_DEC_MAX_INPUT, out.data(), 115200, nullptr, nullptr),
              115200);
}

TEST(Decode, APictureLargerThanTheOutputIsRefused) {
    const mediatest::Stream stream = MakeStream(320, 240, false, 2);
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    LogCapture logs;
    Bytes out(115200, 0xEE);
    const Bytes& first = stream.units[0];
    int32_t w = 0;
    int32_t h = 0;
    // 115199 is one byte short of the 115200 the picture needs: nothing is written and the log
    // names both sizes.
    EXPECT_EQ(decoder.Decode(first.data(), static_cast<int32_t>(first.size()), out.data(), 115199,
                             &w, &h),
              0);
    EXPECT_EQ(out, Bytes(115200, 0xEE));
    EXPECT_EQ(logs.Count("Decoded picture 320x240 needs 115200 bytes, output buffer has 115199!"),
              1)
        << logs.Dump();
    EXPECT_EQ(w, 320);  // the size is still reported
    // The refusal leaves the decoder usable: the next unit with enough room decodes fully.
    const Bytes& second = stream.units[1];
    EXPECT_EQ(decoder.Decode(second.data(), static_cast<int32_t>(second.size()), out.data(), 115200,
                             nullptr, nullptr),
              115200);
}

// The picture size comes from the wire: a stream announcing more than the
// largest picture is not decoded at all, so a hostile sequence parameter set
// cannot make FFmpeg allocate giant pictures. One at the limit decodes.
TEST(Decode, StreamsBeyondTheLargestPictureAreNotDecoded) {
    struct Case {
        int width;
        int height;
        bool decoded;
    };
    // 4096*2304 = 9437184 pixels, exactly the limit quoted in the log; 4112*2304 = 9474048, one
    // macroblock column wider, is over it.
    for (const Case& c : {Case{4096, 2304, true}, Case{4112, 2304, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        mediatest::StreamOptions options;
        options.width = c.width;
        options.height = c.height;
        options.frames = 1;
        options.preset = "ultrafast";
        const mediatest::Stream stream = mediatest::Encode(options);
        ASSERT_EQ(stream.units.size(), 1u);
        // Guards the case list: if the limit shrank, the first case would no longer sit at it.
        ASSERT_LE(int64_t{4096} * 2304, X264_DEC_MAX_PIXELS);
        // 4096x2304 needs 14155776 bytes, so the capacity never decides the result here.
        const int32_t bytes = c.width * c.height * 3 / 2;
        Bytes out(static_cast<size_t>(bytes));
        CX264_Decoder decoder;
        ASSERT_TRUE(decoder.Open());
        LogCapture logs;
        const Bytes& unit = stream.units[0];
        EXPECT_EQ(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(), bytes,
                                 nullptr, nullptr),
                  c.decoded ? bytes : 0);
        EXPECT_EQ(logs.Contains("Stream picture 4112x2304 is larger than 9437184 pixels, not "
                                "decoded!"),
                  !c.decoded)
            << logs.Dump();
    }
}

TEST(Decode, BeforeOpenAndAfterCloseNothingIsDecoded) {
    const mediatest::Stream stream = MakeStream(320, 240, false, 2);
    const Bytes& unit = stream.units[0];
    Bytes out(115200);
    CX264_Decoder decoder;
    LogCapture logs;
    // Before Open, Decode returns 0 and logs once rather than touching a decoder that is not
    // there.
    EXPECT_EQ(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(), 115200,
                             nullptr, nullptr),
              0);
    EXPECT_EQ(logs.Count("Decoder not opened then call Decode!"), 1);
    // Open twice, close twice, reopen: each open starts a fresh decoder.
    ASSERT_TRUE(decoder.Open());
    ASSERT_TRUE(decoder.Open());
    decoder.Close();
    decoder.Close();
    ASSERT_TRUE(decoder.Open());
    EXPECT_EQ(decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(), 115200,
                             nullptr, nullptr),
              115200);
    EXPECT_TRUE(CX264_Decoder::IsFFmpegRegistered());
    // Unregistering the lock manager returns 0 and leaves FFmpeg registered.
    EXPECT_EQ(CX264_Decoder::UnregisterLockManager(), 0);
    EXPECT_TRUE(CX264_Decoder::IsFFmpegRegistered());
}

// ---- damaged input ---------------------------------------------------------------

// One random damage of a real unit: bit flips, overwritten or zeroed runs,
// cuts, planted start codes, or another unit spliced in.
Bytes Mutate(SeededRandom& rng, const mediatest::Stream& stream) {
    // Starts from a copy of a random unit of the real stream.
    Bytes unit = stream.units[rng.Below(static_cast<uint32_t>(stream.units.size()))];
    // One to six edits; once the unit falls to 8 bytes or fewer, the remaining edits are skipped.
    const int edits = 1 + static_cast<int>(rng.Below(6));
    for (int e = 0; e < edits && unit.size() > 8; ++e) {
        // Edits start at offset 4, after the four-byte start code, so most damaged units still
        // pass the head check and reach FFmpeg.
        const size_t at = 4 + rng.Below(static_cast<uint32_t>(unit.size() - 4));
        switch (rng.Below(6)) {
            case 0:
                unit[at] ^= static_cast<uint8_t>(1u << rng.Below(8));
                break;
            case 1:
                // Runs are 1 to 64 bytes, clipped at the unit's end.
                rng.Fill(&unit[at], std::min<size_t>(unit.size() - at, 1 + rng.Below(64)));
                break;
            case 2:
                std::fill_n(&unit[at], std::min<size_t>(unit.size() - at, 1 + rng.Below(64)), 0);
                break;
            case 3:
                // A cut at offset at leaves at least the 4-byte start code.
                unit.resize(at);
                break;
            case 4: {
                // Plants a three-byte start code followed by a random NAL header byte below 32.
                const uint8_t code[] = {0, 0, 1, static_cast<uint8_t>(rng.Below(32))};
                unit.insert(unit.begin() + static_cast<ptrdiff_t>(at), code, code + 4);
                break;
            }
            default: {
                const Bytes& other =
                    stream.units[rng.Below(static_cast<uint32_t>(stream.units.size()))];
                // Splices in the tail of another unit from a random offset to its end.
                const size_t from = rng.Below(static_cast<uint32_t>(other.size()));
                unit.insert(unit.begin() + static_cast<ptrdiff_t>(at),
                            other.begin() + static_cast<ptrdiff_t>(from), other.end());
                break;
            }
        }
    }
    return unit;
}

TEST(Decode, DamagedUnitsNeverCrashAndTheNextKeyPictureRecovers) {
    av_log_set_level(AV_LOG_QUIET);  // FFmpeg complains about every damaged unit
    // Key pictures every 6 units, so unit 6 is a key picture for the recovery check.
    const mediatest::Stream stream = MakeStream(320, 240, true, 12, 6);
    // The seed can be set from the environment (default 4242); the trace prints it so a failure
    // can be replayed.
    SeededRandom rng(SeededRandom::SeedFromEnv(4242));
    SCOPED_TRACE(rng.Describe());
    CX264_Decoder decoder;
    ASSERT_TRUE(decoder.Open());
    // 320*240*4 = 307200, the RGBA size, the largest of the five layouts.
    constexpr int32_t kCapacity = 320 * 240 * 4;  // room for every layout of the stream's size
    Bytes out(kCapacity + 64, 0xEE);
    int pictures = 0;
    for (int i = 0; i < 3000; ++i) {
        if (i % 500 == 0) {
            // Every 500 units a random format 0 to 4 is chosen, so damage is tried against each
            // writer.
            ASSERT_TRUE(decoder.SetOutputFormat(static_cast<int32_t>(rng.Below(5))));
        }
        const Bytes unit = Mutate(rng, stream);
        const int32_t result = decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()),
                                              out.data(), kCapacity, nullptr, nullptr);
        ASSERT_GE(result, 0) << "mutation " << i;
        ASSERT_LE(result, kCapacity) << "mutation " << i;
        // The byte right after the capacity must stay 0xEE: no write may overrun even on damaged
        // input.
        ASSERT_EQ(out[kCapacity], 0xEE) << "mutation " << i;
        pictures += result > 0 ? 1 : 0;
    }
    EXPECT_GT(pictures, 1000);  // damaged units still reach the picture writer
    // A clean key picture (it carries its parameter sets) decodes as FFmpeg decodes it.
    ASSERT_TRUE(decoder.SetOutputFormat(X264_DEC_OUT_I420));
    mediatest::ReferenceH264Decoder reference;
    Bytes expected;
    ASSERT_GE(reference.Decode(stream.units[6], [&](const AVFrame* f) { expected = PackI420(f); }),
              0);
    // After 3000 damaged units, a clean key picture must again match FFmpeg exactly in I420.
    ASSERT_EQ(decoder.Decode(stream.units[6].data(), static_cast<int32_t>(stream.units[6].size()),
                             out.data(), 115200, nullptr, nullptr),
              115200);
    EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), 115200));
    // Restores FFmpeg's log level for later tests; an assertion failure above skips this.
    av_log_set_level(AV_LOG_INFO);
}

// ---- row flip ---------------------------------------------------------------------

TEST(FlipRows, ReversesRowsOfFourByteAlignedLength) {
    for (int rows : {1, 2, 3, 6}) {
        // Width 5: 15 bytes of pixels in rows of 16.
        Bytes picture(static_cast<size_t>(rows) * 16 + 4, 0xEE);
        for (int r = 0; r < rows; ++r) {
            std::fill_n(&picture[static_cast<size_t>(r) * 16], 16, static_cast<uint8_t>(r));
        }
        // Returns 0; with width 5 each row is 16 bytes, 15 rounded up to a multiple of four.
        EXPECT_EQ(CX264_Decoder::FlipRows(5, picture.data(), rows), 0);
        for (int r = 0; r < rows; ++r) {
            // Row r was filled with r, so after the flip it holds rows-1-r; with an odd count the
            // middle row stays put, and one row is unchanged.
            EXPECT_EQ(picture[static_cast<size_t>(r) * 16], rows - 1 - r);
            EXPECT_EQ(picture[static_cast<size_t>(r) * 16 + 15], rows - 1 - r);
        }
        // The first byte after the last row stays 0xEE: the flip touches only rows*16 bytes.
        EXPECT_EQ(picture[static_cast<size_t>(rows) * 16], 0xEE);
    }
}

}  // namespace
