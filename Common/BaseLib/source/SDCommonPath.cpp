// Paths beside the executable and directories.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "SDCommon.h"
#include "SDCommonInternal.h"
#include "SDLog.h"
#include "SDPlatform.h"

using sdcommon::OutputUsable;

std::string SD_ModuleDirOf(const std::string& executable) {
    const size_t separator = executable.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : executable.substr(0, separator + 1);
}

std::string SD_IniPathOf(const std::string& executable) {
    if (executable.empty()) {
        return std::string();
    }
    // Only a dot inside the file name starts an extension: a dot in a
    // directory (/home/u/.local/bin/client) or one that opens the name
    // (.client) does not.
    const size_t separator = executable.find_last_of("/\\");
    const size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    const size_t dot = executable.find_last_of('.');
    const size_t cut = dot != std::string::npos && dot > nameStart ? dot : executable.size();
    return executable.substr(0, cut) + ".ini";
}

namespace {

// Copies a whole path or nothing: a path cut to fit would name another file.
void CopyPath(const std::string& path, char* out, size_t outSize, const char* caller) {
    out[0] = '\0';
    if (path.empty()) {
        SDLOG_ERROR("%s failed, executable path unknown!", caller);
        return;
    }
    if (path.size() >= outSize) {
        SDLOG_ERROR("%s failed, path of %zu bytes too long!", caller, path.size());
        return;
    }
    memcpy(out, path.c_str(), path.size() + 1);
}

}  // namespace

void SD_GetIniPath(char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_GetIniPath")) {
        return;
    }
    CopyPath(SD_IniPathOf(sdplat::ExecutablePath()), out, outSize, "SD_GetIniPath");
}

char* SD_GetModuleDir(char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_GetModuleDir")) {
        return out;
    }
    const std::string executable = sdplat::ExecutablePath();
    const std::string directory = SD_ModuleDirOf(executable);
    if (executable.empty() || !directory.empty()) {
        CopyPath(directory, out, outSize, "SD_GetModuleDir");
    } else {
        out[0] = '\0';  // no separator: an empty directory, as documented
    }
    return out;
}

namespace {

// Creates one directory that was found missing: 0, or the error number.
// Someone else may make it between the test and the creation, which is as
// good as having made it here.
int MakeMissingDirectory(const char* path) {
    const int error = sdplat::MakeDirectory(path);
    return error == EEXIST && sdplat::IsDirectory(path) ? 0 : error;
}

}  // namespace

int SD_CreateDir(const char* path) {
    if (path == nullptr) {
        SDLOG_ERROR("Create Dir:%s failed, error:%d!!!", "(null)", EINVAL);
        return 0;
    }
    struct stat info {};
    if (stat(path, &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return 1;
        }
        // A file of that name is not the directory the caller asked for.
        SDLOG_ERROR("Create Dir:%s failed, error:%d!!!", path, ENOTDIR);
        return 0;
    }
    if (errno != ENOENT) {
        SDLOG_ERROR("Create Dir:%s failed, error:%d!!!", path, errno);
        return 0;
    }
    const int error = MakeMissingDirectory(path);
    if (error == 0) {
        return 1;
    }
    SDLOG_ERROR("Create Dir:%s failed, error:%d!!!", path, error);
    return 0;
}

bool SD_IsDirectory(std::string path) {
    return sdplat::IsDirectory(path.c_str());
}

int SD_CreateRecursionDir(const char* path) {
    if (path == nullptr) {
        SDLOG_ERROR("SD_CreateRecursionDir failed point null!");
        return 0;
    }
    if (path[0] == '\0') {
        SDLOG_ERROR("SD_CreateRecursionDir failed path invalid!");
        return 0;
    }
    if (sdplat::IsDirectory(path)) {
        return 1;
    }
    std::string walk(path);
    std::replace(walk.begin(), walk.end(), '\\', '/');
    if (walk.back() != '/') {
        walk.push_back('/');
    }
    for (size_t slash = walk.find('/'); slash != std::string::npos;
         slash = walk.find('/', slash + 1)) {
        const std::string partial = walk.substr(0, slash);
        if (partial.empty() || sdplat::IsDirectory(partial.c_str())) {
            continue;
        }
        const int error = MakeMissingDirectory(partial.c_str());
        if (error != 0) {
            SDLOG_ERROR("SD_CreateRecursionDir:%s failed error:%d!", partial.c_str(), error);
            return 0;
        }
    }
    return 1;
}
