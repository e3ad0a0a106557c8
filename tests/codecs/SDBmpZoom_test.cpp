/*
 * Checks CSDBmpZoom, which converts pictures between pixel formats and sizes fixed by Create,
 * against swscale called directly with the same flags. It also checks the SaveJpeg snapshot writer
 * against ffprobe. Create takes the destination format, the source format, source and destination
 * sizes, and a quality flag. Zoom then converts tightly packed pictures, while ZoomFrame reads an
 * AVFrame through its own line strides. The tests cover copies of equal formats and sizes, refusal
 * of uncreated sizes, and a guard page proving no read passes the picture's end. SaveJpeg must
 * fail with its message and remove a regular file it opened.
 */
#include "SDBmpZoom.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "FfmpegTools.h"
#include "LogCapture.h"
#include "SeededRandom.h"
#include "TempDir.h"
#include "TestPictures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Random bytes of exactly the packed size (alignment 1) of a picture in that format, the same for
// the same seed.
Bytes RandomPicture(AVPixelFormat format, int width, int height, uint64_t seed) {
    SeededRandom rng(seed);
    return rng.Bytes(static_cast<size_t>(av_image_get_buffer_size(format, width, height, 1)));
}

// swscale called directly with the flags the converter uses.
Bytes DirectScale(const Bytes& src, AVPixelFormat from, int sw, int sh, AVPixelFormat to, int dw,
                  int dh, int flags) {
    // Alignment 1 packs rows and planes without padding, matching the buffers the tests hand to
    // Zoom.
    Bytes dst(static_cast<size_t>(av_image_get_buffer_size(to, dw, dh, 1)));
    SwsContext* sws = sws_getContext(sw, sh, from, dw, dh, to, flags, nullptr, nullptr, nullptr);
    uint8_t* sp[4] = {};
    int sl[4] = {};
    uint8_t* dp[4] = {};
    int dl[4] = {};
    // Plane pointers and strides for both pictures are derived from their single packed buffers.
    av_image_fill_arrays(sp, sl, src.data(), from, sw, sh, 1);
    av_image_fill_arrays(dp, dl, dst.data(), to, dw, dh, 1);
    sws_scale(sws, sp, sl, 0, sh, dp, dl);
    sws_freeContext(sws);
    return dst;
}

struct CopyCase {
    AVPixelFormat format;
    int width;
    int height;
    size_t bytes;
};

TEST(Zoom, EqualSizesAndFormatsAreCopiedWithoutTheScaler) {
    // 640*480*1.5 = 460800 bytes for YUV420P and 640*480*3 = 921600 for BGR24; for 33x17 YUV420P
    // the expected length is 33*17*3/2 = 841 with integer division.
    for (const CopyCase& c : {CopyCase{AV_PIX_FMT_YUV420P, 640, 480, 460800},
                              CopyCase{AV_PIX_FMT_BGR24, 640, 480, 921600},
                              CopyCase{AV_PIX_FMT_RGB24, 33, 17, 33 * 17 * 3},
                              CopyCase{AV_PIX_FMT_YUV420P, 33, 17, 33 * 17 * 3 / 2}}) {
        // The scaler is made for other sizes: only the copy can succeed here.
        CSDBmpZoom zoom;
        ASSERT_TRUE(zoom.Create(c.format, c.format, 64, 64, 32, 32, true));
        const Bytes src = RandomPicture(c.format, c.width, c.height, 7);
        // Eight 0xEE bytes after the copy show where it stopped.
        Bytes dst(src.size() + 8, 0xEE);
        ASSERT_TRUE(zoom.Zoom(src.data(), dst.data(), c.width, c.height, c.width, c.height));
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<ptrdiff_t>(c.bytes)),
                  Bytes(src.begin(), src.begin() + static_cast<ptrdiff_t>(c.bytes)));
        // The copy must end at exactly c.bytes.
        EXPECT_EQ(dst[c.bytes], 0xEE);
    }
}

struct ScaleCase {
    const char* name;
    AVPixelFormat from;
    AVPixelFormat to;
    int sw, sh, dw, dh;
    bool quality;
};

