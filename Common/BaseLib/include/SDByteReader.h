// A bounds-checked reader over received bytes. A read past the end yields 0
// and marks the reader failed for good, so a parser reads every field in wire
// order and checks ok() once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class SDByteReader {
public:
    SDByteReader(const uint8_t* data, size_t size) : m_data(data, size) {}
    explicit SDByteReader(std::span<const uint8_t> data) : m_data(data) {}

    bool ok() const { return m_ok; }
    size_t Remaining() const { return m_ok ? m_data.size() - m_pos : 0; }
    size_t Position() const { return m_pos; }
    const uint8_t* Current() const { return m_data.data() + m_pos; }

    uint8_t U8() { return Take(1) ? m_data[m_pos - 1] : 0; }
    uint16_t Be16() {
        if (!Take(2))
            return 0;
        const uint8_t* p = &m_data[m_pos - 2];
        return static_cast<uint16_t>(p[0] << 8 | p[1]);
    }
    uint32_t Be32() {
        if (!Take(4))
            return 0;
        const uint8_t* p = &m_data[m_pos - 4];
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    uint16_t Le16() {
        if (!Take(2))
            return 0;
        const uint8_t* p = &m_data[m_pos - 2];
        return static_cast<uint16_t>(p[0] | p[1] << 8);
    }
    uint32_t Le32() {
        if (!Take(4))
            return 0;
        const uint8_t* p = &m_data[m_pos - 4];
        return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    bool Skip(size_t n) { return Take(n); }

    // One little-endian word at a place the caller knows to hold four bytes.
    static uint32_t Le32At(const uint8_t* in) { return SDByteReader(in, 4).Le32(); }
    // Copies n bytes out; on a short read copies nothing and fails.
    bool Copy(void* out, size_t n) {
        if (!Take(n))
            return false;
        std::memcpy(out, &m_data[m_pos - n], n);
        return true;
    }

private:
    bool Take(size_t n) {
        if (!m_ok || n > m_data.size() - m_pos) {
            m_ok = false;
            return false;
        }
        m_pos += n;
        return true;
    }

    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
    bool m_ok = true;
};
