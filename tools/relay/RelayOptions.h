// The relay's command line:
//
//   quorvel-relay [options] LISTEN_PORT CLIENT_ADDRESS:PORT
//
// Impairment options apply to both directions; with the prefix "fwd-"
// (sender to client) or "back-" (client to sender) to one only, e.g.
// --loss 5 --back-loss 0. Values may follow as "--loss 5" or "--loss=5".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RelayImpairment.h"

struct RelayOptions {
    std::string bindAddress = "127.0.0.1";
    uint16_t listenBase = 0;  // audio on it, video on it + 2; 0: any free such pair
    std::string clientAddress;
    uint16_t clientBase = 0;  // the client's audio port; video on it + 2
    uint64_t seed = 1;
    ImpairmentConfig forward;  // sender to client
    ImpairmentConfig back;     // client to sender
    // The sender's datagrams of one medium dropped by their 0-based number
    // (--drop-audio, --drop-video), ascending; forward only.
    std::vector<uint64_t> dropAudio;
    std::vector<uint64_t> dropVideo;
    bool help = false;
};

// argv[0] is the program. False with *error set when the line is wrong.
bool ParseRelayOptions(int argc, const char* const* argv, RelayOptions* options,
                       std::string* error);
const char* RelayUsage();
