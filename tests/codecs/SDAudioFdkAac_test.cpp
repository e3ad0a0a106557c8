/*
 * Drives CSDAudioFdkAac as both encoder and decoder of 16-bit stereo 44100 Hz PCM, cut into
 * 4096-byte frames. Encode writes a run of entries. Each entry is a two-byte little-endian length
 * followed by one ADTS frame. mediatest::EncodeAdtsFrames turns a tone into such frames. The tests
 * feed those frames back through DecodeAndDeliver into a PcmCollector, then judge frequency,
 * level, bit rate and the byte count of each sink call. The AacCoderTest fixture opens its coder
 * in SetUp and closes it in TearDown, so each TEST_F starts from an opened coder. Further tests
 * cover an unopened coder, damaged and oversized input, and ParseAdtsHeader's checks against a
 * table of headers.
 */
#include "SDAudioFdkAac.h"

#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "AdtsFrames.h"
#include "LogCapture.h"
#include "SeededRandom.h"
#include "Tones.h"

namespace {

using mediatest::PcmCollector;
using Bytes = std::vector<uint8_t>;

// Views interleaved int16 samples as the byte pointer Encode takes; the byte count passed with it
// is twice the sample count.
const uint8_t* AsBytes(const std::vector<int16_t>& pcm) {
    return reinterpret_cast<const uint8_t*>(pcm.data());
}

class AacCoderTest : public ::testing::Test {
protected:
    // Open returns 1 on success; a fatal assertion here keeps the test body from running with an
    // unopened coder.
    void SetUp() override { ASSERT_EQ(coder_.Open(), 1); }
    void TearDown() override { coder_.Close(); }

    // Encodes a stereo tone of the given frequency, length and peak amplitude with the fixture's
    // coder and returns its ADTS frames, each starting at its header.
    std::vector<Bytes> Tone(double hz, double seconds, double amplitude) {
        return mediatest::EncodeAdtsFrames(coder_,
                                           mediatest::MakeStereoTone(hz, seconds, amplitude));
    }

