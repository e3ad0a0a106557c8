// What the terminal reads from a received H.264 access unit before handing
// it on: whether it is a key frame, and the picture size of its sequence
// parameter set.
//
// Only the first NAL unit of the access unit counts: an access unit led by
// a delimiter or an SEI is no key frame, whatever follows. Every read is
// bounded by the buffer.
#pragma once

#include <cstdint>

// Key flag of one access unit (1 when its first NAL unit is an IDR slice, a
// sequence or a picture parameter set). When the first unit is a sequence
// parameter set and *width or *height is still 0, both are read from it.
// Units of 5 bytes or less, and units without a leading start code, are no
// key frames.
int SD_SniffH264Frame(uint32_t length, const uint8_t* data, uint32_t* width, uint32_t* height);

// The coded size of a sequence parameter set NAL unit (from its header
// byte; whole macroblocks, no cropping): 1 with *width and *height set;
// 0, both untouched, for another unit or one that ends too soon, announces
// more than 255 picture order offsets or a size beyond every level.
int SD_ParseSpsSize(const uint8_t* nal, uint32_t length, uint32_t* width, uint32_t* height);
