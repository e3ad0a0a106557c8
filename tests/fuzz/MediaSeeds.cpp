/*
 * Builds the seed inputs of the media fuzz targets from real encoder output. WriteAll encodes two
 * short video clips at different sizes and profiles and one short stereo AAC tone once, then packs
 * them into record scripts in the MediaScript layout and hands each to the caller's SeedWriter
 * with a target name and a seed name. Receive seeds cut each video frame into slices with stamped
 * media headers, put audio frames between them by time stamp and add a clock step per frame; the
 * other seeds are runs of units under one tag. Any encoder failure ends the process with status 1.
 */
#include "MediaSeeds.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AdtsFrames.h"
#include "EncoderParams.h"
#include "MediaScript.h"
#include "SDAudioFdkAac.h"
#include "SDMediaHeader.h"
#include "SDTerminal.h"
#include "SDVideoSlicer.h"
#include "SDX264_Decoder.h"
#include "SDX264_Encoder.h"
#include "TestPictures.h"
#include "Tones.h"

namespace mediaseeds {

namespace {

using mediascript::Bytes;
using Units = std::vector<Bytes>;

// Time stamp steps in milliseconds: 40 per video frame, 23 per audio frame.
constexpr uint32_t kFrameMs = 40;
constexpr uint32_t kAudioMs = 23;

// Seeds are generated before any fuzzing, so a failure ends the process at once instead of writing
// an incomplete corpus.
[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "fuzz-seeds: %s\n", what);
    exit(1);
}

// Access units of the moving pattern from our own encoder: a key unit (with
// its parameter sets) every fourth picture.
Units EncodeVideo(int width, int height, int frames, int32_t profile) {
    CX264_Encoder encoder;
    const T_VideoEncParams params = mediatest::EncParams("veryfast", profile);
    if (!encoder.Open(&params, width, height, 4, 200, 1)) {
        Fail("the video encoder did not open");
    }
    std::vector<uint8_t> picture(mediatest::PictureBytes(width, height));
    // One 1 MiB output buffer, reused for every picture; its size is passed as the limit of each
    // Encode call.
    std::vector<uint8_t> out(1 << 20);
    Units units;
    for (int i = 0; i < frames; ++i) {
        mediatest::DrawPattern(picture.data(), width, height, i);
        int64_t pts = 0;
        int64_t dts = 0;
        const int32_t n = encoder.Encode(&pts, &dts, picture.data(), out.data(),
                                         static_cast<int32_t>(out.size()), nullptr);
        // A picture may yield no unit, so fewer than `frames` units can come back.
        if (n > 0) {
            units.emplace_back(out.begin(), out.begin() + n);
        }
    }
    encoder.Close();
    if (units.empty()) {
        Fail("the video encoder gave no access unit");
    }
    return units;
}

Units EncodeAudio(double seconds) {
    CSDAudioFdkAac coder;
    // Open reports success as 1; any other value ends the process.
    if (coder.Open() != 1) {
        Fail("the audio coder did not open");
    }
    Units frames =
        mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440.0, seconds, 0.3));
    coder.Close();
    if (frames.empty()) {
        Fail("the audio coder gave no frame");
    }
    return frames;
}

Bytes Packet(const T_MediaHeader& header, const uint8_t* payload, uint32_t length) {
    // The serialized media header comes first, then exactly `length` payload bytes; callers put
    // the same length into payloadLen.
    Bytes packet(MEDIA_HEADER_LEN + length);
    MediaHeader_Write(header, packet.data());
    std::copy(payload, payload + length, packet.begin() + MEDIA_HEADER_LEN);
    return packet;
}

