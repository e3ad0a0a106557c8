#include "SDCommon.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/stat.h>

#include "SDLog.h"
#include "SDPlatform.h"

// ======================================================================
// Version and IPv4 texts
// ======================================================================

int32_t SD_GetVersion() {
    return 2020033101;
}

namespace {

int ClampToInt(long value) {
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Reads up to `count` decimal numbers separated by the characters of
// `separators` (a blank matches any run of white space, as in a scanf
// format); fields that the text does not supply stay as they are. Unlike
// sscanf("%d") an over-long number cannot overflow: it is clamped.
void ParseNumbers(const char* text, const char* separators, int* values, size_t count) {
    const char* cursor = text;
    for (size_t i = 0; i < count; ++i) {
        char* after = nullptr;
        const long value = strtol(cursor, &after, 10);
        if (after == cursor) {
            return;
        }
        values[i] = ClampToInt(value);
        cursor = after;
        if (i + 1 == count) {
            return;
        }
        const char separator = separators[i];
        if (separator != ' ') {
            if (*cursor != separator) {
                return;
            }
            ++cursor;
        }
    }
}

bool OutputUsable(const char* out, size_t outSize, const char* caller) {
    if (out == nullptr || outSize == 0) {
        SDLOG_ERROR("%s failed, no room for the output!", caller);
        return false;
    }
    return true;
}

}  // namespace

int SD_IpToString(uint32_t address, char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_IpToString")) {
        return 0;
    }
    const int written = snprintf(out, outSize, "%u.%u.%u.%u", address >> 24,
                                 (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    // snprintf answers what the whole text would need; report what fit.
    return written < 0 ? 0 : static_cast<int>(std::min(static_cast<size_t>(written), outSize - 1));
}

void SD_StringToIp(const char* text, uint32_t* address) {
    if (text == nullptr || address == nullptr) {
        SDLOG_ERROR("SD_StringToIp failed point null!");
        return;
    }
    int parts[4] = {0, 0, 0, 0};
    ParseNumbers(text, "...", parts, 4);
    uint32_t value = 0;
    for (int part : parts) {
        value = value << 8 | (static_cast<uint32_t>(part) & 0xFFu);
    }
    *address = value;
}

// ======================================================================
// Clock, sleep and local time
// ======================================================================

uint32_t SD_GetTickCount() {
    return sdplat::TickCountMs();
}

void SD_Sleep(uint32_t millis) {
    sdplat::SleepMs(millis);
}

namespace {

// Local calendar fields of a moment; false (and zeroed fields) when the
// system cannot convert it.
bool ToLocalFields(int64_t seconds, tm* fields) {
    const time_t moment = static_cast<time_t>(seconds);
    if (localtime_r(&moment, fields) == nullptr) {
        *fields = tm{};
        SDLOG_ERROR("localtime failed for %lld!", static_cast<long long>(seconds));
        return false;
    }
    return true;
}

// Seconds since 1970 of local calendar fields. The daylight-saving flag -1
// lets the system decide whether summer time applies: 0 would claim winter
// time and put every summer date an hour off.
int64_t LocalFieldsToSeconds(int year, int month, int day, int hour, int minute, int second) {
    tm fields{};
    fields.tm_year = ClampToInt(static_cast<long>(year) - 1900);
    fields.tm_mon = ClampToInt(static_cast<long>(month) - 1);
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&fields));
}

void FormatDate(const tm& fields, char* out, size_t outSize) {
    snprintf(out, outSize, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1,
             fields.tm_mday);
}

void FormatDateTime(const tm& fields, uint32_t millis, char* out, size_t outSize) {
    snprintf(out, outSize, "%04d-%02d-%02d %02d:%02d:%02d:%02u", fields.tm_year + 1900,
             fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
             millis);
}

}  // namespace

void SD_GetCurrentTime(uint32_t* seconds, uint32_t* millis) {
    // The wall clock already counts seconds since 1970 in UTC; a round trip
    // through local fields could only add a daylight-saving error.
    const sdplat::WallTime now = sdplat::NowWall();
    if (seconds != nullptr) {
        *seconds = static_cast<uint32_t>(now.seconds);
    }
    if (millis != nullptr) {
        *millis = now.millis;
    }
}

int64_t SD_SystemTimeToTime(const SD_SystemTime* local) {
    if (local == nullptr) {
        SDLOG_ERROR("SD_SystemTimeToTime failed point null!");
        return -1;
    }
    return LocalFieldsToSeconds(local->wYear, local->wMonth, local->wDay, local->wHour,
                                local->wMinute, local->wSecond);
}

