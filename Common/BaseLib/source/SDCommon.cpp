// The version and the IPv4 texts, and the text helpers of the common
// functions.
#include "SDCommon.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "SDCommonInternal.h"
#include "SDLog.h"

using sdcommon::OutputUsable;
using sdcommon::ParseNumbers;

namespace sdcommon {

// strtol yields a long, and where long is wider than int a value outside int's range saturates
// rather than wrapping: 5000000000 becomes INT_MAX.
int ClampToInt(long value) {
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

void ParseNumbers(const char* text, const char* separators, int* values, size_t count) {
    const char* cursor = text;
    for (size_t i = 0; i < count; ++i) {
        char* after = nullptr;
        // strtol skips leading white space itself, which is how a blank separator matches any run
        // of it without a step of its own.
        const long value = strtol(cursor, &after, 10);
        // No digits at the cursor: stop, so this and every later field keep whatever the caller
        // put there.
        if (after == cursor) {
            return;
        }
        values[i] = ClampToInt(value);
        cursor = after;
        if (i + 1 == count) {
            return;
        }
        // separators is indexed by gap, so it must hold at least count - 1 characters.
        const char separator = separators[i];
        if (separator != ' ') {
            if (*cursor != separator) {
                return;
            }
            ++cursor;
        }
    }
}

bool OutputUsable(const char* out, size_t outSize, const char* caller) {
    if (out == nullptr || outSize == 0) {
        SDLOG_ERROR("%s failed, no room for the output!", caller);
        return false;
    }
    return true;
}

}  // namespace sdcommon

int32_t SD_GetVersion() {
    return 2020033101;
}

int SD_IpToString(uint32_t address, char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_IpToString")) {
        return 0;
    }
    const int written = snprintf(out, outSize, "%u.%u.%u.%u", address >> 24,
                                 (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    // snprintf answers what the whole text would need; report what fit.
    return written < 0 ? 0 : static_cast<int>(std::min(static_cast<size_t>(written), outSize - 1));
}

void SD_StringToIp(const char* text, uint32_t* address) {
    if (text == nullptr || address == nullptr) {
        SDLOG_ERROR("SD_StringToIp failed point null!");
        return;
    }
    int parts[4] = {0, 0, 0, 0};
    // Parts the text does not supply stay 0: "10.1" gives 0x0A010000.
    ParseNumbers(text, "...", parts, 4);
    uint32_t value = 0;
    for (int part : parts) {
        // Each part is masked to 8 bits before it is shifted in, so 300 contributes 44 and -1
        // contributes 255.
        value = value << 8 | (static_cast<uint32_t>(part) & 0xFFu);
    }
    *address = value;
}