TEST(Zoom, ConversionsEqualSwscaleCalledDirectly) {
    const ScaleCase cases[] = {
        {"Bgr24ToYuv420pSameSize", AV_PIX_FMT_BGR24, AV_PIX_FMT_YUV420P, 640, 480, 640, 480, true},
        {"Yuv420pHalfSize", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 640, 480, 320, 240, false},
        {"Bgr24ToYuv420pUpscaled", AV_PIX_FMT_BGR24, AV_PIX_FMT_YUV420P, 320, 240, 1280, 720, true},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSDBmpZoom zoom;
        ASSERT_TRUE(zoom.Create(c.to, c.from, c.sw, c.sh, c.dw, c.dh, c.quality));
        const Bytes src = RandomPicture(c.from, c.sw, c.sh, 11);
        const Bytes expected = DirectScale(src, c.from, c.sw, c.sh, c.to, c.dw, c.dh,
                                           c.quality ? SWS_LANCZOS : SWS_FAST_BILINEAR);
        Bytes dst(expected.size() + 8, 0xEE);
        ASSERT_TRUE(zoom.Zoom(src.data(), dst.data(), c.sw, c.sh, c.dw, c.dh));
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<ptrdiff_t>(expected.size())),
                  expected);
        EXPECT_EQ(dst[expected.size()], 0xEE);
    }
}

// A picture that ends right before a page nobody may read: the scaler's
// vector code reads its input in wide steps, which must never reach past a
// caller's picture of exactly its size.
TEST(Zoom, ReadsNothingPastTheEndOfThePicture) {
    const struct {
        AVPixelFormat from;
        int32_t sw, sh, dw, dh;
        bool quality;
    } cases[] = {
        {AV_PIX_FMT_BGR24, 640, 480, 320, 240, true},
        {AV_PIX_FMT_BGR24, 100, 300, 320, 240, false},
        {AV_PIX_FMT_YUV420P, 640, 480, 320, 240, false},
    };
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const auto& c : cases) {
        const Bytes picture = RandomPicture(c.from, c.sw, c.sh, 5);
        // room is the picture size rounded up to whole pages: with 4096-byte pages, 100x300 BGR24
        // is 90000 bytes, rounded to 22 pages = 90112.
        const size_t room = (picture.size() + page - 1) / page * page;
        void* mapped =
            mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        uint8_t* base = static_cast<uint8_t*>(mapped);
        // The page after room becomes unreadable, so any read past the picture stops the test with
        // a fault.
        ASSERT_EQ(mprotect(base + room, page, PROT_NONE), 0);
        // The picture ends exactly at the guard page; in the example above it starts 112 bytes
        // into the mapping.
        uint8_t* src = base + room - picture.size();
        std::copy(picture.begin(), picture.end(), src);

        CSDBmpZoom zoom;
        ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, c.from, c.sw, c.sh, c.dw, c.dh, c.quality));
        // The reference is computed from the ordinary vector, not the guarded copy.
        const Bytes expected = DirectScale(picture, c.from, c.sw, c.sh, AV_PIX_FMT_YUV420P, c.dw,
                                           c.dh, c.quality ? SWS_LANCZOS : SWS_FAST_BILINEAR);
        Bytes dst(expected.size());
        EXPECT_TRUE(zoom.Zoom(src, dst.data(), c.sw, c.sh, c.dw, c.dh));
        EXPECT_EQ(dst, expected) << c.sw << "x" << c.sh;
        munmap(mapped, room + page);
    }
}

TEST(Zoom, SizesOtherThanTheCreatedOnesAreRefused) {
    CSDBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 320, 240, 320, 240, true));
    const Bytes src = RandomPicture(AV_PIX_FMT_BGR24, 640, 480, 3);
    Bytes dst(640 * 480 * 3 / 2, 0xEE);
    LogCapture logs;
    // 640x480 differs from the created 320x240, so Zoom refuses, logs once and leaves dst
    // untouched.
    EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), 640, 480, 640, 480));
    EXPECT_EQ(logs.Count("Zoom size 640x480->640x480 differs from the created 320x240->320x240!"),
              1)
        << logs.Dump();
    EXPECT_EQ(dst, Bytes(640 * 480 * 3 / 2, 0xEE));
}

