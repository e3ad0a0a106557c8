// Throughput of the Vandermonde erasure code in bytes of media per second:
// k media packets of `size` bytes protected by m parity packets.
//   Encode      vandermonde_encode, parity into the encoder's own buffers
//   EncodeCore  the coding step alone, into parity buffers kept across groups
//   Decode      vandermonde_decode rebuilding m lost media packets
//   Kernel/<n>  each multiply kernel at (28, 8, 1000)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "SDGf256.h"
#include "SDVanderDec.h"
#include "SDVanderEnc.h"

namespace {

// Passed unchanged as the sixth field of every T_VanderEncParam that Param builds.
constexpr int kParityHead = 7;

// One benchmark configuration, chosen from kShapes by the benchmark's argument.
struct Shape {
    int k;
    int redundancy;  // per cent; gives m = 8, 4 and 76 for the shapes below
    int size;
};

// Shared set-up: encoder and decoder contexts, k media packets of random bytes, one encode so that
// parity exists for BM_EncodeCore, BM_Decode and BM_Kernel, and one spare buffer per media slot
// for the decode to rebuild into.
struct Bench {
    explicit Bench(const Shape& s) : shape(s) {
        VanderEnc_CreateNew(enc);
        // The decoder's index and matrix arrays are put in place before VanderDec_CreateNew runs,
        // and this object frees them itself after VanderDec_Free.
        dec->pIndex = static_cast<int32_t*>(std::calloc(MAX_GROUP_SIZE, sizeof(int32_t)));
        dec->pDecMatrix = static_cast<uint8_t*>(std::calloc(VANDER_MATRIX_BYTES, 1));
        VanderDec_CreateNew(dec);
        m = VanderMonde_ParityCount(s.k, s.redundancy);
        // A fixed seed gives every run and every benchmark the same media bytes.
        std::mt19937 rng(42);
        for (int i = 0; i < s.k; ++i) {
            T_PacketBuffer* b = GetFecPacketBuf();
            for (int j = 0; j < s.size; ++j) {
                b->payload[j] = static_cast<uint8_t>(rng());
            }
            // The third field is 1 here, where BM_Decode writes 0 for a lost packet.
            media[i] = T_FecPacketDesc{b->payload, s.size, 1, b};
            spare[i] = GetFecPacketBuf();
        }
        T_VanderEncParam param = Param();
        // This single encode fills the parity table that the other benchmarks reuse.
        vandermonde_encode(enc, &param, media, parity);
        for (int j = 0; j < m; ++j) {
            // Decode reads parity packets only where this flag is set.
            parity[j].bPresent = 1;
        }
    }
    ~Bench() {
        // Slots at k and beyond are still null from the zero initialisers, and std::free ignores
        // null.
        for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
            std::free(media[i].pBuffer);
            std::free(spare[i]);
        }
        VanderEnc_Free(enc);
        VanderDec_Free(dec);
        std::free(dec->pIndex);
        std::free(dec->pDecMatrix);
        std::free(enc);
        std::free(dec);
    }
    // Builds the encoder parameters from the shape; the same value is rebuilt for every encode
    // call.
    T_VanderEncParam Param() const {
        return T_VanderEncParam{static_cast<uint16_t>(shape.k),
                                static_cast<uint16_t>(shape.size),
                                0,
                                0,
                                0,
                                kParityHead,
                                static_cast<uint16_t>(shape.redundancy)};
    }

    Shape shape;
    int m = 0;
    // Allocated in the member initialisers, so both contexts exist and are zeroed before the
    // constructor body writes dec->pIndex.
    T_VanderCtx* enc = static_cast<T_VanderCtx*>(std::calloc(1, sizeof(T_VanderCtx)));
    T_VanderCtx* dec = static_cast<T_VanderCtx*>(std::calloc(1, sizeof(T_VanderCtx)));
    T_FecPacketDesc media[MAX_GROUP_SIZE] = {};
    T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
    T_PacketBuffer* spare[MAX_GROUP_SIZE] = {};
};

// Index 0, 1 and 2 are the benchmark argument that ShapeArgs registers.
const Shape kShapes[] = {{28, 30, 1000}, {8, 50, 1000}, {76, 100, 1000}};

