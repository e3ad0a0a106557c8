#include "SDClock.h"

#include "SDCommon.h"

namespace {

class RealClock final : public ISDClock {
public:
    uint32_t NowMs() override { return SD_GetTickCount(); }
};

}  // namespace

ISDClock* SD_RealClock() {
    // Stateless, so sharing one object between all threads needs no lock.
    static RealClock clock;
    return &clock;
}
