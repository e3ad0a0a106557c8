// Two transport hubs in one process, joined by the seeded lossy link, carry a
// 30 fps video stream and an audio stream in real time, set up as the
// terminal sets them up: block framing, requests in-band, video FEC of 30 per
// cent in groups of 28, frames cut into slices of at most 900 bytes behind a
// 36-byte media header, audio frames of 300 bytes at 43 a second.
//
// Each link direction delays datagrams by 10 ms and drops them at random or
// in bursts (reports and requests included); one thread per link delivers
// into the receiving hub, as the terminal's receive threads do.
//
//   Loss/<kbit/s>/<loss>/<nack>  loss 0, 5, 10, 20 per cent, or 100 = bursts
//                                of 8 datagrams starting with 1 % chance
//   Reorder/<kbit/s>/<nack>      no loss, but each datagram delayed by 10 ms
//                                plus 0..10 ms of its own (5 ms of jitter
//                                around 15 ms), so that datagrams overtake
//                                each other
//   MaxRate                      the largest video rate carried without loss
//                                of the hubs' own, over a lossless link
//
// Counters: delivered_pct (video payloads that reached RecvFunc intact),
// fec and nack (payloads whose first datagram was lost and that came through
// a rebuild or a retransmission), audio_pct, delay_p50_ms and delay_p99_ms
// (send to RecvFunc, less the link's 10 ms), reported_loss_pct and
// audio_reported_loss_pct (the video and the audio loss that the receiver's
// reports told the sender, averaged over the sending time after its first
// second), cpu_ms_per_Mbit (process CPU
// time, both hubs, the link and the pacing sender included, per delivered
// megabit). QUORVEL_BENCH_SECONDS sets the sending time of a loss run (10 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <ctime>
#include <memory>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "LossyLink.h"
#include "SDAVCommn.h"
#include "SDCrc32.h"
#include "SDBenchSupport.h"
#include "SeededRandom.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kMediaHeader = 36;
constexpr int kMaxSlice = 900;
constexpr int kAudioFramesPerSecond = 43;
constexpr int kAudioFrame = 300;
constexpr uint32_t kLinkDelayMs = 10;
constexpr size_t kPayloadOffset = 20 + 16;  // RTP header and framing block head
constexpr uint32_t kBurstLoss = 100;        // the loss argument that selects bursts
constexpr uint32_t kReorderJitterMs = 10;   // 10 ms + 0..10 ms: 5 ms of jitter around 15

void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The media header of a bench payload: id, send time, CRC of the body.
void StampPayload(uint8_t* payload, size_t len, uint32_t id) {
    Put32(payload, id);
    const uint64_t now = NowNs();
    std::memcpy(payload + 4, &now, 8);
    Put32(payload + 12, SD_Crc32(payload + kMediaHeader, len - kMediaHeader));
}

// Per stream: what was sent, what the link did to it, what arrived.
struct StreamLog {
    explicit StreamLog(size_t capacity)
        : droppedFirst(capacity), retransPassed(capacity), delivered(capacity), delayNs(capacity) {}
    std::vector<uint8_t> droppedFirst;   // the first datagram of the payload was lost
    std::vector<uint8_t> retransPassed;  // a retransmitted copy passed the link
    std::vector<uint8_t> delivered;      // reached RecvFunc intact
    std::vector<uint64_t> delayNs;
    std::atomic<uint32_t> sent{0};
    uint32_t corrupted = 0;  // delivery thread only
    uint32_t duplicates = 0;
    uint64_t deliveredBytes = 0;
};

// Decides the loss itself (so that it knows which payload lost what) and is
// installed as the link's drop rule.
class LossModel {
public:
    LossModel(uint64_t seed, uint32_t loss, StreamLog* log)
        : m_rng(seed), m_loss(loss), m_log(log) {}