void SD_StringToTime(const char* text, uint32_t* seconds, uint32_t* millis) {
    if (text == nullptr || seconds == nullptr || millis == nullptr) {
        SDLOG_ERROR("SD_StringToTime failed point null!");
        return;
    }
    // year, month, day, hour, minute, second, milliseconds
    int fields[7] = {0, 0, 0, 0, 0, 0, 0};
    ParseNumbers(text, "-- ::::", fields, 7);
    *seconds = static_cast<uint32_t>(
        LocalFieldsToSeconds(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]));
    *millis = static_cast<uint32_t>(fields[6]);
}

void SD_GetLocalDateString(char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_GetLocalDateString")) {
        return;
    }
    tm fields{};
    ToLocalFields(sdplat::NowWall().seconds, &fields);
    FormatDate(fields, out, outSize);
}

void SD_GetLocalTimeString(char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_GetLocalTimeString")) {
        return;
    }
    const sdplat::WallTime now = sdplat::NowWall();
    tm fields{};
    ToLocalFields(now.seconds, &fields);
    FormatDateTime(fields, now.millis, out, outSize);
}

void SD_TimeToDateString(uint32_t seconds, char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_TimeToDateString")) {
        return;
    }
    tm fields{};
    ToLocalFields(seconds, &fields);
    FormatDate(fields, out, outSize);
}

void SD_TimeToString(uint32_t seconds, uint32_t millis, char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_TimeToString")) {
        return;
    }
    tm fields{};
    ToLocalFields(seconds, &fields);
    FormatDateTime(fields, millis, out, outSize);
}

int SD_GetTimeOfDay(SD_TimeValue* tv, SD_TimeZone* tz) {
    if (tv != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tv->tv_sec = static_cast<int32_t>(now.tv_sec);
        tv->tv_usec = static_cast<int32_t>(now.tv_nsec / 1000);
    }
    if (tz != nullptr) {
        static std::once_flag zoneRead;
        std::call_once(zoneRead, [] { tzset(); });
        tz->tz_minuteswest = static_cast<int32_t>(timezone / 60);
        tz->tz_dsttime = daylight;
    }
    return 0;
}

// ======================================================================
// Message packs
// ======================================================================

static_assert(std::endian::native == std::endian::little,
              "message pack headers are stored little-endian in place");

namespace {

constexpr size_t kPackHeadSize = sizeof(T_MsgPackHead);
constexpr uint32_t kRequestIdOffset = 10000;
constexpr int32_t kPackPriority = 2;

// A zeroed pack of the given payload. The payload is bounded so that a
// length taken from a received header cannot ask for an absurd block.
T_MsgPackHead* NewPack(uint32_t msgId, uint32_t length, const char* caller) {
    if (msgId > UINT16_MAX) {
        SDLOG_ERROR("%s failed, msgid:%u out of range!", caller, msgId);
        return nullptr;
    }
    if (length > SD_MSGPACK_MAX_PAYLOAD) {
        SDLOG_ERROR("%s failed, length:%u too large!", caller, length);
        return nullptr;
    }
    auto* pack = static_cast<T_MsgPackHead*>(calloc(1, kPackHeadSize + length));
    if (pack == nullptr) {
        SDLOG_ERROR("%s failed, no memory for %u bytes!", caller, length);
        return nullptr;
    }
    pack->msgId = static_cast<uint16_t>(msgId);
    pack->priority = kPackPriority;
    pack->length = length;
    return pack;
}

}  // namespace

T_MsgPackHead* SD_CopyMsgPack(const T_MsgPackHead* pack) {
    if (pack == nullptr) {
        SDLOG_ERROR("SD_CopyMsgPack failed point null!");
        return nullptr;
    }
    if (pack->length > SD_MSGPACK_MAX_PAYLOAD) {
        SDLOG_ERROR("SD_CopyMsgPack failed, length:%u too large!", pack->length);
        return nullptr;
    }
    const size_t bytes = kPackHeadSize + pack->length;
    auto* copy = static_cast<T_MsgPackHead*>(malloc(bytes));
    if (copy == nullptr) {
        SDLOG_ERROR("SD_CopyMsgPack failed, no memory for %u bytes!", pack->length);
        return nullptr;
    }
    memcpy(copy, pack, bytes);
    return copy;
}

void SD_FreeMsgPack(T_MsgPackHead* pack) {
    free(pack);
}

