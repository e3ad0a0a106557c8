// The media engine's receive side.
//
//   ReceiveVideo/<w>/<h>   one access unit of a 25 fps clip through the
//                          engine's video callback, recording on: record,
//                          freeze-frame rule, decode into the picture buffer
//                          (320x240 and 1280x720); time per frame
//   ReceiveAudio           one ADTS frame through the audio callback,
//                          recording on: record, decode, regroup into the
//                          4,096-byte block; time per frame
//   EndToEnd               a terminal sends a 320x240 clip at 25 fps on
//                          loopback to an engine with B = 300 ms: the time
//                          from a frame's send call to its picture in the
//                          display slot, p50 and p99 (send_to_display_p50_ms,
//                          _p99_ms), over QUORVEL_BENCH_SECONDS (default 4)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AnnexB.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "TestPictures.h"
#include "MediaProcess.h"
#include "SDAVProcessTestSupport.h"
#include "AdtsFrames.h"
#include "SDBenchSupport.h"
#include "FfmpegTools.h"
#include "MediaFiles.h"
#include "Tones.h"
#include "TsReader.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

int Seconds(int fallback) {
    const char* text = std::getenv("QUORVEL_BENCH_SECONDS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Counts what reaches the slots, and when each picture arrived by its time stamp.
class TimedEngine : public CMediaProcess {
public:
    TimedEngine() : CMediaProcess(1) {}
    ~TimedEngine() override { Close(); }
    void DisplayRemoteVideo(const uint8_t* /*picture*/, uint32_t /*width*/, uint32_t /*height*/,
                            uint32_t timestamp, VideoPixelAspect /*pixel*/) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++pictures;
        shownNs[timestamp] = NowNs();
    }
    void PlayRemoteAudio(const uint8_t* /*pcm*/, uint32_t /*bytes*/,
                         uint32_t /*timestamp*/) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++blocks;
    }

    std::mutex m_lock;
    uint64_t pictures = 0;
    uint64_t blocks = 0;
    std::map<uint32_t, uint64_t> shownNs;
};

struct OpenEngine {
    OpenEngine() : dir("engine-bench") {
        ok = engine.Create("127.0.0.1", avprocess_test::FreeBasePort(), 300, 0) == 1 &&
             engine.CreateDownTsMux((dir.Path() + "bench.ts").c_str()) == 1;
    }
    ~OpenEngine() { engine.Close(); }
    TempDir dir;
    TimedEngine engine;
    bool ok = false;
};

void ReceiveVideo(benchmark::State& state) {
    mediatest::StreamOptions options;
    options.width = static_cast<int>(state.range(0));
    options.height = static_cast<int>(state.range(1));
    options.frames = 50;
    options.keyint = 50;
    options.qp = 0;
    options.kbps = options.height > 240 ? 3000 : 600;
    const mediatest::Stream clip = mediatest::Encode(options);
    OpenEngine open;
    if (!open.ok || clip.units.empty()) {
        state.SkipWithError("engine or clip failed");
        return;
    }
    uint32_t frame = 0;
    for (auto _ : state) {
        const Bytes& unit = clip.units[frame % clip.units.size()];
        const int type = mediatest::LeadingNalType(unit);
        const uint32_t key = type == 5 || type == 7 ? 1 : 0;
        open.engine.OnRecvVideo(
            unit.data(), static_cast<uint32_t>(unit.size()), frame * 40,
            {static_cast<uint32_t>(options.width), static_cast<uint32_t>(options.height), 0, key});
        ++frame;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["pictures"] = static_cast<double>(open.engine.pictures);
}
BENCHMARK(ReceiveVideo)->Args({320, 240})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

void ReceiveAudio(benchmark::State& state) {
    CSDAudioFdkAac coder;
    if (coder.Open() != 1) {
        state.SkipWithError("coder failed");
        return;
    }
    const std::vector<Bytes> adts =
        mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440, 2.0, 8000));
    OpenEngine open;
    if (!open.ok || adts.empty()) {
        state.SkipWithError("engine or frames failed");
        return;
    }
    uint32_t frame = 0;
    for (auto _ : state) {
        const Bytes& unit = adts[frame % adts.size()];
        open.engine.OnRecvAudio(unit.data(), static_cast<uint32_t>(unit.size()), frame * 23,
                                {{0, 0, 0}});
        ++frame;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["blocks"] = static_cast<double>(open.engine.blocks);
}
BENCHMARK(ReceiveAudio)->Unit(benchmark::kMicrosecond);

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void EndToEnd(benchmark::State& state) {
    mediatest::StreamOptions options;
    options.frames = 50;
    options.keyint = 25;
    options.qp = 0;
    options.kbps = 600;
    const mediatest::Stream clip = mediatest::Encode(options);
    const int frames = Seconds(4) * 25;
    for (auto _ : state) {
        auto engine = std::make_unique<TimedEngine>();
        const uint16_t port = avprocess_test::FreeBasePort();
        CSDTerminal sender(nullptr);
        sender.IFace_SetTransParams(300, 0);
        if (engine->Create("127.0.0.1", port, 300, 0) != 1 ||
            sender.IFace_OnlineUser("127.0.0.1", avprocess_test::FreeBasePort()) != 0 ||
            sender.SetPeer("127.0.0.1", port + 2, port) != 1) {
            state.SkipWithError("could not go online");
            return;
        }
        std::vector<uint64_t> sentNs(static_cast<size_t>(frames));
        const auto begin = std::chrono::steady_clock::now();
        for (int k = 0; k < frames; ++k) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(40 * k));
            const Bytes& unit = clip.units[static_cast<size_t>(k) % clip.units.size()];
            sentNs[static_cast<size_t>(k)] = NowNs();
            sender.IFace_SendVideoStream(unit.data(), static_cast<uint32_t>(unit.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        sender.IFace_OfflineUser();
        engine->Close();
        // The sender stamps each frame with the ms since its first one: the
        // picture of frame k carries about 40 k.
        std::vector<double> delays;
        for (const auto& [timestamp, shown] : engine->shownNs) {
            const size_t k = (timestamp + 20) / 40;
            if (k < sentNs.size() && shown > sentNs[k]) {
                delays.push_back(static_cast<double>(shown - sentNs[k]) / 1e6);
            }
        }
        state.counters["pictures"] = static_cast<double>(delays.size());
        state.counters["send_to_display_p50_ms"] = Percentile(delays, 0.5);
        state.counters["send_to_display_p99_ms"] = Percentile(delays, 0.99);
    }
}
BENCHMARK(EndToEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
