// Fuzz target: the H.264 byte-stream readers of the codecs. The input is one
// Annex B buffer, read the way the receive and send paths read access units:
//   - the start-code search at every alignment, checked against a plain
//     byte-by-byte search, and every block kernel this processor runs
//     checked against the byte loop;
//   - the NAL unit walk, with the picture size of every unit read as a
//     sequence parameter set (a size is whole macroblocks within the level
//     limits) and the size of the first SPS;
//   - the Exp-Golomb and plain bit readers run over the whole buffer;
//   - the hardware encoders' filter, whose output must be a byte stream no
//     longer than the input that holds no SEI, delimiter or filler unit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "SDH264StartCode.h"
#include "SDH264_Codec_Common.h"

namespace {

void Fail(const char* what, size_t at) {
    fprintf(stderr, "h264: %s (at %zu)\n", what, at);
    abort();
}

const uint8_t* PlainFind(const uint8_t* begin, const uint8_t* end) {
    for (const uint8_t* p = begin; end - p >= 3; ++p) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            return p;
        }
    }
    return end;
}

void CheckStartCodes(const uint8_t* data, size_t size) {
    // A copy at each alignment of the 64-byte blocks' first bytes.
    std::vector<uint8_t> room(size + 128);
    for (size_t shift : {size_t{0}, size_t{1}, size_t{17}, size_t{63}}) {
        uint8_t* copy = room.data() + shift;
        if (size > 0) {
            memcpy(copy, data, size);
        }
        for (size_t from : {size_t{0}, size_t{1}, size_t{2}, size / 2}) {
            if (from > size) {
                continue;
            }
            if (AVCFindStartCode(copy + from, copy + size) != PlainFind(copy + from, copy + size)) {
                Fail("start code search", from);
            }
        }
    }
    // Each kernel from the first aligned block that has two bytes before it.
    const auto base = reinterpret_cast<uintptr_t>(room.data());
    const size_t first = ((base + 2 + 63) & ~uintptr_t{63}) - base;
    if (first > room.size()) {
        return;
    }
    memset(room.data(), 0, room.size());
    if (size > 0) {
        memcpy(room.data() + first - 2, data, std::min(size, room.size() - first + 2));
    }
    const uint8_t* block = room.data() + first;
    const uint8_t* end = room.data() + first - 2 + std::min(size, room.size() - first + 2);
    const uint8_t* expectedRest = nullptr;
    const uint8_t* expected = sdh264::ScanBlocksBytewise(block, end, &expectedRest);
    for (const sdh264::StartCodeKernel& kernel : sdh264::AllStartCodeKernels()) {
        if (!kernel.supported()) {
            continue;
        }
        const uint8_t* rest = nullptr;
        const uint8_t* found = kernel.scan(block, end, &rest);
        if (found != expected || (found == nullptr && rest != expectedRest)) {
            fprintf(stderr, "h264: kernel %s\n", kernel.name);
            Fail("block kernel", static_cast<size_t>(found != nullptr ? found - block : 0));
        }
    }
}

void CheckUnits(const uint8_t* data, size_t size) {
    AVCWalkNalUnits(data, data + size, [&](const T_AVCNalUnit& unit) {
        if (unit.data < data || unit.data + unit.len > data + size || unit.len == 0 ||
            (unit.startCodeZeros != 2 && unit.startCodeZeros != 3)) {
            Fail("unit walk", static_cast<size_t>(unit.data - data));
        }
        int32_t width = -1;
        int32_t height = -1;
        if (AVCParseSpsSize(unit.data, unit.len, &width, &height)) {
            if (AVCNalType(unit.data[0]) != AVC_NAL_SPS || width <= 0 || height <= 0 ||
                width % 16 != 0 || height % 16 != 0 ||
                static_cast<uint32_t>(width) > AVC_MAX_SIZE_MBS * 16 ||
                static_cast<uint32_t>(height) > AVC_MAX_SIZE_MBS * 16) {
                fprintf(stderr, "h264: SPS size %dx%d\n", width, height);
                Fail("sequence parameter set", static_cast<size_t>(unit.data - data));
            }
        } else if (width != -1 || height != -1) {
            Fail("refused SPS wrote a size", static_cast<size_t>(unit.data - data));
        }
        return true;
    });
    int32_t width = 0;
    int32_t height = 0;
    AVCFindSpsSize(data, static_cast<uint32_t>(size), &width, &height);
    // The head of an access unit points only into it, at an SPS.
    const T_AVCAccessUnitHead head = AVCReadAccessUnitHead(data, static_cast<uint32_t>(size));
    if (head.sliceType > AVC_NAL_IDR ||
        (head.sps != nullptr &&
         (head.sps < data || head.sps + head.spsLen > data + size || head.spsLen == 0 ||
          AVCNalType(head.sps[0]) != AVC_NAL_SPS || !head.parameterSets))) {
        Fail("access unit head", head.sps != nullptr ? static_cast<size_t>(head.sps - data) : 0);
    }
}

void CheckBitReaders(const uint8_t* data, size_t size) {
    const auto len = static_cast<uint32_t>(size);
    const uint64_t bits = uint64_t{len} * 8;
    uint32_t pos = 0;
    for (uint32_t i = 0; pos <= bits && i < 4 * len + 4; ++i) {
        const uint32_t before = pos;
        switch (i % 3) {
            case 0:
                AVCReadUE(pos, data, len);
                break;
            case 1:
                AVCReadSE(pos, data, len);
                break;
            default:
                AVCReadBits(i % 33, pos, data, len);
                break;
        }
        if (pos < before) {
            Fail("bit cursor went back", before);
        }
    }
}

void CheckFilter(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(size + 1);
    int32_t outLen = -1;
    const bool wrote = AVCFilterNalUnits(data, static_cast<int32_t>(size), out.data(), &outLen);
    if (outLen < 0 || static_cast<size_t>(outLen) > size || wrote != (outLen > 0)) {
        fprintf(stderr, "h264: filter wrote %d of %zu\n", outLen, size);
        Fail("filter length", 0);
    }
    AVCWalkNalUnits(out.data(), out.data() + outLen, [&](const T_AVCNalUnit& unit) {
        const uint8_t type = AVCNalType(unit.data[0]);
        if (type == AVC_NAL_SEI || type == AVC_NAL_AUD || type == AVC_NAL_FILLER) {
            Fail("filter kept a unit it drops", static_cast<size_t>(unit.data - out.data()));
        }
        return true;
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The exact-size copy puts every read past the end in ASan's red zone.
    const std::vector<uint8_t> buffer(data, data + size);
    CheckStartCodes(buffer.data(), size);
    CheckUnits(buffer.data(), size);
    CheckBitReaders(buffer.data(), size);
    CheckFilter(buffer.data(), size);
    return 0;
}
