// The seeds of the media fuzz targets, made by this system's own sending
// side: access units from our H.264 encoder (baseline and high profile),
// ADTS frames from our AAC coder, and receive sessions of terminal packets
// cut and stamped as the sending terminal does it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mediaseeds {

// (target, seed name, bytes)
using SeedWriter =
    std::function<void(const std::string&, const std::string&, const std::vector<uint8_t>&)>;

void WriteAll(const SeedWriter& write);

}  // namespace mediaseeds