TEST(Zoom, NothingHappensBeforeCreateOrAfterDestroy) {
    CSDBmpZoom zoom;
    const Bytes src(320 * 240 * 3);
    Bytes dst(320 * 240 * 3);
    AVFrame* frame = av_frame_alloc();
    LogCapture logs;
    // Before Create, Zoom fails without logging, while ZoomFrame logs the state it found.
    EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), 320, 240, 320, 240));
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    EXPECT_FALSE(zoom.ZoomFrame(frame, 320, 240, dst.data()));
    EXPECT_EQ(logs.Count("m_ptAVFrameDes:(nil) m_ptImgConvertCtx:(nil) m_bCreated:0 is invalid!"),
              1)
        << logs.Dump();
    EXPECT_FALSE(zoom.ZoomFrame(nullptr, 320, 240, dst.data()));
    EXPECT_EQ(logs.Count("pAVFrameSrc is null!"), 1);
    // Created twice (the first is replaced, not leaked), then destroyed.
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 320, 240, 320, 240, true));
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_BGR24, AV_PIX_FMT_BGR24, 320, 240, 320, 240, true));
    // Destroy may be called twice; afterwards Zoom fails silently again.
    zoom.Destroy();
    zoom.Destroy();
    logs.Clear();
    EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), 320, 240, 320, 240));
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    av_frame_free(&frame);
}

TEST(Zoom, ImpossibleScalerIsRefusedWithItsMessage) {
    CSDBmpZoom zoom;
    LogCapture logs;
    // A source width of 0 makes the scaler context fail, so Create returns false and logs once;
    // Zoom then refuses.
    EXPECT_FALSE(zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, 0, 240, 320, 240, true));
    EXPECT_EQ(logs.Count("img_convert_ctx create failed!"), 1) << logs.Dump();
    const Bytes src(16);
    Bytes dst(16);
    EXPECT_FALSE(zoom.Zoom(src.data(), dst.data(), 1, 1, 2, 2));
}

TEST(ZoomFrame, ConvertsAFrameOfTheCreatedFormat) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 320;
    frame->height = 240;
    // Alignment 0 lets FFmpeg choose, so linesize may exceed the width and ZoomFrame must read
    // through the frame's strides.
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);  // padded rows, unlike a packed picture
    Bytes packed(320 * 240 * 3 / 2);
    mediatest::DrawPattern(packed.data(), 320, 240, 3);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    av_image_fill_arrays(planes, strides, packed.data(), AV_PIX_FMT_YUV420P, 320, 240, 1);
    // Copies the packed pattern into the frame's planes, so the packed buffer serves as the
    // reference input.
    av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t**>(planes), strides,
                  AV_PIX_FMT_YUV420P, 320, 240);

    CSDBmpZoom zoom;
    ASSERT_TRUE(zoom.Create(AV_PIX_FMT_BGR24, AV_PIX_FMT_YUV420P, 320, 240, 160, 120, false));
    const Bytes expected = DirectScale(packed, AV_PIX_FMT_YUV420P, 320, 240, AV_PIX_FMT_BGR24, 160,
                                       120, SWS_FAST_BILINEAR);
    Bytes dst(expected.size() + 8, 0xEE);
    ASSERT_TRUE(zoom.ZoomFrame(frame, 160, 120, dst.data()));
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(dst[expected.size()], 0xEE);

    // A frame of another size would be read through the wrong planes.
    LogCapture logs;
    // Only the width changes; ZoomFrame compares the frame's size with the created one and
    // refuses.
    frame->width = 640;
    EXPECT_FALSE(zoom.ZoomFrame(frame, 160, 120, dst.data()));
    EXPECT_EQ(
        logs.Count("ZoomFrame 640x240-0->160x120 differs from the created 320x240-0->160x120!"), 1)
        << logs.Dump();
    av_frame_free(&frame);
}

