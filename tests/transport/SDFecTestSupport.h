// Small harnesses around the FEC encoder and decoder for their tests: an
// encoder that writes real RTP datagrams (as the media channel will) and a
// decoder that parses received datagrams into pool buffers (as the channel's
// receive path will) and records what it hands on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SDFecDecProcess.h"
#include "SDFecEncProcess.h"
#include "RtpDatagram.h"
#include "SDPacketBufman.h"
#include "SDRtp.h"
#include "SDVanderEnc.h"

namespace fectest {

using Bytes = std::vector<uint8_t>;

// An encoder whose SendRtp is the channel's (CSDRtp::MDrtpSendBuffer): the
// 20-byte header with the FEC extension, handed to `send`.
class RtpFecEncoder : public CSDFecEncProcess {
public:
    RtpFecEncoder(int32_t storeSize, SendFunc send, void* sendUser, uint16_t firstSeq = 1000,
                  ISDClock* clock = nullptr)
        : CSDFecEncProcess(storeSize, clock), m_rtp(RTP_PT_VIDEO), m_nextSeq(firstSeq) {
        m_rtp.MDrtpStart(send, sendUser);
        // Room for the largest protected payloads, beyond a channel's staging buffer.
        m_staging = GetFecPacketBuf();
        FecEncode_Start(this);
    }
    ~RtpFecEncoder() override {
        FecEncode_Stop(this);
        m_rtp.MDrtpClose();
        std::free(m_staging);
    }

    // Stages one packet as the channel does and runs it through the encoder.
    int Send(const Bytes& payload, uint8_t payloadType = RTP_PT_VIDEO, int32_t sliceCount = 0,
             int32_t sliceIndex = 0, int32_t arg = 0) {
        std::memcpy(m_staging->payload, payload.data(), payload.size());
        m_staging->payloadLen = static_cast<int32_t>(payload.size());
        m_staging->len = static_cast<uint16_t>(payload.size());
        m_staging->payloadType = payloadType;
        m_staging->marker = 0;
        m_staging->timestamp = m_timestamp;
        m_staging->seq = m_nextSeq;
        std::memset(m_staging->fec, 0, sizeof(m_staging->fec));
        const bool control =
            payloadType == RTP_PT_REPORT || (payloadType == RTP_PT_REQUEST && m_nInbandNack != 0);
        if (!control) {
            ++m_nextSeq;
        }
        m_timestamp += 3;
        return FecEncode_encode(this, m_staging, &m_nextSeq, arg, sliceCount, sliceIndex);
    }

    // Finishes a group left short, as the channel does (FecEncode_Flush with
    // its sequence counter).
    int Flush(int32_t arg = 1) { return FecEncode_Flush(this, &m_nextSeq, arg); }

    // The channel's own header writer and send.
    int SendRtp(T_PacketBuffer* packet, T_PacketBuffer* copy, int32_t arg) override {
        return m_rtp.MDrtpSendBuffer(packet, copy, arg);
    }
    int SendRaw(const uint8_t* datagram, int32_t len, int32_t arg) override {
        ++m_rawSends;
        return m_rtp.MDrtpSend(datagram, len, arg) < 0 ? -1 : 0;
    }
    void OnRemoteIdrRequest() override { ++m_idrCalls; }

    void SetInband(bool on) { FecEncode_SetInbandNack(this, on ? 1 : 0); }
    uint16_t NextSeq() const { return m_nextSeq; }
    int32_t QueuedRequests() {
        std::lock_guard<std::mutex> lock(m_csNackRing);
        return m_nNackRingCount;
    }
    int IdrCalls() const { return m_idrCalls; }
    int RawSends() const { return m_rawSends; }

private:
    CSDRtp m_rtp;
    T_PacketBuffer* m_staging = nullptr;
    uint16_t m_nextSeq;
    uint32_t m_timestamp = 5000;
    int m_idrCalls = 0;
    int m_rawSends = 0;
};

// One packet as the decoder handed it on.
struct Delivered {
    uint16_t seq;
    uint32_t timestamp;
    uint8_t payloadType;
    uint8_t fec[4];
    int32_t headerLen;
    Bytes payload;
};

// A decoder fed with datagrams through the channel's receive steps (header
// parse, MDrtpFillBuffer into a pool buffer), then FecDecode_Input and the
// release that the reorder buffer makes after its output.
class PoolFecDecoder : public CSDFecDecProcess {
public:
    explicit PoolFecDecoder(int32_t poolSize = 200) : m_poolSize(poolSize) {
        m_pool = PacketBufMan_CreateNew(poolSize);
        FecDecode_Start(this);
    }
    ~PoolFecDecoder() override {
        FecDecode_Stop(this);
        PacketBufMan_Free(m_pool);
    }

