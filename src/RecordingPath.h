// Where the received streams are recorded: the directory "ts" beside the
// executable, one file per start named by the local time of the start,
// "2024-03-05_07-08-09.ts".
#pragma once

#include <cstdint>
#include <string>

constexpr size_t kMaxRecordingPath = 511;

// moduleDir ends with its separator (SD_GetModuleDir); answers "<moduleDir>ts/".
std::string RecordingDirectory(const std::string& moduleDir);
// The file name for a time in seconds since 1970, broken down as local time.
std::string RecordingFileName(int64_t seconds);
// Directory and file name joined; empty (logged) when longer than 511
// characters, rather than a cut path that names some other file.
std::string RecordingFilePath(const std::string& directory, int64_t seconds);
