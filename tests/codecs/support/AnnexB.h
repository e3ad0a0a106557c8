// NAL units of H.264 Annex B byte streams, found by a plain byte scan that
// shares nothing with the code under test:
//
//   FindNalUnits      every unit with its start code, header and end
//   NalTypes          the unit types in order (7, 8, 5, ...)
//   LeadingNalType    the type of an access unit's first unit
//   SplitAccessUnits  a stream cut into access units
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MediaFiles.h"

namespace mediatest {

struct NalUnit {
    size_t start;   // offset of its start code (a zero byte in front counts)
    size_t header;  // offset of its NAL header byte
    size_t end;     // one past its last byte (the next start code's offset)
    int type;       // nal_unit_type
};

inline std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const size_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        if (!units.empty()) {
            units.back().end = start;
        }
        units.push_back(NalUnit{start, i + 3, size, data[i + 3] & 0x1F});
        i += 2;
    }
    return units;
}

inline std::vector<uint8_t> NalTypes(const uint8_t* data, size_t size) {
    std::vector<uint8_t> types;
    for (const NalUnit& unit : FindNalUnits(data, size)) {
        types.push_back(static_cast<uint8_t>(unit.type));
    }
    return types;
}

// The type of the first NAL unit of an access unit, -1 when it does not
// begin with a start code.
inline int LeadingNalType(const Bytes& unit) {
    const std::vector<NalUnit> nals = FindNalUnits(unit.data(), unit.size());
    return nals.empty() || nals.front().start != 0 ? -1 : nals.front().type;
}

// Cuts an Annex B stream into access units (each with its parameter sets and
// SEI), by the first-NAL-of-an-access-unit rules: a delimiter, parameter set
// or SEI after a coded slice, or a slice whose first_mb_in_slice is 0.
inline std::vector<Bytes> SplitAccessUnits(const Bytes& stream) {
    std::vector<Bytes> units;
    const std::vector<NalUnit> nals = FindNalUnits(stream.data(), stream.size());
    size_t unitStart = nals.empty() ? 0 : nals.front().start;
    bool hasSlice = false;
    for (const NalUnit& nal : nals) {
        const bool slice = nal.type >= 1 && nal.type <= 5;
        const bool leader = nal.type == 6 || nal.type == 7 || nal.type == 8 || nal.type == 9 ||
                            (nal.type >= 14 && nal.type <= 18);
        const bool firstSlice =
            slice && nal.header + 1 < nal.end && (stream[nal.header + 1] & 0x80) != 0;
        if (hasSlice && (leader || firstSlice)) {
            units.emplace_back(stream.begin() + unitStart, stream.begin() + nal.start);
            unitStart = nal.start;
            hasSlice = false;
        }
        hasSlice = hasSlice || slice;
    }
    if (!nals.empty()) {
        units.emplace_back(stream.begin() + unitStart, stream.end());
    }
    return units;
}

}  // namespace mediatest
