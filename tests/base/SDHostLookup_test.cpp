// ctest-labels: threaded
// A name lookup that can be waited for with a bound or left behind.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "FakeWaiter.h"
#include "SDHostLookup.h"

namespace {

constexpr uint32_t kPatienceMs = 20000;  // a slow machine must not fail

TEST(SDHostLookupTest, NumericAndEmptyHostsAnswerAtOnce) {
    struct Row {
        const char* host;
        const char* address;
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"203.0.113.5", "203.0.113.5"},
        {"", ""},
        {nullptr, ""},
    };
    // The waiter's clock never moves: a wait on it would never end.
    FakeClock clock;
    FakeWaiter waiter(clock);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host != nullptr ? row.host : "(null)");
        CSDHostLookup lookup(row.host);
        EXPECT_TRUE(lookup.IsAnswered());
        EXPECT_TRUE(lookup.Wait(1000, &waiter));
        EXPECT_EQ(lookup.Address(), row.address);
    }
}

// A name goes to the resolver on a thread of its own; "localhost" is answered
// from the hosts file, without a name server.
TEST(SDHostLookupTest, ANameIsAnsweredOffTheCallersThread) {
    CSDHostLookup lookup("localhost");
    ASSERT_TRUE(lookup.Wait(kPatienceMs));
    EXPECT_EQ(lookup.Address(), "127.0.0.1");
    EXPECT_EQ(lookup.Host(), "localhost");
}

// The object may go while its lookup still runs: the thread keeps what it
// uses and ends by itself (the sanitizers watch this).
TEST(SDHostLookupTest, AnObjectMayWalkAwayFromItsLookup) {
    for (int i = 0; i < 20; ++i) {
        auto lookup = std::make_unique<CSDHostLookup>("localhost");
        lookup.reset();
    }
    CSDHostLookup last("localhost");
    EXPECT_TRUE(last.Wait(kPatienceMs));
}

}  // namespace
