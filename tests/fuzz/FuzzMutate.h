// Building blocks of the structure-aware mutators. Only fuzz targets include
// this header: it calls into libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// libFuzzer's own byte mutator.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace fuzzmutate {

// Every custom mutator draws from a generator seeded by libFuzzer.
using Rng = std::minstd_rand;

inline uint32_t Pick(Rng& rng, uint32_t count) {
    return count == 0 ? 0 : static_cast<uint32_t>(rng() % count);
}

// Mutates bytes with libFuzzer's mutator, letting them grow up to maxSize.
inline void MutateBytes(std::vector<uint8_t>* bytes, size_t maxSize) {
    const size_t used = bytes->size();
    bytes->resize(maxSize > used ? maxSize : used);
    if (bytes->empty()) {
        return;
    }
    bytes->resize(LLVMFuzzerMutate(bytes->data(), used, bytes->size()));
}

// Copies out into data when it fits in maxSize; else falls back to a plain
// mutation of data. Answers the new size.
inline size_t Emit(const std::vector<uint8_t>& out, uint8_t* data, size_t size, size_t maxSize) {
    if (out.size() > maxSize) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    if (!out.empty()) {
        std::memcpy(data, out.data(), out.size());
    }
    return out.size();
}

}  // namespace fuzzmutate
