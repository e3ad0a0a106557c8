#include "SDWaiter.h"

#include "SDCommon.h"
#include "SDEvent.h"

namespace {

class RealWaiter final : public ISDWaiter {
public:
    void Sleep(uint32_t ms) override { SD_Sleep(ms); }
    int WaitEvent(CSDEvent& event, uint32_t ms) override { return event.WaitTime(ms); }
};

}  // namespace

ISDWaiter* SD_RealWaiter() {
    // Stateless, so sharing one object between all threads needs no lock.
    static RealWaiter waiter;
    return &waiter;
}
