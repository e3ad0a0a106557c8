// AAC-LC encode and decode speed of CSDAudioFdkAac (44,100 Hz stereo,
// 56 kbit/s) over 10 s of a tone; the counter x_realtime is the seconds of
// audio handled per second of work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "AdtsFrames.h"
#include "SDAudioFdkAac.h"
#include "Tones.h"

namespace {

// Length of the tone in seconds; ReportRealTimeMultiple also uses it as the audio handled per
// iteration, so it must match the tone that Tone builds.
constexpr double kSeconds = 10.0;

const std::vector<int16_t>& Tone() {
    // The static local builds the tone on the first call only, so both benchmarks share one buffer
    // and neither pays for building it inside its timed loop.
    static const std::vector<int16_t> pcm = mediatest::MakeStereoTone(1000.0, kSeconds, 8000.0);
    return pcm;
}

// Seconds of audio per second of wall time over the whole run.
void ReportRealTimeMultiple(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    // start is taken before the timed loop, so the ratio covers the whole run: 20 iterations of
    // the 10 s tone in 0.5 s give 10 × 20 / 0.5 = 400.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.counters["x_realtime"] =
        kSeconds * static_cast<double>(state.iterations()) / took.count();
}

void BM_AacEncode(benchmark::State& state) {
    CSDAudioFdkAac coder;
    if (coder.Open() != 1) {
        state.SkipWithError("the AAC coder did not open");
        return;
    }
    const std::vector<int16_t>& pcm = Tone();
    const int32_t frameBytes = coder.GetFrameBytes();
    // Each int16_t sample is 2 bytes, and a trailing partial frame is dropped: 1,000 samples with
    // 400-byte frames give 2,000 / 400 = 5 frames.
    const size_t frames = pcm.size() * 2 / static_cast<size_t>(frameBytes);
    std::vector<uint8_t> out(AAC_ENCODE_OUT_BYTES);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (size_t i = 0; i < frames; ++i) {
            int32_t written = 0;
            // Encode's return value is not checked; written goes to DoNotOptimize so the call
            // cannot be optimised away.
            coder.Encode(reinterpret_cast<const uint8_t*>(pcm.data()) + i * frameBytes, frameBytes,
                         out.data(), static_cast<int32_t>(out.size()), &written);
            benchmark::DoNotOptimize(written);
        }
    }
    ReportRealTimeMultiple(state, start);
    coder.Close();
}
BENCHMARK(BM_AacEncode)->Unit(benchmark::kMillisecond);

// Decode callback that adds each delivered PCM chunk's byte count to the int64_t that context
// points to.
int32_t CountPcm(void* context, int32_t, const uint8_t*, int32_t bytes) {
    *static_cast<int64_t*>(context) += bytes;
    return 0;
}

void BM_AacDecode(benchmark::State& state) {
    CSDAudioFdkAac coder;
    if (coder.Open() != 1) {
        state.SkipWithError("the AAC coder did not open");
        return;
    }
    // Every ADTS frame is encoded once before timing starts, so the timed loop measures decoding
    // alone.
    const std::vector<std::vector<uint8_t>> frames = mediatest::EncodeAdtsFrames(coder, Tone());
    int64_t pcmBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& frame : frames) {
            coder.DecodeAndDeliver(frame.data(), static_cast<int32_t>(frame.size()), CountPcm,
                                   &pcmBytes);
        }
    }
    benchmark::DoNotOptimize(pcmBytes);
    ReportRealTimeMultiple(state, start);
    coder.Close();
}
BENCHMARK(BM_AacDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
