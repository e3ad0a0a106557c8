// The millisecond clock as an object, so that timing rules can be tested
// against a clock the test moves. Objects take an ISDClock* in their
// constructor or create call and default to SD_RealClock(); their timed
// waits go through the waiter beside it (SDWaiter.h). Beside it,
// SD_Timeval: a reading of that clock split into seconds and microseconds,
// as the transport's reports carry it.
#pragma once

#include <cstdint>

class ISDClock {
public:
    virtual ~ISDClock() = default;
    // Milliseconds, wrapping at 2^32: compare only as unsigned differences.
    virtual uint32_t NowMs() = 0;
};

// The system clock (SD_GetTickCount); one process-wide object.
ISDClock* SD_RealClock();

// ---- SD_Timeval ------------------------------------------------------------
// A time of the millisecond clock (not wall time) split into seconds and
// microseconds: seconds = ms / 1000, microseconds = (ms % 1000) * 1000. Both
// fields are unsigned, so the value stays valid for the clock's whole range.
struct SD_Timeval {
    uint32_t tv_sec;
    uint32_t tv_usec;
};

SD_Timeval SD_TimevalFromMs(uint32_t ms);
// The clock reading a value came from (exact for values made by
// SD_TimevalFromMs), so that ages can be taken as unsigned differences.
uint32_t SD_TimevalToMs(const SD_Timeval& t);
// The current time of the real clock, or of the given one.
SD_Timeval SD_GetTimeval();
SD_Timeval SD_GetTimeval(ISDClock* clock);
// 1 when a is at or after b (seconds first, then microseconds), else 0.
int SD_TimevalGreaterEqual(const SD_Timeval* a, const SD_Timeval* b);
// 1 when both fields are 0.
int SD_TimevalIsZero(const SD_Timeval* t);
// When b is at or after a, replaces b by b - a (borrowing 1,000,000
// microseconds from the seconds when needed) and returns 1; otherwise, or
// when either value has 1,000,000 microseconds or more, returns 0 and leaves
// b unchanged.
int SD_TimevalSub(const SD_Timeval* a, SD_Timeval* b);
