// Helpers that the common functions' modules share; not part of the
// library's interface.
#pragma once

#include <cstddef>

namespace sdcommon {

int ClampToInt(long value);
// Reads up to `count` decimal numbers separated by the characters of
// `separators` (a blank matches any run of white space, as in a scanf
// format); fields that the text does not supply stay as they are. Unlike
// sscanf("%d") an over-long number cannot overflow: it is clamped.
void ParseNumbers(const char* text, const char* separators, int* values, size_t count);
// False (logged with the caller's name) for a null or empty output buffer.
bool OutputUsable(const char* out, size_t outSize, const char* caller);

}  // namespace sdcommon
