// ctest-labels: threaded
// The media engine's audio send side, seen from a receiving engine on
// loopback: PCM is encoded at once and every AAC frame arrives, in order
// and byte for byte as a fresh coder makes it from the same PCM, however
// long the input; inputs the coder cannot take are refused.
#include "MediaProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AdtsFrames.h"
#include "LogCapture.h"
#include "MediaProcessSendSupport.h"
#include "SDAudioFdkAac.h"
#include "Tones.h"

namespace {

using Orlimar::alog::kLevelError;
using send_test::Bytes;

constexpr size_t kBlockSamples = MEDIA_PCM_BLOCK_BYTES / 2;

class MediaProcessSendAudio : public send_test::EngineLink {};

// `blocks` whole 4,096-byte blocks of a tone.
std::vector<int16_t> Tone(size_t blocks) {
    std::vector<int16_t> pcm = mediatest::MakeStereoTone(
        440, static_cast<double>(blocks * 1024) / AAC_SAMPLE_RATE + 0.1, 8000);
    pcm.resize(blocks * kBlockSamples);
    return pcm;
}

std::vector<Bytes> Expected(const std::vector<int16_t>& pcm) {
    CSDAudioFdkAac coder;
    EXPECT_EQ(coder.Open(), 1);
    return mediatest::EncodeAdtsFrames(coder, pcm);
}

// Three blocks in one call give three frames; a long input of 2 s in one
// call (far more than the 2,048-byte stream buffer holds once encoded)
// arrives whole, after them, and decodes to the tone.
TEST_F(MediaProcessSendAudio, EveryFrameOfAnyLengthArrivesInOrder) {
    const std::vector<int16_t> pcm = Tone(3 + 87);
    const std::vector<Bytes> expected = Expected(pcm);
    ASSERT_EQ(expected.size(), 90u);  // this coder gives a frame for every block

    sender.SendAudioData(3 * MEDIA_PCM_BLOCK_BYTES, reinterpret_cast<const uint8_t*>(pcm.data()));
    ASSERT_TRUE(receiver.WaitAdts(3));
    sender.SendAudioData(87 * MEDIA_PCM_BLOCK_BYTES,
                         reinterpret_cast<const uint8_t*>(pcm.data() + 3 * kBlockSamples));
    // The last frames leave the receiver's buffer only when later ones come.
    ASSERT_TRUE(receiver.WaitAdts(85)) << receiver.Adts().size();
    const std::vector<Bytes> received = receiver.Adts();
    for (size_t k = 0; k < received.size(); ++k) {
        ASSERT_EQ(received[k], expected[k]) << "frame " << k;
    }

    ASSERT_TRUE(receiver.WaitPcm(80));
    std::vector<int16_t> decoded;
    for (const engine_test::PcmBlock& block : receiver.Pcm()) {
        const auto* s = reinterpret_cast<const int16_t*>(block.bytes.data());
        decoded.insert(decoded.end(), s, s + block.bytes.size() / 2);
    }
    EXPECT_NEAR(mediatest::DominantFrequency(decoded.data(), decoded.size() / 2, 2, 0), 440, 5);
}

TEST_F(MediaProcessSendAudio, InputsTheCoderCannotTakeAreRefused) {
    LogCapture logs;
    const std::vector<int16_t> pcm = Tone(2);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    sender.SendAudioData(0, bytes);
    EXPECT_EQ(logs.CountAtLevel(kLevelError, "unLen:0, buf:"), 1);
    sender.SendAudioData(4096, nullptr);
    sender.SendAudioData(6000, bytes);  // not whole frames: nothing of it is sent
    EXPECT_EQ(logs.CountAtLevel(kLevelError, "aacEncEncode sample size:6000 not support!"), 1);

    // The coder's state is untouched: the next good block is the first frame.
    sender.SendAudioData(2 * MEDIA_PCM_BLOCK_BYTES, bytes);
    ASSERT_TRUE(receiver.WaitAdts(1));
    EXPECT_EQ(receiver.Adts()[0], Expected(pcm)[0]);

    sender.Close();
    sender.SendAudioData(MEDIA_PCM_BLOCK_BYTES, bytes);  // closed: nothing, no line
    EXPECT_EQ(logs.Count("unLen:"), 1);
}

}  // namespace