void SetMediaBytes(benchmark::State& state, const Shape& s) {
    // Only media bytes count, not parity: for shape 0 that is 28 * 1000 = 28000 bytes per
    // iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.k * s.size);
}

void BM_Encode(benchmark::State& state) {
    Bench b(kShapes[state.range(0)]);
    for (auto _ : state) {
        // A fresh, empty parity table on every iteration, so the encoder supplies the buffers
        // itself.
        T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
        T_VanderEncParam param = b.Param();
        benchmark::DoNotOptimize(vandermonde_encode(b.enc, &param, b.media, parity));
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, b.shape);
}

void BM_EncodeCore(benchmark::State& state) {
    Bench b(kShapes[state.range(0)]);
    // The coding handle is read once, after the constructor's encode has run.
    T_VanderCode* code = b.enc->pVanderEnc->pEncHdl;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            vander_monde_encode(b.enc, code, b.media, b.parity, b.shape.k, b.m, b.shape.size));
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, b.shape);
}

// The first m media packets are lost (spread out for m < k: every k/m-th).
void BM_Decode(benchmark::State& state) {
    Bench b(kShapes[state.range(0)]);
    const Shape& s = b.shape;
    T_FecPacketDesc table[MAX_GROUP_SIZE];
    std::copy(b.media, b.media + MAX_GROUP_SIZE, table);
    // Loss positions: 28 / 8 = 3 gives 0, 3, ..., 21; 8 / 4 = 2 gives 0, 2, 4, 6; 76 / 76 = 1
    // loses every media packet.
    const int stride = s.k / b.m;
    for (int j = 0; j < b.m; ++j) {
        const int i = j * stride;
        // A lost slot points at the spare buffer with length and flag 0, so the decode writes
        // there and the original media stays intact.
        table[i] = T_FecPacketDesc{b.spare[i]->payload, 0, 0, b.spare[i]};
    }
    T_VanderDecParam param{s.k, b.m, s.size};
    for (auto _ : state) {
        // A nonzero return ends the run and reports it as an error rather than a figure.
        if (vandermonde_decode(b.dec, table, b.parity, &param) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, s);
}

void BM_Kernel(benchmark::State& state) {
    const sdgf::Kernel& kernel = sdgf::AllKernels()[state.range(0)];
    if (!kernel.supported()) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    Bench b(kShapes[0]);
    const uint8_t* src[MAX_GROUP_SIZE];
    uint8_t* dst[MAX_GROUP_SIZE];
    for (int i = 0; i < b.shape.k; ++i) {
        src[i] = b.media[i].pData;
    }
    for (int j = 0; j < b.m; ++j) {
        dst[j] = b.parity[j].pData;
    }
    // Coefficients start at offset k * k of the encoding matrix, 784 bytes in for k = 28.
    const uint8_t* coeffs = b.enc->pVanderEnc->pEncHdl->encMatrix + b.shape.k * b.shape.k;
    for (auto _ : state) {
        // The kernel writes straight into the parity buffers made by the constructor.
        kernel.fn(b.shape.k, b.m, coeffs, src, dst, static_cast<size_t>(b.shape.size));
        benchmark::ClobberMemory();
    }
    state.SetLabel(kernel.name);
    SetMediaBytes(state, b.shape);
}

void ShapeArgs(benchmark::internal::Benchmark* bench) {
    // The label lists the three shapes in argument order.
    bench->ArgName("k28m8_k8m4_k76m76");
    for (int i = 0; i < 3; ++i) {
        bench->Arg(i);
    }
}

BENCHMARK(BM_Encode)->Apply(ShapeArgs);
BENCHMARK(BM_EncodeCore)->Apply(ShapeArgs);
BENCHMARK(BM_Decode)->Apply(ShapeArgs);
// One run per kernel, indexed 0 to AllKernels().size() - 1.
BENCHMARK(BM_Kernel)->DenseRange(0, static_cast<int>(sdgf::AllKernels().size()) - 1);

}  // namespace

BENCHMARK_MAIN();
