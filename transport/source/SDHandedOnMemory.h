// The payloads a channel handed on lately, so that none goes on twice. The
// FEC decoder rebuilds what its group lacks; when the window started over
// inside a group (a line that took the stream back after a pause, a stream
// taken up in the middle of one), it takes the group's earlier packets for
// lost and rebuilds them, though they went on before. Every payload carries
// its framing block's random tag in its first bytes, so two of a stream
// never begin alike.
//
// One thread (the channel's receive path) uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t HANDED_ON_MEMORY = 64;      // payloads remembered
constexpr int32_t HANDED_ON_KEY_BYTES = 48;  // of each payload's front

class CSDHandedOnMemory {
public:
    // True when the payload was handed on lately; otherwise notes it.
    bool Repeats(const uint8_t* payload, int32_t len) {
        const uint64_t key = Key(payload, len);
        for (const uint64_t seen : m_keys) {
            if (seen == key) {
                return true;
            }
        }
        m_keys[m_nNext] = key;
        m_nNext = (m_nNext + 1) % HANDED_ON_MEMORY;
        return false;
    }
    void Clear() {
        m_keys.fill(0);
        m_nNext = 0;
    }

private:
    // FNV-1a over the length and the front bytes; never 0, the empty mark.
    static uint64_t Key(const uint8_t* payload, int32_t len) {
        uint64_t hash = 14695981039346656037ull ^ static_cast<uint32_t>(len);
        const int32_t count = len < HANDED_ON_KEY_BYTES ? len : HANDED_ON_KEY_BYTES;
        for (int32_t i = 0; i < count; ++i) {
            hash = (hash ^ payload[i]) * 1099511628211ull;
        }
        return hash != 0 ? hash : 1;
    }

    std::array<uint64_t, HANDED_ON_MEMORY> m_keys{};
    size_t m_nNext = 0;
};
