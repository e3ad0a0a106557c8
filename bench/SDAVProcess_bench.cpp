// Two media processes in one program on loopback: one sends through its
// send path (slicing, send thread, hub, socket) to the other, whose peer it
// was told; the receiver runs the whole receive path (socket, hub, receive
// pool, jitter buffer, frame reassembly) up to its frame callbacks.
//
//   MaxVideoRate           30 fps video at rising rates, one second each,
//                          jitter buffer off: the largest rate at which every
//                          frame came out whole (max_Mbit_s), and the first
//                          rate that lost frames (lost_at_Mbit_s, 0: none)
//   CpuPerMbit/<Mbit/s>    30 fps video at the rate for a few seconds, B = 300:
//                          process CPU time of both processes per megabit
//                          (cpu_ms_per_Mbit) and in per cent of one core per
//                          Mbit/s (cpu_pct_per_Mbit_s)
//   JitterRelease/<B>      audio frames every 23 ms for several seconds:
//                          submit-to-release time less B, p50 and p99
//                          (release_minus_B_p50_ms, _p99_ms). B = 0 gives the
//                          path's own transit time. The release rule holds a
//                          stream at 0.8 B after its start, so a steady stream
//                          leaves about 0.2 B before B; the p99 shows that
//                          nothing waits longer than B + 5 ms.
//
// QUORVEL_BENCH_SECONDS sets the sending time of CpuPerMbit and
// JitterRelease (default 4 and 8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SDAVProcess.h"
#include "SDBenchSupport.h"
#include "SeededRandom.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr uint32_t kAudioIntervalMs = 23;  // 1024 samples at 44.1 kHz
constexpr int kFecGroup = 28;

int Seconds(int fallback) {
    const char* text = std::getenv("QUORVEL_BENCH_SECONDS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Frames carry their id and submit time in their first 12 bytes.
void Stamp(uint8_t* frame, uint32_t id) {
    std::memcpy(frame, &id, 4);
    const uint64_t now = NowNs();
    std::memcpy(frame + 4, &now, 8);
}

class Receiver : public CAVProcess {
public:
    ~Receiver() override { Close(); }

    void OnVideoFrame(const uint8_t* /*data*/, uint32_t length, uint32_t /*pts*/, int32_t complete,
                      int32_t /*gap*/) override {
        if (length < 12) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_videoFrames;
        m_videoWhole += complete != 0 && length == m_expectedLength ? 1 : 0;
    }
    void OnAudioFrame(const uint8_t* data, uint32_t length, uint32_t /*timestamp*/) override {
        if (length < 12) {
            return;
        }
        uint64_t sent;
        std::memcpy(&sent, data + 4, 8);
        std::lock_guard<std::mutex> lock(m_lock);
        m_audioDelayNs.push_back(NowNs() - sent);
        m_changed.notify_all();
    }

    void Expect(uint32_t frameLength) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_expectedLength = frameLength;
        m_videoFrames = 0;
        m_videoWhole = 0;
    }
    uint64_t VideoWhole() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_videoWhole;
    }
    bool WaitAudio(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return m_audioDelayNs.size() >= count; });
    }
    std::vector<uint64_t> AudioDelays() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_audioDelayNs;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_expectedLength = 0;
    uint64_t m_videoFrames = 0;
    uint64_t m_videoWhole = 0;
    std::vector<uint64_t> m_audioDelayNs;
};

struct Pair {
    explicit Pair(uint32_t jitterMs) {
        receiver.Create("", jitterMs, "127.0.0.1", 0, 1, 30, kFecGroup);
        sender.Create("", 300, "127.0.0.1", 0, 1, 30, kFecGroup);
        sender.SetPeer("127.0.0.1", receiver.GetBoundVideoPort(), receiver.GetBoundAudioPort());
    }
    ~Pair() {
        sender.Close();
        receiver.Close();
    }
    bool Ok() { return receiver.IsOpen() && sender.IsOpen(); }

    Receiver receiver;
    Receiver sender;
};

