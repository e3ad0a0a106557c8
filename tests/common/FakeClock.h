// A clock that moves only when the test says so. Start it near 0xFFFFFFFF to
// test a timing rule across the 32-bit wrap as well.
#pragma once

#include <atomic>
#include <cstdint>

#include "SDClock.h"

class FakeClock : public ISDClock {
public:
    explicit FakeClock(uint32_t startMs = 1000) : m_now(startMs) {}
    uint32_t NowMs() override { return m_now.load(std::memory_order_relaxed); }
    void Advance(uint32_t ms) { m_now.fetch_add(ms, std::memory_order_relaxed); }
    void Set(uint32_t ms) { m_now.store(ms, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_now;
};
