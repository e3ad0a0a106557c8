// Per-packet cost of the reorder buffer and of a media channel's whole
// receive path (RTP parse, reorder buffer, FEC decoder, framing check).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "DatagramSink.h"
#include "FakeClock.h"
#include "SDPacketBufman.h"
#include "SDQos.h"
#include "SDRTPComm.h"

namespace {

// QosOutput counts released packets and does nothing else; NeedWaitLostPacket returns 0 for every
// packet.
class CountingQos : public CSDQos {
public:
    explicit CountingQos(ISDClock* clock) : CSDQos(clock) {}
    void QosOutput(T_PacketBuffer*) override { ++released; }
    int NeedWaitLostPacket(T_PacketBuffer*) override { return 0; }
    uint64_t released = 0;
};

// Puts and processes one packet per iteration; range(0) is the loss in
// per mille (every n-th number skipped).
void BM_ReorderPutProcess(benchmark::State& state) {
    // A fake clock keeps time deterministic; the loop advances it by 1 after each packet.
    FakeClock clock(1000);
    PacketBufMan* pool = PacketBufMan_CreateNew(2048);
    uint64_t released = 0;
    {
        CountingQos qos(&clock);
        qos.StartQos("Video");
        const int64_t perMille = state.range(0);
        // The number of packets per skipped sequence number: 50 per mille gives 1000 / 50 = 20, so
        // seq 20, 40, … are never sent; 0 disables skipping.
        const uint32_t skipEvery = perMille > 0 ? static_cast<uint32_t>(1000 / perMille) : 0;
        uint16_t seq = 0;
        for (auto _ : state) {
            // seq is uint16_t and wraps after 65535, as RTP sequence numbers do.
            ++seq;
            if (skipEvery != 0 && seq % skipEvery == 0) {
                ++seq;
            }
            T_PacketBuffer* packet = pool->get(pool);
            packet->payloadLen = 900;
            packet->headerLen = RTP_SEND_HEADER_LEN;
            packet->seq = seq;
            PacketBuffer_HeaderRoom(packet)[MAX_HEADER_LEN - RTP_SEND_HEADER_LEN + 1] =
                RTP_PT_VIDEO;
            // Only a stored packet stays with the QoS object; otherwise it is released here so the
            // pool does not run dry.
            if (qos.MDPutPacketToQos(packet) != QOS_PUT_STORED) {
                packet->Release(packet);
            }
            qos.MDQosProcess();
            clock.Advance(1);
        }
        // Read inside the block because qos is destroyed at the closing brace, before the pool it
        // drew packets from is freed.
        released = qos.released;
    }
    PacketBufMan_Free(pool);
    state.SetItemsProcessed(static_cast<int64_t>(released));
}
BENCHMARK(BM_ReorderPutProcess)->Arg(0)->Arg(50)->Arg(100);

// A sender channel makes a stream of 900-byte payloads with 30 per cent
// parity; the receiver takes the datagrams, range(0) in per mille dropped.
void BM_ChannelReceive(benchmark::State& state) {
    FakeClock clock(1000);
    DatagramSink sink;
    CSDRTPSliceCommn sender(900, RTP_PT_VIDEO, "Video", &clock);
    sender.Create(0, nullptr, nullptr, &DatagramSink::Send, &sink);
    const std::vector<uint8_t> payload(900, 0x5A);
    for (int i = 0; i < 28 * 100; ++i) {
        sender.SendData(static_cast<int32_t>(payload.size()), payload.data(), 0, 0);
    }
    std::vector<DatagramSink::Datagram> datagrams = sink.Take();
    const int64_t perMille = state.range(0);
    // Drops the datagram at i % dropEvery == dropEvery - 1: at 50 per mille that is i = 19, 39, …,
    // one in 20.
    const size_t dropEvery = perMille > 0 ? static_cast<size_t>(1000 / perMille) : 0;

    class Counter : public CSDCommReciveProcess {
    public:
        void OnRecvData(int32_t, const uint8_t*) override { ++count; }
        uint64_t count = 0;
    } counter;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Building the receiver and copying the datagrams are excluded from timing; each pass gets
        // fresh copies because RecvRtpPacket receives a mutable pointer.
        state.PauseTiming();
        CSDRTPSliceCommn receiver(0, RTP_PT_VIDEO, "Video", &clock);
        receiver.SetPacketPoolSize(1600);
        receiver.Create(0, &counter, nullptr, &DatagramSink::Send, &sink);
        std::vector<DatagramSink::Datagram> copies = datagrams;
        state.ResumeTiming();
        for (size_t i = 0; i < copies.size(); ++i) {
            if (dropEvery != 0 && i % dropEvery == dropEvery - 1) {
                continue;
            }
            std::vector<uint8_t>& d = copies[i].bytes;
            receiver.RecvRtpPacket(d.data(), static_cast<int32_t>(d.size()));
            bytes += d.size();
        }
        // Stopping the receiver is excluded from timing too.
        state.PauseTiming();
        receiver.Stop();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // kIsRate divides the total of delivered payloads by the measured time.
    state.counters["payloads"] =
        benchmark::Counter(static_cast<double>(counter.count), benchmark::Counter::kIsRate);
    sender.Stop();
}
BENCHMARK(BM_ChannelReceive)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
