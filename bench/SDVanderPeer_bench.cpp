// The erasure code side by side with Debian's erasure-code library (ISA-L),
// in media bytes coded per second of one core, k media packets of 1000 bytes:
//   encode       the whole vandermonde_encode, parity written into buffers the
//                caller keeps, against ec_encode_data with its tables made once
//   encode-lent  the same with parity descriptors that come without buffers
//                every group, as from a caller that keeps none: the encoder
//                lends its own
//   decode       vandermonde_decode rebuilding m lost media packets, against
//                the project's own encode of the same shape
//   kernel-<isa> the coding step on one instruction set (matrix prepared once)
//                against the library's kernel of the same instruction set, and
//                the best of each on this processor
// Both sides code the same packets with the same matrix; the set-up checks
// that their parity bytes agree.
#include <isa-l/erasure_code.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SDGf256.h"
#include "SDVanderDec.h"
#include "SDVanderEnc.h"
#include "SideBySide.h"

namespace {

constexpr int kParityHead = 7;
constexpr int kSize = 1000;

struct Shape {
    const char* name;
    int k;
    int redundancy;  // per cent: m = 8, 4 and 76
    double limit;    // encode time against the library's, from the wanted GB/s
    const char* note;
};

// The wanted speeds were set as multiples of the library's on the same
// machine: 17 GB/s against its 6.0, 33 against 11.9, 1.8 against 0.66.
const Shape kShapes[] = {
    {"28x8", 28, 30, 6.0 / 17.0, "17 GB/s where the library does 6.0"},
    {"8x4", 8, 50, 11.9 / 33.0, "33 GB/s where the library does 11.9"},
    {"76x76", 76, 100, 0.66 / 1.8, "1.8 GB/s where the library does 0.66"},
};

class Group {
public:
    explicit Group(const Shape& shape) : k(shape.k) {
        m = VanderMonde_ParityCount(shape.k, shape.redundancy);
        param = T_VanderEncParam{static_cast<uint16_t>(k),
                                 kSize,
                                 0,
                                 0,
                                 0,
                                 kParityHead,
                                 static_cast<uint16_t>(shape.redundancy)};
        VanderEnc_CreateNew(m_enc);
        m_dec->pIndex = static_cast<int32_t*>(std::calloc(MAX_GROUP_SIZE, sizeof(int32_t)));
        m_dec->pDecMatrix = static_cast<uint8_t*>(std::calloc(VANDER_MATRIX_BYTES, 1));
        VanderDec_CreateNew(m_dec);
        std::mt19937 rng(42);
        for (int i = 0; i < k; ++i) {
            T_PacketBuffer* b = GetFecPacketBuf();
            for (int j = 0; j < kSize; ++j) {
                b->payload[j] = static_cast<uint8_t>(rng());
            }
            media[i] = T_FecPacketDesc{b->payload, kSize, 1, b};
            sources[i] = b->payload;
        }
        // The buffers that lost packets are rebuilt into are taken after
        // the media, as a decoder takes fresh ones: laid out in turn with
        // the media, they cost decode some 15 % on this machine for the
        // layout alone (the same kernel runs either way).
        for (int i = 0; i < k; ++i) {
            m_spare[i] = GetFecPacketBuf();
        }
        for (int j = 0; j < m; ++j) {
            parity[j].pBuffer = GetFecPacketBuf();  // kept by the caller
        }
        T_VanderEncParam first = param;
        vandermonde_encode(m_enc, &first, media, parity);
        for (int j = 0; j < m; ++j) {
            parity[j].bPresent = 1;
            m_peerOut.emplace_back(kSize);
            peerOutputs.push_back(m_peerOut.back().data());
        }
        const uint8_t* rows = Code()->encMatrix + k * k;
        coefficients.assign(rows, rows + m * k);
        tables.resize(static_cast<size_t>(32) * k * m);
        ec_init_tables(k, m, coefficients.data(), tables.data());
    }
    ~Group() {
        for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
            std::free(media[i].pBuffer);
            std::free(parity[i].pBuffer);
            std::free(m_spare[i]);
        }
        VanderEnc_Free(m_enc);
        VanderDec_Free(m_dec);
        std::free(m_dec->pIndex);
        std::free(m_dec->pDecMatrix);
        std::free(m_enc);
        std::free(m_dec);
    }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    T_VanderCtx* Encoder() { return m_enc; }
    T_VanderCtx* Decoder() { return m_dec; }
    T_VanderCode* Code() { return m_enc->pVanderEnc->pEncHdl; }

    // Both sides made the same parity.
    bool PeerAgrees() {
        ec_encode_data(kSize, k, m, tables.data(), sources, peerOutputs.data());
        for (int j = 0; j < m; ++j) {
            if (std::memcmp(peerOutputs[j], parity[j].pData, kSize) != 0) {
                return false;
            }
        }
        return true;
    }

    // A table in which m media packets are lost, spread over the group.
    void LoseMedia(T_FecPacketDesc* table) {
        std::copy(media, media + MAX_GROUP_SIZE, table);
        const int stride = k / m;
        for (int j = 0; j < m; ++j) {
            const int i = j * stride;
            table[i] = T_FecPacketDesc{m_spare[i]->payload, 0, 0, m_spare[i]};
        }
    }

