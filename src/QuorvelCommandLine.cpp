/*
 * Turns the process's arguments into one command and builds the help text. Parsing reads the
 * arguments in order: a help flag anywhere wins at once, otherwise the first other argument is
 * kept as refused. The usage text splices the executable's folder into the settings path and asks
 * RecordingDirectory for the recordings folder.
 */
#include "QuorvelCommandLine.h"

#include <cstring>

#include "RecordingPath.h"

T_QuorvelCommandLine ParseQuorvelCommandLine(int argc, const char* const* argv) {
    T_QuorvelCommandLine line;
    // Element 0, the program's name, is skipped.
    for (int i = 1; i < argc; ++i) {
        // Returning here drops any earlier refusal: {"Quorvel", "-x", "--help"} gives kHelp, not
        // kBadArgument.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            line.command = QuorvelCommand::kHelp;
            return line;
        }
        // Only the first refused argument is recorded: {"Quorvel", "-x", "-y"} keeps "-x".
        if (line.command == QuorvelCommand::kRun) {
            line.command = QuorvelCommand::kBadArgument;
            line.badArgument = argv[i];
        }
    }
    return line;
}

// moduleDir is joined to "Quorvel.ini" with no separator added, so it must already end with "/".
std::string QuorvelUsage(const std::string& moduleDir) {
    return "usage: Quorvel [--help]\n"
           "\n"
           "Receives one live audio and video stream over UDP (RTP with forward error\n"
           "correction and retransmission requests) and plays it. The main window shows,\n"
           "in large letters, the address and UDP port to send to: audio goes to that\n"
           "port, video to the port + 2. Pictures appear in the window \"Remote Video\",\n"
           "sound on the default output device. Closing the window, Ctrl-C or SIGTERM\n"
           "end it. A sender: quorvel-send --copy FILE ADDRESS:PORT (see its --help).\n"
           "\n"
           "  settings    " +
           moduleDir +
           "Quorvel.ini\n"
           "              section [Config]: BufferTime, UseFreezeFrameWhenLost,\n"
           "              FecEnableNack, CaptureDownStream, ProbeHost (the file says\n"
           "              what each does)\n"
           "  logs        the console, and files under ./log/ in the current directory\n"
           "              (the \"path\" of the file's section [Debug])\n"
           "  recordings  " +
           RecordingDirectory(moduleDir) +
           "\n"
           "              one <yyyy-mm-dd_hh-mm-ss>.ts per start, with CaptureDownStream=1\n"
           "\n"
           "It takes no other arguments.\n";
}