Bytes Le16(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// A receive session as the sending terminal cuts and stamps it: the video
// frames in slices, audio frames between them, the clock moving along.
// Every `skip`-th slice is lost on the way (0: none).
Bytes Session(uint8_t setting, const Units& video, const Units& audio, uint32_t skip) {
    Bytes script;
    // Each session starts with a tag-0 record holding the one setting byte.
    mediascript::Append(&script, 0, Bytes{setting});
    size_t nextAudio = 0;
    uint32_t sliceNumber = 0;
    for (size_t frame = 0; frame < video.size(); ++frame) {
        const Bytes& unit = video[frame];
        const auto length = static_cast<uint32_t>(unit.size());
        const T_SliceLayout layout = SD_CutVideoFrame(length, TERMINAL_FEC_GROUP);
        const uint32_t pts = static_cast<uint32_t>(frame) * kFrameMs;
        for (uint32_t i = 0; i < layout.count; ++i) {
            T_MediaHeader h;
            h.payloadLen = layout.Length(i, length);
            h.timestamp = pts;
            h.timestampCopy = pts;
            h.frameSeq = static_cast<uint32_t>(frame);
            h.sliceCount = static_cast<uint16_t>(layout.count);
            h.sliceIndex = static_cast<uint16_t>(i);
            h.sliceFlag = 1;
            // The counter moves only when skip is non-zero and counts across frames: with skip 5,
            // the 5th, 10th, 15th slice overall is left out.
            if (skip == 0 || ++sliceNumber % skip != 0) {
                mediascript::Append(&script, 0,
                                    Packet(h, unit.data() + layout.Offset(i), h.payloadLen));
            }
        }
        // Audio stamped no later than the end of this frame follows it: after frame 2 (pts 80)
        // come frames up to 120 ms, index 5 at 115 ms being the last.
        while (nextAudio < audio.size() && nextAudio * kAudioMs <= pts + kFrameMs) {
            T_MediaHeader h;
            h.payloadLen = static_cast<uint32_t>(audio[nextAudio].size());
            h.timestamp = static_cast<uint32_t>(nextAudio) * kAudioMs;
            h.timestampCopy = h.timestamp;
            mediascript::Append(&script, 1, Packet(h, audio[nextAudio].data(), h.payloadLen));
            ++nextAudio;
        }
        // Tag 2 moves the clock by one frame time after each frame's packets.
        mediascript::Append(&script, 2, Le16(kFrameMs));
    }
    return script;
}

// A burst record of the receive target: count, flags, then the packet.
Bytes Burst(uint8_t setting, uint32_t count, uint8_t flags, const T_MediaHeader& header,
            const Bytes& payload) {
    // The count goes first as two bytes, then the flags byte, then a whole packet.
    Bytes record = Le16(count);
    record.push_back(flags);
    const Bytes packet = Packet(header, payload.data(), static_cast<uint32_t>(payload.size()));
    record.insert(record.end(), packet.begin(), packet.end());
    Bytes script;
    mediascript::Append(&script, 0, Bytes{setting});
    mediascript::Append(&script, 4, record);
    // The burst is followed by a single clock step of 1000 ms.
    mediascript::Append(&script, 2, Le16(1000));
    return script;
}

// Audio that arrives a little slower than its time stamps step, for longer
// than the jitter buffer's empty rule looks back: the buffer runs dry.
Bytes LateAudio(uint8_t setting, const Units& audio, int frames) {
    Bytes script;
    mediascript::Append(&script, 0, Bytes{setting});
    for (int i = 0; i < frames; ++i) {
        // Frames repeat from the start once `frames` exceeds the encoded count.
        const Bytes& frame = audio[static_cast<size_t>(i) % audio.size()];
        T_MediaHeader h;
        h.payloadLen = static_cast<uint32_t>(frame.size());
        h.timestamp = static_cast<uint32_t>(i) * kAudioMs;
        h.timestampCopy = h.timestamp;
        mediascript::Append(&script, 1, Packet(h, frame.data(), h.payloadLen));
        // A 25 ms clock step against a 23 ms stamp step puts each arrival 2 ms further behind;
        // over 300 frames that adds up to 600 ms.
        mediascript::Append(&script, 2, Le16(kAudioMs + 2));
    }
    return script;
}

Bytes Concatenated(const Units& units) {
    Bytes all;
    for (const Bytes& unit : units) {
        all.insert(all.end(), unit.begin(), unit.end());
    }
    return all;
}

// An empty settings vector writes no tag-0 record, as the AAC and TS seeds use.
Bytes Records(const Bytes& settings, const Units& units, uint8_t tag) {
    Bytes script;
    if (!settings.empty()) {
        mediascript::Append(&script, 0, settings);
    }
    for (const Bytes& unit : units) {
        mediascript::Append(&script, tag, unit);
    }
    return script;
}

}  // namespace

