// The pack of the terminal's four pools (video and audio, send and receive)
// and the pack types that every pack starts with.
//
// Send packs hold one slice or one audio frame without its media header;
// receive packs hold the whole received terminal packet, header included.
#pragma once

#include <cstdint>

#include "SDDualQueue.h"
#include "SDQos.h"

constexpr int32_t PACK_TYPE_SKIP = 10001;  // the media engine's encode queue only
constexpr int32_t PACK_TYPE_VIDEO = 10002;
constexpr int32_t PACK_TYPE_AUDIO = 10003;
constexpr int32_t PACK_TYPE_STOP = 10004;  // the worker that takes it ends

constexpr int32_t STREAM_PACK_DATA_SIZE = 2048;

struct StreamPack {
    int32_t type;
    uint32_t length;  // valid bytes in data
    int32_t reserved;
    SD_Timeval arrival;   // receive side: when the payload was queued
    uint32_t sliceCount;  // send side only, as are the fields below
    uint32_t frameSeq;
    uint32_t sliceIndex;
    uint8_t streamIndex;
    // Receive side: the epoch of the medium's stream source (its low byte)
    // when the payload was queued, so that the output thread starts a new
    // time line at the first payload of a new source, not at the moment the
    // source changed while the old one's payloads still wait ahead of it.
    uint8_t sourceEpoch;
    uint64_t timestamp;      // ms since the medium's first frame
    uint64_t timestampCopy;  // the same value
    uint8_t data[STREAM_PACK_DATA_SIZE];
};

constexpr int32_t STREAM_PACK_SIZE = 2104;
static_assert(sizeof(StreamPack) == STREAM_PACK_SIZE, "every pool is made of 2104-byte packs");

inline StreamPack* AsStreamPack(unsigned char* pack) {
    return reinterpret_cast<StreamPack*>(pack);
}

// Puts a stop pack on the pool's full queue so that its consumer ends. When
// no pack is free none is sent: the consumer then ends through its run flag.
void StreamPack_PostStop(DualQueue* pool);