// Sends `frames` frames of `length` bytes at 30 fps in real time, then
// waits for the frames in flight. Returns the frames that came out whole.
// A frame of several slices comes out at its last slice (a one-slice frame
// would wait for the next frame).
uint64_t SendVideoAtRate(Pair& pair, uint32_t length, int frames) {
    SeededRandom rng(7);
    std::vector<uint8_t> frame = rng.Bytes(length);
    pair.receiver.Expect(length);
    const auto interval = std::chrono::microseconds(1000000 / kFps);
    auto next = SteadyClock::now();
    for (int i = 0; i < frames; ++i) {
        Stamp(frame.data(), static_cast<uint32_t>(i));
        pair.sender.SendVideoStreamData(length, frame.data());
        next += interval;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pair.receiver.VideoWhole();
}

uint32_t FrameBytes(double mbitPerSecond) {
    return static_cast<uint32_t>(mbitPerSecond * 1e6 / 8 / kFps);
}

void MaxVideoRate(benchmark::State& state) {
    const double rates[] = {4, 8, 16, 24, 32, 48, 64, 96, 128, 160, 192, 224};
    double best = 0;
    double lostAt = 0;
    for (auto _ : state) {
        Pair pair(0);
        if (!pair.Ok()) {
            state.SkipWithError("create failed");
            return;
        }
        for (double rate : rates) {
            const uint32_t length = FrameBytes(rate);
            if (length > FRAME_BUFFER_SIZE) {
                break;
            }
            if (SendVideoAtRate(pair, length, kFps) < static_cast<uint64_t>(kFps)) {
                lostAt = rate;
                break;
            }
            best = rate;
        }
    }
    state.counters["max_Mbit_s"] = best;
    state.counters["lost_at_Mbit_s"] = lostAt;
}
BENCHMARK(MaxVideoRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void CpuPerMbit(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const int seconds = Seconds(4);
    double cpu = 0;
    double wall = 0;
    uint64_t whole = 0;
    for (auto _ : state) {
        Pair pair(300);
        if (!pair.Ok()) {
            state.SkipWithError("create failed");
            return;
        }
        const double cpu0 = CpuSeconds();
        const auto wall0 = SteadyClock::now();
        whole = SendVideoAtRate(pair, FrameBytes(rate), kFps * seconds);
        cpu = CpuSeconds() - cpu0;
        wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
    }
    const double mbit = rate * seconds;
    state.counters["cpu_ms_per_Mbit"] = cpu * 1000.0 / mbit;
    state.counters["cpu_pct_per_Mbit_s"] = cpu / wall * 100.0 / rate;
    state.counters["whole_frames_pct"] = 100.0 * static_cast<double>(whole) / (kFps * seconds);
}
BENCHMARK(CpuPerMbit)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[index];
}

void JitterRelease(benchmark::State& state) {
    const uint32_t bufferMs = static_cast<uint32_t>(state.range(0));
    const int frames = Seconds(8) * 1000 / static_cast<int>(kAudioIntervalMs);
    std::vector<double> minusB;
    for (auto _ : state) {
        Pair pair(bufferMs);
        if (!pair.Ok()) {
            state.SkipWithError("create failed");
            return;
        }
        std::vector<uint8_t> frame(200, 0x33);
        auto next = SteadyClock::now();
        for (int i = 0; i < frames; ++i) {
            Stamp(frame.data(), static_cast<uint32_t>(i));
            pair.sender.SendAudioStreamData(static_cast<uint32_t>(frame.size()), frame.data());
            next += std::chrono::milliseconds(kAudioIntervalMs);
            std::this_thread::sleep_until(next);
        }
        pair.receiver.WaitAudio(static_cast<size_t>(frames));
        for (uint64_t ns : pair.receiver.AudioDelays()) {
            minusB.push_back(static_cast<double>(ns) / 1e6 - bufferMs);
        }
    }
    state.counters["frames"] = static_cast<double>(minusB.size());
    state.counters["release_minus_B_p50_ms"] = Percentile(minusB, 0.50);
    state.counters["release_minus_B_p99_ms"] = Percentile(minusB, 0.99);
    state.counters["release_minus_B_max_ms"] = Percentile(minusB, 1.0);
}
BENCHMARK(JitterRelease)
    ->Arg(0)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