void WriteAll(const SeedWriter& write) {
    const Units baseline = EncodeVideo(96, 64, 8, 0);
    const Units high = EncodeVideo(176, 144, 6, 1);
    const Units audio = EncodeAudio(0.4);
    // At most the first 12 audio frames; fewer when the coder gave fewer.
    const Units firstAudio(audio.begin(), audio.begin() + std::min<size_t>(audio.size(), 12));

    const char* receive = "SDAVProcessReceive_fuzz";
    write(receive, "no-jitter", Session(0, baseline, audio, 0));
    write(receive, "jitter-100", Session(20, baseline, audio, 0));
    write(receive, "jitter-305-wrap-lossy", Session(61, baseline, audio, 5));
    write(receive, "high-profile", Session(40, high, firstAudio, 0));
    write(receive, "units", Records(Bytes{0}, baseline, 3));
    write(receive, "late-audio", LateAudio(20, audio, 300));
    // A frame of 2400 full slices (beyond the frame buffer), and 2100 frames
    // of one slice queued behind a jitter time (beyond the receive pool).
    T_MediaHeader slice;
    slice.payloadLen = VIDEO_SLICE_MAX;
    slice.sliceCount = 2400;
    slice.sliceFlag = 1;
    write(receive, "huge-frame", Burst(0, 2400, 0, slice, Bytes(VIDEO_SLICE_MAX, 0x5A)));
    // The same header is reused: only sliceCount changes, to one slice per frame.
    slice.sliceCount = 1;
    write(receive, "full-pool", Burst(60, 2100, 2 | 4, slice, Bytes(VIDEO_SLICE_MAX, 0x5A)));

    const char* parse = "SDH264Parse_fuzz";
    write(parse, "key-unit", baseline.front());
    write(parse, "next-unit", baseline[1]);
    write(parse, "high-key-unit", high.front());
    write(parse, "stream", Concatenated(baseline));

    const char* decoder = "SDX264Decoder_fuzz";
    write(decoder, "i420", Records(Bytes{X264_DEC_OUT_I420, 0, 0}, baseline, 0));
    write(decoder, "rgba", Records(Bytes{X264_DEC_OUT_RGBA, 0, 0}, baseline, 0));
    write(decoder, "high-bgr24", Records(Bytes{X264_DEC_OUT_BGR24, 0, 0}, high, 0));
    write(decoder, "short-output", Records(Bytes{X264_DEC_OUT_I420, 0x81, 0}, baseline, 0));

    const char* aac = "SDAudioFdkAac_fuzz";
    write(aac, "frames", Records({}, audio, 0));
    write(aac, "decode", Records({}, firstAudio, 1));
    write(aac, "headers", Records({}, firstAudio, 2));
    // One record holding all AAC frames joined, then the last frame again on its own.
    write(aac, "backlog", Records({}, Units{Concatenated(audio), audio.back()}, 0));

    const char* ts = "SDTsMux_fuzz";
    Bytes recording;
    // Each video unit is followed by up to two audio frames, indexes 2i and 2i+1, until the audio
    // runs out.
    for (size_t i = 0; i < baseline.size(); ++i) {
        mediascript::Append(&recording, 0, baseline[i]);
        for (size_t a = 2 * i; a < 2 * i + 2 && a < audio.size(); ++a) {
            mediascript::Append(&recording, 1, audio[a]);
        }
    }
    write(ts, "recording", recording);
    write(ts, "high", Records({}, high, 0));
}

}  // namespace mediaseeds