// ---- JPEG snapshots ------------------------------------------------------------

class SaveJpegTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }

    static bool Exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // What ffprobe reads from the file: "codec,width,height".
    static std::string Probe(const std::string& path) {
        // The path is single-quoted for the shell; csv=p=0 prints the values without key names.
        std::string text = mediatest::RunCommand(
                               "ffprobe -v error -select_streams v:0 -show_entries "
                               "stream=codec_name,width,height -of csv=p=0 '" +
                               path + "'")
                               .output;
        // Trailing line ends are stripped so the result compares equal to a literal.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    TempDir dir_{"jpeg"};
};

TEST_F(SaveJpegTest, WritesAJpegThatFFprobeReadsBack) {
    Bytes picture(320 * 240 * 3 / 2);
    mediatest::DrawPattern(picture.data(), 320, 240, 0);
    const std::string path = dir_.Path() + "snap.jpg";
    // A 320x240 YUV420P picture, 115200 bytes.
    ASSERT_TRUE(CSDBmpZoom::SaveJpeg(path.c_str(), picture.data(), 320, 240));
    EXPECT_EQ(Probe(path), "mjpeg,320,240");
}

TEST_F(SaveJpegTest, AMissingDirectoryFailsWithItsMessageAndNoFile) {
    Bytes picture(64 * 48 * 3 / 2, 128);
    const std::string path = dir_.Path() + "missing/snap.jpg";
    LogCapture logs;
    EXPECT_FALSE(CSDBmpZoom::SaveJpeg(path.c_str(), picture.data(), 64, 48));
    // The message carries the system's error text, and no file may appear.
    EXPECT_EQ(logs.Count("Couldn't open output jpeg file: " + path +
                         " because:No such file or directory!"),
              1)
        << logs.Dump();
    EXPECT_FALSE(Exists(path));
}

TEST_F(SaveJpegTest, AFailureAfterTheFileWasOpenedRemovesIt) {
    // JPEG holds at most 65500 columns: the encoder refuses once the file is open.
    const int width = 65502;
    // Two rows of 65502 columns in YUV420P: 65502 * 2 * 3 / 2 = 196506 bytes.
    Bytes picture(static_cast<size_t>(width) * 2 * 3 / 2, 128);
    const std::string path = dir_.Path() + "wide.jpg";
    LogCapture logs;
    EXPECT_FALSE(CSDBmpZoom::SaveJpeg(path.c_str(), picture.data(), width, 2));
    EXPECT_EQ(logs.Count("avcodec_open2 for jpeg file: " + path + " failed:"), 1) << logs.Dump();
    // The file opened before the encoder refused must be gone again.
    EXPECT_FALSE(Exists(path));
}

TEST_F(SaveJpegTest, AFullDeviceIsAFailureNotASuccess) {
    if (!Exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    Bytes picture(64 * 48 * 3 / 2);
    mediatest::DrawPattern(picture.data(), 64, 48, 1);
    LogCapture logs;
    // /dev/full opens but fails every write with ENOSPC, which SaveJpeg must report as a failure.
    EXPECT_FALSE(CSDBmpZoom::SaveJpeg("/dev/full", picture.data(), 64, 48));
    EXPECT_EQ(logs.Count("for jpeg file: /dev/full failed:No space left on device!"), 1)
        << logs.Dump();
    EXPECT_TRUE(Exists("/dev/full"));  // only regular files are removed
}

TEST_F(SaveJpegTest, ABadSizeFailsBeforeAnyFileIsMade) {
    Bytes picture(16, 0);
    const std::string path = dir_.Path() + "bad.jpg";
    LogCapture logs;
    // Width 0 fails while filling the plane arrays, and no output file may exist afterwards.
    EXPECT_FALSE(CSDBmpZoom::SaveJpeg(path.c_str(), picture.data(), 0, 48));
    EXPECT_EQ(logs.Count("av_image_fill_arrays for jpeg file: " + path + " failed:"), 1)
        << logs.Dump();
    EXPECT_FALSE(Exists(path));
}

}  // namespace
