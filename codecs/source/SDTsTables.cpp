/*
 * Builds the MPEG transport stream program tables for a single program, writes them into 188-byte
 * packets and finds the last program map table in a recorded file. The CRC table and the CRC
 * function are evaluated at compile time, and a static_assert checks them against the standard
 * check value. BuildTsPmtSection lays out a PMT without its CRC. WriteTsTable appends the CRC that
 * CrcOf computes and fills the rest of the packet. FindLastTsPmt reads the file back to front in
 * blocks and passes each packet to ReadPmtPacket, which accepts only the PMT shape that this
 * recorder writes.
 */
#include "SDTsTables.h"

#include <sys/types.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kCrcPolynomial = 0x04C11DB7u;

// Each entry is the byte placed in the top eight bits and divided, most significant bit first,
// through eight shift-and-xor steps.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x80000000u) ? (value << 1) ^ kCrcPolynomial : value << 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Table-driven and most significant bit first: the register's top byte, xored with the next data
// byte, selects the entry that is folded into the register shifted left by eight.
constexpr uint32_t CrcOf(const uint8_t* data, size_t length) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        reg = (reg << 8) ^ kCrcTable[((reg >> 24) ^ data[i]) & 0xFFu];
    }
    return reg;
}

constexpr uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(CrcOf(kCheckInput, sizeof(kCheckInput)) == 0x0376E6E7u,
              "CRC-32/MPEG-2 check value of \"123456789\"");

constexpr int kPacket = 188;
constexpr uint16_t kPidPmt = 0x0FFF;
constexpr uint16_t kPidVideo = 0x0100;
constexpr uint16_t kPidAudio = 0x0101;
constexpr uint8_t kTypeH264 = 0x1B;
constexpr uint8_t kTypeAdtsAac = 0x0F;
constexpr uint8_t kTableIdPmt = 0x02;
constexpr size_t kVersionByte = 5;  // '11', 5-bit version, current_next

// PAT: table 0, section length 13, stream id 1, version 0, current,
// section 0 of 0, program 1 on PID 0x0FFF.
constexpr uint8_t kPatSection[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                   0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF};

// Writes a 5-byte stream entry. The 0xE0 bits sit above the 13-bit PID, so PID 0x0101 becomes E1
// 01, and the F0 00 pair gives an info length of 0.
size_t PutStream(uint8_t* out, uint8_t type, uint16_t pid) {
    out[0] = type;
    out[1] = static_cast<uint8_t>(0xE0 | (pid >> 8));
    out[2] = static_cast<uint8_t>(pid);
    out[3] = 0xF0;  // no descriptors
    out[4] = 0x00;
    return 5;
}

// Packets are read this many at a time, from the file's end to its start.
constexpr size_t kScanPackets = 1024;

// Takes a packet only if it has the sync byte, PID 0x0FFF, a unit start flag, payload only
// (control 01), a zero pointer field and table id 2. On a mismatch `found` is left untouched.
bool ReadPmtPacket(const uint8_t* p, T_TsPmtSection* found) {
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    const int control = (p[3] >> 4) & 0x3;
    if (p[0] != 0x47 || pid != kPidPmt || (p[1] & 0x40) == 0 || control != 0x1 || p[4] != 0 ||
        p[5] != kTableIdPmt) {
        return false;
    }
    // The low 12 bits of bytes 6 and 7 hold the section length. With both streams listed, 22 bytes
    // are stored and the length is 23, so size = 3 + 23 - 4 = 22. A length below 13 cannot cover
    // the 12 fixed bytes plus the CRC. The upper limit keeps the memcpy inside `found->bytes`.
    const size_t length = static_cast<size_t>((p[6] & 0x0F) << 8 | p[7]);
    const size_t size = 3 + length - 4;  // without the CRC
    if (length < 13 || size > TS_PMT_SECTION_MAX) {
        return false;
    }
    std::memcpy(found->bytes, p + 5, size);
    found->size = size;
    return true;
}

}  // namespace

uint32_t CalcTsCrc32(const uint8_t* data, size_t length) {
    return CrcOf(data, length);
}

