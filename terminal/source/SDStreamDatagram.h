// What a sender's datagrams look like on one of the terminal's sockets,
// checked before a datagram of a source that is not yet the stream's reaches
// the hub; and when two of them confirm one another.
//
// One datagram:
//
//   RTP header       this system's, with a payload type that the medium's
//                    channel takes: its media type, parity, a report, a
//                    request or a retransmitted copy
//   media datagram   the medium's own media type, and then
//     framing block  the whole block, data magic, the tag's CRC right
//     media header   whole, marker 2, stream index 0, its payload length
//                    that of the block's data less the header; video: slice
//                    flag 1 and a slice index below the slice count; audio:
//                    slice flag 0
//
// A datagram with the media type that fails the rest is nobody's stream. A
// video media datagram that carries a frame's first slice tells whether the
// frame is a key frame (SDH264Sniff.h), where a stream can start.
//
// Two media datagrams of one source confirm one another when they look like
// two of one sender's stream, whatever came between them (parity, reports,
// losses) and in either order:
//
//   sequence numbers  at most STREAM_CONFIRM_SEQ_SPAN apart
//   RTP time stamps   (the sender's millisecond clock) apart by the time
//                     between their arrivals, give or take
//                     STREAM_CONFIRM_SLACK_MS
//   frames            video: the same frame (frame number, slice count and
//                     time stamp alike, another slice), or frames at most
//                     STREAM_CONFIRM_FRAME_SPAN numbers apart; audio: frame
//                     number and slice fields alike
//   media time        the media headers' time stamps apart as the RTP time
//                     stamps are, give or take STREAM_CONFIRM_SLACK_MS
//                     (a frame is stamped when it is handed over, or with
//                     a file's own times, which a sender keeps pace with)
//
// Random fields pass the RTP time test with a chance of about 2^-22, the
// frame test with 2^-26 (video) or 2^-64 (audio) and the media time test
// with 2^-21: two datagrams of random media fields confirm one another about
// once in 2^60 pairs or less, never in practice, at any rate of a flood.
#pragma once

#include <cstdint>

constexpr uint16_t STREAM_CONFIRM_SEQ_SPAN = 64;
constexpr uint32_t STREAM_CONFIRM_FRAME_SPAN = 64;
constexpr int64_t STREAM_CONFIRM_SLACK_MS = 500;

// The fields of a datagram that the confirmation compares.
struct T_StreamDatagram {
    bool media = false;  // a media datagram as above (else parity, report, ...)
    uint16_t seq = 0;
    uint32_t rtpMs = 0;
    // Media datagrams only: the media header's fields.
    uint32_t frameSeq = 0;
    uint32_t pts = 0;
    uint16_t sliceCount = 0;
    uint16_t sliceIndex = 0;
    // Video: the first slice of a key frame. Audio: every media datagram
    // (each sound frame stands alone).
    bool keyStart = false;
};

// datagram: `length` bytes as received (not changed). False when it is not
// one of this system's datagrams of the medium, or has the media type and
// is not a media datagram as above.
bool SD_ReadStreamDatagram(const uint8_t* datagram, int32_t length, bool video,
                           T_StreamDatagram* out);
// A media datagram as above.
bool SD_IsStreamMediaDatagram(const uint8_t* datagram, int32_t length, bool video);
// Whether two media datagrams of one source confirm one another; `later`
// arrived arrivalGapMs after `earlier`.
bool SD_StreamDatagramsConfirm(const T_StreamDatagram& earlier, const T_StreamDatagram& later,
                               uint32_t arrivalGapMs, bool video);
// Whether a datagram of the stream's source carries its media (media,
// parity, or a retransmitted copy of either) rather than a report or a
// request: what keeps a source from counting as silent.
bool SD_CarriesStreamMedia(const uint8_t* datagram, int32_t length, bool video);