T_MsgPackHead* SD_AllocRequestPack(uint16_t msgId, uint32_t length) {
    return NewPack(msgId + kRequestIdOffset, length, "SD_AllocRequestPack");
}

T_MsgPackHead* SD_AllocMsgPack(uint16_t msgId, uint32_t length) {
    return NewPack(msgId, length, "SD_AllocMsgPack");
}

T_MsgPackHead* SD_AllocRequestPackMax(uint16_t msgId) {
    T_MsgPackHead* pack =
        NewPack(msgId + kRequestIdOffset, SD_MSGPACK_MAX_PAYLOAD, "SD_AllocRequestPackMax");
    if (pack != nullptr) {
        pack->length = 0;  // room for the largest payload, none used yet
    }
    return pack;
}

T_MsgPackHead* SD_AllocMsgPackMax(uint16_t msgId) {
    T_MsgPackHead* pack = NewPack(msgId, SD_MSGPACK_MAX_PAYLOAD, "SD_AllocMsgPackMax");
    if (pack != nullptr) {
        pack->length = 0;
    }
    return pack;
}

// ======================================================================
// Paths and directories
// ======================================================================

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

// ======================================================================
// The process-wide additive generator (4.3BSD random(3) with a
// re-synchronisation step)
// ======================================================================

namespace {

struct RandomType {
    int degree;
    int separation;
};
constexpr int kRandomTypeCount = 5;
constexpr RandomType kRandomTypes[kRandomTypeCount] = {{0, 0}, {7, 3}, {15, 1}, {31, 3}, {63, 1}};
constexpr uint32_t kLcgMultiplier = 1103515245u;
constexpr uint32_t kLcgIncrement = 12345u;
constexpr int kDefaultType = 3;

constexpr int32_t Word(uint32_t bits) {
    return static_cast<int32_t>(bits);
}

// Type word 3, then the state that seeding type 3 with 1 leaves (the 4.3BSD
// default table): front at word 3, rear at word 0.
int32_t g_defaultState[1 + 31] = {
    kDefaultType,     Word(0x9a319039), Word(0x32d9c024), Word(0x9b663182), Word(0x5da1f342),
    Word(0xde3b81e0), Word(0xdf0a6fb5), Word(0xf103bc02), Word(0x48f340fb), Word(0x7449e56b),
    Word(0xbeb1dbb0), Word(0xab5c5918), Word(0x946554fd), Word(0x8c2e680f), Word(0xeb3d799f),
    Word(0xb11ee0b7), Word(0x2d436b86), Word(0xda672e2a), Word(0x1588ca88), Word(0xe369735d),
    Word(0x904f35f7), Word(0xd7158fd6), Word(0x6fa6f051), Word(0x616e6b96), Word(0xac94efdc),
    Word(0x36413f93), Word(0xc622c298), Word(0xf5a42ab8), Word(0x8a88d77b), Word(0xf5ad9d0e),
    Word(0x8999220b), Word(0x27fb47b9),
};

struct RandomGenerator {
    int type = kDefaultType;
    int degree = 31;
    int separation = 3;
    int32_t* state = &g_defaultState[1];
    int32_t* front = &g_defaultState[1 + 3];
    int32_t* rear = &g_defaultState[1];
    int32_t* end = &g_defaultState[1 + 31];
};

// Seeding and drawing happen on several threads (every channel create seeds
// it); the lock keeps the pointers consistent where the re-synchronisation
// step alone could not.
std::mutex g_randomLock;
RandomGenerator g_random;  // guarded by g_randomLock

// Caller holds g_randomLock.
void StoreTypeWord() {
    RandomGenerator& g = g_random;
    g.state[-1] = g.type == 0 ? 0 : Word(g.type + kRandomTypeCount * (g.rear - g.state));
}

// Caller holds g_randomLock.
void SelectType(int type) {
    g_random.type = type;
    g_random.degree = kRandomTypes[type].degree;
    g_random.separation = kRandomTypes[type].separation;
}

// Caller holds g_randomLock.
int32_t Step() {
    RandomGenerator& g = g_random;
    if (g.type == 0) {
        const uint32_t next = kLcgMultiplier * static_cast<uint32_t>(g.state[0]) + kLcgIncrement;
        g.state[0] = Word(next & 0x7FFFFFFFu);
        return g.state[0];
    }
    const ptrdiff_t wantedRear = ((g.front - g.state) - g.separation + g.degree) % g.degree;
    if (g.rear - g.state != wantedRear) {
        g.rear = g.state + wantedRear;
    }
    const uint32_t sum = static_cast<uint32_t>(*g.front) + static_cast<uint32_t>(*g.rear);
    *g.front = Word(sum);
    ++g.front;
    ++g.rear;
    if (g.front >= g.end) {
        g.front = g.state;
    } else if (g.rear >= g.end) {
        g.rear = g.state;
    }
    return Word(sum >> 1);
}

// Caller holds g_randomLock.
void Seed(uint32_t seed) {
    RandomGenerator& g = g_random;
    g.state[0] = Word(seed);
    if (g.type == 0) {
        return;
    }
    for (int i = 1; i < g.degree; ++i) {
        g.state[i] = Word(kLcgMultiplier * static_cast<uint32_t>(g.state[i - 1]) + kLcgIncrement);
    }
    g.front = g.state + g.separation;
    g.rear = g.state;
    for (int i = 0; i < 10 * g.degree; ++i) {
        Step();
    }
}

int TypeForSize(size_t bytes) {
    if (bytes < 32)
        return 0;
    if (bytes < 64)
        return 1;
    if (bytes < 128)
        return 2;
    if (bytes < 256)
        return 3;
    return 4;
}

}  // namespace

