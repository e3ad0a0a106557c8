/*
 * Splits a tool's arguments into a help flag, named options and positional arguments, and parses
 * strict numbers, unsigned integers and IPv4 ADDRESS:PORT text. SplitCommandLine asks the caller's
 * predicate which names take no value. Each parser writes its out-parameters only on success, so
 * callers can keep their defaults on a false return. ParseToolAddress is built on IsIPv4Address
 * and ParseToolUnsigned.
 */
#include "ToolArgs.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

ToolCommandLine SplitCommandLine(int argc, const char* const* argv,
                                 const std::function<bool(const std::string&)>& isSwitch) {
    ToolCommandLine line;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            line.help = true;
            return line;
        }
        // A single-dash word such as "-v", a lone "-" and a bare "--" (size 2) are all kept as
        // positional arguments.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            line.positional.push_back(arg);
            continue;
        }
        ToolOption option;
        option.name = arg.substr(2);
        const size_t equals = option.name.find('=');
        // "--rate=5" gives name "rate" and value "5"; "--rate=" gives an empty value with hasValue
        // set.
        if (equals != std::string::npos) {
            option.value = option.name.substr(equals + 1);
            option.name.resize(equals);
            option.hasValue = true;
        } else if (!isSwitch(option.name) && i + 1 < argc) {
            option.value = argv[++i];
            option.hasValue = true;
        }
        line.options.push_back(option);
    }
    return line;
}

bool ParseToolNumber(const std::string& text, double low, double high, double* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The negated range test also rejects NaN, since every comparison with NaN is false; errno
    // catches ERANGE from overflow.
    if (errno != 0 || *end != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    *out = value;
    return true;
}

bool ParseToolUnsigned(const std::string& text, uint64_t high, uint64_t* out) {
    // Requiring a leading digit rejects a sign and leading spaces, which strtoull would otherwise
    // accept; "-1" would wrap to the largest value.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > high) {
        return false;
    }
    *out = value;
    return true;
}

bool IsIPv4Address(const std::string& text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool ParseToolAddress(const std::string& text, uint16_t highestPort, std::string* address,
                      uint16_t* port) {
    const size_t colon = text.rfind(':');
    uint64_t value = 0;
    if (colon == std::string::npos || !IsIPv4Address(text.substr(0, colon)) ||
        !ParseToolUnsigned(text.substr(colon + 1), highestPort, &value) || value == 0) {
        return false;
    }
    *address = text.substr(0, colon);
    *port = static_cast<uint16_t>(value);
    return true;
}
