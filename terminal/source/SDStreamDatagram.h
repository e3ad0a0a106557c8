// What a sender's media datagram looks like on one of the terminal's
// sockets, checked before the datagram reaches the hub: the test that a
// source must pass before the media process takes its stream in.
//
//   RTP header       this system's, with the medium's own payload type
//                    (12 audio, 14 video; not parity, a report, a request
//                    or a retransmitted copy)
//   framing block    the whole block, data magic, the tag's CRC right
//   media header     whole, marker 2, stream index 0, its payload length
//                    that of the block's data less the header; video:
//                    slice flag 1 and a slice index below the slice count;
//                    audio: slice flag 0
//
// A datagram of random bytes, or an RTP header or a framing block with
// random contents, fails; a sender's first media datagram passes.
#pragma once

#include <cstdint>

// datagram: `length` bytes as received (not changed).
bool SD_IsStreamMediaDatagram(const uint8_t* datagram, int32_t length, bool video);