    // Opened in SetUp and closed in TearDown; several tests use this one object both to encode and
    // to decode.
    CSDAudioFdkAac coder_;
};

// Open takes no argument, and its address names that one function.
static_assert(std::is_same_v<decltype(&CSDAudioFdkAac::Open), int (CSDAudioFdkAac::*)()>);

TEST_F(AacCoderTest, OpenGivesTheOneFormatAndAnAacLcConfig) {
    int32_t channels = 0, bits = 0, rate = 0;
    coder_.GetInputFormat(&channels, &bits, &rate);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(rate, 44100);
    // GetFrameBytes is the PCM per encoded frame: 1024 samples x 2 channels x 2 bytes = 4096.
    EXPECT_EQ(coder_.GetFrameBytes(), 4096);

    // AudioSpecificConfig: object type 2 (LC), frequency index 4, 2 channels.
    uint8_t config[64] = {};
    // The return is the number of config bytes written into the 64-byte buffer.
    ASSERT_EQ(coder_.GetAudioSpecificConfig(config, sizeof(config)), 2);
    EXPECT_EQ(config[0], 0x12);
    EXPECT_EQ(config[1], 0x10);
}

TEST_F(AacCoderTest, EncodeWritesOneLengthPrefixedAdtsEntryPerFrame) {
    // 8192.0 / 4 / 44100 seconds is 2048 stereo sample frames, 4096 int16 values, 8192 bytes:
    // exactly two 4096-byte frames, so Encode must report 2 entries.
    const std::vector<int16_t> pcm = mediatest::MakeStereoTone(440, 8192.0 / 4 / 44100, 8000);
    ASSERT_EQ(pcm.size() * 2, 8192u);
    // Sized for the worst case, which the form without a capacity relies on.
    Bytes out(2 * (AAC_ENCODE_OUT_BYTES + 2), 0xEE);
    int32_t written = -1;
    // This form takes no capacity and returns the number of entries; written receives the total
    // bytes, length prefixes included.
    ASSERT_EQ(coder_.Encode(AsBytes(pcm), 8192, out.data(), &written), 2);
    int32_t at = 0;
    for (int entry = 0; entry < 2; ++entry) {
        // The prefix is little-endian and counts only the ADTS frame that follows it.
        const int32_t length = out[at] | out[at + 1] << 8;
        // An ADTS header without CRC is 7 bytes, so a frame carrying any audio is longer.
        ASSERT_GT(length, 7) << "entry " << entry;
        int32_t rate = 0, channels = 0, bits = 0;
        EXPECT_EQ(CSDAudioFdkAac::ParseAdtsHeader(&out[at + 2], length, &rate, &channels, &bits),
                  1);
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(channels, 2);
        // The ADTS frame length field counts the whole frame.
        EXPECT_EQ((out[at + 5] & 0x03) << 11 | out[at + 6] << 3 | out[at + 7] >> 5, length);
        at += 2 + length;
    }
    EXPECT_EQ(written, at);
    EXPECT_EQ(out[at], 0xEE);  // nothing behind the entries

    int32_t none = -1;
    // With no input and zero capacity Encode writes no entry and sets the count to 0, whereas a
    // refusal (next test) returns 0 but leaves the count untouched.
    EXPECT_EQ(coder_.Encode(nullptr, 0, out.data(), 0, &none), 0);
    EXPECT_EQ(none, 0);
}

TEST_F(AacCoderTest, EncodeRefusesPartialFramesAndTooSmallOutput) {
    const std::vector<int16_t> pcm(4096, 0);  // two frames of silence
    Bytes out(64, 0xEE);
    int32_t written = -1;
    {
        LogCapture logs;
        // 4095 is not a whole number of 4096-byte frames, so the whole call is refused, the size
        // is logged and written keeps its -1.
        EXPECT_EQ(coder_.Encode(AsBytes(pcm), 4095, out.data(), 64, &written), 0);
        EXPECT_TRUE(logs.Contains("aacEncEncode sample size:4095 not support!")) << logs.Dump();
        EXPECT_EQ(written, -1);
    }
    {
        // The first entry fits, the second does not: nothing past the capacity.
        LogCapture logs;
        // 2048 stereo sample frames, 8192 bytes: the first call encodes only the first 4096 bytes,
        // the later call both halves.
        const std::vector<int16_t> tone = mediatest::MakeStereoTone(1000, 2048.0 / 44100, 9000);
        Bytes first(AAC_ENCODE_OUT_BYTES);
        int32_t firstBytes = 0;
        ASSERT_EQ(coder_.Encode(AsBytes(tone), 4096, first.data(),
                                static_cast<int32_t>(first.size()), &firstBytes),
                  1);
        ASSERT_GT(firstBytes, 2 + 7);
        // Room for the first entry plus 3 bytes, less than any second entry needs: its 2-byte
        // length and a frame longer than 7 bytes.
        const int32_t capacity = firstBytes + 3;
        Bytes guarded(capacity + 16, 0xEE);
        // The call fails as a whole: it returns 0 and leaves written at -1 instead of reporting
        // the one entry that would have fit.
        EXPECT_EQ(coder_.Encode(AsBytes(tone), 8192, guarded.data(), capacity, &written), 0);
        EXPECT_TRUE(logs.Contains("too small")) << logs.Dump();
        EXPECT_EQ(written, -1);
        // Every byte from the capacity to the end of guarded must keep its 0xEE fill.
        for (int32_t i = capacity; i < static_cast<int32_t>(guarded.size()); ++i) {
            ASSERT_EQ(guarded[i], 0xEE) << "byte " << i << " written past the capacity";
        }
    }
}

TEST_F(AacCoderTest, ToneComesBackAtItsFrequencyAndLevel) {
    constexpr double kHz = 1000.0;
    constexpr double kAmplitude = 10000.0;
    // 2 s at 44100 Hz is 88200 samples per channel, a little over 86 frames of 1024.
    const std::vector<Bytes> frames = Tone(kHz, 2.0, kAmplitude);
    ASSERT_GE(frames.size(), 86u);

    CSDAudioFdkAac decoder;
    ASSERT_EQ(decoder.Open(), 1);
    PcmCollector sink;
    for (const Bytes& frame : frames) {
        ASSERT_EQ(decoder.DecodeAndDeliver(frame.data(), static_cast<int32_t>(frame.size()),
                                           PcmCollector::Sink, &sink),
                  1);
    }
    decoder.Close();
    // Each frame must reach the sink as exactly 4096 bytes; pcm holds int16 values, so its size
    // times 2 gives bytes.
    ASSERT_EQ(sink.pcm.size() * 2, frames.size() * 4096);

    // Leave out the coder's start-up delay and judge one steady second.
    const int16_t* steady = sink.pcm.data() + 2 * 8192;
    const size_t steadyFrames = 44100;
    // pcm.size() / 2 counts stereo sample frames; 8192 + 44100 are needed for one full second
    // after the skip.
    ASSERT_GE(sink.pcm.size() / 2, 8192 + steadyFrames);
    // The RMS of a sine is its peak over sqrt 2: 10000 / 1.414 ≈ 7071.
    const double inputRms = kAmplitude / std::sqrt(2.0);
    for (int channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(mediatest::DominantFrequency(steady, steadyFrames, 2, channel), kHz, 2.0);
        // Measured: -0.02 dB for this tone at 56 kbit/s.
        const double db =
            20.0 * std::log10(mediatest::RmsLevel(steady, steadyFrames, 2, channel) / inputRms);
        // 0.2 dB is about 2.3 % of amplitude.
        EXPECT_NEAR(db, 0.0, 0.2);
    }
}

// The opener chooses the encoder's rate. The frames fill it (constant bit
// rate), and it decides the band kept: Open gives the system's 56 kbit/s,
// which cuts a 15 kHz tone; 128 kbit/s (what the sending tool asks for)
// keeps it.
TEST(AacCoderRate, TheOpenersRateDecidesTheBitsAndTheHighs) {
    // expected is both what GetBitRate must report and what the frame sizes must average; keeps15k
    // says whether the decoded 15 kHz tone survives.
    struct Case {
        int32_t rate;  // 0: Open without a rate
        int32_t expected;
        bool keeps15k;
    };
    for (const Case& c : {Case{0, 56000, false}, Case{128000, 128000, true}}) {
        SCOPED_TRACE(c.rate);
        CSDAudioFdkAac coder;
        // Rate 0 selects Open, which must give 56000; any other rate goes to OpenAtBitRate.
        ASSERT_EQ(c.rate == 0 ? coder.Open() : coder.OpenAtBitRate(c.rate), 1);
        EXPECT_EQ(coder.GetBitRate(), c.expected);
        constexpr double kAmplitude = 8000.0;
        const std::vector<Bytes> frames =
            mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(15000, 2.0, kAmplitude));
        ASSERT_GE(frames.size(), 86u);
        size_t bytes = 0;
        for (const Bytes& frame : frames) {
            bytes += frame.size();
        }
        // Average rate is bytes * 8 over frames * 1024 / 44100 seconds; at 128000 bit/s that is
        // about 371 bytes per frame, and 5 % tolerance is allowed.
        EXPECT_NEAR(bytes * 8.0 * 44100 / 1024 / static_cast<double>(frames.size()), c.expected,
                    c.expected * 0.05);

        PcmCollector sink;
        for (const Bytes& frame : frames) {
            ASSERT_EQ(coder.DecodeAndDeliver(frame.data(), static_cast<int32_t>(frame.size()),
                                             PcmCollector::Sink, &sink),
                      1);
        }
        // One steady second, past the coder's start-up delay.
        ASSERT_GE(sink.pcm.size() / 2, 8192u + 44100u);
        const double db =
            20.0 * std::log10(mediatest::RmsLevel(sink.pcm.data() + 2 * 8192, 44100, 2, 0) /
                              (kAmplitude / std::sqrt(2.0)));
        // Kept means within 1 dB of the input; cut means below -30 dB, about 3 % of the input
        // amplitude.
        if (c.keeps15k) {
            EXPECT_NEAR(db, 0.0, 1.0);
        } else {
            EXPECT_LT(db, -30.0);
        }
    }
}

