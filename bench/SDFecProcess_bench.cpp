// Throughput of the FEC encoder and decoder around the erasure code, in media
// bytes per second, for groups of 28 packets of 1000 bytes at 30 per cent:
//   EncodeGroup   FecEncode_encode over one group: send copies, the store of
//                 sent packets, parity computation and parity sending
//   DecodeClean   FecDecode_Input over a group that lost nothing
//   DecodeLossy   the same group with 8 media packets lost and rebuilt
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "SDFecDecProcess.h"
#include "SDFecEncProcess.h"
#include "SDRtp.h"

namespace {

constexpr int kGroup = 28;
constexpr int kPayload = 1000;

using Datagrams = std::vector<std::vector<uint8_t>>;

void Collect(int32_t len, const uint8_t* data, void* sink, int32_t /*arg*/) {
    if (sink != nullptr) {
        static_cast<Datagrams*>(sink)->emplace_back(data, data + len);
    }
}

class BenchEncoder : public CSDFecEncProcess {
public:
    explicit BenchEncoder(Datagrams* sink) : CSDFecEncProcess(900), m_rtp(RTP_PT_VIDEO) {
        m_rtp.MDrtpStart(&Collect, sink);
        m_staging = PacketBuffer_New();
        FecEncode_Start(this);
    }
    ~BenchEncoder() override {
        FecEncode_Stop(this);
        m_rtp.MDrtpClose();
        PacketBuffer_Delete(m_staging);
    }
    void SendGroup() {
        for (int i = 0; i < kGroup; ++i) {
            std::memset(m_staging->payload, i, kPayload);
            m_staging->payloadLen = kPayload;
            m_staging->payloadType = RTP_PT_VIDEO;
            m_staging->seq = m_seq++;
            m_staging->timestamp = m_seq;
            FecEncode_encode(this, m_staging, &m_seq, 0, 0, 0);
        }
    }
    int SendRtp(T_PacketBuffer* packet, T_PacketBuffer* copy, int32_t arg) override {
        return m_rtp.MDrtpSendBuffer(packet, copy, arg);
    }
    int SendRaw(const uint8_t* datagram, int32_t len, int32_t arg) override {
        return m_rtp.MDrtpSend(datagram, len, arg) < 0 ? -1 : 0;
    }

private:
    CSDRtp m_rtp;
    T_PacketBuffer* m_staging;
    uint16_t m_seq = 1;
};

class BenchDecoder : public CSDFecDecProcess {
public:
    BenchDecoder() : m_pool(PacketBufMan_CreateNew(200)) { FecDecode_Start(this); }
    ~BenchDecoder() override {
        FecDecode_Stop(this);
        PacketBufMan_Free(m_pool);
    }
    void Receive(std::vector<uint8_t>& datagram) {
        T_RtpPara para{};
        MDrtpParseHeader(&para, datagram.data(), static_cast<int32_t>(datagram.size()),
                         RTP_PT_VIDEO);
        T_PacketBuffer* b = m_pool->get(m_pool);
        MDrtpFillBuffer(b, datagram.data(), para);
        FecDecode_Input(this, b);
        b->Release(b);
    }
    void OnFecOutput(T_PacketBuffer* packet) override {
        benchmark::DoNotOptimize(packet->payload[0]);
    }
    T_PacketBuffer* GetFreeBuffer() override { return m_pool->get(m_pool); }

private:
    PacketBufMan* m_pool;
};

void BM_EncodeGroup(benchmark::State& state) {
    BenchEncoder enc(nullptr);
    for (auto _ : state) {
        enc.SendGroup();
    }
    state.SetBytesProcessed(state.iterations() * kGroup * kPayload);
}
BENCHMARK(BM_EncodeGroup);

// The datagrams of `count` groups, encoded once and replayed by the decode
// benchmarks; each group is flushed by the first packet of the next.
Datagrams EncodedGroups(int count) {
    Datagrams sink;
    BenchEncoder enc(&sink);
    for (int g = 0; g < count; ++g) {
        enc.SendGroup();
    }
    return sink;
}

void DecodeGroups(benchmark::State& state, int lostMedia) {
    const Datagrams source = EncodedGroups(400);
    const int perGroup = kGroup + 8;
    BenchDecoder dec;
    size_t group = 0;
    Datagrams work = source;
    for (auto _ : state) {
        const size_t base = (group++ % 400) * perGroup;
        for (int i = 0; i < perGroup; ++i) {
            if (i >= 3 && i < 3 + lostMedia) {
                continue;
            }
            dec.Receive(work[base + i]);
        }
    }
    state.SetBytesProcessed(state.iterations() * kGroup * kPayload);
}

void BM_DecodeClean(benchmark::State& state) {
    DecodeGroups(state, 0);
}
BENCHMARK(BM_DecodeClean);

void BM_DecodeLossy(benchmark::State& state) {
    DecodeGroups(state, 8);
}
BENCHMARK(BM_DecodeLossy);

}  // namespace

BENCHMARK_MAIN();
