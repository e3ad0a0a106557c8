// The logger's files (writer thread only): naming, the month directory,
// opening, the daily and size roll-over and the deletion of old files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>

#include "SDLogManager.h"

namespace Orlimar {
namespace alog {

namespace {

// The local calendar date as yyyymmdd: a new file starts whenever it changes,
// however long the local day was (23 or 25 hours across daylight saving).
int32_t LocalDate(const struct tm& local) {
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

std::string WithForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

struct tm LocalTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        local = tm{};
    }
    return local;
}

// Closes the open file when a new one is due: index 0 on a new local date,
// the next index once the file has grown past the size limit.
void CloseForRollOver(LoggerState& logger, const struct tm& local) {
    const bool sameDay = LocalDate(local) == logger.fileDate;
    const bool overLimit = logger.bytesWritten > LimitSizeBytes(logger.limitsize.load());
    if (sameDay && !overLimit) {
        return;
    }
    logger.fileIndex = sameDay ? logger.fileIndex + 1 : 0;
    if (logger.file != nullptr) {
        fclose(logger.file);
        logger.file = nullptr;
    }
}

uint64_t FileLength(FILE* file) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool CreateDirPath(const std::string& path) {
    if (path.empty()) {
        return true;
    }
    std::string full = WithForwardSlashes(path);
    if (full.back() != '/') {
        full += '/';
    }
    for (size_t slash = full.find('/'); slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
        const std::string prefix = full.substr(0, slash);
        if (prefix.empty() || sdplat::IsDirectory(prefix.c_str())) {
            continue;
        }
        const int error = sdplat::MakeDirectory(prefix.c_str());
        // Another process may have made it in between.
        if (error != 0 && !(error == EEXIST && sdplat::IsDirectory(prefix.c_str()))) {
            return false;
        }
    }
    return true;
}

bool LogManager::openLogger(const LogRecord* record) {
    const int id = record->id;
    if (!ValidId(id)) {
        LogSelfMessage(sdplat::kConsoleMagenta,
                       "logger: openLogger can not open, invalide logger id! \r\n");
        return false;
    }
    LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    if (!logger.enable.load() || !logger.outfile.load() || record->level < logger.level.load()) {
        return false;
    }
    if (record->time != logger.localSecond) {
        logger.localTime = LocalTime(record->time);
        logger.localSecond = record->time;
    }
    CloseForRollOver(logger, logger.localTime);
    return logger.file != nullptr || OpenLogFile(logger, record->time, logger.localTime);
}

bool LogManager::OpenLogFile(LoggerState& logger, int64_t time, const struct tm& local) {
    logger.fileCreationTime = time;
    logger.bytesWritten = 0;
    logger.fileDate = LocalDate(local);
    const std::string directory = LogDirectory(logger, local);
    if (!sdplat::IsDirectory(directory.c_str())) {
        CreateDirPath(directory);  // a failure shows as the open's failure below
    }
    const std::string fullPath = directory + LogFileName(logger, local);
    logger.file = fopen(fullPath.c_str(), "abe");
    if (logger.file == nullptr) {
        LogSelfMessage(sdplat::kConsoleMagenta, "!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n");
        LogSelfMessage(sdplat::kConsoleMagenta, "logger: can not open log file %s. \r\n",
                       fullPath.c_str());
        LogSelfMessage(sdplat::kConsoleMagenta, "!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n");
        logger.outfile.store(false);
        return false;
    }
    logger.bytesWritten = FileLength(logger.file);
    RememberFile(logger, time, fullPath);
    return true;
}

std::string LogManager::LogFileName(const LoggerState& logger, const struct tm& local) const {
    char fileName[1024];
    snprintf(fileName, sizeof(fileName), "%s_%s_%04d%02d%02d%02d%02d_%s_%03u.log",
             m_processName.c_str(), logger.name.c_str(), local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, m_processIdText.c_str(), logger.fileIndex);
    return fileName;
}

std::string LogManager::LogDirectory(const LoggerState& logger, const struct tm& local) const {
    std::string directory = WithForwardSlashes(logger.path);
    if (logger.monthdir.load()) {
        char month[32];
        snprintf(month, sizeof(month), "%04d_%02d/", local.tm_year + 1900, local.tm_mon + 1);
        directory += month;
    }
    return directory;
}

void LogManager::RememberFile(LoggerState& logger, int64_t now, const std::string& fullPath) {
    const int64_t reserve = logger.reserveTime.load();
    if (reserve <= 0) {
        logger.history.clear();
        return;
    }
    if (logger.history.size() >= 8) {
        while (!logger.history.empty() && logger.history.front().first < now - reserve) {
            // Never the file just opened again under its old name: its lines
            // would be lost.
            if (logger.history.front().second != fullPath) {
                remove(logger.history.front().second.c_str());
            }
            logger.history.pop_front();
        }
    }
    // One entry per file, with the time it was last opened.
    std::erase_if(logger.history, [&](const auto& entry) { return entry.second == fullPath; });
    logger.history.emplace_back(now, fullPath);
}

bool LogManager::closeLogger(int id) {
    if (!ValidId(id)) {
        LogSelfMessage(sdplat::kConsoleMagenta,
                       "logger: closeLogger can not close, invalide logger id! \r\n");
        return false;
    }
    LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    if (logger.file == nullptr) {
        return false;
    }
    fclose(logger.file);
    logger.file = nullptr;
    return true;
}

}  // namespace alog
}  // namespace Orlimar
