#include "QuorvelConfig.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "SDIniFile.h"
#include "SDLog.h"

namespace {

int AsSwitch(int value) {
    return value != 0 ? 1 : 0;
}

// "BufferTime": a number from 0 to 1000; anything else is logged and the
// default used. A value that is no number at all (atoi would read it as 0,
// which silently turns the jitter buffer off) counts as invalid too.
int ReadBufferTime(CSDIniFile& ini) {
    constexpr int kDefault = T_QuorvelConfig::kDefaultBufferTime;
    if (!ini.HasKey("Config", "BufferTime")) {
        return kDefault;
    }
    char text[SD_INI_VALUE_SIZE] = {};  // an empty value leaves it empty
    ini.SDGetProfileString("Config", "BufferTime", text);
    // A decimal integer and nothing else: blanks may stand before it (the
    // loader has already cut those at the line's end), then an optional sign
    // and digits.
    const char* number = text + std::strspn(text, " \t");
    char* end = nullptr;
    const long value = std::strtol(number, &end, 10);
    if (end == number || *end != '\0' || std::isspace(static_cast<unsigned char>(*number))) {
        SDLOG_INFO("BufferTime:%s in ini file is invalid, use default:%d!!!!!\n", text, kDefault);
        return kDefault;
    }
    // Beyond the int range it stays at the range's end, as the file's integers read.
    const int bufferTime = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
    if (bufferTime < 0 || bufferTime > T_QuorvelConfig::kMaxBufferTime) {
        SDLOG_INFO("BufferTime:%d in ini file is invalid, use default:%d!!!!!\n", bufferTime,
                   kDefault);
        return kDefault;
    }
    return bufferTime;
}

}  // namespace

T_QuorvelConfig ReadQuorvelConfig(const char* iniPath) {
    T_QuorvelConfig config;
    CSDIniFile ini;
    // A file that cannot be loaded leaves the document empty: every key then
    // reads as its default.
    ini.LoadFile(iniPath);

    config.bufferTime = ReadBufferTime(ini);
    config.useFreezeFrame = AsSwitch(ini.SDGetProfileInt("UseFreezeFrameWhenLost", 1));
    config.fecEnableNack = AsSwitch(ini.SDGetProfileInt("FecEnableNack", 0));
    config.captureDownStream = AsSwitch(ini.SDGetProfileInt("CaptureDownStream", 0));

    char host[SD_INI_VALUE_SIZE] = {};
    if (ini.SDGetProfileString("Config", "ProbeHost", host) > 0) {
        config.probeHost = host;
    }
    return config;
}
