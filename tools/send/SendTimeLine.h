// The time stamps of what the input gives, made into one time line from the
// input's start that the stages can send (each packet keeps its stream's time
// base):
//
// - A packet without time stamps gets them from its stream. A sound frame
//   is placed after the last time the input gave for its stream by the
//   samples between (1,024 a frame for AAC, at the stream's rate): FFmpeg
//   splits the AAC frames of one MPEG-TS PES apart and stamps only the first
//   with the PES's time, and a live input's short first look may leave it
//   unable to stamp the others. A picture without stamps (a raw stream)
//   goes a frame after the one before.
// - Parts joined into one input (`cat a.ts b.ts`, recorded segments: each
//   part's time starts again) go on from the end of everything read before
//   them, both media by the same shift, so that neither medium's part begins
//   before that end. A join is a join only when both media step back: when
//   one stream's decoding time goes back, the other's packets are looked at
//   ahead (at most kJoinLookMs of its media and kJoinLookPackets packets);
//   when its time goes back there too, the parts were joined. Otherwise the
//   stream went back alone, its own fault (a capture whose sound clock steps
//   back): it keeps its stamps as the input has them and the other keeps its
//   time line; neither is ever shifted alone. An input of one medium joins
//   where that medium steps back.
// - Where the sound begins (the round's start and each joined part's start)
//   its first frame is marked AV_PKT_FLAG_DISCARD, as an mp4's edit list
//   marks its coder's priming: that frame is the AAC coder's priming, which
//   players decode and throw away, and wherever else sound begins a decoder
//   cannot rebuild its first frame without the one before it anyway. The
//   stages leave such frames out (a decoder decodes and drops them), so the
//   sound starts where it does in players, however late into the input.
//   A beginning that the input marks itself is left as it is.
//
//   CSendTimeLine line;
//   line.Start(videoStream, audioStream, startMs);   // each round
//   line.Stamp(packet, ahead);   // every packet of the two streams, in order
//   line.RoundEndMs();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

class CSendTimeLine {
public:
    static constexpr int64_t kJoinLookMs = 500;
    static constexpr size_t kJoinLookPackets = 256;

    // The packets after the one being stamped, in input order, as read (not
    // yet stamped): the i-th (0: the next one), or null when the input has
    // no more or reading on would hold too much.
    using Ahead = std::function<const AVPacket*(size_t)>;

    // A new round: the selected streams (null: none of the kind) and the
    // input's start in milliseconds.
    void Start(const AVStream* video, const AVStream* audio, int64_t startMs);
    // Stamps a packet of one of the two streams in place.
    void Stamp(AVPacket* packet, const Ahead& ahead);

    // Milliseconds from the input's start to a time stamp of a stream.
    int64_t ToMs(AVRational timeBase, int64_t timestamp) const;
    // The end of the media stamped in this round (the latest packet time
    // plus its duration), in milliseconds from the input's start.
    int64_t RoundEndMs() const { return m_roundEndMs; }
    // Of the joined parts, the one the medium's last packet stamped is in
    // (0: the first).
    size_t PartOf(bool video) const { return (video ? m_video : m_audio).part; }

private:
    struct Track {
        const AVStream* stream = nullptr;
        int64_t next = AV_NOPTS_VALUE;     // a bare packet's time: after the one before
        int64_t given = AV_NOPTS_VALUE;    // sound: the last time the input gave
        int64_t samplesSinceGiven = 0;     // and the samples since
        int64_t lastRaw = AV_NOPTS_VALUE;  // the decoding time as read
        size_t part = 0;                   // of the joined parts
        bool soundBegins = true;           // the next sound frame begins the sound
    };

    bool IsAudio(const Track& track) const { return &track == &m_audio; }
    // One frame of the stream in its time base (the packet's samples for sound).
    int64_t FrameTicks(const Track& track, const AVPacket& packet) const;
    void StampIfBare(Track& track, AVPacket* packet);
    void StampOnAcrossJoins(Track& own, Track& other, AVPacket* packet, const Ahead& ahead);
    // Whether the other stream's time goes back soon after own's did; then
    // also where its new part starts and where its old part ends (ms, the
    // end shifted as it is sent; INT64_MIN when none of it is ahead).
    bool OtherStepsBack(const Track& other, const Ahead& ahead, int64_t* startMs,
                        int64_t* tailEndMs) const;
    void Join(Track& own, int64_t shiftMs, int64_t backToMs);

    Track m_video;
    Track m_audio;
    int64_t m_startMs = 0;
    int64_t m_roundEndMs = 0;
    std::vector<int64_t> m_shiftsMs = {0};  // per part
};
