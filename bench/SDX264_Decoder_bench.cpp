// Decode speed of a generated 1280x720 and 1920x1080 High-profile stream
// (100 pictures, a key picture every 50, 3 and 6 Mbit/s), one decoder thread
// everywhere, in pictures per second:
//   wrapper_fps  CX264_Decoder::Decode per access unit, I420 written out
//   ffmpeg_fps   FFmpeg's own decoder on the same units (send a packet,
//                receive the picture), nothing copied
//   parser_fps   FFmpeg's parser and decoder, as FFmpeg reads a raw stream
//   overhead_pct the wrapper's cost over ffmpeg_fps
// Each iteration runs the three over the whole stream in turn (the wrapper
// first or last, alternately), so that all see the same machine; the best
// pass of each counts (a shared machine only
// ever makes a pass slower).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "H264Stream.h"
#include "ReferenceH264Decoder.h"
#include "SDX264_Decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

mediatest::Stream MakeStream(int height) {
    mediatest::StreamOptions options;
    options.width = height == 720 ? 1280 : 1920;
    options.height = height;
    options.frames = 100;
    options.keyint = 50;
    options.high = true;
    options.qp = 0;
    options.kbps = height == 720 ? 3000 : 6000;
    return mediatest::Encode(options);
}

// FFmpeg's decoder fed directly, or through its H.264 parser, with every
// unit padded once beforehand so that the passes time decoding alone.
class FFmpegDecoder {
public:
    FFmpegDecoder(const mediatest::Stream& stream, bool parse) : m_reference(parse) {
        for (const Bytes& unit : stream.units) {
            m_sizes.push_back(static_cast<int>(unit.size()));
            m_padded.push_back(unit);
            m_padded.back().resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        }
    }
    bool ok() const { return m_reference.ok(); }

    // Pictures that came out of the unit.
    int Decode(size_t index) {
        return m_reference.DecodePadded(m_padded[index].data(), m_sizes[index],
                                        [](const AVFrame*) {});
    }

private:
    mediatest::ReferenceH264Decoder m_reference;
    std::vector<Bytes> m_padded;
    std::vector<int> m_sizes;
};

template <class Pass>
double TimePass(Pass pass) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DecodeStream(benchmark::State& state) {
    const mediatest::Stream stream = MakeStream(static_cast<int>(state.range(0)));
    const size_t count = stream.units.size();
    CX264_Decoder wrapper;
    FFmpegDecoder plain(stream, false);
    FFmpegDecoder parsed(stream, true);
    if (count == 0 || !wrapper.Open() || !plain.ok() || !parsed.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    Bytes out(1920 * 1080 * 3);
    double best[3] = {1e9, 1e9, 1e9};
    size_t pictures[3] = {};
    auto wrapperPass = [&] {
        for (const Bytes& unit : stream.units) {
            pictures[0] +=
                wrapper.Decode(unit.data(), static_cast<int32_t>(unit.size()), out.data(),
                               static_cast<int32_t>(out.size()), nullptr, nullptr) > 0;
        }
    };
    auto plainPass = [&] {
        for (size_t i = 0; i < count; ++i) {
            pictures[1] += static_cast<size_t>(plain.Decode(i));
        }
    };
    auto parsedPass = [&] {
        for (size_t i = 0; i < count; ++i) {
            pictures[2] += static_cast<size_t>(parsed.Decode(i));
        }
    };
    bool wrapperFirst = true;
    for (auto _ : state) {
        pictures[0] = pictures[1] = pictures[2] = 0;
        // Alternate the order, so that neither always finds the caches the other left.
        if (wrapperFirst) {
            best[0] = std::min(best[0], TimePass(wrapperPass));
        }
        best[1] = std::min(best[1], TimePass(plainPass));
        best[2] = std::min(best[2], TimePass(parsedPass));
        if (!wrapperFirst) {
            best[0] = std::min(best[0], TimePass(wrapperPass));
        }
        wrapperFirst = !wrapperFirst;
    }
    if (pictures[0] != count || pictures[1] != count || pictures[2] != count) {
        state.SkipWithError("a decoder lost pictures");
        return;
    }
    state.counters["wrapper_fps"] = static_cast<double>(count) / best[0];
    state.counters["ffmpeg_fps"] = static_cast<double>(count) / best[1];
    state.counters["parser_fps"] = static_cast<double>(count) / best[2];
    state.counters["overhead_pct"] = (best[0] / best[1] - 1.0) * 100.0;
}

BENCHMARK(BM_DecodeStream)
    ->ArgName("h")
    ->Arg(720)
    ->Arg(1080)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