    bool operator()(const uint8_t* d, size_t len) {
        const bool drop = Decide();
        if (m_log != nullptr && len >= kPayloadOffset + 4) {
            const int type = d[1] & 0x7F;
            const uint32_t id = Get32(d + kPayloadOffset);
            if (id < m_log->droppedFirst.size()) {
                if (type == 12 || type == 14) {
                    m_log->droppedFirst[id] = drop ? 1 : 0;
                } else if ((type == 112 || type == 114) && !drop) {
                    m_log->retransPassed[id] = 1;
                }
            }
        }
        return drop;
    }

private:
    bool Decide() {
        if (m_loss == kBurstLoss) {
            if (m_burstLeft > 0) {
                --m_burstLeft;
                return true;
            }
            if (m_rng.Chance(1.0)) {
                m_burstLeft = 7;
                return true;
            }
            return false;
        }
        return m_rng.Chance(static_cast<double>(m_loss));
    }

    SeededRandom m_rng;
    uint32_t m_loss;
    StreamLog* m_log;
    uint32_t m_burstLeft = 0;
};

class DelayLine;

// One hub with its receive side; its SendFuncs push into delay lines.
struct End {
    StreamLog* videoLog = nullptr;
    StreamLog* audioLog = nullptr;
    DelayLine* videoOut = nullptr;
    DelayLine* audioOut = nullptr;
    CSDAVCommn hub;

    static void SendV(int32_t len, const uint8_t* d, void* self, int32_t arg);
    static void SendA(int32_t len, const uint8_t* d, void* self, int32_t arg);
    static void Record(StreamLog* log, int32_t len, const uint8_t* d) {
        if (log == nullptr || len < kMediaHeader) {
            return;
        }
        const uint32_t id = Get32(d);
        uint64_t sentNs;
        std::memcpy(&sentNs, d + 4, 8);
        if (Get32(d + 12) != SD_Crc32(d + kMediaHeader, static_cast<size_t>(len) - kMediaHeader)) {
            ++log->corrupted;
            return;
        }
        if (id >= log->delivered.size()) {
            return;  // the padding that lets the last groups out
        }
        if (log->delivered[id] != 0) {
            ++log->duplicates;
            return;
        }
        log->delivered[id] = 1;
        log->delayNs[id] = NowNs() - sentNs;
        log->deliveredBytes += static_cast<uint64_t>(len);
    }
    static void RecvV(int32_t len, const uint8_t* d, int32_t, int32_t, void* self) {
        Record(static_cast<End*>(self)->videoLog, len, d);
    }
    static void RecvA(int32_t len, const uint8_t* d, int32_t, int32_t, void* self) {
        Record(static_cast<End*>(self)->audioLog, len, d);
    }
};

// One direction of one medium: the seeded lossy link decides the drops, the
// datagrams that pass wait out the link delay and are then handed to the
// receiving hub on this line's own thread, as a receive thread would. It
// waits for the next due datagram, so an idle line costs no CPU.
class DelayLine {
public:
    // jitterMs: each datagram waits 0..jitterMs more, drawn for it alone, so
    // that datagrams overtake each other.
    DelayLine(uint64_t seed, uint32_t delayMs, CSDAVCommn& to, bool video, uint32_t jitterMs = 0)
        : m_link(seed),
          m_jitter(seed + 100),
          m_delay(std::chrono::milliseconds(delayMs)),
          m_jitterUs(jitterMs * 1000),
          m_to(to),
          m_video(video) {
        m_link.SetReceiver([this](const uint8_t* d, size_t n) {
            const auto due = SteadyClock::now() + m_delay +
                             std::chrono::microseconds(m_jitter.Below(m_jitterUs + 1));
            auto at = m_queue.end();
            while (at != m_queue.begin() && std::prev(at)->due > due) {
                --at;
            }
            m_queue.insert(at, Item{due, std::vector<uint8_t>(d, d + n)});
        });
        m_thread = std::thread([this] { Run(); });
    }
    ~DelayLine() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    LossyLink& Link() { return m_link; }

    void Push(const uint8_t* d, size_t n) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_link.Push(d, n);
            m_link.DeliverAll();  // into m_queue, on this thread and under m_lock
        }
        m_changed.notify_one();
    }

