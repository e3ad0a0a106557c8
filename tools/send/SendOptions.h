// The sending tool's command line:
//
//   quorvel-send [options] INPUT ADDRESS:PORT
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SendOptions {
    std::string input;
    std::string peerAddress;
    uint16_t peerPort = 0;  // the receiver's base port (audio; video on it + 2)
    bool copy = false;      // send the file's H.264 and AAC as they are
    bool loop = false;
    double durationS = 0.0;  // 0: the whole file (for ever with --loop)
    int lossPercent = 0;
    double fps = 0.0;  // 0: the file's own
    int bitrateKbps = 0;
    AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
    std::string dumpDir;   // write what would be sent into files here
    bool quiet = false;    // no progress line
    bool verbose = false;  // the log at debug level: a line per picture sent
    bool help = false;
};

// argv[0] is the program. False with *error set when the line is wrong.
bool ParseSendOptions(int argc, const char* const* argv, SendOptions* options, std::string* error);
const char* SendUsage();
