/*
 * Formats a printf-style log message straight into the caller's buffer, for a limited set of
 * conversions. It returns -1 whenever the format or the output falls outside that set, so the
 * caller can redo the call with vsnprintf. FormatLogText copies the argument list and hands it to
 * FormatWith. FormatWith copies literal runs, turns "%%" into '%', and sends every other
 * conversion through ParseSpec and then PutConversion. PutConversion reads the argument at the
 * length the Spec names, builds its digits at the end of a local buffer and pads them through
 * PutField. Every byte goes through one Output, and a failed write ends the whole call with -1.
 */
#include "SDLogFormat.h"

#include <sys/types.h>

#include <cstdint>
#include <cstring>

namespace Orlimar {
namespace alog {

namespace {

// The length modifier read before the conversion; kNone means a plain int or unsigned, and kSize,
// kMax and kPtrdiff stand for z, j and t.
enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrdiff };

struct Spec {
    bool left = false;
    bool zero = false;
    // A width of 0 means none; a width above kMaxField makes ParseSpec reject the conversion.
    size_t width = 0;
    long precision = -1;  // -1: none
    Length length = Length::kNone;
    char conversion = 0;
};

// A width or precision beyond any line; a format asking for it is left to
// vsnprintf, which cuts the text at the record's end.
constexpr size_t kMaxField = 1 << 16;

// Writes into the output, keeping one byte for the terminating zero; a write
// that does not fit fails and leaves the text to vsnprintf.
class Output {
public:
    // room must be at least 1, which FormatLogText checks; with room 8, m_end is begin + 7, so at
    // most 7 text bytes fit and the eighth holds the zero.
    Output(char* begin, size_t room) : m_begin(begin), m_pos(begin), m_end(begin + room - 1) {}

