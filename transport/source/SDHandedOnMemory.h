// The packets a channel handed on lately, so that none goes on twice. The
// FEC decoder rebuilds what its group lacks; when the window started over
// inside a group (a line that took the stream back after a pause, a stream
// taken up in the middle of one), it takes the group's earlier packets for
// lost and rebuilds them, though they went on before. A rebuilt packet is
// the one sent, byte for byte, under the same sequence number and time
// stamp: those and its payload's front make the key.
//
// The payload alone would not do: an honest stream sends one payload again
// and again (digital silence encodes to the same frame each time), and the
// framing block's random tag in front of it has only 10001 values, so that
// two of 64 remembered would begin alike every few hundred packets.
//
// One thread (the channel's receive path) uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t HANDED_ON_MEMORY = 64;      // packets remembered
constexpr int32_t HANDED_ON_KEY_BYTES = 48;  // of each payload's front

class CSDHandedOnMemory {
public:
    // True when the packet was handed on lately; otherwise notes it.
    bool Repeats(uint16_t seq, uint32_t timestamp, const uint8_t* payload, int32_t len) {
        const uint64_t key = Key(seq, timestamp, payload, len);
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
    // FNV-1a over the number, the time stamp, the length and the front
    // bytes; never 0, the empty mark.
    static uint64_t Key(uint16_t seq, uint32_t timestamp, const uint8_t* payload, int32_t len) {
        uint64_t hash = 14695981039346656037ull;
        const auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
        for (int shift = 0; shift < 16; shift += 8) {
            mix(static_cast<uint8_t>(seq >> shift));
        }
        for (int shift = 0; shift < 32; shift += 8) {
            mix(static_cast<uint8_t>(timestamp >> shift));
            mix(static_cast<uint8_t>(static_cast<uint32_t>(len) >> shift));
        }
        const int32_t count = len < HANDED_ON_KEY_BYTES ? len : HANDED_ON_KEY_BYTES;
        for (int32_t i = 0; i < count; ++i) {
            mix(payload[i]);
        }
        return hash != 0 ? hash : 1;
    }

    std::array<uint64_t, HANDED_ON_MEMORY> m_keys{};
    size_t m_nNext = 0;
};
