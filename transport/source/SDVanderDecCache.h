// Decode matrices of recent loss patterns, prepared for the multiply kernel.
//
// The rows a decode multiplies by depend only on (k, n) and on which packet
// stands in each of the k rows, so a group that lost the same packets as a
// recent one reuses that matrix instead of building and inverting it again:
// on a steady link the same few patterns come back group after group. The
// cache holds kEntries patterns and replaces the one used longest ago, so its
// memory stays bounded (a few kilobytes for the usual groups, at most
// kEntries prepared 76 x 76 matrices).
//
// Not thread-safe: it belongs to one decoder, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SDVanderCode.h"

class CSDVanderDecodeCache {
public:
    static constexpr int kEntries = 8;

    CSDVanderDecodeCache() = default;
    ~CSDVanderDecodeCache();
    CSDVanderDecodeCache(const CSDVanderDecodeCache&) = delete;
    CSDVanderDecodeCache& operator=(const CSDVanderDecodeCache&) = delete;

    // The prepared rows of the pattern's missing positions (index >= k), in
    // position order, or null when the pattern is not cached. index holds k
    // row numbers below n <= 2 * MAX_GROUP_SIZE.
    const uint8_t* Find(int k, int n, const int32_t* index);
    // Prepares `rows` coefficient rows of k bytes each (the pattern's missing
    // positions, in order) and keeps them for the pattern; returns the
    // prepared rows, or null when memory is short (nothing is kept then).
    const uint8_t* Insert(int k, int n, const int32_t* index, const uint8_t* coeffs, int rows);

private:
    struct Entry {
        int32_t k = 0;  // 0: unused
        int32_t n = 0;
        uint8_t index[MAX_GROUP_SIZE] = {};
        uint64_t lastUse = 0;
        uint8_t* tables = nullptr;
        size_t capacity = 0;
    };

    static bool Matches(const Entry& entry, int k, int n, const int32_t* index);
    Entry& Victim();

    Entry m_entries[kEntries];
    uint64_t m_uses = 0;
};