    bool Put(const char* text, size_t len) {
        if (len > static_cast<size_t>(m_end - m_pos)) {
            return false;
        }
        memcpy(m_pos, text, len);
        m_pos += len;
        return true;
    }
    bool Fill(char c, size_t count) {
        if (count > static_cast<size_t>(m_end - m_pos)) {
            return false;
        }
        memset(m_pos, c, count);
        m_pos += count;
        return true;
    }
    // Only Finish writes the zero, so on any -1 path out may hold a partial text with no
    // terminator.
    int Finish() {
        *m_pos = '\0';
        return static_cast<int>(m_pos - m_begin);
    }

private:
    char* m_begin;
    char* m_pos;
    char* m_end;
};

// Returns kMaxField + 1 as soon as the value passes kMaxField, so the caller rejects it; this also
// keeps a long run of digits from overflowing size_t.
size_t ParseNumber(const char** p) {
    size_t value = 0;
    while (**p >= '0' && **p <= '9') {
        value = value * 10 + static_cast<size_t>(**p - '0');
        if (value > kMaxField) {
            return kMaxField + 1;
        }
        ++*p;
    }
    return value;
}

// Reads the conversion behind a '%'; the position after it, or null when the
// conversion is not one handled here.
const char* ParseSpec(const char* p, Spec* spec) {
    // Flags may repeat and mix; when both are set, PutField lets '-' win, so "%-05d" of 42 gives
    // "42   ".
    for (;; ++p) {
        if (*p == '-') {
            spec->left = true;
        } else if (*p == '0') {
            spec->zero = true;
        } else {
            break;
        }
    }
    spec->width = ParseNumber(&p);
    if (*p == '.') {
        // A '.' with no digits after it leaves precision 0, because ParseNumber returns 0 when it
        // reads no digit.
        ++p;
        spec->precision = static_cast<long>(ParseNumber(&p));
    }
    if (spec->width > kMaxField || spec->precision > static_cast<long>(kMaxField)) {
        return nullptr;
    }
    switch (*p) {
        case 'h':
            // hh and ll are found by looking one character ahead; a lone h or l advances one step.
            spec->length = p[1] == 'h' ? Length::kChar : Length::kShort;
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            spec->length = p[1] == 'l' ? Length::kLongLong : Length::kLong;
            p += p[1] == 'l' ? 2 : 1;
            break;
        case 'z':
            spec->length = Length::kSize;
            ++p;
            break;
        case 'j':
            spec->length = Length::kMax;
            ++p;
            break;
        case 't':
            spec->length = Length::kPtrdiff;
            ++p;
            break;
        default:
            break;
    }
    // A format that ends in '%' stores the terminator here, which falls to the default case and is
    // rejected.
    spec->conversion = *p;
    const bool integer = *p == 'd' || *p == 'i' || *p == 'u' || *p == 'x' || *p == 'X';
    const bool plain = !spec->zero && spec->length == Length::kNone;
    switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            // Integers accept both flags, a width and any length modifier, but no precision.
            return integer && spec->precision < 0 ? p + 1 : nullptr;
        case 'c':
            // %c and %s accept only '-' and a width, and %s also a precision; %p accepts no flag
            // or width, since PutConversion writes it unpadded.
            return plain && spec->precision < 0 ? p + 1 : nullptr;
        case 's':
            return plain ? p + 1 : nullptr;
        case 'p':
            return plain && !spec->left && spec->width == 0 && spec->precision < 0 ? p + 1
                                                                                   : nullptr;
        default:
            return nullptr;
    }
}

long long SignedArg(Length length, va_list* args) {
    switch (length) {
        case Length::kChar:
            // hh and h arguments arrive promoted to int, and the cast restores the narrow value:
            // 300 under %hhd prints 44.
            return static_cast<signed char>(va_arg(*args, int));
        case Length::kShort:
            return static_cast<short>(va_arg(*args, int));
        case Length::kLong:
            return va_arg(*args, long);
        case Length::kLongLong:
            return va_arg(*args, long long);
        case Length::kSize:
            // z on a signed conversion reads ssize_t, the signed type with size_t's width.
            return va_arg(*args, ssize_t);
        case Length::kMax:
            return va_arg(*args, intmax_t);
        case Length::kPtrdiff:
            return va_arg(*args, ptrdiff_t);
        case Length::kNone:
            break;
    }
    return va_arg(*args, int);
}

unsigned long long UnsignedArg(Length length, va_list* args) {
    switch (length) {
        case Length::kChar:
            return static_cast<unsigned char>(va_arg(*args, unsigned));
        case Length::kShort:
            return static_cast<unsigned short>(va_arg(*args, unsigned));
        case Length::kLong:
            return va_arg(*args, unsigned long);
        case Length::kLongLong:
            return va_arg(*args, unsigned long long);
        case Length::kSize:
            return va_arg(*args, size_t);
        case Length::kMax:
            return va_arg(*args, uintmax_t);
        case Length::kPtrdiff:
            return static_cast<unsigned long long>(va_arg(*args, ptrdiff_t));
        case Length::kNone:
            break;
    }
    return va_arg(*args, unsigned);
}

// The digits of value in base 10 or 16, at the end of buffer; returns the
// first digit.
char* Digits(unsigned long long value, unsigned base, bool upper, char* end) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* first = end;
    // The do-while writes a single "0" for zero; the 32-byte buffer holds the 20 decimal digits of
    // the largest 64-bit value.
    do {
        *--first = symbols[value % base];
        value /= base;
    } while (value != 0);
    return first;
}

// A field of `len` bytes (after an optional sign) padded to the width.
bool PutField(Output& out, const Spec& spec, const char* sign, const char* text, size_t len) {
    const size_t signLen = sign != nullptr ? 1 : 0;
    // Worked case: width 5, text "42" and sign "-" give pad 2, which produces "-0042" with the '0'
    // flag and "  -42" without it.
    const size_t pad = spec.width > len + signLen ? spec.width - len - signLen : 0;
    if (spec.left) {
        return (signLen == 0 || out.Put(sign, 1)) && out.Put(text, len) && out.Fill(' ', pad);
    }
    if (spec.zero) {
        return (signLen == 0 || out.Put(sign, 1)) && out.Fill('0', pad) && out.Put(text, len);
    }
    return out.Fill(' ', pad) && (signLen == 0 || out.Put(sign, 1)) && out.Put(text, len);
}

