// The standard reflected CRC-32 (IEEE 802.3, polynomial 0x04C11DB7, least
// significant bit first; check value of "123456789" is 0xCBF43926).
//
// The table is built by the compiler, so it exists before any code runs and
// needs no start-up call; the TCP block check and the transport's framing
// check both read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sdcrc32 {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

constexpr uint32_t Reflect(uint32_t value, int bits) {
    uint32_t reflected = 0;
    for (int i = 0; i < bits; ++i) {
        if ((value >> i) & 1u) {
            reflected |= 1u << (bits - 1 - i);
        }
    }
    return reflected;
}

// Entry i: the reversed byte in the top of the word, eight shifts with the
// polynomial folded in whenever the top bit leaves, the whole word reversed.
constexpr uint32_t TableEntry(uint32_t index) {
    uint32_t value = Reflect(index, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) {
        value = (value & 0x80000000u) ? (value << 1) ^ kPolynomial : value << 1;
    }
    return Reflect(value, 32);
}

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        table[i] = TableEntry(i);
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace sdcrc32

// Continues a CRC register over more bytes; start the register at
// 0xFFFFFFFF and invert it at the end (SD_Crc32 does both).
constexpr uint32_t SD_Crc32Update(uint32_t reg, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        reg = sdcrc32::kTable[(reg ^ data[i]) & 0xFFu] ^ (reg >> 8);
    }
    return reg;
}

constexpr uint32_t SD_Crc32(const uint8_t* data, size_t length) {
    return ~SD_Crc32Update(0xFFFFFFFFu, data, length);
}

inline uint32_t SD_Crc32(const void* data, size_t length) {
    return SD_Crc32(static_cast<const uint8_t*>(data), length);
}

static_assert(sdcrc32::kTable[1] == 0x77073096u && sdcrc32::kTable[255] == 0x2D02EF8Du,
              "CRC-32 table differs from the standard reflected table");
