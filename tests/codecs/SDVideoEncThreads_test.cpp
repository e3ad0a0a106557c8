// ctest-labels: threaded
// Key-frame requests, clock resets and queries come from other threads than
// the encoder's: they must not race with Encode or Control.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "FakeClock.h"
#include "SDQsv264_Encoder.h"
#include "SDX264_Encoder.h"
#include "TestPictures.h"

namespace {

using Bytes = std::vector<uint8_t>;

T_VideoEncParams UltraFast() {
    T_VideoEncParams params{40, 0, 1, "ultrafast"};
    return params;
}

// Calls the lock-free operations until the encoder thread is done.
template <class Encoder>
std::thread Requester(Encoder& encoder, std::atomic<bool>& done, std::atomic<int>& calls) {
    return std::thread([&encoder, &done, &calls] {
        while (!done.load()) {
            encoder.RequestIDR();
            encoder.ResetClock();
            encoder.GetTimeStamp();
            calls.fetch_add(1);
        }
    });
}

TEST(EncoderThreads, X264RequestsBesideEncoding) {
    FakeClock clock;
    CX264_Encoder encoder(&clock);
    const T_VideoEncParams params = UltraFast();
    ASSERT_TRUE(encoder.Open(&params, 320, 240, 25, 500, 3));
    Bytes picture(mediatest::PictureBytes(320, 240));
    Bytes out(1 << 20);
    std::vector<uint32_t> sizes(unMaxBlkCnt);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread requester = Requester(encoder, done, calls);
    int encoded = 0;
    for (int i = 0; i < 30 || calls.load() == 0; ++i) {
        mediatest::DrawPattern(picture.data(), 320, 240, i);
        int64_t pts = 0;
        int64_t dts = 0;
        encoded += encoder.Encode(&pts, &dts, picture.data(), out.data(),
                                  static_cast<int32_t>(out.size()), sizes.data()) > 0;
        clock.Advance(40);
    }
    done.store(true);
    requester.join();
    encoder.Close();
    EXPECT_GE(encoded, 30);
}

// What the last open or control set is read under the lock.
template <class Encoder, class Reopen>
void QueriesBesideReopening(Encoder& encoder, Reopen reopen) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const T_VideoEncParams params = encoder.GetParams();
            EXPECT_TRUE(encoder.GetGopSeconds() >= 2 && params.level_idc == 40);
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(reopen(2 + i % 3));
    }
    done.store(true);
    reader.join();
    encoder.Close();
}

TEST(EncoderThreads, X264QueriesBesideControl) {
    CX264_Encoder encoder;
    const T_VideoEncParams params = UltraFast();
    ASSERT_TRUE(encoder.Open(&params, 160, 120, 25, 300, 3));
    QueriesBesideReopening(
        encoder, [&](int gopSeconds) { return encoder.Control(25, 300, gopSeconds, 160, 120); });
}

TEST(EncoderThreads, HardwareClassQueriesBesideControl) {
    av_log_set_level(AV_LOG_ERROR);
    CQsv264_Encoder encoder(nullptr, "libx264");
    const T_VideoEncParams params = UltraFast();
    ASSERT_TRUE(encoder.Open(&params, 160, 120, 25, 300));
    QueriesBesideReopening(
        encoder, [&](int gopSeconds) { return encoder.Control(25, 300, gopSeconds, 160, 120); });
}

TEST(EncoderThreads, HardwareClassRequestsBesideEncoding) {
    av_log_set_level(AV_LOG_ERROR);
    FakeClock clock;
    CQsv264_Encoder encoder(&clock, "libx264");
    const T_VideoEncParams params = UltraFast();
    ASSERT_TRUE(encoder.Open(&params, 320, 240, 25, 500));
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 320;
    frame->height = 240;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    Bytes out(1 << 20);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread requester = Requester(encoder, done, calls);
    int encoded = 0;
    for (int i = 0; i < 30 || calls.load() == 0; ++i) {
        av_frame_make_writable(frame);
        std::fill_n(frame->data[0], frame->linesize[0] * 240, static_cast<uint8_t>(i * 8));
        encoded += encoder.Encode(nullptr, frame, out.data(), static_cast<int32_t>(out.size()),
                                  nullptr) > 0;
        clock.Advance(40);
    }
    done.store(true);
    requester.join();
    encoder.Close();
    av_frame_free(&frame);
    EXPECT_GT(encoded, 10);
}

}  // namespace
