// Encode speed of CX264_Encoder beside libx264 called directly with the same
// parameters (the wrapper's own x264_param_t), in pictures per second:
//   h:240  320x240, "faster", baseline, 150 kbit/s, 30 per second, GOP 5 s
//          (the client's settings)
//   h:720  1280x720, the same but 2,000 kbit/s
// Counters: wrapper_fps, x264_fps and overhead_pct (the wrapper's cost over
// x264_fps). Each iteration runs both over the same 60 pictures, in turns
// that alternate their order; the best pass of each counts (a shared machine only ever makes a pass
// slower).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <x264.h>

#include "SDX264_Encoder.h"
#include "TestPictures.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPictures = 60;

template <class Pass>
double TimePass(Pass pass) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Encode(benchmark::State& state) {
    const int height = static_cast<int>(state.range(0));
    const int width = height == 240 ? 320 : 1280;
    const int32_t kbps = height == 240 ? 150 : 2000;
    std::vector<Bytes> pictures(kPictures, Bytes(mediatest::PictureBytes(width, height)));
    for (int i = 0; i < kPictures; ++i) {
        mediatest::DrawPattern(pictures[i].data(), width, height, i);
    }
    CX264_Encoder wrapper;
    T_VideoEncParams params{40, 0, 1, "faster"};
    if (!wrapper.Open(&params, width, height, 30, kbps, 5)) {
        state.SkipWithError("open failed");
        return;
    }
    x264_param_t same = *wrapper.GetX264Params();
    x264_t* direct = x264_encoder_open(&same);
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.i_stride[0] = width;
    in.img.i_stride[1] = in.img.i_stride[2] = width / 2;
    Bytes out(4 << 20);
    std::vector<uint32_t> sizes(unMaxBlkCnt);
    int64_t directPts = 0;
    auto wrapperPass = [&] {
        for (const Bytes& picture : pictures) {
            int64_t pts = 0;
            int64_t dts = 0;
            wrapper.Encode(&pts, &dts, picture.data(), out.data(), static_cast<int32_t>(out.size()),
                           sizes.data());
        }
    };
    auto directPass = [&] {
        for (const Bytes& picture : pictures) {
            uint8_t* data = const_cast<uint8_t*>(picture.data());
            in.img.plane[0] = data;
            in.img.plane[1] = data + width * height;
            in.img.plane[2] = data + width * height * 5 / 4;
            in.i_pts = directPts++;
            x264_nal_t* nals = nullptr;
            int count = 0;
            x264_picture_t pic;
            benchmark::DoNotOptimize(x264_encoder_encode(direct, &nals, &count, &in, &pic));
        }
    };
    double best[2] = {1e9, 1e9};
    bool wrapperFirst = true;
    for (auto _ : state) {
        // Alternate the order, so that neither always finds the caches the other left.
        if (wrapperFirst) {
            best[0] = std::min(best[0], TimePass(wrapperPass));
        }
        best[1] = std::min(best[1], TimePass(directPass));
        if (!wrapperFirst) {
            best[0] = std::min(best[0], TimePass(wrapperPass));
        }
        wrapperFirst = !wrapperFirst;
    }
    x264_encoder_close(direct);
    wrapper.Close();
    state.counters["wrapper_fps"] = kPictures / best[0];
    state.counters["x264_fps"] = kPictures / best[1];
    state.counters["overhead_pct"] = (best[0] / best[1] - 1.0) * 100.0;
}

BENCHMARK(BM_Encode)->ArgName("h")->Arg(240)->Arg(720)->Iterations(20)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
