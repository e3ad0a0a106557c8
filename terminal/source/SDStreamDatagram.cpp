/*
 * Turns one received datagram into the fields that confirmation compares, and decides whether two
 * such readings look like one sender's stream. SD_ReadStreamDatagram parses the RTP header, and
 * for the medium's own payload type goes on through ReadMediaHeader: the framing block and its
 * CRC, then the media header and its slice fields. SD_StreamDatagramsConfirm works only on those
 * readings, never on bytes. SD_CarriesStreamMedia looks at the payload type byte alone.
 */
#include "SDStreamDatagram.h"

#include <algorithm>
#include <cstdlib>

#include "SDH264Sniff.h"
#include "SDMediaHeader.h"
#include "SDMediaTime.h"
#include "SDNetBlock.h"
#include "SDRtp.h"
#include "SDSeqNum.h"

namespace {

uint8_t MediaType(bool video) {
    return video ? RTP_PT_VIDEO : RTP_PT_AUDIO;
}

// The media header of a datagram whose RTP header was read, when the
// datagram is a media datagram of the medium, and where its payload begins.
bool ReadMediaHeader(const uint8_t* datagram, int32_t length, const T_RtpPara& rtp, bool video,
                     T_MediaHeader* header, const uint8_t** payloadOut) {
    const uint8_t* payload = datagram + rtp.headerLen;
    // Not negative: the caller has already refused a header longer than the datagram.
    const auto payloadLen = static_cast<size_t>(length - rtp.headerLen);
    T_NetBlock block{};
    if (!NetBlock_Read(payload, payloadLen, &block) || block.magic != NET_DATA_MAGIC ||
        SDRC_Check_Netblock_CRC(payload, payloadLen) != 1) {
        return false;
    }
    if (!MediaHeader_Read(block.data, block.len, header)) {
        return false;
    }
    // The header's payload length must fill the block's data exactly after the header, so a block
    // with trailing or missing bytes is refused.
    const bool framed = header->marker == MEDIA_HEADER_MARKER && header->streamIndex == 0 &&
                        header->payloadLen == block.len - static_cast<uint32_t>(MEDIA_HEADER_LEN);
    if (!framed) {
        return false;
    }
    *payloadOut = block.data + MEDIA_HEADER_LEN;
    return video ? header->sliceFlag == 1 && header->sliceIndex < header->sliceCount
                 : header->sliceFlag == 0;
}

// Whether a frame's first slice begins a key frame. Its size is not wanted
// here: the reader is told it is known.
bool IsKeyFrameStart(const uint8_t* payload, const T_MediaHeader& header) {
    // Dummy outputs: the sniffer needs somewhere to write a size nobody reads.
    uint32_t width = 1;
    uint32_t height = 1;
    return SD_SniffH264Frame(header.payloadLen, payload, &width, &height) == 1;
}

// The shorter way between two numbers of a 32-bit count, in either direction.
uint32_t CountApart(uint32_t a, uint32_t b) {
    // Unsigned wrap makes this work across zero, e.g. a=2, b=0xFFFFFFFE gives a-b=4 and b-a near
    // 2^32, so 4.
    return std::min(a - b, b - a);
}

}  // namespace

bool SD_ReadStreamDatagram(const uint8_t* datagram, int32_t length, bool video,
                           T_StreamDatagram* out) {
    T_RtpPara rtp{};
    // The parser reads the datagram only; its signature is the channel's.
    if (datagram == nullptr ||
        MDrtpParseHeader(&rtp, const_cast<uint8_t*>(datagram), length, MediaType(video)) != 0 ||
        rtp.headerLen > length) {
        return false;
    }
    *out = T_StreamDatagram{};
    out->seq = rtp.seq;
    out->rtpMs = rtp.timestamp;
    // Parity, reports and retransmits of this channel parse fine and yield seq and time only, with
    // media left false.
    if (rtp.payloadType != MediaType(video)) {
        return true;
    }
    T_MediaHeader header;
    const uint8_t* payload = nullptr;
    if (!ReadMediaHeader(datagram, length, rtp, video, &header, &payload)) {
        return false;
    }
    out->media = true;
    out->frameSeq = header.frameSeq;
    out->pts = header.timestampCopy;
    out->sliceCount = header.sliceCount;
    out->sliceIndex = header.sliceIndex;
    // Audio frames each stand alone, so every one may start a stream; video only at slice 0 of a
    // frame the sniffer reports as a key frame.
    out->keyStart = !video || (header.sliceIndex == 0 && IsKeyFrameStart(payload, header));
    return true;
}

bool SD_IsStreamMediaDatagram(const uint8_t* datagram, int32_t length, bool video) {
    T_StreamDatagram read;
    return SD_ReadStreamDatagram(datagram, length, video, &read) && read.media;
}

bool SD_StreamDatagramsConfirm(const T_StreamDatagram& earlier, const T_StreamDatagram& later,
                               uint32_t arrivalGapMs, bool video) {
    // Equal sequence numbers are refused as a duplicate; the span is taken in whichever direction
    // is shorter, so arrival order does not matter.
    if (!earlier.media || !later.media || earlier.seq == later.seq ||
        std::min(ForwardDistance(earlier.seq, later.seq), ForwardDistance(later.seq, earlier.seq)) >
            STREAM_CONFIRM_SEQ_SPAN) {
        return false;
    }
    // E.g. RTP stamps 1000 then 1040 with 45 ms between arrivals: |40-45|=5, within the slack, and
    // the media stamps must differ by about the same 40.
    const int64_t sent = MediaTimeDiff(later.rtpMs, earlier.rtpMs);
    if (std::llabs(sent - int64_t{arrivalGapMs}) > STREAM_CONFIRM_SLACK_MS ||
        std::llabs(MediaTimeDiff(later.pts, earlier.pts) - sent) > STREAM_CONFIRM_SLACK_MS) {
        return false;
    }
    if (!video) {
        return later.frameSeq == earlier.frameSeq && later.sliceCount == earlier.sliceCount &&
               later.sliceIndex == earlier.sliceIndex;
    }
    // Two slices of one frame share count and stamp but not index.
    if (later.frameSeq == earlier.frameSeq) {
        return later.sliceCount == earlier.sliceCount && later.pts == earlier.pts &&
               later.sliceIndex != earlier.sliceIndex;
    }
    return CountApart(later.frameSeq, earlier.frameSeq) <= STREAM_CONFIRM_FRAME_SPAN;
}

bool SD_CarriesStreamMedia(const uint8_t* datagram, int32_t length, bool video) {
    if (datagram == nullptr || length < 2) {
        return false;
    }
    // The low seven bits of the second RTP byte are the payload type.
    const auto type = static_cast<uint8_t>(datagram[1] & 0x7F);
    const uint8_t media = MediaType(video);
    return type == media || type == RTP_PT_PARITY ||
           type == static_cast<uint8_t>(media + RTP_PT_RETRANS_OFFSET) ||
           type == static_cast<uint8_t>(RTP_PT_PARITY + RTP_PT_RETRANS_OFFSET);
}
