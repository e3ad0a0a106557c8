// Fuzz target: the H.264 decoder (CX264_Decoder::Decode) on received access
// units. The input is a run of records (MediaScript.h): the first one holds
// the settings (output layout and output buffer size), every other one is
// one access unit handed to Decode in turn, as the receive path hands frames.
//
// FFmpeg is not instrumented: the fuzzer steers our wrapper (the parser
// loop, the picture copy and conversion, the size checks). To keep each run
// short, inputs whose sequence parameter sets announce pictures above
// 256 x 256 (or that cannot be read) are left out; the decoder's own limit
// for larger pictures is the unit tests'.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzMutate.h"
#include "FuzzSupport.h"
#include "MediaMutate.h"
#include "MediaScript.h"
#include "SDH264_Codec_Common.h"
#include "SDX264_Decoder.h"

namespace {

using mediascript::Bytes;
using mediascript::Record;

constexpr int32_t kMaxSide = 256;
// Room for the largest picture let in, in the widest layout.
constexpr int32_t kOutBytes = kMaxSide * kMaxSide * 4;

bool SmallPictures(const Bytes& unit) {
    bool small = true;
    AVCWalkNalUnits(unit.data(), unit.data() + unit.size(), [&](const T_AVCNalUnit& nal) {
        if (AVCNalType(nal.data[0]) == AVC_NAL_SPS) {
            int32_t width = 0;
            int32_t height = 0;
            small = AVCParseSpsSize(nal.data, nal.len, &width, &height) && width <= kMaxSide &&
                    height <= kMaxSide;
        }
        return small;
    });
    return small;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<Record> records = mediascript::Read(data, size);
    for (size_t i = 1; i < records.size(); ++i) {
        if (!SmallPictures(records[i].bytes)) {
            return -1;  // not added to the corpus
        }
    }
    const Bytes settings = records.empty() ? Bytes{} : records[0].bytes;
    const uint8_t format = settings.empty() ? X264_DEC_OUT_I420 : settings[0] % 5;
    // Mostly room for any picture; sometimes too little, so that the refusal runs.
    const uint32_t cut = mediascript::Le16(settings, 1);
    const int32_t capacity = cut % 8 == 1 ? static_cast<int32_t>(cut) : kOutBytes;

    CX264_Decoder decoder;
    if (!decoder.Open() || !decoder.SetOutputFormat(format)) {
        abort();
    }
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    for (size_t i = 1; i < records.size(); ++i) {
        const Bytes& unit = records[i].bytes;
        int32_t width = 0;
        int32_t height = 0;
        const int32_t written = decoder.Decode(unit.data(), static_cast<int32_t>(unit.size()),
                                               out.data(), capacity, &width, &height);
        if (written < 0 || written > capacity) {
            fprintf(stderr, "decoder: %d bytes written into %d\n", written, capacity);
            abort();
        }
        fuzzsupport::TouchBytes(out.data(), static_cast<size_t>(written));
    }
    decoder.Close();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return mediamutate::MutateScript(data, size, maxSize, seed, 1);
}
