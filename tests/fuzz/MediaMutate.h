// The record mutations of the media fuzz targets (inputs laid out as in
// MediaScript.h). Only fuzz targets include this header: it calls into
// libFuzzer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzMutate.h"
#include "MediaScript.h"

namespace mediamutate {

using fuzzmutate::Pick;
using fuzzmutate::Rng;
using mediascript::Record;

// One edit of the record list: a record's bytes mutated (and let grow), a
// record copied, dropped or moved, or its tag replaced by one below
// tagCount.
inline void MutateRecords(std::vector<Record>* records, Rng& rng, uint32_t tagCount) {
    if (records->empty()) {
        records->push_back(Record{static_cast<uint8_t>(Pick(rng, tagCount)), {}});
    }
    const uint32_t count = static_cast<uint32_t>(records->size());
    Record& one = (*records)[Pick(rng, count)];
    switch (Pick(rng, 6)) {
        case 0:
        case 1: {
            const size_t room = std::min(one.bytes.size() * 2 + 64, mediascript::kMaxRecord);
            fuzzmutate::MutateBytes(&one.bytes, room);
            break;
        }
        case 2: {
            const Record copy = one;
            records->insert(records->begin() + Pick(rng, count + 1), copy);
            break;
        }
        case 3:
            if (count > 1) {
                records->erase(records->begin() + Pick(rng, count));
            }
            break;
        case 4:
            std::swap(one, (*records)[Pick(rng, count)]);
            break;
        default:
            one.tag = static_cast<uint8_t>(Pick(rng, tagCount));
            break;
    }
}

// Writes the records back into data, or mutates data as plain bytes when
// they do not fit maxSize.
inline size_t Emit(const std::vector<Record>& records, uint8_t* data, size_t size, size_t maxSize) {
    return fuzzmutate::Emit(mediascript::Write(records), data, size, maxSize);
}

// The custom mutator of a target without edits of its own: one input in four
// mutated as plain bytes, the others by one record edit.
inline size_t MutateScript(uint8_t* data, size_t size, size_t maxSize, unsigned int seed,
                           uint32_t tagCount) {
    Rng rng(seed);
    if (Pick(rng, 4) == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::vector<Record> records = mediascript::Read(data, size);
    MutateRecords(&records, rng, tagCount);
    return Emit(records, data, size, maxSize);
}

}  // namespace mediamutate
