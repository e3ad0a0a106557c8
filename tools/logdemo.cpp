// Starts the logger from the ini file beside the executable and logs a line
// at every level from two threads to the main logger, and a few lines to the
// second logger of that file: the main logger's lines appear on the console
// in their colours (trace and debug too, as the file sets it to trace) and in
// ./log/; the second logger's, from info up, only in ./log/<year>_<month>/.
#include <cstdio>
#include <thread>

#include "SDCommon.h"
#include "SDLog.h"

namespace {

using Orlimar::alog::ILogManager;

// The log call of the SDLOG_* macros, for a logger other than the main one.
void LogTo(int id, int level, const char* message) {
    ILogManager* logger = ILogManager::Instance();
    if (!logger->CanLog(id, level)) {
        return;
    }
    Orlimar::alog::LogRecord* record = logger->MakeLogRecord(id, level);
    if (record != nullptr) {
        Orlimar::alog::AppendFormat(record, "%s", message);
        logger->PushLog(record, __FILE__, __LINE__, 0);
    }
}

void SpeakAtEveryLevel(const char* who) {
    SDLOG_TRACE("%s: trace line", who);
    SDLOG_DEBUG("%s: debug line", who);
    SDLOG_INFO("%s: info line", who);
    SDLOG_WARN("%s: warn line", who);
    SDLOG_ERROR("%s: error line", who);
    SDLOG_ALARM("%s: alarm line", who);
    SDLOG_FATAL("%s: fatal line", who);
}

}  // namespace

int main() {
    char iniPath[SD_MAX_PATH];
    SD_GetIniPath(iniPath, sizeof(iniPath));
    if (!CSDLog::Init(iniPath)) {
        return 1;
    }
    std::thread other(SpeakAtEveryLevel, "worker");
    SpeakAtEveryLevel("main");
    other.join();

    const int video = ILogManager::Instance()->FindLogger("Video");
    if (video < 0) {
        printf("no [Video] section in %s\n", iniPath);
    } else {
        LogTo(video, Orlimar::alog::kLevelDebug, "video: debug line (below its level, dropped)");
        LogTo(video, Orlimar::alog::kLevelInfo, "video: info line (filed only)");
        LogTo(video, Orlimar::alog::kLevelError, "video: error line (filed only)");
    }
    const int active = ILogManager::Instance()->GetActiveLoggerCount();
    ILogManager::Instance()->Stop();  // writes every queued line first
    printf("configuration: %s, %d loggers active\n", iniPath, active);
    return 0;
}
