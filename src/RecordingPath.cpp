/*
 * Builds where recordings go: "ts/" under the executable's directory and a file name from the
 * local start time, e.g. 0 seconds in a UTC zone gives "1970-01-01_00-00-00.ts".
 */
#include "RecordingPath.h"

#include <cstdio>
#include <ctime>

#include "SDLog.h"

std::string RecordingDirectory(const std::string& moduleDir) {
    return moduleDir + "ts/";
}

std::string RecordingFileName(int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&when, &local);
    char name[64];
    snprintf(name, sizeof(name), "%04d-%02d-%02d_%02d-%02d-%02d.ts", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

std::string RecordingFilePath(const std::string& directory, int64_t seconds) {
    std::string path = directory + RecordingFileName(seconds);
    // A joined path of 512 or more characters yields an empty string.
    if (path.size() > kMaxRecordingPath) {
        SDLOG_ERROR("Recording path too long:%zu characters, recording is off!", path.size());
        return {};
    }
    return path;
}
