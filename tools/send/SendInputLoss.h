// What a network input (udp://, rtp://, srt://, ...) lost before the tool
// read it. FFmpeg takes a feed's datagrams as they come: what its buffers
// have no room for (a burst after a stall overflows the socket's receive
// buffer or FFmpeg's own) and what the network loses never reaches the
// demuxer, which says nothing of it. Counted per medium from the packets the
// demuxer gives, after CSendTimeLine has stamped them:
//
//   damaged  a packet the demuxer flags corrupt (a gap in the MPEG-TS
//            continuity counters inside it)
//   missing  the frames that a gap in the stream's time stamps leaves out:
//            a packet more than half a frame after the end of the one before
//            is that many frames late, up to kLargestGapMs (a larger jump is
//            the source's own, as is time that goes back, and the step to a
//            joined part, which goes on after the end of both media)
//
//   CSendInputLoss loss;
//   loss.Count(SendMedia::kVideo, *stream, *packet, newPart);
//   loss.Lost(SendMedia::kVideo)   // damaged and missing
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

#include "SendMedia.h"

class CSendInputLoss {
public:
    static constexpr int64_t kLargestGapMs = 10000;

    // A packet of the medium's stream, stamped and with its duration;
    // newPart: the first of a joined part.
    void Count(SendMedia media, const AVStream& stream, const AVPacket& packet, bool newPart);
    uint64_t Lost(SendMedia media) const { return Of(media).damaged + Of(media).missing; }

private:
    struct Medium {
        uint64_t damaged = 0;
        uint64_t missing = 0;
        int64_t nextMs = INT64_MIN;  // where the next packet would begin
    };
    Medium& Of(SendMedia media) { return media == SendMedia::kVideo ? m_video : m_audio; }
    const Medium& Of(SendMedia media) const {
        return media == SendMedia::kVideo ? m_video : m_audio;
    }

    Medium m_video;
    Medium m_audio;
};
