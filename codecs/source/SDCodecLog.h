// Where the codec libraries' own messages go: FFmpeg's (av_log) and x264's
// are lines of the project's logger at debug level, never the console.
//
// They are the libraries' inner workings: the hardware-encoder probes of
// every start make FFmpeg report a missing Quick Sync session or CUDA
// library, and the engine's rate settings make x264 remark on them. What
// matters to a user (a codec that cannot be opened, a picture that cannot be
// decoded) the wrappers log themselves at their own levels.
//
// SD_RouteCodecLogs installs the route; it acts once per process, however
// often and from whichever thread it is called. Each way into FFmpeg calls it
// once, before its first FFmpeg call: the decoder's class-wide set-up
// (CX264_Decoder::RegisterFFmpeg), the hardware encoders' encoder lookup
// (probe and open alike), the picture converter's constructor, and
// SD_AVGlobalInit. x264 is given SD_X264LogCallback in its parameters.
// FFmpeg's own level (av_log_set_level) still filters first.
#pragma once

#include <cstdarg>

void SD_RouteCodecLogs();
// x264's log callback (x264_param_t::pf_log).
void SD_X264LogCallback(void* unused, int level, const char* format, va_list args);
