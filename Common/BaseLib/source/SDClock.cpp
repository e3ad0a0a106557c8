#include "SDClock.h"

#include "SDCommon.h"

namespace {

class RealClock final : public ISDClock {
public:
    uint32_t NowMs() override { return SD_GetTickCount(); }
};

constexpr uint32_t kUsPerMs = 1000;
constexpr uint32_t kUsPerSecond = 1000000;

}  // namespace

ISDClock* SD_RealClock() {
    // Stateless, so sharing one object between all threads needs no lock.
    static RealClock clock;
    return &clock;
}

SD_Timeval SD_TimevalFromMs(uint32_t ms) {
    return SD_Timeval{ms / 1000, (ms % 1000) * kUsPerMs};
}

uint32_t SD_TimevalToMs(const SD_Timeval& t) {
    return t.tv_sec * 1000u + t.tv_usec / kUsPerMs;
}

SD_Timeval SD_GetTimeval() {
    return SD_TimevalFromMs(SD_GetTickCount());
}

SD_Timeval SD_GetTimeval(ISDClock* clock) {
    return SD_TimevalFromMs(clock != nullptr ? clock->NowMs() : SD_GetTickCount());
}

int SD_TimevalGreaterEqual(const SD_Timeval* a, const SD_Timeval* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    if (a->tv_sec != b->tv_sec) {
        return a->tv_sec > b->tv_sec ? 1 : 0;
    }
    return a->tv_usec >= b->tv_usec ? 1 : 0;
}

int SD_TimevalIsZero(const SD_Timeval* t) {
    return t != nullptr && t->tv_sec == 0 && t->tv_usec == 0 ? 1 : 0;
}

// Times also come off the wire (the peer's report fields): one whose
// microseconds are a second or more is no time at all, and the borrow below
// would turn it into a huge difference.
int SD_TimevalSub(const SD_Timeval* a, SD_Timeval* b) {
    if (a == nullptr || b == nullptr || a->tv_usec >= kUsPerSecond || b->tv_usec >= kUsPerSecond ||
        SD_TimevalGreaterEqual(b, a) == 0) {
        return 0;
    }
    if (b->tv_usec < a->tv_usec) {
        b->tv_sec = b->tv_sec - a->tv_sec - 1;
        b->tv_usec = b->tv_usec + kUsPerSecond - a->tv_usec;
    } else {
        b->tv_sec -= a->tv_sec;
        b->tv_usec -= a->tv_usec;
    }
    return 1;
}