private:
    struct Item {
        SteadyClock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stop) {
            if (m_queue.empty()) {
                m_changed.wait(lock);
                continue;
            }
            const SteadyClock::time_point due = m_queue.front().due;
            if (SteadyClock::now() < due) {
                m_changed.wait_until(lock, due);
                continue;
            }
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            Deliver(item.bytes);
            lock.lock();
        }
    }

    void Deliver(std::vector<uint8_t>& datagram) {
        const int32_t len = static_cast<int32_t>(datagram.size());
        if (m_video) {
            m_to.RecvVideoRtpPacket(len, datagram.data());
        } else {
            m_to.RecvAudioRtpPacket(len, datagram.data());
        }
    }

    LossyLink m_link;
    SeededRandom m_jitter;  // under m_lock
    std::chrono::milliseconds m_delay;
    uint32_t m_jitterUs;
    CSDAVCommn& m_to;
    bool m_video;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

void End::SendV(int32_t len, const uint8_t* d, void* self, int32_t) {
    static_cast<End*>(self)->videoOut->Push(d, static_cast<size_t>(len));
}

void End::SendA(int32_t len, const uint8_t* d, void* self, int32_t) {
    static_cast<End*>(self)->audioOut->Push(d, static_cast<size_t>(len));
}

struct RunResult {
    double deliveredPct = 0;
    double audioPct = 0;
    uint32_t fec = 0;
    uint32_t nack = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double cpuMsPerMbit = 0;
    double achievedMbps = 0;
    double reportedLossPct = 0;
    double audioReportedLossPct = 0;
    bool clean = false;  // everything delivered, intact, once
};

struct RunConfig {
    uint32_t videoKbps;
    uint32_t loss;  // per cent, or kBurstLoss
    bool nack;
    double seconds;
    uint32_t linkDelayMs;
    uint32_t jitterMs = 0;
};

void Preset(CSDAVCommn& hub, bool nack) {
    hub.DisableVideoSliceMode();
    hub.NackMuxMode = 1;
    hub.SetVideoNack(nack ? 1 : 0);
    hub.EnableDynamicFecGroupSize();
}

// The loss (per cent) that the peer's reports told, averaged over the frames
// after the first second.
struct ReportedLoss {
    double video = 0;
    double audio = 0;
};

// Sends frames and audio in real time for the configured time, then half a
// second of padding (not counted) that lets the last groups out.
ReportedLoss SendStreams(CSDAVCommn& hub, const RunConfig& config, StreamLog& video,
                         StreamLog& audio) {
    const size_t frameBytes = config.videoKbps * 1000 / 8 / kFps;
    const int slices = static_cast<int>((frameBytes + kMaxSlice - 1) / kMaxSlice);
    const int frames = static_cast<int>(config.seconds * kFps);
    const int paddingFrames = kFps / 2;
    SeededRandom rng(99);
    std::vector<uint8_t> payload = rng.Bytes(kMediaHeader + kMaxSlice);
    std::vector<uint8_t> audioPayload = rng.Bytes(kAudioFrame);
    int audioSent = 0;
    ReportedLoss lossSum;
    int lossSamples = 0;
    const SteadyClock::time_point start = SteadyClock::now();
    for (int frame = 0; frame < frames + paddingFrames; ++frame) {
        if (frame >= kFps && frame < frames) {
            lossSum.video += hub.GetVideoRemoteLoss();
            lossSum.audio += hub.GetAudioRemoteLoss();
            ++lossSamples;
        }
        std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000 / kFps));
        const bool measured = frame < frames;
        size_t left = frameBytes;
        for (int index = 0; index < slices; ++index) {
            const size_t body = std::min<size_t>(left, kMaxSlice);
            left -= body;
            const uint32_t id = measured ? video.sent++ : UINT32_MAX;
            payload[kMediaHeader] = static_cast<uint8_t>(index);  // bodies differ
            StampPayload(payload.data(), kMediaHeader + body, id);
            hub.SendVideo(static_cast<int32_t>(kMediaHeader + body), payload.data(), slices, index);
        }
        const int audioDue = (frame + 1) * kAudioFramesPerSecond / kFps;
        for (; audioSent < audioDue; ++audioSent) {
            const uint32_t id = measured ? audio.sent++ : UINT32_MAX;
            audioPayload[kMediaHeader] = static_cast<uint8_t>(audioSent);
            StampPayload(audioPayload.data(), kAudioFrame, id);
            hub.SendAudio(kAudioFrame, audioPayload.data());
        }
    }
    if (lossSamples != 0) {
        lossSum.video /= lossSamples;
        lossSum.audio /= lossSamples;
    }
    return lossSum;
}