// With both streams, the 12 fixed bytes plus two 5-byte entries give at = 22, which equals
// TS_PMT_SECTION_MAX. When no stream is listed, only the 12 fixed bytes are written and the PCR
// goes on the audio PID.
T_TsPmtSection BuildTsPmtSection(uint8_t streams, uint8_t version) {
    T_TsPmtSection section = {};
    uint8_t* out = section.bytes;
    const uint16_t pcrPid = (streams & TS_STREAMS_VIDEO) ? kPidVideo : kPidAudio;
    size_t at = 0;
    out[at++] = kTableIdPmt;
    at += 2;           // section length, below
    out[at++] = 0x00;  // program 1
    out[at++] = 0x01;
    // The version goes into bits 1-5 with the current_next bit set. Version 33 wraps to 1 and
    // gives 0xC3.
    out[at++] = static_cast<uint8_t>(0xC1 | (version % TS_PMT_VERSIONS) << 1);
    out[at++] = 0x00;  // section 0 of 0
    out[at++] = 0x00;
    out[at++] = static_cast<uint8_t>(0xE0 | (pcrPid >> 8));
    out[at++] = static_cast<uint8_t>(pcrPid);
    out[at++] = 0xF0;  // no program descriptors
    out[at++] = 0x00;
    if (streams & TS_STREAMS_VIDEO) {
        at += PutStream(out + at, kTypeH264, kPidVideo);
    }
    if (streams & TS_STREAMS_AUDIO) {
        at += PutStream(out + at, kTypeAdtsAac, kPidAudio);
    }
    // The length field is only 12 bits wide. Here it stays below 256, so its high byte is 0.
    const size_t length = at - 3 + 4;  // after the length field, the CRC included
    out[1] = static_cast<uint8_t>(0xB0 | (length >> 8));
    out[2] = static_cast<uint8_t>(length);
    section.size = at;
    return section;
}

uint8_t TsPmtVersion(const T_TsPmtSection& section) {
    return static_cast<uint8_t>((section.bytes[kVersionByte] >> 1) & 0x1F);
}

// Mask 0xC1 keeps the reserved bits and the current_next bit of the version byte but drops the
// version. A section of kVersionByte bytes or fewer never compares equal, even to itself.
bool TsPmtSameContent(const T_TsPmtSection& a, const T_TsPmtSection& b) {
    if (a.size != b.size || a.size <= kVersionByte) {
        return false;
    }
    for (size_t i = 0; i < a.size; ++i) {
        const uint8_t mask = i == kVersionByte ? 0xC1 : 0xFF;
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) {
            return false;
        }
    }
    return true;
}

const uint8_t* TsPatSection(size_t* size) {
    *size = sizeof(kPatSection);
    return kPatSection;
}

// The caller writes the 4-byte header and must keep `size` at or below 179 so that the pointer
// field, section and CRC fit in the packet. The CRC covers the section only, not the pointer
// field, and is stored big-endian. For a 22-byte PMT, `at` ends at 31 and 157 fill bytes follow.
int WriteTsTable(uint8_t* packet, const uint8_t* section, size_t size) {
    int at = 4;
    packet[at++] = 0x00;  // pointer field
    std::memcpy(packet + at, section, size);
    at += static_cast<int>(size);
    const uint32_t crc = CrcOf(section, size);
    packet[at++] = static_cast<uint8_t>(crc >> 24);
    packet[at++] = static_cast<uint8_t>(crc >> 16);
    packet[at++] = static_cast<uint8_t>(crc >> 8);
    packet[at++] = static_cast<uint8_t>(crc);
    std::memset(packet + at, 0xFF, static_cast<size_t>(kPacket - at));
    return kPacket;
}

// The first match, scanned from the end, is the file's last PMT. Any failed seek or short read
// returns false.
bool FindLastTsPmt(FILE* file, uint64_t size, T_TsPmtSection* found) {
    std::vector<uint8_t> chunk(kScanPackets * kPacket);
    uint64_t end = size / kPacket;  // whole packets, counted from the start
    while (end > 0) {
        // For example, 2500 whole packets are read as 1476-2500, then 452-1476, then 0-452.
        // Packets within each block are scanned back to front.
        const uint64_t first = end > kScanPackets ? end - kScanPackets : 0;
        const size_t bytes = static_cast<size_t>(end - first) * kPacket;
        if (fseeko(file, static_cast<off_t>(first * kPacket), SEEK_SET) != 0 ||
            std::fread(chunk.data(), 1, bytes, file) != bytes) {
            return false;
        }
        for (size_t i = bytes / kPacket; i-- > 0;) {
            if (ReadPmtPacket(chunk.data() + i * kPacket, found)) {
                return true;
            }
        }
        end = first;
    }
    return false;
}
