// The formatter of log messages: printf's conversions that log lines use,
// written straight into the record, without the set-up of a stdio stream
// that vsnprintf pays on every call.
//
// Handled: %d %i %u %x %X %c %s %p and %%, with the flags '-' and '0', a
// width in digits, a precision in digits for %s, and the length modifiers
// hh h l ll z j t on the integer conversions. Anything else (floating point,
// '*', '+', ' ', '#', positional arguments, a null %s) is left to vsnprintf,
// as is a text that does not fit: the result is always the bytes that
// vsnprintf would give.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Orlimar {
namespace alog {

// Formats into out[0..room) and terminates the text: its length (below room),
// or -1 when the format needs vsnprintf. Reads the arguments from a copy of
// args, which the caller may still hand to vsnprintf.
int FormatLogText(char* out, size_t room, const char* format, va_list args);

}  // namespace alog
}  // namespace Orlimar
