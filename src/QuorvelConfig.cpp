#include "QuorvelConfig.h"

#include "SDIniFile.h"
#include "SDLog.h"

namespace {

int AsSwitch(int value) {
    return value != 0 ? 1 : 0;
}

}  // namespace

T_QuorvelConfig ReadQuorvelConfig(const char* iniPath) {
    T_QuorvelConfig config;
    CSDIniFile ini;
    // A file that cannot be loaded leaves the document empty: every key then
    // reads as its default.
    ini.LoadFile(iniPath);

    const int bufferTime = ini.SDGetProfileInt("BufferTime", T_QuorvelConfig::kDefaultBufferTime);
    if (bufferTime < 0 || bufferTime > T_QuorvelConfig::kMaxBufferTime) {
        SDLOG_INFO("BufferTime:%d in ini file is invalid, use default:%d!!!!!\n", bufferTime,
                   T_QuorvelConfig::kDefaultBufferTime);
    } else {
        config.bufferTime = bufferTime;
    }
    config.useFreezeFrame = AsSwitch(ini.SDGetProfileInt("UseFreezeFrameWhenLost", 1));
    config.fecEnableNack = AsSwitch(ini.SDGetProfileInt("FecEnableNack", 0));
    config.captureDownStream = AsSwitch(ini.SDGetProfileInt("CaptureDownStream", 0));

    char host[SD_INI_VALUE_SIZE] = {};
    if (ini.SDGetProfileString("Config", "ProbeHost", host) > 0) {
        config.probeHost = host;
    }
    return config;
}
