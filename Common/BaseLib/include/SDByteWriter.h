// A bounds-checked writer of wire bytes, the counterpart of SDByteReader. A
// write past the end stores nothing and marks the writer failed for good, so
// a builder writes every field in wire order and checks ok() once at the end.
//
//   uint8_t head[16];
//   SDByteWriter out(head, sizeof(head));
//   out.Le32(crc);
//   out.Le32(magic);
//   if (!out.ok()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class SDByteWriter {
public:
    SDByteWriter(uint8_t* data, size_t size) : m_data(data, size) {}
    explicit SDByteWriter(std::span<uint8_t> data) : m_data(data) {}

    bool ok() const { return m_ok; }
    size_t Position() const { return m_pos; }
    size_t Remaining() const { return m_ok ? m_data.size() - m_pos : 0; }

    void U8(uint8_t v) {
        if (uint8_t* p = Take(1)) {
            p[0] = v;
        }
    }
    void Be16(uint16_t v) {
        if (uint8_t* p = Take(2)) {
            p[0] = static_cast<uint8_t>(v >> 8);
            p[1] = static_cast<uint8_t>(v);
        }
    }
    void Be32(uint32_t v) {
        if (uint8_t* p = Take(4)) {
            p[0] = static_cast<uint8_t>(v >> 24);
            p[1] = static_cast<uint8_t>(v >> 16);
            p[2] = static_cast<uint8_t>(v >> 8);
            p[3] = static_cast<uint8_t>(v);
        }
    }
    void Le16(uint16_t v) {
        if (uint8_t* p = Take(2)) {
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
        }
    }
    void Le32(uint32_t v) {
        if (uint8_t* p = Take(4)) {
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
            p[2] = static_cast<uint8_t>(v >> 16);
            p[3] = static_cast<uint8_t>(v >> 24);
        }
    }
    // Copies n bytes in; on a short buffer copies nothing and fails.
    void Copy(const void* in, size_t n) {
        if (uint8_t* p = Take(n); p != nullptr && n > 0) {
            std::memcpy(p, in, n);
        }
    }
    bool Skip(size_t n) { return Take(n) != nullptr; }

    // One little-endian word at a fixed place, for the fields that are
    // filled in after the rest (a CRC over bytes written later).
    static void PutLe32(uint8_t* out, uint32_t v) { SDByteWriter(out, 4).Le32(v); }

private:
    uint8_t* Take(size_t n) {
        if (!m_ok || n > m_data.size() - m_pos) {
            m_ok = false;
            return nullptr;
        }
        uint8_t* at = m_data.data() + m_pos;
        m_pos += n;
        return at;
    }

    std::span<uint8_t> m_data;
    size_t m_pos = 0;
    bool m_ok = true;
};
