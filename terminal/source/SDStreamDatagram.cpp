#include "SDStreamDatagram.h"

#include "SDMediaHeader.h"
#include "SDNetBlock.h"
#include "SDRtp.h"

bool SD_IsStreamMediaDatagram(const uint8_t* datagram, int32_t length, bool video) {
    const int32_t mediaType = video ? RTP_PT_VIDEO : RTP_PT_AUDIO;
    T_RtpPara rtp{};
    // The parser reads the datagram only; its signature is the channel's.
    if (datagram == nullptr ||
        MDrtpParseHeader(&rtp, const_cast<uint8_t*>(datagram), length, mediaType) != 0 ||
        rtp.payloadType != mediaType || rtp.headerLen > length) {
        return false;
    }
    const uint8_t* payload = datagram + rtp.headerLen;
    const auto payloadLen = static_cast<size_t>(length - rtp.headerLen);
    T_NetBlock block{};
    if (!NetBlock_Read(payload, payloadLen, &block) || block.magic != NET_DATA_MAGIC ||
        SDRC_Check_Netblock_CRC(payload, payloadLen) != 1) {
        return false;
    }
    T_MediaHeader header;
    if (!MediaHeader_Read(block.data, block.len, &header)) {
        return false;
    }
    const bool framed = header.marker == MEDIA_HEADER_MARKER && header.streamIndex == 0 &&
                        header.payloadLen == block.len - static_cast<uint32_t>(MEDIA_HEADER_LEN);
    if (!framed) {
        return false;
    }
    return video ? header.sliceFlag == 1 && header.sliceIndex < header.sliceCount
                 : header.sliceFlag == 0;
}
