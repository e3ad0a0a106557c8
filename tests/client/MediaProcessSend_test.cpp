// ctest-labels: threaded
// The media engine's video send side, seen from a receiving engine on
// loopback: regions of interest centred on black canvases, the frame form,
// the refusals, the key-frame request, the bit-rate change and the
// recording of what is sent.
#include "MediaProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "AnnexB.h"
#include "FfmpegTools.h"
#include "LogCapture.h"
#include "MediaProcessSendSupport.h"
#include "TempDir.h"
#include "Tones.h"

extern "C" {
#include <libavutil/frame.h>
}
#include <x264.h>

#include "SDX264_Encoder.h"

namespace {

using Orlimar::alog::kLevelError;
using Orlimar::alog::kLevelInfo;
using send_test::Bytes;

constexpr uint32_t kCaptureWidth = 640;
constexpr uint32_t kCaptureHeight = 480;

struct Bgr {
    uint8_t b, g, r;
};
// Their luma after conversion (BT.601, limited range).
constexpr Bgr kRed{0, 0, 255};        // Y 82: the capture outside the region
constexpr Bgr kBlue{255, 0, 0};       // Y 41
constexpr Bgr kWhite{255, 255, 255};  // Y 235: the region's left half
constexpr Bgr kGrey{128, 128, 128};   // Y 126: the region's right half
constexpr int kBlackY = 16;
constexpr int kWhiteY = 235;
constexpr int kGreyY = 126;
constexpr int kYTolerance = 14;

// A BGR24 capture of one colour with a region whose left half is white and
// right half grey.
Bytes Capture(Bgr background, uint32_t x = 0, uint32_t y = 0, uint32_t rw = 0, uint32_t rh = 0) {
    Bytes picture(size_t{kCaptureWidth} * kCaptureHeight * 3);
    for (uint32_t row = 0; row < kCaptureHeight; ++row) {
        for (uint32_t column = 0; column < kCaptureWidth; ++column) {
            Bgr colour = background;
            if (column >= x && column < x + rw && row >= y && row < y + rh) {
                colour = column - x < rw / 2 ? kWhite : kGrey;
            }
            uint8_t* pixel = &picture[(size_t{row} * kCaptureWidth + column) * 3];
            pixel[0] = colour.b;
            pixel[1] = colour.g;
            pixel[2] = colour.r;
        }
    }
    return picture;
}

// Mean luma of the 8 x 8 block around (x, y) of a 320 x 240 I420 picture.
int LumaAt(const engine_test::Picture& picture, int x, int y) {
    int sum = 0;
    for (int row = y - 4; row < y + 4; ++row) {
        for (int column = x - 4; column < x + 4; ++column) {
            sum += picture.bytes[static_cast<size_t>(row) * picture.width + column];
        }
    }
    return sum / 64;
}

struct Probe {
    int x, y, luma;
};

class MediaProcessSend : public send_test::EngineLink {
protected:
    // Sends one picture three times; the receiver hands a frame on once the
    // next one arrives, so each round shows the previous round's last copy
    // and two of its own. The last picture shown afterwards.
    engine_test::Picture Show(const std::function<void()>& send) {
        for (int copy = 0; copy < 3; ++copy) {
            send();
        }
        m_shown += m_rounds++ == 0 ? 2 : 3;
        EXPECT_TRUE(receiver.WaitPictures(m_shown));
        return receiver.Pictures().back();
    }
    engine_test::Picture ShowRegion(const Bytes& capture, T_VideoRoi roi) {
        return Show([&] {
            sender.SendVideoData(&roi, kCaptureWidth, kCaptureHeight,
                                 static_cast<uint32_t>(capture.size()), capture.data());
        });
    }
    void ExpectLayout(const engine_test::Picture& picture, const std::vector<Probe>& probes,
                      const char* what) {
        ASSERT_EQ(picture.width, 320u);
        ASSERT_EQ(picture.height, 240u);
        for (const Probe& probe : probes) {
            EXPECT_NEAR(LumaAt(picture, probe.x, probe.y), probe.luma, kYTolerance)
                << what << " at " << probe.x << "," << probe.y;
        }
    }

