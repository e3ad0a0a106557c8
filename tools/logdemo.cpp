// Starts the logger from the ini file beside the executable, logs a line at
// every level from two threads and stops: the lines appear on the console in
// their colours and in ./log/.
#include <thread>

#include "SDCommon.h"
#include "SDLog.h"

int main() {
    char iniPath[SD_MAX_PATH];
    SD_GetIniPath(iniPath, sizeof(iniPath));
    if (!CSDLog::Init(iniPath)) {
        return 1;
    }
    Orlimar::alog::ILogManager::Instance()->SetLoggerLevel(0, Orlimar::alog::kLevelTrace);
    auto speak = [](const char* who) {
        SDLOG_TRACE("%s: trace line", who);
        SDLOG_DEBUG("%s: debug line", who);
        SDLOG_INFO("%s: info line", who);
        SDLOG_WARN("%s: warn line", who);
        SDLOG_ERROR("%s: error line", who);
        SDLOG_ALARM("%s: alarm line", who);
        SDLOG_FATAL("%s: fatal line", who);
    };
    std::thread other(speak, "worker");
    speak("main");
    other.join();
    Orlimar::alog::ILogManager::Instance()->Stop();
    return 0;
}