void SD_SRandom(uint32_t seed) {
    std::lock_guard<std::mutex> guard(g_randomLock);
    Seed(seed);
}

int32_t SD_Random() {
    std::lock_guard<std::mutex> guard(g_randomLock);
    return Step();
}

uint32_t SD_Random32() {
    std::lock_guard<std::mutex> guard(g_randomLock);
    const uint32_t high = static_cast<uint32_t>(Step());
    const uint32_t low = static_cast<uint32_t>(Step());
    return ((high >> 8) & 0xFFFFu) << 16 | ((low >> 8) & 0xFFFFu);
}

int32_t* SD_InitState(uint32_t seed, int32_t* state, size_t bytes) {
    std::lock_guard<std::mutex> guard(g_randomLock);
    StoreTypeWord();
    if (bytes < 8) {
        return nullptr;
    }
    if (state == nullptr) {
        SDLOG_ERROR("SD_InitState failed point null!");
        return nullptr;
    }
    int32_t* previous = g_random.state - 1;
    SelectType(TypeForSize(bytes));
    g_random.state = state + 1;
    g_random.front = g_random.state;
    g_random.rear = g_random.state;
    g_random.end = g_random.state + g_random.degree;
    Seed(seed);
    StoreTypeWord();
    return previous;
}

namespace {

// The type word comes from the caller's memory: its rear index must lie
// inside the state it describes before any pointer is built from it.
bool DecodeTypeWord(int32_t typeWord, int* type, int* rearIndex) {
    if (typeWord < 0) {
        return false;
    }
    *type = typeWord % kRandomTypeCount;
    *rearIndex = typeWord / kRandomTypeCount;
    return *type == 0 ? *rearIndex == 0 : *rearIndex < kRandomTypes[*type].degree;
}

}  // namespace

int32_t* SD_SetState(int32_t* state) {
    if (state == nullptr) {
        SDLOG_ERROR("SD_SetState failed point null!");
        return nullptr;
    }
    int32_t typeWord = 0;
    int32_t* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_randomLock);
        // Stored first, so that handing back the current array reads its
        // up-to-date word.
        StoreTypeWord();
        typeWord = state[0];
        int type = 0;
        int rearIndex = 0;
        if (DecodeTypeWord(typeWord, &type, &rearIndex)) {
            previous = g_random.state - 1;
            SelectType(type);
            RandomGenerator& g = g_random;
            g.state = state + 1;
            g.rear = g.state + rearIndex;
            g.front = type == 0 ? g.state : g.state + (rearIndex + g.separation) % g.degree;
            g.end = g.state + g.degree;
        }
    }
    if (previous == nullptr) {
        SDLOG_ERROR("SD_SetState failed, invalid state word:%d!", typeWord);
    }
    return previous;
}

// ======================================================================
// Per-thread 15-bit generator
// ======================================================================

namespace {
thread_local uint32_t t_threadRandState = 1;
}  // namespace

int SD_ThreadRand() {
    t_threadRandState = t_threadRandState * 214013u + 2531011u;
    return static_cast<int>((t_threadRandState >> 16) & 0x7FFFu);
}

void SD_ThreadSRand(uint32_t seed) {
    t_threadRandState = seed;
}
