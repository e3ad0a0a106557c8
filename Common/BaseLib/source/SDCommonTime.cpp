// The millisecond clock, sleeps and local-time values and texts.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "SDCommon.h"
#include "SDCommonInternal.h"
#include "SDLog.h"
#include "SDPlatform.h"

using sdcommon::ClampToInt;
using sdcommon::OutputUsable;
using sdcommon::ParseNumbers;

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
    // localtime_r writes into the caller's tm rather than a shared static buffer, so concurrent
    // conversions do not overwrite each other.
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
    // The offset is taken in long before ClampToInt, e.g. year 2024 gives tm_year 124 and month 3
    // gives tm_mon 2.
    fields.tm_year = ClampToInt(static_cast<long>(year) - 1900);
    fields.tm_mon = ClampToInt(static_cast<long>(month) - 1);
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    // mktime normalizes out-of-range fields, so day 32 of January becomes February 1. It returns
    // -1 when the moment cannot be represented.
    return static_cast<int64_t>(mktime(&fields));
}

void FormatDate(const tm& fields, char* out, size_t outSize) {
    snprintf(out, outSize, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1,
             fields.tm_mday);
}

void FormatDateTime(const tm& fields, uint32_t millis, char* out, size_t outSize) {
    // snprintf cuts the text to outSize - 1 characters and always ends it with a zero byte when
    // outSize is above zero.
    snprintf(out, outSize, "%04d-%02d-%02d %02d:%02d:%02d:%02u", fields.tm_year + 1900,
             fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
             millis);
}

}  // namespace

void SD_GetCurrentTime(uint32_t* seconds, uint32_t* millis) {
    // The wall clock already counts seconds since 1970 in UTC; a round trip
    // through local fields could only add a daylight-saving error.
    const sdplat::WallTime now = sdplat::NowWall();
    // Either output pointer may be null to skip that value.
    if (seconds != nullptr) {
        *seconds = static_cast<uint32_t>(now.seconds);
    }
    if (millis != nullptr) {
        *millis = now.millis;
    }
}

int64_t SD_SystemTimeToTime(const SD_SystemTime* local) {
    // The null case returns -1, the same value mktime gives for an unconvertible date.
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
    // The separators follow the layout FormatDateTime writes. Fields start at zero, so any the
    // parse leaves unset count as 0.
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
    // One NowWall read gives the seconds. On a conversion failure the zeroed fields still produce
    // a string.
    ToLocalFields(sdplat::NowWall().seconds, &fields);
    FormatDate(fields, out, outSize);
}

void SD_GetLocalTimeString(char* out, size_t outSize) {
    if (!OutputUsable(out, outSize, "SD_GetLocalTimeString")) {
        return;
    }
    // Seconds and milliseconds come from one read. Two reads could straddle a second and pair the
    // older second with the newer milliseconds.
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
        // Nanoseconds are divided by 1000 to get microseconds, e.g. 123456789 ns becomes 123456
        // us.
        clock_gettime(CLOCK_REALTIME, &now);
        tv->tv_sec = static_cast<int32_t>(now.tv_sec);
        tv->tv_usec = static_cast<int32_t>(now.tv_nsec / 1000);
    }
    if (tz != nullptr) {
        static std::once_flag zoneRead;
        // tzset runs once per process so the globals timezone and daylight are set before they are
        // read; later TZ changes are not picked up.
        std::call_once(zoneRead, [] { tzset(); });
        // timezone counts seconds west of UTC, so UTC+8 gives -28800 / 60 = -480 minutes.
        tz->tz_minuteswest = static_cast<int32_t>(timezone / 60);
        tz->tz_dsttime = daylight;
    }
    return 0;
}