    // False when the datagram is refused before the decoder sees it.
    bool Receive(const uint8_t* data, size_t len) {
        T_PacketBuffer* buffer = Fill(data, len);
        if (buffer == nullptr) {
            return false;
        }
        if (buffer->payloadLen > 0) {
            m_needWait.push_back(FecDecode_needWait(buffer, this));
            m_cannotRecover.push_back(FecDecode_cannotRecover(buffer, this));
            FecDecode_Input(this, buffer);
        }
        buffer->Release(buffer);
        return true;
    }
    bool Receive(const Bytes& datagram) { return Receive(datagram.data(), datagram.size()); }

    // The same steps for a datagram that the reorder buffer refused as late:
    // FecDecode_InputLate's answer, or -1 when refused before the decoder.
    int ReceiveLate(const Bytes& datagram, int outOfOrder = 0) {
        T_PacketBuffer* buffer = Fill(datagram.data(), datagram.size());
        if (buffer == nullptr) {
            return -1;
        }
        const int taken = FecDecode_InputLate(this, buffer, outOfOrder);
        buffer->Release(buffer);
        return taken;
    }

    void OnFecOutput(T_PacketBuffer* packet) override {
        Delivered d{};
        d.seq = packet->seq;
        d.timestamp = packet->timestamp;
        d.payloadType = packet->payloadType;
        std::memcpy(d.fec, packet->fec, sizeof(d.fec));
        d.headerLen = packet->headerLen;
        d.payload.assign(packet->payload, packet->payload + packet->payloadLen);
        if (packet->payloadType != RTP_PT_PARITY) {
            FecDecode_AddOutput(this);
        }
        m_out.push_back(std::move(d));
    }
    T_PacketBuffer* GetFreeBuffer() override {
        if (m_starvePool || m_poolBudget == 0) {
            return nullptr;
        }
        if (m_poolBudget > 0) {
            --m_poolBudget;
        }
        return m_pool->get(m_pool);
    }
    void OnFecLoss() override { ++m_lossCalls; }

    // Media packets handed on so far (parity left out).
    std::vector<Delivered> Media() const {
        std::vector<Delivered> media;
        for (const Delivered& d : m_out) {
            if (d.payloadType != RTP_PT_PARITY) {
                media.push_back(d);
            }
        }
        return media;
    }
    std::vector<uint16_t> MediaSeqs() const {
        std::vector<uint16_t> seqs;
        for (const Delivered& d : Media()) {
            seqs.push_back(d.seq);
        }
        return seqs;
    }
    int32_t FreeBuffers() const { return m_pool->freeCount; }
    int32_t PoolSize() const { return m_poolSize; }
    uint64_t Lost() { return FecDecode_GetLostCount(this); }

    std::vector<Delivered> m_out;
    std::vector<int> m_needWait;
    std::vector<int> m_cannotRecover;
    int m_lossCalls = 0;
    bool m_starvePool = false;
    int m_poolBudget = -1;  // buffers the decoder may still take (-1: no limit)

private:
    // The channel's receive steps into a pool buffer; null when refused.
    T_PacketBuffer* Fill(const uint8_t* data, size_t len) {
        if (data == nullptr || len == 0 ||
            len > static_cast<size_t>(PACKET_BUFFER_CAPACITY + RTP_FIXED_HEADER_LEN)) {
            return nullptr;
        }
        Bytes local(data, data + len);
        T_RtpPara para{};
        if (MDrtpParseHeader(&para, local.data(), static_cast<int32_t>(len), RTP_PT_VIDEO) != 0) {
            return nullptr;
        }
        T_PacketBuffer* buffer = m_pool->get(m_pool);
        if (buffer == nullptr) {
            return nullptr;
        }
        if (MDrtpFillBuffer(buffer, local.data(), para) != 0) {
            buffer->Release(buffer);
            return nullptr;
        }
        // The reorder buffer gives a resent copy its first payload type back.
        uint8_t* header = buffer->payload - buffer->headerLen;
        header[1] = static_cast<uint8_t>((header[1] & 0x80) | buffer->payloadType);
        return buffer;
    }

    int32_t m_poolSize;
    PacketBufMan* m_pool;
};

// Bytes of datagram n's payload: distinct per packet, length varying.
inline Bytes PayloadFor(uint32_t n, size_t len) {
    Bytes payload;
    payload.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        payload.push_back(static_cast<uint8_t>(n * 31 + i * 7 + (n >> 8)));
    }
    return payload;
}

// The RTP view of a recorded datagram.
struct ParsedDatagram {
    uint8_t payloadType;
    uint16_t seq;
    uint32_t timestamp;
    uint8_t fec[4];
    Bytes payload;
};