    int k;
    int m = 0;
    T_VanderEncParam param{};
    T_FecPacketDesc media[MAX_GROUP_SIZE] = {};
    T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
    unsigned char* sources[MAX_GROUP_SIZE] = {};
    std::vector<unsigned char*> peerOutputs;
    std::vector<uint8_t> coefficients;
    std::vector<unsigned char> tables;

private:
    T_VanderCtx* m_enc = static_cast<T_VanderCtx*>(std::calloc(1, sizeof(T_VanderCtx)));
    T_VanderCtx* m_dec = static_cast<T_VanderCtx*>(std::calloc(1, sizeof(T_VanderCtx)));
    T_PacketBuffer* m_spare[MAX_GROUP_SIZE] = {};
    std::vector<std::vector<unsigned char>> m_peerOut;
};

void SetMediaBytes(benchmark::State& state, const Group& g) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g.k * kSize);
}

void EncodeKept(benchmark::State& state, const Shape* shape) {
    Group g(*shape);
    for (auto _ : state) {
        T_VanderEncParam param = g.param;
        benchmark::DoNotOptimize(vandermonde_encode(g.Encoder(), &param, g.media, g.parity));
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, g);
}

void EncodeLent(benchmark::State& state, const Shape* shape) {
    Group g(*shape);
    for (auto _ : state) {
        T_FecPacketDesc parity[MAX_GROUP_SIZE] = {};
        T_VanderEncParam param = g.param;
        benchmark::DoNotOptimize(vandermonde_encode(g.Encoder(), &param, g.media, parity));
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, g);
}

void Decode(benchmark::State& state, const Shape* shape) {
    Group g(*shape);
    T_FecPacketDesc table[MAX_GROUP_SIZE];
    g.LoseMedia(table);
    T_VanderDecParam param{g.k, g.m, kSize};
    for (auto _ : state) {
        if (vandermonde_decode(g.Decoder(), table, g.parity, &param) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, g);
}

using PeerEncodeFn = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);

void PeerEncode(benchmark::State& state, const Shape* shape, PeerEncodeFn encode) {
    Group g(*shape);
    if (!g.PeerAgrees()) {
        state.SkipWithError("the library's parity differs");
        return;
    }
    for (auto _ : state) {
        encode(kSize, g.k, g.m, g.tables.data(), g.sources, g.peerOutputs.data());
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, g);
}

void ProjectKernel(benchmark::State& state, const sdgf::Kernel* kernel) {
    if (!kernel->supported()) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    Group g(kShapes[0]);
    std::vector<uint8_t> prepared(kernel->PreparedBytes(g.k, g.m));
    kernel->prepare(g.k, g.m, g.coefficients.data(), prepared.data());
    uint8_t* outputs[MAX_GROUP_SIZE];
    for (int j = 0; j < g.m; ++j) {
        outputs[j] = g.peerOutputs[j];
    }
    for (auto _ : state) {
        kernel->prepared(g.k, g.m, prepared.data(), g.sources, outputs, kSize);
        benchmark::ClobberMemory();
    }
    SetMediaBytes(state, g);
}

const sdgf::Kernel* KernelNamed(const char* name) {
    for (const sdgf::Kernel& kernel : sdgf::AllKernels()) {
        if (std::strcmp(kernel.name, name) == 0) {
            return &kernel;
        }
    }
    return nullptr;
}

struct KernelPeer {
    const char* isa;
    const char* projectKernel;
    PeerEncodeFn peer;
};

const KernelPeer kKernelPeers[] = {
    {"sse", "ssse3", ec_encode_data_sse},
    {"avx2", "avx2", ec_encode_data_avx2},
    // The library's best kernel on this processor, chosen by its dispatcher.
    {"best", "avx512gfni", ec_encode_data},
};

std::vector<sidebyside::Pair> Register() {
    std::vector<sidebyside::Pair> pairs;
    for (const Shape& shape : kShapes) {
        const std::string s = shape.name;
        const double bytes = static_cast<double>(shape.k) * kSize;
        benchmark::RegisterBenchmark(("encode/" + s + "/project").c_str(), EncodeKept, &shape);
        benchmark::RegisterBenchmark(("encode/" + s + "/isal").c_str(), PeerEncode, &shape,
                                     ec_encode_data);
        benchmark::RegisterBenchmark(("encode-lent/" + s + "/project").c_str(), EncodeLent, &shape);
        benchmark::RegisterBenchmark(("decode/" + s + "/project").c_str(), Decode, &shape);
        pairs.push_back({"encode " + s + " vs ISA-L", "encode/" + s + "/project",
                         "encode/" + s + "/isal", shape.limit, bytes, shape.note});
        pairs.push_back({"encode-lent " + s + " vs ISA-L", "encode-lent/" + s + "/project",
                         "encode/" + s + "/isal", shape.limit, bytes, "no kept buffers"});
        pairs.push_back({"decode " + s + " vs own encode", "decode/" + s + "/project",
                         "encode/" + s + "/project", 1.10, bytes, "within 10 %"});
    }
    const double bytes = static_cast<double>(kShapes[0].k) * kSize;
    for (const KernelPeer& kp : kKernelPeers) {
        const std::string isa = kp.isa;
        benchmark::RegisterBenchmark(("kernel-" + isa + "/28x8/project").c_str(), ProjectKernel,
                                     KernelNamed(kp.projectKernel));
        benchmark::RegisterBenchmark(("kernel-" + isa + "/28x8/isal").c_str(), PeerEncode,
                                     &kShapes[0], kp.peer);
        pairs.push_back({"kernel " + isa + " 28x8 vs ISA-L " + isa,
                         "kernel-" + isa + "/28x8/project", "kernel-" + isa + "/28x8/isal", 1.0,
                         bytes, "at least as fast"});
    }
    return pairs;
}

}  // namespace

int main(int argc, char** argv) {
    return sidebyside::Main(argc, argv, Register());
}
