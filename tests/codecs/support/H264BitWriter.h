// H.264 bit strings written by hand, for the parsers' edge cases: plain
// bits and Exp-Golomb codes, and sequence parameter sets field by field.
//
//   mediatest::BitWriter w;
//   w.Text("00111");       // bits as text
//   w.Ue(79);              // ue(v)
//   const Bytes sps = mediatest::MakeSps(66, [](mediatest::BitWriter& w) { w.Ue(0); ... });
#pragma once

#include <cstdint>
#include <vector>

#include "MediaFiles.h"

namespace mediatest {

// Writes bits most significant first.
class BitWriter {
public:
    void Bit(uint32_t b) {
        if (m_bits % 8 == 0) {
            m_bytes.push_back(0);
        }
        if (b != 0) {
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
        }
        ++m_bits;
    }
    void Bits(uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            Bit(static_cast<uint32_t>((value >> i) & 1));
        }
    }
    void Ue(uint32_t value) {
        const uint64_t code = uint64_t{value} + 1;
        int n = 0;
        while ((code >> (n + 1)) != 0) {
            ++n;
        }
        Bits(0, n);
        Bits(code, n + 1);
    }
    void Se(int32_t value) { Ue(value > 0 ? 2 * value - 1 : -2 * value); }
    // "0110...": one bit a character.
    void Text(const char* bits) {
        for (; *bits != '\0'; ++bits) {
            Bit(*bits == '1');
        }
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    uint32_t m_bits = 0;
};

// An SPS unit from its header byte: profile_idc, no constraint flags, level
// 4.0, then whatever `fields(BitWriter&)` writes (seq_parameter_set_id on).
template <class Fields>
Bytes MakeSps(uint8_t profile, Fields fields) {
    BitWriter w;
    w.Bits(0x67, 8);
    w.Bits(profile, 8);
    w.Bits(0, 8);   // constraint flags
    w.Bits(40, 8);  // level_idc
    fields(w);
    return w.bytes();
}

// A baseline SPS of picture order count type 1 that announces `announced`
// offsets and carries `present` of them, then a 320x240 size.
inline Bytes SpsWithPocCycle(uint32_t announced, uint32_t present) {
    return MakeSps(66, [=](BitWriter& w) {
        w.Ue(0);  // seq_parameter_set_id
        w.Ue(0);  // log2_max_frame_num_minus4
        w.Ue(1);  // pic_order_cnt_type
        w.Bit(0);
        w.Se(0);
        w.Se(0);
        w.Ue(announced);
        for (uint32_t i = 0; i < present; ++i) {
            w.Se(1);
        }
        w.Ue(1);   // max_num_ref_frames
        w.Bit(0);  // gaps_in_frame_num_value_allowed_flag
        w.Ue(19);  // pic_width_in_mbs_minus1
        w.Ue(14);  // pic_height_in_map_units_minus1
    });
}

}  // namespace mediatest