    size_t m_shown = 0;
    int m_rounds = 0;
};

// One engine, one capture size, regions of three sizes and then one beyond
// the picture: each canvas is made at its size and the scaler follows it.
TEST_F(MediaProcessSend, RegionsTravelCentredOnCanvasesOfTheTransmitShape) {
    LogCapture logs;
    struct Case {
        T_VideoRoi roi;
        const char* canvasLine;
        std::vector<Probe> probes;  // in the 320 x 240 picture
    };
    const std::vector<Case> cases = {
        // Fills its canvas: white left, grey right, nothing of the red around it.
        {{160, 120, 320, 240},
         "Cap ROI Width:320 Height:240, Extern Width:320  Height:240, Trans Width:320 Trans "
         "Height:240!",
         {{80, 60, kWhiteY}, {80, 180, kWhiteY}, {240, 60, kGreyY}, {240, 180, kGreyY}}},
        // 400 x 304: the region spans x 120..200 of the picture, black at both sides.
        {{270, 90, 100, 300},
         "Cap ROI Width:100 Height:300, Extern Width:400  Height:304, Trans Width:320 Trans "
         "Height:240!",
         {{60, 120, kBlackY},
          {140, 120, kWhiteY},
          {180, 120, kGreyY},
          {260, 120, kBlackY},
          {140, 30, kWhiteY},
          {180, 210, kGreyY}}},
        // 512 x 384: the region spans y 89..151, black above and below.
        {{70, 190, 500, 100},
         "Cap ROI Width:500 Height:100, Extern Width:512  Height:384, Trans Width:320 Trans "
         "Height:240!",
         {{80, 40, kBlackY}, {80, 120, kWhiteY}, {240, 120, kGreyY}, {240, 200, kBlackY}}},
    };
    for (const Case& c : cases) {
        const Bytes capture = Capture(kRed, c.roi.x, c.roi.y, c.roi.width, c.roi.height);
        ExpectLayout(ShowRegion(capture, c.roi), c.probes, c.canvasLine);
        EXPECT_EQ(logs.CountAtLevel(kLevelInfo, c.canvasLine), 1) << logs.Dump();
    }

    // Beyond the right edge, the same size as the last: refused, and the last
    // canvas still travels (the blue capture shows nowhere).
    const Bytes blue = Capture(kBlue);
    ExpectLayout(ShowRegion(blue, {200, 0, 500, 100}), cases.back().probes, "refused region");
    EXPECT_GE(logs.CountAtLevel(kLevelError,
                                "ROI width:500, height:100, X:200, Y:0! SRC width:640, height:480"),
              1);
    EXPECT_EQ(logs.Count("BmpZoom process failed!"), 0) << logs.Dump();
    EXPECT_EQ(logs.Count("Cap ROI Width"), 3);
}

// Whole pictures in either form, switching between them at the same size:
// the scaler is re-made for each source format.
TEST_F(MediaProcessSend, WholePicturesInEitherFormShowTheirOwnContent) {
    LogCapture logs;
    const Bytes white = Capture(kWhite);
    auto sendBgr = [&] {
        sender.SendVideoData(nullptr, kCaptureWidth, kCaptureHeight,
                             static_cast<uint32_t>(white.size()), white.data());
    };
    ExpectLayout(Show(sendBgr), {{60, 60, kWhiteY}, {260, 200, kWhiteY}}, "BGR24");

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(kCaptureWidth);
    frame->height = static_cast<int>(kCaptureHeight);
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? frame->height : frame->height / 2;
        for (int row = 0; row < rows; ++row) {
            memset(frame->data[plane] + row * frame->linesize[plane], plane == 0 ? kGreyY : 128,
                   static_cast<size_t>(frame->linesize[plane]));
        }
    }
    auto sendFrame = [&] { sender.SendVideoData(AV_PIX_FMT_YUV420P, frame); };
    ExpectLayout(Show(sendFrame), {{60, 60, kGreyY}, {260, 200, kGreyY}}, "I420 frame");
    ExpectLayout(Show(sendBgr), {{60, 60, kWhiteY}, {260, 200, kWhiteY}}, "BGR24 again");
    av_frame_free(&frame);
    EXPECT_EQ(logs.Count("BmpZoom process failed!"), 0) << logs.Dump();

    uint32_t width = 0;
    uint32_t height = 0;
    EXPECT_EQ(receiver.GetDecodedSize(0, &width, &height), 1);
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    EXPECT_EQ(receiver.GetDecodedSize(6, &width, &height), 0);
    EXPECT_EQ(receiver.GetDecodedSize(-1, &width, &height), 0);
    EXPECT_EQ(sender.GetDecodedSize(0, &width, &height), 0);  // it decoded nothing
}

