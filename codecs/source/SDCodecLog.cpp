#include "SDCodecLog.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <x264.h>
extern "C" {
#include <libavutil/log.h>
}

#include "SDLog.h"

namespace {

// Cuts the line breaks that the libraries end their messages with; true
// when text is left.
bool TrimLine(char* text) {
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
    return length > 0;
}

const char* FfmpegLevelName(int level) {
    if (level <= AV_LOG_FATAL) {
        return "fatal";
    }
    if (level <= AV_LOG_ERROR) {
        return "error";
    }
    if (level <= AV_LOG_WARNING) {
        return "warning";
    }
    return level <= AV_LOG_INFO ? "info" : "verbose";
}

const char* X264LevelName(int level) {
    switch (level) {
        case X264_LOG_ERROR:
            return "error";
        case X264_LOG_WARNING:
            return "warning";
        case X264_LOG_INFO:
            return "info";
        default:
            return "debug";
    }
}

void RouteFfmpegLog(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) {
        return;
    }
    // FFmpeg sometimes builds one line from several calls: the "[codec @ p]"
    // prefix goes only in front of a line's first piece.
    thread_local int printPrefix = 1;
    char line[1024];
    av_log_format_line2(context, level, format, args, line, sizeof(line), &printPrefix);
    if (TrimLine(line)) {
        SDLOG_DEBUG("ffmpeg [%s]: %s", FfmpegLevelName(level), line);
    }
}

}  // namespace

void SD_RouteCodecLogs() {
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(&RouteFfmpegLog); });
}

void SD_X264LogCallback(void* /*unused*/, int level, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    if (TrimLine(text)) {
        SDLOG_DEBUG("x264 [%s]: %s", X264LevelName(level), text);
    }
}