inline ParsedDatagram Parse(const Bytes& datagram) {
    Bytes local = datagram;
    T_RtpPara para{};
    EXPECT_EQ(
        MDrtpParseHeader(&para, local.data(), static_cast<int32_t>(local.size()), RTP_PT_VIDEO), 0);
    ParsedDatagram p{};
    p.payloadType = para.payloadType;
    p.seq = para.seq;
    p.timestamp = para.timestamp;
    MDrtpFecBytes(&para, p.fec);
    p.payload.assign(datagram.begin() + para.headerLen, datagram.end());
    return p;
}

// A datagram as this transport sends it: the 20-byte header with the FEC
// extension, then the payload.
inline Bytes MakeDatagram(uint8_t payloadType, uint16_t seq, uint32_t timestamp,
                          const uint8_t fec[4], const Bytes& payload) {
    RtpHeaderFields f{payloadType, seq, timestamp, 0x1234, {}};
    std::copy(fec, fec + 4, f.fec);
    return MakeRtpDatagram(f, payload);
}

// One group built by hand: the media datagrams (empty at the lost position)
// and parity datagrams computed over the protected packets, where the lost
// position's protected bytes are whatever the test gives. This lets a test
// decide exactly what a rebuild produces.
struct CraftedGroup {
    std::vector<Bytes> media;
    std::vector<Bytes> parity;
};

inline CraftedGroup CraftGroup(int k, int redundancy, uint8_t groupNo, uint16_t firstSeq,
                               int lostPos, const Bytes& lostProtected) {
    const int m = VanderMonde_ParityCount(k, redundancy);
    CraftedGroup group;
    std::vector<Bytes> protectedPackets;
    for (int i = 0; i < k; ++i) {
        if (i == lostPos) {
            group.media.emplace_back();
            protectedPackets.push_back(lostProtected);
            continue;
        }
        const uint8_t fec[4] = {groupNo, static_cast<uint8_t>(k), static_cast<uint8_t>(i),
                                static_cast<uint8_t>(m)};
        Bytes datagram = MakeDatagram(RTP_PT_VIDEO, static_cast<uint16_t>(firstSeq + i), 7000u + i,
                                      fec, PayloadFor(i, 50 + i));
        group.media.push_back(datagram);
        datagram.insert(datagram.end(), FEC_WATERMARK, FEC_WATERMARK + FEC_WATERMARK_LEN);
        protectedPackets.push_back(datagram);
    }
    size_t packetSize = 0;
    for (const Bytes& p : protectedPackets) {
        packetSize = std::max(packetSize, p.size());
    }
    auto* ctx = static_cast<T_VanderCtx*>(std::calloc(1, sizeof(T_VanderCtx)));
    VanderEnc_CreateNew(ctx);
    T_FecPacketDesc media[MAX_GROUP_SIZE] = {};
    T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
    for (int i = 0; i < k; ++i) {
        T_PacketBuffer* buffer = GetFecPacketBuf();
        std::memcpy(buffer->payload, protectedPackets[i].data(), protectedPackets[i].size());
        media[i] = T_FecPacketDesc{buffer->payload,
                                   static_cast<int32_t>(protectedPackets[i].size()), 1, buffer};
    }
    T_VanderEncParam param{};
    param.k = static_cast<uint16_t>(k);
    param.packetSize = static_cast<uint16_t>(packetSize);
    param.dataOffset = FEC_PARITY_HEAD_LEN;
    param.redundancy = static_cast<uint16_t>(redundancy);
    EXPECT_EQ(vandermonde_encode(ctx, &param, media, parity), 0);
    for (int j = 0; j < param.m; ++j) {
        const uint8_t fec[4] = {groupNo, static_cast<uint8_t>(param.m), static_cast<uint8_t>(j),
                                static_cast<uint8_t>(param.m)};
        Bytes payload(FEC_PARITY_HEAD_LEN);
        const T_FecParityHead head{static_cast<uint16_t>(packetSize),
                                   static_cast<uint16_t>(packetSize),
                                   static_cast<uint16_t>(packetSize), static_cast<uint8_t>(k)};
        FecParityHead_Write(head, payload.data());
        payload.insert(payload.end(), parity[j].pData, parity[j].pData + packetSize);
        group.parity.push_back(MakeDatagram(RTP_PT_PARITY, static_cast<uint16_t>(firstSeq + k + j),
                                            7000u + k, fec, payload));
    }
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        std::free(media[i].pBuffer);
    }
    VanderEnc_Free(ctx);
    std::free(ctx);
    return group;
}

}  // namespace fectest
