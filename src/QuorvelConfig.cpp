#include "QuorvelConfig.h"

#include <climits>

#include "SDIniFile.h"
#include "SDLog.h"

namespace {

constexpr int kAbsent = INT_MIN;

int AsSwitch(int value) {
    return value != 0 ? 1 : 0;
}

// A decimal integer and nothing else: blanks before it, an optional sign,
// digits. The loader has already cut the blanks at the line's end.
bool IsDecimalInteger(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return *p == '\0';
}

// "BufferTime": a number from 0 to 1000; anything else is logged and the
// default used. A value that is no number at all (atoi would read it as 0,
// which silently turns the jitter buffer off) counts as invalid too.
int ReadBufferTime(CSDIniFile& ini) {
    constexpr int kDefault = T_QuorvelConfig::kDefaultBufferTime;
    char text[SD_INI_VALUE_SIZE] = {};
    const int length = ini.SDGetProfileString("Config", "BufferTime", text);
    // An empty value also reads as length 0; only an absent key gives back
    // the default it was asked with.
    if (length == 0 && ini.SDGetProfileInt("BufferTime", kAbsent) == kAbsent) {
        return kDefault;
    }
    if (!IsDecimalInteger(text)) {
        SDLOG_INFO("BufferTime:%s in ini file is invalid, use default:%d!!!!!\n", text, kDefault);
        return kDefault;
    }
    const int bufferTime = ini.SDGetProfileInt("BufferTime", kDefault);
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