double Percentile(std::vector<uint64_t> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return static_cast<double>(values[at]) / 1e6;
}

RunResult Run(const RunConfig& config) {
    const size_t frameBytes = config.videoKbps * 1000 / 8 / kFps;
    const size_t videoCapacity =
        static_cast<size_t>(config.seconds * kFps + 1) * ((frameBytes + kMaxSlice - 1) / kMaxSlice);
    const size_t audioCapacity = static_cast<size_t>(config.seconds * kAudioFramesPerSecond + 2);
    StreamLog video(videoCapacity);
    StreamLog audio(audioCapacity);

    End sender;
    End receiver;
    receiver.videoLog = &video;
    receiver.audioLog = &audio;
    RunResult result;
    {
        DelayLine toReceiverVideo(1, config.linkDelayMs, receiver.hub, true, config.jitterMs);
        DelayLine toReceiverAudio(2, config.linkDelayMs, receiver.hub, false, config.jitterMs);
        DelayLine toSenderVideo(3, config.linkDelayMs, sender.hub, true, config.jitterMs);
        DelayLine toSenderAudio(4, config.linkDelayMs, sender.hub, false, config.jitterMs);
        sender.videoOut = &toReceiverVideo;
        sender.audioOut = &toReceiverAudio;
        receiver.videoOut = &toSenderVideo;
        receiver.audioOut = &toSenderAudio;
        LossModel videoLoss(11, config.loss, &video);
        LossModel audioLoss(12, config.loss, &audio);
        LossModel backVideoLoss(13, config.loss, nullptr);
        LossModel backAudioLoss(14, config.loss, nullptr);
        toReceiverVideo.Link().SetDropRule(
            [&](uint64_t, const uint8_t* d, size_t n) { return videoLoss(d, n); });
        toReceiverAudio.Link().SetDropRule(
            [&](uint64_t, const uint8_t* d, size_t n) { return audioLoss(d, n); });
        toSenderVideo.Link().SetDropRule(
            [&](uint64_t, const uint8_t* d, size_t n) { return backVideoLoss(d, n); });
        toSenderAudio.Link().SetDropRule(
            [&](uint64_t, const uint8_t* d, size_t n) { return backAudioLoss(d, n); });

        Preset(sender.hub, config.nack);
        Preset(receiver.hub, config.nack);
        for (End* end : {&sender, &receiver}) {
            end->hub.Create(&End::RecvV, &End::RecvA, end, &End::SendV, &End::SendA, end, 1, 30,
                            28);
        }
        const double cpuStart = CpuSeconds();
        const SteadyClock::time_point start = SteadyClock::now();
        const ReportedLoss reported = SendStreams(sender.hub, config, video, audio);
        result.reportedLossPct = reported.video;
        result.audioReportedLossPct = reported.audio;
        const double sendSeconds =
            std::chrono::duration<double>(SteadyClock::now() - start).count() - 0.5;
        // The links and the delivery workers drain.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        receiver.hub.Close();
        const double cpu = CpuSeconds() - cpuStart;
        sender.hub.Close();

        uint64_t deliveredBits = 0;
        std::vector<uint64_t> delays;
        const uint32_t videoSent = std::min<uint32_t>(video.sent, videoCapacity);
        uint32_t deliveredCount = 0;
        for (uint32_t id = 0; id < videoSent; ++id) {
            if (video.delivered[id] == 0) {
                continue;
            }
            ++deliveredCount;
            delays.push_back(video.delayNs[id] > config.linkDelayMs * 1'000'000ull
                                 ? video.delayNs[id] - config.linkDelayMs * 1'000'000ull
                                 : 0);
            if (video.droppedFirst[id] != 0) {
                (video.retransPassed[id] != 0 ? result.nack : result.fec) += 1;
            }
        }
        const uint32_t audioSent = std::min<uint32_t>(audio.sent, audioCapacity);
        uint32_t audioDelivered = 0;
        for (uint32_t id = 0; id < audioSent; ++id) {
            audioDelivered += audio.delivered[id];
        }
        deliveredBits = (video.deliveredBytes + audio.deliveredBytes) * 8;
        result.deliveredPct = videoSent != 0 ? 100.0 * deliveredCount / videoSent : 0;
        result.audioPct = audioSent != 0 ? 100.0 * audioDelivered / audioSent : 0;
        result.p50Ms = Percentile(delays, 0.50);
        result.p99Ms = Percentile(delays, 0.99);
        result.cpuMsPerMbit = deliveredBits != 0 ? cpu * 1000.0 / (deliveredBits / 1e6) : 0;
        result.achievedMbps = deliveredBits / 1e6 / sendSeconds;
        result.clean = deliveredCount == videoSent && audioDelivered == audioSent &&
                       video.corrupted == 0 && video.duplicates == 0;
    }
    return result;
}

