// The program tables of the recorder's one program (number 1): the program
// association table, constant, and the program map table, which lists the
// streams that the recording holds and names the PID that carries the PCR.
// A PMT whose content changes takes the next version number (modulo 32), so
// that a reader takes it in place of the one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The streams a PMT lists.
constexpr uint8_t TS_STREAMS_VIDEO = 0x1;
constexpr uint8_t TS_STREAMS_AUDIO = 0x2;
constexpr uint8_t TS_STREAMS_BOTH = TS_STREAMS_VIDEO | TS_STREAMS_AUDIO;
constexpr uint8_t TS_PMT_VERSIONS = 32;
// The longest PMT section this recorder writes, without its CRC.
constexpr size_t TS_PMT_SECTION_MAX = 22;

// CRC-32/MPEG-2 of the program tables: polynomial 0x04C11DB7, most
// significant bit first, register starts at 0xFFFFFFFF, no final inversion.
uint32_t CalcTsCrc32(const uint8_t* data, size_t length);

// A PMT section without its CRC.
struct T_TsPmtSection {
    uint8_t bytes[TS_PMT_SECTION_MAX];
    size_t size;
};

// The PMT of the given streams (not none) at `version`: the PCR on the video
// PID when the pictures are listed, else on the audio PID. Both streams at
// version 0 are the recorder's classic table.
T_TsPmtSection BuildTsPmtSection(uint8_t streams, uint8_t version);
uint8_t TsPmtVersion(const T_TsPmtSection& section);
// Equal but perhaps for the version number.
bool TsPmtSameContent(const T_TsPmtSection& a, const T_TsPmtSection& b);

// The PAT's section without its CRC.
const uint8_t* TsPatSection(size_t* size);

// Writes a table after a packet's 4-byte header: pointer field, section,
// its CRC and 0xFF fill to the packet's end. Returns 188.
int WriteTsTable(uint8_t* packet, const uint8_t* section, size_t size);

// The last PMT of program 1 in a file of 188-byte packets of `size` bytes
// (a partial packet at its end is passed over), read back to front from its
// end: false when the file holds none, or holds something this recorder
// does not write.
bool FindLastTsPmt(FILE* file, uint64_t size, T_TsPmtSection* found);
