// The client's command line. It takes no arguments: everything it needs is
// in Quorvel.ini beside the executable. "--help" (or "-h") prints what it
// does and where its settings, logs and recordings are, and ends with
// status 0; any other argument is refused with that text and status 2,
// before any window opens.
#pragma once

#include <string>

enum class QuorvelCommand {
    kRun,          // no arguments: the client starts
    kHelp,         // --help or -h
    kBadArgument,  // anything else
};

struct T_QuorvelCommandLine {
    QuorvelCommand command = QuorvelCommand::kRun;
    std::string badArgument;  // the first argument refused
};

T_QuorvelCommandLine ParseQuorvelCommandLine(int argc, const char* const* argv);
// The usage text; moduleDir is the executable's folder, ending with "/".
std::string QuorvelUsage(const std::string& moduleDir);