double BenchSeconds() {
    const char* text = std::getenv("QUORVEL_BENCH_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 10.0;
    return seconds > 0.5 ? seconds : 10.0;
}

void Report(benchmark::State& state, const RunResult& r) {
    state.counters["delivered_pct"] = r.deliveredPct;
    state.counters["audio_pct"] = r.audioPct;
    state.counters["fec"] = r.fec;
    state.counters["nack"] = r.nack;
    state.counters["delay_p50_ms"] = r.p50Ms;
    state.counters["delay_p99_ms"] = r.p99Ms;
    state.counters["reported_loss_pct"] = r.reportedLossPct;
    state.counters["audio_reported_loss_pct"] = r.audioReportedLossPct;
    state.counters["cpu_ms_per_Mbit"] = r.cpuMsPerMbit;
}

void BM_Loss(benchmark::State& state) {
    const RunConfig config{static_cast<uint32_t>(state.range(0)),
                           static_cast<uint32_t>(state.range(1)), state.range(2) != 0,
                           BenchSeconds(), kLinkDelayMs};
    for (auto _ : state) {
        Report(state, Run(config));
    }
}

void LossArgs(benchmark::internal::Benchmark* b) {
    for (int64_t kbps : {4000, 8000}) {
        for (int64_t loss :
             {int64_t{0}, int64_t{5}, int64_t{10}, int64_t{20}, int64_t{kBurstLoss}}) {
            b->Args({kbps, loss, 1});
        }
    }
    b->Args({4000, 10, 0});
    b->Args({4000, int64_t{kBurstLoss}, 0});
    b->ArgNames({"kbps", "loss", "nack"});
}

void BM_Reorder(benchmark::State& state) {
    RunConfig config{static_cast<uint32_t>(state.range(0)), 0, state.range(1) != 0, BenchSeconds(),
                     kLinkDelayMs};
    config.jitterMs = kReorderJitterMs;
    for (auto _ : state) {
        Report(state, Run(config));
    }
}

// Doubles the video rate over a lossless link without delay until the pair
// loses payloads of its own or cannot keep the rate.
void BM_MaxRate(benchmark::State& state) {
    for (auto _ : state) {
        double carried = 0;
        for (uint32_t kbps = 16'000; kbps <= 2'048'000; kbps *= 2) {
            const RunResult r = Run(RunConfig{kbps, 0, false, 2.0, 0});
            if (!r.clean || r.achievedMbps < 0.9 * kbps / 1000.0) {
                state.counters["first_failing_Mbps"] = kbps / 1000.0;
                state.counters["failing_delivered_pct"] = r.deliveredPct;
                state.counters["failing_achieved_Mbps"] = r.achievedMbps;
                break;
            }
            carried = kbps / 1000.0;
            state.counters["cpu_ms_per_Mbit"] = r.cpuMsPerMbit;
        }
        state.counters["max_clean_Mbps"] = carried;
    }
}

BENCHMARK(BM_Loss)->Apply(LossArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Reorder)
    ->Args({4000, 0})
    ->Args({4000, 1})
    ->ArgNames({"kbps", "nack"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_MaxRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
