// The millisecond clock as an object, so that timing rules can be tested
// against a clock the test moves. Objects take an ISDClock* in their
// constructor or create call and default to SD_RealClock().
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
