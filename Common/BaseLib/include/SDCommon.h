// The base library's free functions: version, IPv4 texts, the millisecond
// clock and sleep, local-time values and texts, message packs, paths beside
// the executable, directories and the pseudo-random generators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define SD_MAX_PATH 260

// What the running system uses of this header: the millisecond clock and
// the sleep, SD_GetCurrentTime, SD_GetModuleDir, SD_CreateDir, the random
// generators, and the message packs of the socket layer. The rest is offered
// by the library; nothing in this system calls it (marked below).

// ---- version -----------------------------------------------------------
int32_t SD_GetVersion();  // 2020033101; offered, not called

// ---- IPv4 texts (host order: the first number in the most significant byte)
// Offered; nothing in this system calls these.
int SD_IpToString(uint32_t address, char* out, size_t outSize);  // characters written
void SD_StringToIp(const char* text, uint32_t* address);

// ---- clock and sleep -----------------------------------------------------
// The system's millisecond clock, wrapping after about 49.7 days: compare
// times only as unsigned 32-bit differences (now - then).
uint32_t SD_GetTickCount();
void SD_Sleep(uint32_t millis);
// Wall time now: seconds since 1970 and the milliseconds of the same reading.
void SD_GetCurrentTime(uint32_t* seconds, uint32_t* millis);

// A calendar record: year, month 1-12, day of week 0-6, day, hour, minute,
// second, milliseconds.
struct SD_SystemTime {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
struct SD_TimeValue {
    int32_t tv_sec;
    int32_t tv_usec;
};
struct SD_TimeZone {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};

// Offered; nothing in this system calls the conversions and texts below.
int64_t SD_SystemTimeToTime(const SD_SystemTime* local);
void SD_StringToTime(const char* text, uint32_t* seconds, uint32_t* millis);
// The writers below need 11 ("%04d-%02d-%02d") and 24 bytes; a smaller
// output is filled as far as it goes and always terminated.
void SD_GetLocalDateString(char* out, size_t outSize);
void SD_GetLocalTimeString(char* out, size_t outSize);
void SD_TimeToDateString(uint32_t seconds, char* out, size_t outSize);
void SD_TimeToString(uint32_t seconds, uint32_t millis, char* out, size_t outSize);
int SD_GetTimeOfDay(SD_TimeValue* tv, SD_TimeZone* tz);

// ---- message packs ---------------------------------------------------------
// The 40-byte little-endian header of a message pack; the payload follows it
// directly in the same allocation. Message ids above 10000 mark the request
// and reply exchanges of the socket layer. The reserved bytes are copied
// unchanged by everything that moves packs.
struct T_MsgPackHead {
    uint8_t reserved0[8];
    uint16_t msgId;  // byte 8
    uint8_t reserved1[2];
    int32_t priority;  // byte 12: 0 is served first, 3 last
    uint32_t length;   // byte 16: payload bytes behind the header
    uint8_t reserved2[20];
};
static_assert(sizeof(T_MsgPackHead) == 40, "message pack header is 40 bytes on the wire");
constexpr uint32_t SD_MSGPACK_MAX_PAYLOAD = 1048576;

T_MsgPackHead* SD_CopyMsgPack(const T_MsgPackHead* pack);
void SD_FreeMsgPack(T_MsgPackHead* pack);
T_MsgPackHead* SD_AllocRequestPack(uint16_t msgId, uint32_t length);
T_MsgPackHead* SD_AllocMsgPack(uint16_t msgId, uint32_t length);
T_MsgPackHead* SD_AllocRequestPackMax(uint16_t msgId);
T_MsgPackHead* SD_AllocMsgPackMax(uint16_t msgId);

// ---- paths and directories -----------------------------------------------
// The running executable's ini path: the file name without its own extension
// (if any) plus ".ini". Empty when the path is unknown or does not fit.
void SD_GetIniPath(char* out, size_t outSize);
// The running executable's directory with its trailing separator; empty when
// the path is unknown, has no separator or does not fit. Returns out.
char* SD_GetModuleDir(char* out, size_t outSize);
// The same two rules over a given executable path.
std::string SD_IniPathOf(const std::string& executable);
std::string SD_ModuleDirOf(const std::string& executable);
// 1 when the directory exists or was made; 0 (logged) otherwise, also when
// the path names something that is not a directory.
int SD_CreateDir(const char* path);
// Offered; nothing in this system calls these two.
bool SD_IsDirectory(std::string path);
int SD_CreateRecursionDir(const char* path);

// ---- the process-wide additive generator (4.3BSD random(3)) --------------
void SD_SRandom(uint32_t seed);
int32_t SD_Random();     // 0 .. 2^31 - 1
uint32_t SD_Random32();  // bits 8..23 of two draws
// Offered; nothing in this system calls these two. Both return the array
// the generator used before (its type word), or null when they refuse: fewer than 8 bytes, a null
// array, or a type word whose rear index lies outside the state.
int32_t* SD_InitState(uint32_t seed, int32_t* state, size_t bytes);
int32_t* SD_SetState(int32_t* state);

// ---- per-thread 15-bit generator ---------------------------------------
// Values 0..32767, one state per thread (seeded 1 until SD_ThreadSRand), for
// SSRCs, framing tags and other draws that need no shared state.
int SD_ThreadRand();
void SD_ThreadSRand(uint32_t seed);
