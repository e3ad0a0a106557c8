// Seeded datagrams that a stranger on the network could send to the
// terminal's sockets, of four kinds:
//
//   kRandomBytes  random bytes of any length a receive thread reads
//   kRtpHeaded    a valid RTP header of this system (version 2, the
//                 medium's payload type, the FEC extension) with a random
//                 rest
//   kFramed       a valid RTP header and a framing block with a good check
//                 value, holding a media header of random fields (marker 2
//                 and stream index 0, so that it passes the first checks;
//                 lengths, times, frame and slice numbers random) and a
//                 random payload
//   kMediaFields  the same, but the media header's lengths, marker, stream
//                 index and slice flag agree with the block (so that each
//                 datagram alone looks like a sender's, and a video one's
//                 slice index lies below its slice count about half the
//                 time); its times, frame and slice numbers are random, and
//                 so are the RTP time stamp and sequence number
//
//   HostileDatagrams flood(seed, /*video=*/true);
//   std::vector<uint8_t> d = flood.Next();           // the kinds in turn
//   std::vector<uint8_t> f = flood.Next(HostileKind::kFramed);
//
// Also the pieces: the terminal packet inside a framed datagram (what the
// hub would hand on if it took such a datagram from the sender's own
// address), and a media datagram of a real stream around any terminal packet,
// with random or given RTP fields.
// The same seed gives the same datagrams. Suites that include it link the
// transport and the terminal.
#pragma once

#include <cstdint>
#include <vector>

#include "SDMediaHeader.h"
#include "SDNetBlock.h"
#include "RtpDatagram.h"
#include "SDRtp.h"
#include "SeededRandom.h"

enum class HostileKind { kRandomBytes, kRtpHeaded, kFramed, kMediaFields };

class HostileDatagrams {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr size_t kMaxDatagram = 2048;  // what a receive thread reads

    HostileDatagrams(uint64_t seed, bool video)
        : m_rng(seed), m_video(video), m_seq(static_cast<uint16_t>(m_rng.Next32())) {}

    Bytes Next() {
        const auto kind = static_cast<HostileKind>(m_turn++ % 4);
        return Next(kind);
    }

    Bytes Next(HostileKind kind) {
        switch (kind) {
            case HostileKind::kRandomBytes:
                return m_rng.Bytes(1 + m_rng.Below(kMaxDatagram));
            case HostileKind::kRtpHeaded: {
                Bytes datagram = RtpHeader(m_rng, m_video, m_seq++);
                const Bytes rest = m_rng.Bytes(m_rng.Below(kMaxDatagram - datagram.size() + 1));
                datagram.insert(datagram.end(), rest.begin(), rest.end());
                return datagram;
            }
            case HostileKind::kFramed:
                return MediaDatagram(m_rng, m_video, m_seq++, TerminalPacket(m_rng, m_video));
            case HostileKind::kMediaFields: {
                Bytes packet = TerminalPacket(m_rng, m_video);
                T_MediaHeader h;
                MediaHeader_Read(packet.data(), packet.size(), &h);
                h.payloadLen = static_cast<uint32_t>(packet.size() - MEDIA_HEADER_LEN);
                MediaHeader_Write(h, packet.data());
                return MediaDatagram(m_rng, m_video, static_cast<uint16_t>(m_rng.Next32()), packet);
            }
        }
        return {};
    }

    // A terminal packet of random fields, as the flood's framed datagrams
    // carry it: marker 2, stream index 0, everything else random.
    static Bytes TerminalPacket(SeededRandom& rng, bool video) {
        Bytes packet =
            rng.Bytes(MEDIA_HEADER_LEN + rng.Below(RECIVE_BLOCK_SIZE - MEDIA_HEADER_LEN));
        T_MediaHeader h;
        h.payloadLen = rng.Next32();
        h.reserved1 = rng.Next32();
        h.reserved2 = rng.Next32();
        h.timestamp = rng.Next32();
        h.timestampCopy = rng.Next32();
        h.frameSeq = rng.Next32();
        h.sliceCount = static_cast<uint16_t>(rng.Next32());
        h.sliceIndex = static_cast<uint16_t>(rng.Next32());
        h.sliceFlag = video ? 1 : 0;
        h.reserved3 = static_cast<uint8_t>(rng.Next32());
        h.reserved4 = rng.Next32();
        MediaHeader_Write(h, packet.data());
        return packet;
    }

    // The datagram a channel of this system sends for one terminal packet:
    // RTP header (the medium's payload type, sequence number seq) and a
    // framing block with a good check value.
    static Bytes MediaDatagram(SeededRandom& rng, bool video, uint16_t seq,
                               const Bytes& terminalPacket) {
        const RtpHeaderFields f = RandomRtpFields(rng, video, seq);
        return MediaDatagram(f, rng.Below(NET_TAG_MAX + 1), terminalPacket);
    }

    // The same with the RTP header's fields and the block's tag given.
    static Bytes MediaDatagram(const RtpHeaderFields& rtp, uint32_t tag,
                               const Bytes& terminalPacket) {
        Bytes datagram = MakeRtpDatagram(rtp);
        const uint32_t head[4] = {SDRC_TagCrc(tag), NET_DATA_MAGIC,
                                  static_cast<uint32_t>(terminalPacket.size()), tag};
        for (uint32_t word : head) {
            for (int shift = 0; shift < 32; shift += 8) {
                datagram.push_back(static_cast<uint8_t>(word >> shift));
            }
        }
        datagram.insert(datagram.end(), terminalPacket.begin(), terminalPacket.end());
        return datagram;
    }

    // This system's 20-byte RTP header: version 2 with the extension bit,
    // the medium's payload type, a random time stamp, SSRC and FEC bytes.
    static Bytes RtpHeader(SeededRandom& rng, bool video, uint16_t seq) {
        return MakeRtpDatagram(RandomRtpFields(rng, video, seq));
    }

    SeededRandom& Random() { return m_rng; }

private:
    static RtpHeaderFields RandomRtpFields(SeededRandom& rng, bool video, uint16_t seq) {
        RtpHeaderFields f{
            video ? RTP_PT_VIDEO : RTP_PT_AUDIO, seq, rng.Next32(), rng.Below(32768), {}};
        rng.Fill(f.fec, 4);
        return f;
    }

    SeededRandom m_rng;
    bool m_video;
    uint16_t m_seq;
    uint32_t m_turn = 0;
};
