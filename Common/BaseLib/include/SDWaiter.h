// The pauses and timed event waits of worker loops as an object, so that a
// test can run those loops on a clock it moves itself. Objects take an
// ISDWaiter* beside their ISDClock* and default to SD_RealWaiter().
//
// A loop must treat every pause as "about" its length: it re-checks its own
// condition after each one, so a pause that ends early costs one more check
// and nothing else.
#pragma once

#include <cstdint>

class CSDEvent;

class ISDWaiter {
public:
    virtual ~ISDWaiter() = default;
    // The idle pause of a polling loop.
    virtual void Sleep(uint32_t ms) = 0;
    // Waits at most ms for the event (CSDEvent::WaitTime): 1 when it was
    // posted, 0 on time-out.
    virtual int WaitEvent(CSDEvent& event, uint32_t ms) = 0;
};

// Real time: SD_Sleep and CSDEvent::WaitTime. One process-wide object.
ISDWaiter* SD_RealWaiter();