// Pictures that do not hold what they claim are refused before anything
// reads them (a capture loop would repeat them: the first of a kind is
// logged); the sender goes on with the next good one.
TEST_F(MediaProcessSend, PicturesThatDoNotHoldTheirSizeAreRefused) {
    LogCapture logs;
    const Bytes white = Capture(kWhite);
    const Bytes shortPicture(100 * 100 * 3 - 1);
    struct Bad {
        uint32_t width, height, bytes;
        const uint8_t* data;
    };
    const std::vector<Bad> bad = {
        {100, 100, static_cast<uint32_t>(shortPicture.size()), shortPicture.data()},
        {0, 480, static_cast<uint32_t>(white.size()), white.data()},
        {640, 480, 0, white.data()},
        {640, 480, static_cast<uint32_t>(white.size()), nullptr},
        {65536, 65536, static_cast<uint32_t>(white.size()), white.data()},  // x 3 wraps to 0
    };
    for (const Bad& b : bad) {
        sender.SendVideoData(nullptr, b.width, b.height, b.bytes, b.data);
        T_VideoRoi roi{0, 0, 10, 10};
        sender.SendVideoData(&roi, b.width, b.height, b.bytes, b.data);
    }
    EXPECT_EQ(logs.CountAtLevel(kLevelError, "unLen:29999, buf:"), 1) << logs.Dump();
    EXPECT_TRUE(logs.Contains(", unWidth:100, unHeight:100!"));
    sender.SendVideoData(AV_PIX_FMT_YUV420P, nullptr);
    EXPECT_EQ(logs.CountAtLevel(kLevelError, "Point is NULL!! 0"), 1);
    // An empty region, and a region whose right edge wraps around 32 bits.
    T_VideoRoi empty{10, 10, 0, 20};
    sender.SendVideoData(&empty, kCaptureWidth, kCaptureHeight, static_cast<uint32_t>(white.size()),
                         white.data());
    T_VideoRoi wrapping{0xFFFFFF00u, 0, 0x200, 100};
    sender.SendVideoData(&wrapping, kCaptureWidth, kCaptureHeight,
                         static_cast<uint32_t>(white.size()), white.data());
    EXPECT_EQ(logs.CountAtLevel(kLevelError,
                                "ROI width:0, height:20, X:10, Y:10! SRC width:640, height:480"),
              1)
        << logs.Dump();
    EXPECT_EQ(logs.Count("Cap ROI Width"), 0);

    auto sendWhite = [&] {
        sender.SendVideoData(nullptr, kCaptureWidth, kCaptureHeight,
                             static_cast<uint32_t>(white.size()), white.data());
    };
    ExpectLayout(Show(sendWhite), {{160, 120, kWhiteY}}, "after the refusals");
}

// The picture after the request is an IDR picture; those before it, after
// the first, are not.
TEST_F(MediaProcessSend, RequestIdrMakesTheNextPictureAKeyPicture) {
    const Bytes white = Capture(kWhite);
    auto send = [&] {
        sender.SendVideoData(nullptr, kCaptureWidth, kCaptureHeight,
                             static_cast<uint32_t>(white.size()), white.data());
    };
    for (int k = 0; k < 4; ++k) {
        send();
    }
    ASSERT_TRUE(receiver.WaitUnits(3));  // the fourth waits for the next
    sender.RequestIDR();
    send();
    send();
    ASSERT_TRUE(receiver.WaitUnits(5));
    const std::vector<send_test::Unit> units = receiver.Units();
    auto hasIdr = [](const Bytes& unit) {
        const std::vector<uint8_t> types = mediatest::NalTypes(unit.data(), unit.size());
        return std::find(types.begin(), types.end(), 5) != types.end();
    };
    EXPECT_TRUE(hasIdr(units[0].bytes));
    for (int k = 1; k < 4; ++k) {
        EXPECT_FALSE(hasIdr(units[k].bytes)) << k;
        EXPECT_FALSE(units[k].key) << k;
    }
    EXPECT_TRUE(hasIdr(units[4].bytes));
    EXPECT_TRUE(units[4].key);
}

