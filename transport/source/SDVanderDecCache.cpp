/*
 * Caches the decode rows for up to kEntries loss patterns, keyed by k, n and the k row numbers.
 * Find looks up a pattern and marks it as just used. Insert overwrites the least recently used
 * entry and fills it with tables that the active kernel prepares. Each entry keeps its table
 * buffer until the destructor frees it.
 */
#include "SDVanderDecCache.h"

#include "SDGf256.h"

CSDVanderDecodeCache::~CSDVanderDecodeCache() {
    for (Entry& entry : m_entries) {
        VanderMonde_FreePrepared(entry.tables);
    }
}

bool CSDVanderDecodeCache::Matches(const Entry& entry, int k, int n, const int32_t* index) {
    if (entry.k != k || entry.n != n) {
        return false;
    }
    for (int i = 0; i < k; ++i) {
        if (entry.index[i] != index[i]) {
            return false;
        }
    }
    return true;
}

const uint8_t* CSDVanderDecodeCache::Find(int k, int n, const int32_t* index) {
    for (Entry& entry : m_entries) {
        if (Matches(entry, k, n, index)) {
            // A rising counter stamps the entry, which lets Victim pick the one used longest ago.
            entry.lastUse = ++m_uses;
            return entry.tables;
        }
    }
    return nullptr;
}

CSDVanderDecodeCache::Entry& CSDVanderDecodeCache::Victim() {
    Entry* oldest = &m_entries[0];
    for (Entry& entry : m_entries) {
        // Unused and failed entries keep lastUse 0, so they are picked first; ties go to the
        // lowest slot.
        if (entry.lastUse < oldest->lastUse) {
            oldest = &entry;
        }
    }
    return *oldest;
}

const uint8_t* CSDVanderDecodeCache::Insert(int k, int n, const int32_t* index,
                                            const uint8_t* coeffs, int rows) {
    if (k < 1 || k > MAX_GROUP_SIZE || n > 2 * MAX_GROUP_SIZE || rows < 1 || rows > k) {
        return nullptr;
    }
    Entry& entry = Victim();
    // A failed allocation below then leaves no entry that Find could match.
    entry.k = 0;  // unusable until filled
    const size_t bytes = VanderMonde_PreparedBytes(k, rows);
    // A buffer big enough for an earlier, larger pattern is reused without reallocating.
    if (entry.capacity < bytes) {
        VanderMonde_FreePrepared(entry.tables);
        entry.tables = VanderMonde_AllocPrepared(bytes);
        entry.capacity = entry.tables != nullptr ? bytes : 0;
        if (entry.tables == nullptr) {
            // Stamping it 0 makes this empty slot the next victim.
            entry.lastUse = 0;
            return nullptr;
        }
    }
    sdgf::ActiveKernel().prepare(k, rows, coeffs, entry.tables);
    for (int i = 0; i < k; ++i) {
        entry.index[i] = static_cast<uint8_t>(index[i]);
    }
    entry.k = k;
    entry.n = n;
    entry.lastUse = ++m_uses;
    return entry.tables;
}