TEST_F(AacCoderTest, HalfAFrameAsksForMoreAndTheRestDeliversIt) {
    // 0.2 s gives about 8 frames; only the first is used, split in two.
    const std::vector<Bytes> frames = Tone(440, 0.2, 8000);
    ASSERT_GE(frames.size(), 2u);
    const Bytes& frame = frames[0];
    const int32_t half = static_cast<int32_t>(frame.size() / 2);
    PcmCollector sink;
    // Half a frame still returns 1 but hands the sink 0 bytes while the decoder waits for the
    // rest.
    EXPECT_EQ(coder_.DecodeAndDeliver(frame.data(), half, PcmCollector::Sink, &sink), 1);
    EXPECT_EQ(
        coder_.DecodeAndDeliver(frame.data() + half, static_cast<int32_t>(frame.size()) - half,
                                PcmCollector::Sink, &sink),
        1);
    // One sink call per DecodeAndDeliver: 0 bytes for the incomplete frame, then 4096 once the
    // rest arrived.
    EXPECT_EQ(sink.callBytes, (std::vector<int32_t>{0, 4096}));
}

TEST_F(AacCoderTest, DecodeRefusesAFrameThatDoesNotFitTheCallersBuffer) {
    const std::vector<Bytes> frames = Tone(440, 0.1, 8000);
    ASSERT_GE(frames.size(), 3u);
    LogCapture logs;
    // 16 spare bytes past one decoded frame, filled with 0xEE to show whether Decode wrote
    // anything.
    Bytes pcm(4096 + 16, 0xEE);
    int32_t bytes = -1;
    // Capacity 4095 is one byte short of the 4096 the frame decodes to, so Decode returns 0, sets
    // bytes to 0 and writes nothing.
    EXPECT_EQ(coder_.Decode(frames[0].data(), static_cast<int32_t>(frames[0].size()), pcm.data(),
                            4095, &bytes),
              0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(pcm[0], 0xEE);
    EXPECT_TRUE(logs.Contains("does not fit 4095 bytes")) << logs.Dump();

    // With exactly 4096 bytes of room the next frame decodes fully; the earlier refusal does not
    // block later frames.
    EXPECT_EQ(coder_.Decode(frames[1].data(), static_cast<int32_t>(frames[1].size()), pcm.data(),
                            4096, &bytes),
              1);
    EXPECT_EQ(bytes, 4096);

    // Without a capacity the caller's buffer holds the most a frame yields.
    Bytes largest(AAC_DECODE_OUT_BYTES);
    EXPECT_EQ(coder_.Decode(frames[2].data(), static_cast<int32_t>(frames[2].size()),
                            largest.data(), &bytes),
              1);
    EXPECT_EQ(bytes, 4096);
}

// A sender may pack several ADTS frames into one payload. Each call decodes
// one frame and keeps the rest; once the decoder's input buffer is full, the
// calls must go on decoding instead of refusing every later payload.
TEST_F(AacCoderTest, SeveralFramesPerPayloadNeverStallTheDecoder) {
    // 1 s gives at least 40 frames to cycle through.
    const std::vector<Bytes> frames = Tone(440, 1.0, 8000);
    ASSERT_GE(frames.size(), 40u);
    LogCapture logs;
    PcmCollector sink;
    int refused = 0;
    // Four frames per payload and one decoded per call leave three queued each time, so 200 calls
    // overflow the decoder's input buffer and reach the drop path.
    for (size_t call = 0; call < 200; ++call) {  // far more than the buffer holds
        Bytes payload;
        // Frame indices run on across calls and wrap with i % frames.size().
        for (size_t i = 4 * call; i < 4 * call + 4; ++i) {
            const Bytes& frame = frames[i % frames.size()];
            payload.insert(payload.end(), frame.begin(), frame.end());
        }
        // A 0 return adds one to refused.
        refused += coder_.DecodeAndDeliver(payload.data(), static_cast<int32_t>(payload.size()),
                                           PcmCollector::Sink, &sink) == 0;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(logs.Contains("AAC decoder input full, queued audio dropped")) << logs.Dump();
    // One payload larger than the whole buffer: what fits is kept.
    Bytes huge;
    // Frames are appended until the payload reaches 256 KiB, each chosen by the current byte count
    // modulo the frame count.
    while (huge.size() < 256 * 1024) {
        const Bytes& frame = frames[huge.size() % frames.size()];
        huge.insert(huge.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(coder_.DecodeAndDeliver(huge.data(), static_cast<int32_t>(huge.size()),
                                      PcmCollector::Sink, &sink),
              1);
    EXPECT_TRUE(logs.Contains("the rest dropped!")) << logs.Dump();
    // Back to one frame a payload: each is decoded.
    PcmCollector after;
    for (const Bytes& frame : frames) {
        EXPECT_EQ(coder_.DecodeAndDeliver(frame.data(), static_cast<int32_t>(frame.size()),
                                          PcmCollector::Sink, &after),
                  1);
    }
    // Each clean frame must yield exactly one delivery of 4096 bytes.
    EXPECT_EQ(after.callBytes, std::vector<int32_t>(frames.size(), 4096));
}

// ADTS frames of a 5.1 HE-AAC stream, made with the library directly: each
// decodes to 2048 samples x 6 channels, more than one frame of our format.
std::vector<Bytes> SurroundHeAacFrames(int count) {
    HANDLE_AACENCODER encoder = nullptr;
    std::vector<Bytes> frames;
    // Module selection 0 and up to 6 channels; if opening fails, no frames are returned and the
    // caller's size check reports it.
    if (aacEncOpen(&encoder, 0, 6) != AACENC_OK) {
        return frames;
    }
    // AOT_SBR selects HE-AAC and MODE_1_2_2_1 selects six channels. The all-null aacEncEncode call
    // applies the parameters; any failure leaves frames empty.
    const bool configured =
        aacEncoder_SetParam(encoder, AACENC_AOT, AOT_SBR) == AACENC_OK &&
        aacEncoder_SetParam(encoder, AACENC_SAMPLERATE, 44100) == AACENC_OK &&
        aacEncoder_SetParam(encoder, AACENC_CHANNELMODE, MODE_1_2_2_1) == AACENC_OK &&
        aacEncoder_SetParam(encoder, AACENC_TRANSMUX, TT_MP4_ADTS) == AACENC_OK &&
        aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr) == AACENC_OK;
    AACENC_InfoStruct info = {};
    if (configured && aacEncInfo(encoder, &info) == AACENC_OK) {
        // frameLength samples per channel, interleaved over 6 channels; i / 6 is the sample index,
        // so all six channels carry the same sine.
        std::vector<int16_t> pcm(info.frameLength * 6);
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<int16_t>(3000 * std::sin(static_cast<double>(i / 6) * 0.07));
        }
        Bytes out(info.maxOutBufBytes);
        // The encoder may emit nothing on its first calls, so up to four rounds per wanted frame
        // are tried, stopping once count frames exist.
        for (int round = 0; round < count * 4 && static_cast<int>(frames.size()) < count; ++round) {
            void* inPtr = pcm.data();
            void* outPtr = out.data();
            // inSize is in bytes with 2-byte elements, while inArgs below gives the input as a
            // count of samples.
            INT inId = IN_AUDIO_DATA, inSize = static_cast<INT>(pcm.size() * 2), inEl = 2;
            INT outId = OUT_BITSTREAM_DATA, outSize = static_cast<INT>(out.size()), outEl = 1;
            AACENC_BufDesc inDesc = {1, &inPtr, &inId, &inSize, &inEl};
            AACENC_BufDesc outDesc = {1, &outPtr, &outId, &outSize, &outEl};
            AACENC_InArgs inArgs = {static_cast<INT>(pcm.size()), 0};
            AACENC_OutArgs outArgs = {};
            if (aacEncEncode(encoder, &inDesc, &outDesc, &inArgs, &outArgs) != AACENC_OK) {
                break;
            }
            if (outArgs.numOutBytes > 0) {
                // Only rounds that produced output add a frame, copied out of the reused buffer.
                frames.emplace_back(out.begin(), out.begin() + outArgs.numOutBytes);
            }
        }
    }
    // Reached on every path once aacEncOpen succeeded.
    aacEncClose(&encoder);
    return frames;
}

TEST_F(AacCoderTest, AFrameLargerThanTheDecoderOutputIsRefused) {
    // Each frame decodes to 2048 x 6 x 2 = 24576 bytes, past the 16384-byte limit the log names.
    const std::vector<Bytes> frames = SurroundHeAacFrames(4);
    ASSERT_EQ(frames.size(), 4u);
    LogCapture logs;
    PcmCollector sink;
    for (const Bytes& frame : frames) {
        EXPECT_EQ(coder_.DecodeAndDeliver(frame.data(), static_cast<int32_t>(frame.size()),
                                          PcmCollector::Sink, &sink),
                  0);
    }
    // Every frame was refused, so the sink was never called.
    EXPECT_TRUE(sink.callBytes.empty());
    EXPECT_TRUE(logs.Contains("Decoded audio frame larger than 16384 bytes, frame dropped!"))
        << logs.Dump();
}

// Frames from the wire may be cut, bit-flipped or made up: the decoder must
// refuse or decode them, never hand the sink more than a frame.
TEST_F(AacCoderTest, DamagedFramesFromTheWireAreRefusedOrDecodedSafely) {
    const std::vector<Bytes> frames = Tone(440, 0.5, 8000);
    ASSERT_GE(frames.size(), 20u);
    // The seed comes from SeedFromEnv with 14 passed in; Describe goes into the trace so a failing
    // run names its seed.
    SeededRandom rng(SeededRandom::SeedFromEnv(14));
    SCOPED_TRACE(rng.Describe());
    PcmCollector sink;
    for (int round = 0; round < 400; ++round) {
        // Each round damages a copy of a randomly chosen frame in one of four ways.
        Bytes frame = frames[rng.Below(static_cast<uint32_t>(frames.size()))];
        switch (rng.Below(4)) {
            case 0:  // a few flipped bits
                for (int flips = 0; flips < 3; ++flips) {
                    frame[rng.Below(static_cast<uint32_t>(frame.size()))] ^=
                        static_cast<uint8_t>(1u << rng.Below(8));
                }
                break;
            case 1:  // cut short
                // The new length is below the old one and may be 0.
                frame.resize(rng.Below(static_cast<uint32_t>(frame.size())));
                break;
            case 2:  // noise behind a valid sync word
                frame = rng.Bytes(rng.Between(8, 2000));
                frame[0] = 0xFF;
                frame[1] = 0xF1;
                break;
            default:  // a lying frame length
                // Byte 4 holds the middle 8 bits of the 13-bit frame length read in the encode
                // test.
                frame[4] = static_cast<uint8_t>(rng.Next32());
                break;
        }
        // The return is ignored because refusing and decoding are both allowed; only what reaches
        // the sink is checked.
        coder_.DecodeAndDeliver(frame.data(), static_cast<int32_t>(frame.size()),
                                PcmCollector::Sink, &sink);
    }
    for (int32_t bytes : sink.callBytes) {
        EXPECT_GE(bytes, 0);
        // No delivery may exceed AAC_DECODE_OUT_BYTES, the most one frame yields.
        EXPECT_LE(bytes, AAC_DECODE_OUT_BYTES);
    }
    // The decoder still works on clean frames afterwards (after it resyncs).
    PcmCollector clean;
    for (const Bytes& frame : frames) {
        coder_.DecodeAndDeliver(frame.data(), static_cast<int32_t>(frame.size()),
                                PcmCollector::Sink, &clean);
    }
    ASSERT_FALSE(clean.callBytes.empty());
    // Early clean frames may be lost while the decoder resyncs; only the last must give a full
    // 4096 bytes.
    EXPECT_EQ(clean.callBytes.back(), 4096);
}

TEST(AacCoderClosed, RefusesWorkAndHasNoConfig) {
    CSDAudioFdkAac coder;
    LogCapture logs;
    uint8_t config[64];
    EXPECT_EQ(coder.GetAudioSpecificConfig(config, sizeof(config)), 0);
    EXPECT_TRUE(logs.Contains("AAC enc is not invalid when call GetAudioSpecificConfig!"));
    // A 63-byte buffer draws a size message of its own; 64 bytes is what the opened coder accepts
    // below.
    EXPECT_EQ(coder.GetAudioSpecificConfig(config, 63), 0);
    EXPECT_TRUE(logs.Contains("GetAudioSpecificConfig failed, bufsize:63 is invalid!"));

    const Bytes pcm(2048, 0);
    Bytes out(4096);
    int32_t written = -1;
    EXPECT_EQ(coder.Encode(pcm.data(), 2048, out.data(), 4096, &written), 0);
    EXPECT_TRUE(logs.Contains("aacEncEncode mfEncode failed!"));
    const uint8_t adts[9] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0, 0};
    EXPECT_EQ(coder.DecodeAndDeliver(adts, 9, PcmCollector::Sink, nullptr), 0);

    // Closed again after a use, the configuration is gone.
    ASSERT_EQ(coder.Open(), 1);
    EXPECT_EQ(coder.GetAudioSpecificConfig(config, sizeof(config)), 2);
    coder.Close();
    // After Close the config call fails as it did before Open.
    EXPECT_EQ(coder.GetAudioSpecificConfig(config, sizeof(config)), 0);
}

// result is ParseAdtsHeader's return. rate -1 means no output may be written, so bits must keep
// its -1. A non-null log must appear in the captured lines.
struct AdtsCase {
    const char* name;
    Bytes header;
    int result;
    int32_t rate;
    int32_t channels;
    const char* log;
};

class AdtsHeaderTest : public ::testing::TestWithParam<AdtsCase> {};

TEST_P(AdtsHeaderTest, ReadsTheFixedFields) {
    const AdtsCase& c = GetParam();
    LogCapture logs;
    int32_t rate = -1, channels = -1, bits = -1;
    EXPECT_EQ(CSDAudioFdkAac::ParseAdtsHeader(
                  c.header.data(), static_cast<int32_t>(c.header.size()), &rate, &channels, &bits),
              c.result);
    // A refused header can still have written fields: RateIndex13 expects rate 0 and SixChannels
    // channels 0, both with bits 16.
    if (c.rate >= 0) {
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(bits, 16);
    } else {
        EXPECT_EQ(bits, -1);  // nothing written before the sync word passed
    }
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
}

// The lambda names each instance after its case, e.g.
// Cases/AdtsHeaderTest.ReadsTheFixedFields/Mono8000.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdtsHeaderTest,
    ::testing::Values(
        AdtsCase{"LcStereo44100",
                 {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x21},
                 1,
                 44100,
                 2,
                 nullptr},
        AdtsCase{"Mono8000", {0xFF, 0xF9, 0x6C, 0x40, 0x2E, 0x7F, 0xFC, 0x21}, 1, 8000, 1, nullptr},
        // byte 2: sampling index 13
        AdtsCase{"RateIndex13",
                 {0xFF, 0xF1, 0x74, 0x80, 0, 0, 0, 0},
                 0,
                 0,
                 2,
                 "Unsupport audio sample rate with index:13!"},
        // channel configuration 6 (5.1)
        AdtsCase{"SixChannels",
                 {0xFF, 0xF1, 0x51, 0x80, 0, 0, 0, 0},
                 0,
                 44100,
                 0,
                 "Unsupport audio channel num:6!"},
        AdtsCase{"SevenBytes",
                 {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC},
                 0,
                 -1,
                 -1,
                 "Invalid audio adts packet found, len:7!"},
        // byte 1: high nibble 0xE
        AdtsCase{"NoSyncWord",
                 {0xFF, 0xE1, 0x50, 0x80, 0, 0, 0, 0},
                 0,
                 -1,
                 -1,
                 "Invalid audio adts packet found!"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
