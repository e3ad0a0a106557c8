// ADTS framing for AAC frames taken out of a file: the stream's
// AudioSpecificConfig read into the three values an ADTS header carries, and
// the 7-byte header itself (no CRC, one raw data block per frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AacStreamConfig {
    int objectType = 0;     // 1 Main, 2 LC, 3 SSR, 4 LTP (the core type for SBR and PS)
    int samplingIndex = 0;  // 0..12 (4 is 44,100 Hz)
    int channelConfig = 0;  // 1..7
};

constexpr size_t kAdtsHeaderBytes = 7;
constexpr size_t kAdtsMaxFrameBytes = 8191;  // the 13-bit frame length, header included

// Reads an AudioSpecificConfig. False, with the reason in *why, when it is
// short or describes a stream that an ADTS header cannot describe.
bool ParseAudioSpecificConfig(const uint8_t* data, size_t size, AacStreamConfig* config,
                              std::string* why);

// The header of a frame with `payloadBytes` of raw AAC; false when the frame
// would exceed the 13-bit length.
bool MakeAdtsHeader(const AacStreamConfig& config, size_t payloadBytes,
                    uint8_t (&header)[kAdtsHeaderBytes]);

// True when the bytes already start with an ADTS header whose length fits them.
bool StartsWithAdts(const uint8_t* data, size_t size);
