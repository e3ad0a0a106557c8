// The log message formatter gives exactly what vsnprintf gives, whether it
// formats a conversion itself or leaves the format to vsnprintf.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../../Common/BaseLib/source/SDLogFormat.h"
#include "SDLog.h"

using namespace Orlimar::alog;

namespace {

// The formatter alone: its length, or -1 when it leaves the format to vsnprintf.
int Fast(char* out, size_t room, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = FormatLogText(out, room, format, args);
    va_end(args);
    return length;
}

enum class Path { kFast, kVsnprintf };

// The text of a log message behind a record's prefix equals snprintf's, and
// the formatter took the expected path.
template <class... Args>
void ExpectPrintf(Path path, const char* format, Args... args) {
    char want[512];
    snprintf(want, sizeof(want), format, args...);
    LogRecord record{};
    record.len = 3;  // behind a prefix
    AppendFormat(&record, format, args...);
    EXPECT_EQ(std::string(record.text + 3, static_cast<size_t>(record.len - 3)), want) << format;
    char fast[512];
    const int length = Fast(fast, sizeof(fast), format, args...);
    if (path == Path::kFast) {
        ASSERT_GE(length, 0) << format;
        EXPECT_EQ(std::string(fast, static_cast<size_t>(length)), want) << format;
        EXPECT_EQ(fast[length], '\0') << format;
    } else {
        EXPECT_EQ(length, -1) << format;
    }
}

TEST(LogFormat, SignedIntegersWithWidthsAndFlags) {
    const char* const formats[] = {"%d", "%i", "%5d", "%-5d|", "%05d", "%-05d|", "%0d", "%12d"};
    const int values[] = {0, 1, -1, 42, -42, 12345, INT_MAX, INT_MIN};
    for (const char* format : formats) {
        for (int value : values) {
            ExpectPrintf(Path::kFast, format, value);
        }
    }
}

TEST(LogFormat, UnsignedAndHexadecimal) {
    const char* const formats[] = {"%u", "%x", "%X", "%08x", "%-8X|", "%3u"};
    const unsigned values[] = {0u, 1u, 9u, 10u, 255u, 0xdeadbeefu, UINT_MAX};
    for (const char* format : formats) {
        for (unsigned value : values) {
            ExpectPrintf(Path::kFast, format, value);
        }
    }
}

TEST(LogFormat, LengthModifiersReadTheirOwnTypes) {
    ExpectPrintf(Path::kFast, "%hhd %hhu %hhx", 200, 300, 0x1ff);
    ExpectPrintf(Path::kFast, "%hd %hu", 70000, 70000);
    ExpectPrintf(Path::kFast, "%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xabcdefUL);
    ExpectPrintf(Path::kFast, "%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0x123456789abcULL);
    ExpectPrintf(Path::kFast, "%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-5), size_t{4096});
    ExpectPrintf(Path::kFast, "%jd %ju", INTMAX_MIN, UINTMAX_MAX);
    ExpectPrintf(Path::kFast, "%td", static_cast<ptrdiff_t>(-77));
    // Arguments after a wide one are still read from their own slots.
    ExpectPrintf(Path::kFast, "%lld then %d then %s", 1LL << 40, 7, "text");
}

TEST(LogFormat, StringsCharactersPointersAndPercent) {
    for (const char* text : {"hello", "", "a longer piece of text"}) {
        for (const char* format :
             {"%s", "%10s|", "%-10s|", "%.3s", "%10.3s|", "%-10.3s|", "%.0s", "%.40s", "[%s]"}) {
            ExpectPrintf(Path::kFast, format, text);
        }
    }
    ExpectPrintf(Path::kFast, "%c%c %3c|%-3c|", 'a', 'Z', 'x', 'y');
    int local = 0;
    ExpectPrintf(Path::kFast, "%p %p %p", static_cast<void*>(nullptr),
                 reinterpret_cast<void*>(0x1234), static_cast<void*>(&local));
    ExpectPrintf(Path::kFast, "100%% of %d%%", 5);
    ExpectPrintf(Path::kFast, "no conversions at all");
    ExpectPrintf(Path::kFast, "Queue(size:%d) is full, just drop the front packs", 4096);
}

// What the formatter does not know goes to vsnprintf whole, with the same text.
TEST(LogFormat, OtherConversionsAreLeftToVsnprintf) {
    ExpectPrintf(Path::kVsnprintf, "%f", 1.5);
    ExpectPrintf(Path::kVsnprintf, "%d and %.2f", 3, 2.25);
    ExpectPrintf(Path::kVsnprintf, "%+d", 5);
    ExpectPrintf(Path::kVsnprintf, "% d", 5);
    ExpectPrintf(Path::kVsnprintf, "%#x", 255u);
    ExpectPrintf(Path::kVsnprintf, "%*d", 6, 42);
    ExpectPrintf(Path::kVsnprintf, "%.3d", 7);
    ExpectPrintf(Path::kVsnprintf, "%05s", "ab");
    ExpectPrintf(Path::kVsnprintf, "%s", static_cast<const char*>(nullptr));
    ExpectPrintf(Path::kVsnprintf, "%.2s", static_cast<const char*>(nullptr));
    ExpectPrintf(Path::kVsnprintf, "%1$d %1$d", 9);
    ExpectPrintf(Path::kVsnprintf, "%5%");
    ExpectPrintf(Path::kVsnprintf, "%ls", L"wide");
    ExpectPrintf(Path::kVsnprintf, "%o", 8u);
}

// A text that does not fit is left to vsnprintf, which cuts it.
TEST(LogFormat, TextThatDoesNotFitIsLeftToVsnprintf) {
    char out[8];
    EXPECT_EQ(Fast(out, sizeof(out), "%s", "1234567"), 7);
    EXPECT_EQ(Fast(out, sizeof(out), "%s", "12345678"), -1);
    EXPECT_EQ(Fast(out, sizeof(out), "%8d", 1), -1);
    EXPECT_EQ(Fast(out, sizeof(out), "abcdefgh"), -1);
    EXPECT_EQ(Fast(out, 0, "a"), -1);
    EXPECT_EQ(Fast(out, sizeof(out), "%100000d", 1), -1);
}

}  // namespace
