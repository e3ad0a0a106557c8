// A channel makes its request and pacing workers on the receive and send
// threads: when one cannot be made, the request or the pacing is given up
// with a log line; nothing throws through the owner's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "LogCapture.h"
#include "SDRTPCommTestSupport.h"

namespace {

// The next this many allocations of a worker's size fail. Counted, not a
// window: other objects of the same size (a test sink's growing vector) may
// be made in between, after the workers were refused.
std::atomic<int> g_failWorkers{0};

bool FailsHere(std::size_t size) {
    if (size != sizeof(CSDThreadProcessData2)) {
        return false;
    }
    int left = g_failWorkers.load();
    while (left > 0 && !g_failWorkers.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

// This program's allocations: a worker's allocation fails while the test
// says so, the throwing form as the throwing form does. New and delete are
// replaced together, over malloc and free, so that every pair matches.
void* operator new(std::size_t size) {
    void* memory = FailsHere(size) ? nullptr : std::malloc(size != 0 ? size : 1);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return FailsHere(size) ? nullptr : std::malloc(size != 0 ? size : 1);
}

// The compiler cannot see that the replaced new above is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using namespace rtpcomm_test;

class WorkerAllocTest : public CreatedChannel<> {};

TEST_F(WorkerAllocTest, ARequestWithoutAWorkerIsGivenUpAndLogged) {
    RecordingAdapter requests;
    m_channel->SetNackRequestProcess(&requests);
    LogCapture logs;
    g_failWorkers = 2;
    m_channel->SendNackRequest(10, 12);
    m_channel->SendIdrRequest();
    ASSERT_EQ(g_failWorkers.load(), 0);
    EXPECT_EQ(logs.Count("Video cannot start a worker thread!"), 2) << logs.Dump();
    EXPECT_FALSE(logs.Contains("Send Idr request to remote!"));

    m_channel->SendNackRequest(10, 12);  // made on the next request
    EXPECT_TRUE(m_sink.WaitForCount(3, kWait));
}

class PacingAllocTest : public CreatedChannel<> {
protected:
    PacingAllocTest() : CreatedChannel<>(1) {}
};

TEST_F(PacingAllocTest, AFrameWithoutAPacingWorkerGoesOutAtOnce) {
    m_channel->SetFrameRateForSmoother(25);
    LogCapture logs;
    g_failWorkers = 1;
    const Bytes frame(5000, 3);
    EXPECT_EQ(m_channel->SendData(static_cast<int32_t>(frame.size()), frame.data(), 0, 0), 1);
    g_failWorkers = 0;
    EXPECT_TRUE(logs.Contains("Video cannot start a worker thread!")) << logs.Dump();
    EXPECT_GE(m_sink.Count(), 5u);  // sent on this thread, unpaced
}

}  // namespace
