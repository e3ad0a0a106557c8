// This system's RTP datagrams as a test writes them by hand: the 20-byte
// header that every channel sends (version 2 with the extension bit, no
// CSRCs, a one-word extension of profile 18 holding the four FEC bytes),
// then the payload.
//
//   Bytes d = MakeRtpDatagram({RTP_PT_VIDEO, seq, timestamp, ssrc, {g, k, pos, m}}, payload);
//
// Suites that include it see the transport's headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "SDRtp.h"

struct RtpHeaderFields {
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t fec[4] = {};  // group number, group size or parity count, position, planned parity
};

// Writes the header into h[0..RTP_SEND_HEADER_LEN).
inline void WriteRtpHeader(uint8_t* h, const RtpHeaderFields& f) {
    std::fill(h, h + RTP_SEND_HEADER_LEN, 0);
    h[0] = 0x90;
    h[1] = f.payloadType;
    h[2] = static_cast<uint8_t>(f.seq >> 8);
    h[3] = static_cast<uint8_t>(f.seq);
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<uint8_t>(f.timestamp >> (24 - 8 * i));
        h[8 + i] = static_cast<uint8_t>(f.ssrc >> (24 - 8 * i));
    }
    h[12] = static_cast<uint8_t>(RTP_FEC_EXT_PROFILE >> 8);
    h[13] = static_cast<uint8_t>(RTP_FEC_EXT_PROFILE);
    h[14] = static_cast<uint8_t>(RTP_FEC_EXT_WORDS >> 8);
    h[15] = static_cast<uint8_t>(RTP_FEC_EXT_WORDS);
    std::copy(f.fec, f.fec + 4, h + 16);
}

inline std::vector<uint8_t> MakeRtpDatagram(const RtpHeaderFields& f,
                                            const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> d(RTP_SEND_HEADER_LEN + payload.size());
    WriteRtpHeader(d.data(), f);
    std::copy(payload.begin(), payload.end(), d.begin() + RTP_SEND_HEADER_LEN);
    return d;
}
