// Recording throughput of the MPEG-TS recorder beside ffmpeg remuxing the
// same elementary streams, in bytes of H.264 and ADTS input per second:
//   FfmpegTsRemux  `ffmpeg -c copy -f mpegts` from the .h264 and .aac files
//   TsMuxRecord    the recorder fed every access unit and ADTS frame in
//                  time stamp order, the file closed (flushed) each time;
//                  its counter vs_ffmpeg is its speed over ffmpeg's
// The clip: 10 s of 1280x720 at 25 fps (the moving test pattern at 4 Mbit/s,
// so that the units have camera-like sizes) and a 10 s tone from our AAC coder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "AdtsFrames.h"
#include "FfmpegTools.h"
#include "H264Stream.h"
#include "MediaFiles.h"
#include "SDAudioFdkAac.h"
#include "SDMediaTime.h"
#include "SDTsMux.h"
#include "TempDir.h"
#include "Tones.h"

namespace {

using mediatest::Bytes;

constexpr int kSeconds = 10;
constexpr int kFps = 25;

// Made once, on first use: ffmpeg takes a few seconds for the clip.
struct Media {
    Media() { error = Make(); }

    std::string Make() {
        h264 = dir.Path() + "clip.h264";
        aac = dir.Path() + "clip.aac";
        mediatest::StreamOptions options;
        options.width = 1280;
        options.height = 720;
        options.frames = kSeconds * kFps;
        options.fps = kFps;
        options.keyint = 50;
        options.qp = 0;
        options.kbps = 4000;
        options.preset = "ultrafast";
        const mediatest::Stream stream = mediatest::Encode(options);
        if (stream.units.size() != static_cast<size_t>(kSeconds * kFps) ||
            !mediatest::WriteFileBytes(h264, stream.Joined())) {
            return "the H.264 clip could not be made";
        }
        video = stream.units;
        CSDAudioFdkAac coder;
        if (coder.Open() != 1) {
            return "the AAC coder did not open";
        }
        audio =
            mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(1000.0, kSeconds, 8000.0));
        Bytes adts;
        for (const Bytes& frame : audio) {
            adts.insert(adts.end(), frame.begin(), frame.end());
        }
        mediatest::WriteFileBytes(aac, adts);
        inputBytes = static_cast<int64_t>(adts.size());
        for (const Bytes& unit : video) {
            inputBytes += static_cast<int64_t>(unit.size());
        }
        return "";
    }

    TempDir dir{"tsmux-bench"};
    std::string h264;
    std::string aac;
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
    int64_t inputBytes = 0;
    std::string error;
    double ffmpegBytesPerSecond = 0.0;  // from the remux benchmark, run first
};

Media& TheMedia() {
    static Media media;
    return media;
}

void BM_FfmpegTsRemux(benchmark::State& state) {
    Media& media = TheMedia();
    if (!media.error.empty()) {
        state.SkipWithError(media.error.c_str());
        return;
    }
    const std::string out = media.dir.Path() + "ffmpeg.ts";
    const std::string command = "ffmpeg -nostdin -y -v error -framerate " + std::to_string(kFps) +
                                " -i '" + media.h264 + "' -i '" + media.aac +
                                "' -c copy -f mpegts '" + out + "'";
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const mediatest::CommandResult result = mediatest::RunCommand(command);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (result.status != 0) {
            state.SkipWithError(result.output.c_str());
            return;
        }
        seconds += took.count();
        state.SetIterationTime(took.count());
    }
    media.ffmpegBytesPerSecond =
        static_cast<double>(media.inputBytes) * static_cast<double>(state.iterations()) / seconds;
    state.SetBytesProcessed(media.inputBytes * state.iterations());
    state.counters["input_MB"] = static_cast<double>(media.inputBytes) / 1e6;
}
BENCHMARK(BM_FfmpegTsRemux)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TsMuxRecord(benchmark::State& state) {
    Media& media = TheMedia();
    if (!media.error.empty()) {
        state.SkipWithError(media.error.c_str());
        return;
    }
    const std::string out = media.dir.Path() + "recorder.ts";
    CTsMux mux;
    double seconds = 0.0;
    for (auto _ : state) {
        std::remove(out.c_str());
        const auto start = std::chrono::steady_clock::now();
        mux.Open(out.c_str());
        size_t audio = 0;
        for (size_t i = 0; i < media.video.size(); ++i) {
            const uint32_t videoMs = static_cast<uint32_t>(i * 1000 / kFps);
            const Bytes& unit = media.video[i];
            mux.PutVideoEsPacket(unit.data(), static_cast<int32_t>(unit.size()),
                                 MediaMsTo90kHz(videoMs));
            // The audio frames up to the next video frame.
            const size_t nextMs = (i + 1) * 1000 / kFps;
            for (; audio < media.audio.size() && audio * 1024 * 1000 / 44100 < nextMs; ++audio) {
                const uint32_t ms = static_cast<uint32_t>(audio * 1024 * 1000 / 44100);
                const Bytes& frame = media.audio[audio];
                mux.PutAudioEsPacket(MediaMsTo90kHz(ms), frame.data(),
                                     static_cast<int32_t>(frame.size()));
            }
        }
        mux.Close();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds += took.count();
        state.SetIterationTime(took.count());
    }
    state.SetBytesProcessed(media.inputBytes * state.iterations());
    if (media.ffmpegBytesPerSecond > 0.0) {
        const double ours = static_cast<double>(media.inputBytes) *
                            static_cast<double>(state.iterations()) / seconds;
        state.counters["vs_ffmpeg"] = ours / media.ffmpegBytesPerSecond;
    }
}
BENCHMARK(BM_TsMuxRecord)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
