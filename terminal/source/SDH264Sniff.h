// What the terminal reads from a received H.264 access unit before handing
// it on: whether it is a key frame, and the picture size of its sequence
// parameter set.
//
// Encoders lead their access units with delimiters, SEI and other units in
// any order, so both are read from everything in front of the first slice
// (codecs' access-unit head). Every read is bounded by the buffer.
#pragma once

#include <cstdint>

// Key flag of one access unit: 1 when a sequence or picture parameter set
// comes before its first slice, or that slice is an IDR slice. When a
// sequence parameter set comes before the first slice and *width or *height
// is still 0, both are read from the first one. Units of 5 bytes or less,
// and units without a start code, are no key frames.
int SD_SniffH264Frame(uint32_t length, const uint8_t* data, uint32_t* width, uint32_t* height);

// The coded size of a sequence parameter set NAL unit (from its header
// byte; whole macroblocks, no cropping): 1 with *width and *height set;
// 0, both untouched, for another unit or one that ends too soon, announces
// more than 255 picture order offsets or a size beyond every level.
int SD_ParseSpsSize(const uint8_t* nal, uint32_t length, uint32_t* width, uint32_t* height);
