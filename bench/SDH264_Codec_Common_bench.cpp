// Start-code search throughput in bytes per second: every start code of a
// buffer found in turn, by AVCFindStartCode and by a memchr-based scan (find
// each 01, look at the two bytes before it), over
//   Random/0  1 MiB of random bytes (a 00 00 01 every 16 MiB or so)
//   Stream/1  a 1280x720 H.264 stream (its units as one buffer)
//   Kernel/<n> each block kernel alone over the random buffer
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "H264Stream.h"
#include "SDH264_Codec_Common.h"
#include "SDH264StartCode.h"
#include "SeededRandom.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t* MemchrFindStartCode(const uint8_t* begin, const uint8_t* end) {
    const uint8_t* p = begin + 2;
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(end - p)));
        if (p == nullptr) {
            return end;
        }
        if (p[-1] == 0 && p[-2] == 0) {
            return p - 2;
        }
        ++p;
    }
    return end;
}

const Bytes& Buffer(int which) {
    static const Bytes random = [] {
        SeededRandom rng(99);
        return rng.Bytes(1 << 20);
    }();
    static const Bytes stream = [] {
        mediatest::StreamOptions options;
        options.width = 1280;
        options.height = 720;
        options.frames = 25;
        options.keyint = 25;
        options.high = true;
        options.qp = 0;
        options.kbps = 3000;
        return mediatest::Encode(options).Joined();
    }();
    return which == 0 ? random : stream;
}

template <const uint8_t* (*Find)(const uint8_t*, const uint8_t*)>
void BM_FindAll(benchmark::State& state) {
    const Bytes& buf = Buffer(static_cast<int>(state.range(0)));
    const uint8_t* end = buf.data() + buf.size();
    size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const uint8_t* p = Find(buf.data(), end); p < end; p = Find(p + 3, end)) {
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["start_codes"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(buf.size()));
}

BENCHMARK_TEMPLATE(BM_FindAll, AVCFindStartCode)->ArgName("Random0_Stream1")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_FindAll, MemchrFindStartCode)->ArgName("Random0_Stream1")->Arg(0)->Arg(1);

// Each block kernel alone over the random buffer.
void BM_Kernel(benchmark::State& state) {
    const sdh264::StartCodeKernel& kernel = sdh264::AllStartCodeKernels()[state.range(0)];
    if (!kernel.supported()) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    const Bytes& buf = Buffer(0);
    const uint8_t* first =
        buf.data() + 2 + (64 - reinterpret_cast<uintptr_t>(buf.data() + 2) % 64) % 64;
    const uint8_t* end = buf.data() + buf.size();
    for (auto _ : state) {
        const uint8_t* rest = nullptr;
        benchmark::DoNotOptimize(kernel.scan(first, end, &rest));
        benchmark::DoNotOptimize(rest);
    }
    state.SetLabel(kernel.name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (end - first));
}
BENCHMARK(BM_Kernel)->DenseRange(0, static_cast<int>(sdh264::AllStartCodeKernels().size()) - 1);

}  // namespace

BENCHMARK_MAIN();
