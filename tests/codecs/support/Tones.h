// Test sound: interleaved 16-bit PCM of a sine tone, and what a test reads
// back from decoded PCM: the strongest frequency (Goertzel scan) and the RMS
// level of one channel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mediatest {

constexpr double kPi = 3.14159265358979323846;

// `seconds` of a sine tone on both channels, peak `amplitude` (of 32767).
inline std::vector<int16_t> MakeStereoTone(double hz, double seconds, double amplitude,
                                           int rate = 44100) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double value = amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate);
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(value));
    }
    return pcm;
}

// Power of one frequency in one channel of interleaved PCM (Goertzel).
inline double GoertzelPower(const int16_t* pcm, size_t frames, int channels, int channel, double hz,
                            int rate) {
    const double coefficient = 2.0 * std::cos(2.0 * kPi * hz / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double s0 = pcm[i * channels + channel] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest frequency between 20 Hz and half the rate, to within `step`
// Hz: a scan over the bins of the first 4096 frames finds the peak, a finer
// scan over all frames around it places it.
inline double DominantFrequency(const int16_t* pcm, size_t frames, int channels, int channel,
                                int rate = 44100, double step = 0.5) {
    const auto peak = [&](double from, double to, double by, size_t count) {
        double best = from;
        double bestPower = -1.0;
        for (double hz = from; hz <= to; hz += by) {
            const double power = GoertzelPower(pcm, count, channels, channel, hz, rate);
            if (power > bestPower) {
                bestPower = power;
                best = hz;
            }
        }
        return best;
    };
    const size_t coarseFrames = std::min<size_t>(frames, 4096);
    if (coarseFrames == 0) {
        return 0.0;
    }
    const double bin = static_cast<double>(rate) / static_cast<double>(coarseFrames);
    const double coarse = peak(20.0, rate / 2.0, bin, coarseFrames);
    return peak(std::max(20.0, coarse - bin), coarse + bin, step, frames);
}

inline double RmsLevel(const int16_t* pcm, size_t frames, int channels, int channel) {
    double sum = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double v = pcm[i * channels + channel];
        sum += v * v;
    }
    return frames == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(frames));
}

}  // namespace mediatest
