// ADTS frames through our own AAC coder, for the suites that feed or check
// audio:
//
//   EncodeAdtsFrames  PCM through CSDAudioFdkAac::Encode, cut into ADTS frames
//   PcmCollector      a DecodedAudioFunc sink that keeps what it is handed
//
// Needs the codec library (sdcodecs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SDAudioFdkAac.h"

namespace mediatest {

// Encodes interleaved stereo PCM frame by frame (a short last frame is padded
// with silence) and returns the ADTS frames in order; entries that carry no
// frame yet are left out. Empty when the coder refuses.
inline std::vector<std::vector<uint8_t>> EncodeAdtsFrames(CSDAudioFdkAac& coder,
                                                          const std::vector<int16_t>& pcm) {
    std::vector<std::vector<uint8_t>> frames;
    const size_t frameSamples = static_cast<size_t>(coder.GetFrameBytes()) / 2;
    std::vector<int16_t> frame(frameSamples);
    std::vector<uint8_t> out(AAC_ENCODE_OUT_BYTES);
    for (size_t at = 0; at < pcm.size(); at += frameSamples) {
        const size_t take = std::min(frameSamples, pcm.size() - at);
        std::fill(frame.begin(), frame.end(), 0);
        std::memcpy(frame.data(), pcm.data() + at, take * 2);
        int32_t written = 0;
        if (coder.Encode(reinterpret_cast<const uint8_t*>(frame.data()), coder.GetFrameBytes(),
                         out.data(), static_cast<int32_t>(out.size()), &written) != 1) {
            return {};
        }
        const int32_t length = out[0] | out[1] << 8;
        if (length > 0) {
            frames.emplace_back(out.begin() + 2, out.begin() + 2 + length);
        }
    }
    return frames;
}

// Keeps every call of the decoder's sink.
struct PcmCollector {
    std::vector<int32_t> callBytes;  // the byte count of each call
    std::vector<int16_t> pcm;        // all PCM handed over, in order

    static int32_t Sink(void* context, int32_t streamIndex, const uint8_t* data, int32_t bytes) {
        auto* self = static_cast<PcmCollector*>(context);
        self->callBytes.push_back(streamIndex == 0 ? bytes : -1);
        if (bytes <= 0) {
            return 0;
        }
        const size_t before = self->pcm.size();
        self->pcm.resize(before + static_cast<size_t>(bytes) / 2);
        std::memcpy(self->pcm.data() + before, data, static_cast<size_t>(bytes));
        return 0;
    }
};

}  // namespace mediatest
