// The client's settings: section "Config" of the ini file beside the
// executable, read once at start-up.
//
//   key                     default  rule
//   BufferTime              300      0..1000 ms; anything else (also a value
//                                    that is no number) logged and 300; the
//                                    terminal caps values above 600 at 600
//   UseFreezeFrameWhenLost  1        any non-zero value is 1
//   FecEnableNack           0        any non-zero value is 1
//   CaptureDownStream       0        any non-zero value is 1
//   ProbeHost               (none)   host whose route names the painted address;
//                                    empty keeps the base library's probe host
//
// A missing or unreadable file gives the defaults.
#pragma once

#include <string>

struct T_QuorvelConfig {
    static constexpr int kDefaultBufferTime = 300;
    static constexpr int kMaxBufferTime = 1000;

    int bufferTime = kDefaultBufferTime;  // jitter-buffer milliseconds
    int useFreezeFrame = 1;
    int fecEnableNack = 0;
    int captureDownStream = 0;
    std::string probeHost;
};

T_QuorvelConfig ReadQuorvelConfig(const char* iniPath);
