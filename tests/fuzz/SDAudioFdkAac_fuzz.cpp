// Fuzz target: the AAC side of the receive path. The input is a run of
// records (MediaScript.h), each one received audio payload handed in turn to
// one coder:
//
//   tag % 3 == 0  DecodeAndDeliver, the sink checks what it is handed
//   tag % 3 == 1  Decode into a PCM buffer of the record's first two bytes
//                 (mod 20481), so that short buffers meet large frames
//   tag % 3 == 2  ParseAdtsHeader
//
// FDK-AAC is not instrumented; the fuzzer steers our feeding of its input
// buffer (backlog, overflow, refusals) and the copies out of it.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzMutate.h"
#include "FuzzSupport.h"
#include "MediaMutate.h"
#include "MediaScript.h"
#include "SDAudioFdkAac.h"

namespace {

using mediascript::Bytes;
using mediascript::Record;

constexpr uint32_t kTags = 3;

int32_t Sink(void* /*context*/, int32_t streamIndex, const uint8_t* pcm, int32_t bytes) {
    if (streamIndex != 0 || bytes < 0 || bytes > AAC_DELIVERY_BYTES ||
        (bytes > 0 && pcm == nullptr)) {
        fprintf(stderr, "aac: %d bytes delivered on stream %d\n", bytes, streamIndex);
        abort();
    }
    fuzzsupport::TouchBytes(pcm, static_cast<size_t>(bytes));
    return 0;
}

void Decode(CSDAudioFdkAac& coder, const Bytes& payload) {
    const int32_t capacity =
        static_cast<int32_t>(mediascript::Le16(payload, 0) % (AAC_DELIVERY_BYTES + 1));
    // Exactly the capacity: a write past it lands in ASan's red zone.
    std::vector<uint8_t> pcm(static_cast<size_t>(capacity));
    int32_t bytes = -1;
    const int result = coder.Decode(payload.data(), static_cast<int32_t>(payload.size()),
                                    pcm.data(), capacity, &bytes);
    if ((result != 0 && result != 1) || bytes < 0 || bytes > capacity) {
        fprintf(stderr, "aac: decode %d, %d bytes into %d\n", result, bytes, capacity);
        abort();
    }
}

void ParseHeader(const Bytes& payload) {
    int32_t rate = -1;
    int32_t channels = -1;
    int32_t bits = -1;
    if (CSDAudioFdkAac::ParseAdtsHeader(payload.data(), static_cast<int32_t>(payload.size()), &rate,
                                        &channels, &bits) == 1 &&
        (rate <= 0 || channels < 1 || channels > 2 || bits != 16)) {
        fprintf(stderr, "aac: header %d Hz, %d channels, %d bits\n", rate, channels, bits);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSDAudioFdkAac coder;
    if (coder.Open() != 1) {
        abort();
    }
    for (const Record& record : mediascript::Read(data, size)) {
        switch (record.tag % kTags) {
            case 0:
                coder.DecodeAndDeliver(record.bytes.data(),
                                       static_cast<int32_t>(record.bytes.size()), &Sink, nullptr);
                break;
            case 1:
                Decode(coder, record.bytes);
                break;
            default:
                ParseHeader(record.bytes);
                break;
        }
    }
    coder.Close();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return mediamutate::MutateScript(data, size, maxSize, seed, kTags);
}
