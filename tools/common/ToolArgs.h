// Command-line pieces that the helper programs share: the split into options
// and positional arguments, strict numbers and IPv4 ADDRESS:PORT.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ToolOption {
    std::string name;  // without the leading "--"
    std::string value;
    bool hasValue = false;  // a switch, or an option at the end of the line
};

struct ToolCommandLine {
    bool help = false;                // -h or --help anywhere; the rest is then not read
    std::vector<ToolOption> options;  // in their order on the line
    std::vector<std::string> positional;
};

// Options are "--name value" or "--name=value"; names that `isSwitch` accepts
// take no value (unless given with "=").
ToolCommandLine SplitCommandLine(int argc, const char* const* argv,
                                 const std::function<bool(const std::string&)>& isSwitch);

// The whole text a number in low..high; false otherwise (nothing written).
bool ParseToolNumber(const std::string& text, double low, double high, double* out);
// The whole text a decimal integer in 0..high.
bool ParseToolUnsigned(const std::string& text, uint64_t high, uint64_t* out);
// "IPv4:PORT" with the port in 1..highestPort.
bool ParseToolAddress(const std::string& text, uint16_t highestPort, std::string* address,
                      uint16_t* port);
bool IsIPv4Address(const std::string& text);