bool PutConversion(Output& out, const Spec& spec, va_list* args) {
    char buffer[32];
    char* const end = buffer + sizeof(buffer);
    switch (spec.conversion) {
        case 'd':
        case 'i': {
            const long long value = SignedArg(spec.length, args);
            // Negating in unsigned arithmetic turns LLONG_MIN into 9223372036854775808 without the
            // signed overflow that -value would cause.
            const unsigned long long magnitude = value < 0
                                                     ? 0ull - static_cast<unsigned long long>(value)
                                                     : static_cast<unsigned long long>(value);
            const char* first = Digits(magnitude, 10, false, end);
            return PutField(out, spec, value < 0 ? "-" : nullptr, first,
                            static_cast<size_t>(end - first));
        }
        case 'u':
        case 'x':
        case 'X': {
            const unsigned long long value = UnsignedArg(spec.length, args);
            const char* first =
                Digits(value, spec.conversion == 'u' ? 10 : 16, spec.conversion == 'X', end);
            return PutField(out, spec, nullptr, first, static_cast<size_t>(end - first));
        }
        case 'c': {
            // A char argument is promoted to int when passed, so it is read as int and then
            // narrowed.
            const char c = static_cast<char>(static_cast<unsigned char>(va_arg(*args, int)));
            return PutField(out, spec, nullptr, &c, 1);
        }
        case 's': {
            const char* text = va_arg(*args, const char*);
            if (text == nullptr) {
                return false;  // "(null)", or less under a precision: vsnprintf's business
            }
            // strnlen reads no further than the precision, so "%.3s" of "abcdef" gives "abc".
            const size_t len = spec.precision >= 0
                                   ? strnlen(text, static_cast<size_t>(spec.precision))
                                   : strlen(text);
            return PutField(out, spec, nullptr, text, len);
        }
        case 'p': {
            const void* pointer = va_arg(*args, const void*);
            if (pointer == nullptr) {
                // "(nil)" is what glibc's printf writes for a null %p, which keeps the result the
                // same as the vsnprintf path.
                return out.Put("(nil)", 5);
            }
            const char* first = Digits(reinterpret_cast<uintptr_t>(pointer), 16, false, end);
            return out.Put("0x", 2) && out.Put(first, static_cast<size_t>(end - first));
        }
        default:
            return false;
    }
}

int FormatWith(char* out, size_t room, const char* format, va_list* args) {
    Output text(out, room);
    const char* p = format;
    for (;;) {
        // strchrnul returns the terminator's position when no '%' is left, so the same Put also
        // copies the last literal run.
        const char* percent = strchrnul(p, '%');
        if (!text.Put(p, static_cast<size_t>(percent - p))) {
            return -1;
        }
        if (*percent == '\0') {
            return text.Finish();
        }
        // "%%" is handled before ParseSpec, which would otherwise treat the second '%' as an
        // unknown conversion.
        if (percent[1] == '%') {
            if (!text.Put("%", 1)) {
                return -1;
            }
            p = percent + 2;
            continue;
        }
        Spec spec;
        p = ParseSpec(percent + 1, &spec);
        // A rejected spec or a failed write ends the call; the arguments consumed so far came only
        // from the copy.
        if (p == nullptr || !PutConversion(text, spec, args)) {
            return -1;
        }
    }
}

}  // namespace

int FormatLogText(char* out, size_t room, const char* format, va_list args) {
    // With room 0, Output would set its end to begin - 1 and would have no byte for the zero.
    if (room == 0) {
        return -1;
    }
    va_list own;
    // The single path through here pairs va_copy with va_end, whether FormatWith succeeds or
    // returns -1.
    va_copy(own, args);
    const int length = FormatWith(out, room, format, &own);
    va_end(own);
    return length;
}

}  // namespace alog
}  // namespace Orlimar