// Pictures that carry their media time (a file's) leave with it, in either
// form, however fast they are handed over and whenever the encode thread
// gets to them; the terminal's own clock stamps none of them.
TEST_F(MediaProcessSend, PicturesWithTheirMediaTimeLeaveWithIt) {
    const Bytes white = Capture(kWhite);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(kCaptureWidth);
    frame->height = static_cast<int>(kCaptureHeight);
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    ASSERT_EQ(av_frame_make_writable(frame), 0);
    for (int plane = 0; plane < 3; ++plane) {
        memset(frame->data[plane], 128,
               static_cast<size_t>(frame->linesize[plane]) *
                   (plane == 0 ? frame->height : frame->height / 2));
    }
    constexpr uint64_t kFirstMs = 1000;  // a second into the file
    constexpr int kPictures = 6;
    for (int i = 0; i < kPictures; ++i) {
        const uint64_t at = kFirstMs + 40u * static_cast<uint64_t>(i);
        if (i % 2 == 0) {
            sender.SendVideoDataAt(nullptr, kCaptureWidth, kCaptureHeight,
                                   static_cast<uint32_t>(white.size()), white.data(), at);
        } else {
            sender.SendVideoDataAt(AV_PIX_FMT_YUV420P, frame, at);
        }
    }
    av_frame_free(&frame);
    ASSERT_TRUE(receiver.WaitUnits(kPictures - 1));  // the last waits for a next
    const std::vector<send_test::Unit> units = receiver.Units();
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].pts, kFirstMs + 40u * i) << "picture " << i;
    }
}

// A factor reopens x264 at the engine's rate times it; factors that give no
// usable rate leave the encoder as it is.
TEST_F(MediaProcessSend, ChangeBitrateReopensTheEncoderAtTheNewRate) {
    LogCapture logs;
    ASSERT_EQ(sender.CurrentBitRate(), 150);
    sender.ChangeBitrate(2.0f);
    EXPECT_EQ(sender.CurrentBitRate(), 300);
    EXPECT_EQ(sender.X264Encoder()->GetX264Params()->rc.i_bitrate, 300);

    for (float factor : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), 1e9f}) {
        sender.ChangeBitrate(factor);
        EXPECT_EQ(sender.CurrentBitRate(), 300) << factor;
    }
    EXPECT_EQ(logs.Count("ChangeBitrate factor:"), 5);
    EXPECT_EQ(sender.X264Encoder()->GetX264Params()->rc.i_bitrate, 300);

    const Bytes white = Capture(kWhite);
    auto send = [&] {
        sender.SendVideoData(nullptr, kCaptureWidth, kCaptureHeight,
                             static_cast<uint32_t>(white.size()), white.data());
    };
    ExpectLayout(Show(send), {{160, 120, kWhiteY}}, "after the change");

    sender.Close();
    sender.ChangeBitrate(3.0f);  // closed: nothing to change
    EXPECT_EQ(sender.CurrentBitRate(), 300);
}

// What the engine sends while its recorder is on lands in a file that
// plays back without a complaint, pictures and sound.
TEST_F(MediaProcessSend, TheRecorderOfTheSentStreamsKeepsWhatIsSent) {
    TempDir dir("engine-up");
    const std::string path = dir.Path() + "up.ts";
    EXPECT_EQ(sender.CreateUpTsMux(""), 0);
    EXPECT_EQ(sender.CreateUpTsMux(nullptr), 0);
    ASSERT_EQ(sender.CreateUpTsMux(path.c_str()), 1);
    EXPECT_TRUE(sender.UpTsMuxOn());

    const std::vector<int16_t> tone = mediatest::MakeStereoTone(440, 1.0, 8000);
    const Bytes white = Capture(kWhite);
    const size_t block = MEDIA_PCM_BLOCK_BYTES / 2;  // samples
    size_t sentPcm = 0;
    auto send = [&] {
        sender.SendVideoData(nullptr, kCaptureWidth, kCaptureHeight,
                             static_cast<uint32_t>(white.size()), white.data());
        for (int k = 0; k < 2 && sentPcm + block <= tone.size(); ++k, sentPcm += block) {
            sender.SendAudioData(MEDIA_PCM_BLOCK_BYTES,
                                 reinterpret_cast<const uint8_t*>(tone.data() + sentPcm));
        }
    };
    for (int round = 0; round < 5; ++round) {
        Show(send);
    }
    sender.CloseUpTsMux();
    EXPECT_FALSE(sender.UpTsMuxOn());

    const mediatest::CommandResult played = mediatest::DecodeAll(path);
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.output, "");
    const std::vector<mediatest::ProbedStream> streams = mediatest::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    for (const mediatest::ProbedStream& stream : streams) {
        EXPECT_GE(stream.frames, 10) << stream.codec;
        EXPECT_TRUE(stream.codec == "h264" || stream.codec == "aac") << stream.codec;
    }
}

}  // namespace
