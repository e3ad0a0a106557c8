// The relay's command line: values, per-direction prefixes, the burst
// convenience and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RelayOptions.h"

namespace {

// The vector is taken by value, so the program name goes in front as argv[0] without touching the
// caller's list.
bool Parse(std::vector<const char*> args, RelayOptions* options, std::string* error) {
    args.insert(args.begin(), "quorvel-relay");
    return ParseRelayOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(RelayOptions, ReadsPortsAddressesAndImpairmentsPerDirection) {
    RelayOptions o;
    std::string error;
    // An option takes its value either after '=' or as the next word. Unprefixed impairments set
    // both directions, while fwd- and back- set one. Then come the listen port and
    // CLIENT_ADDRESS:PORT.
    ASSERT_TRUE(Parse({"--seed", "42", "--loss=5", "--back-loss", "0", "--fwd-delay", "10",
                       "--jitter", "3", "--reorder", "1.5", "--reorder-delay", "7", "--duplicate",
                       "2", "--bind", "127.0.0.2", "5000", "127.0.0.1:4000"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.bindAddress, "127.0.0.2");
    EXPECT_EQ(o.listenBase, 5000);
    EXPECT_EQ(o.clientAddress, "127.0.0.1");
    EXPECT_EQ(o.clientBase, 4000);
    EXPECT_EQ(o.forward.lossPercent, 5.0);
    // Only --back-loss touches the back direction here, so forward keeps the 5 from --loss.
    EXPECT_EQ(o.back.lossPercent, 0.0);
    EXPECT_EQ(o.forward.delayMs, 10u);
    EXPECT_EQ(o.back.delayMs, 0u);
    for (const ImpairmentConfig* c : {&o.forward, &o.back}) {
        EXPECT_EQ(c->jitterMs, 3u);
        EXPECT_EQ(c->reorderPercent, 1.5);
        EXPECT_EQ(c->reorderMs, 7u);
        EXPECT_EQ(c->duplicatePercent, 2.0);
        EXPECT_FALSE(c->bursty);
    }
}

TEST(RelayOptions, DropListsPerMediumAscendingWithoutRepeats) {
    RelayOptions o;
    std::string error;
    ASSERT_TRUE(
        Parse({"--drop-video", "40,0,40", "--drop-audio=7", "0", "127.0.0.1:4000"}, &o, &error))
        << error;
    // "40,0,40" comes back sorted, with the repeat removed.
    EXPECT_EQ(o.dropVideo, (std::vector<uint64_t>{0, 40}));
    EXPECT_EQ(o.dropAudio, (std::vector<uint64_t>{7}));
    EXPECT_TRUE(o.forward.dropArrivals.empty()) << "the relay gives each medium its own list";
}

TEST(RelayOptions, BurstLossResolvesAfterTheWholeLine) {
    RelayOptions o;
    std::string error;
    // The length comes after the average and still counts.
    ASSERT_TRUE(Parse({"--fwd-burst-loss", "2", "--burst-length", "4", "--back-ge", "1,20,0,50",
                       "0", "127.0.0.1:4000"},
                      &o, &error))
        << error;
    EXPECT_TRUE(o.forward.bursty);
    EXPECT_NEAR(o.forward.burst.AverageLossPercent(), 2.0, 1e-9);
    // The length of 4 gives a bad-to-good chance of 100 / 4 = 25 percent, while the average stays
    // at the requested 2.
    EXPECT_EQ(o.forward.burst.badToGood, 25.0);
    EXPECT_TRUE(o.back.bursty);
    // The four --back-ge values set the model directly; goodToBad is the first value and lossBad
    // the fourth.
    EXPECT_EQ(o.back.burst.goodToBad, 1.0);
    EXPECT_EQ(o.back.burst.lossBad, 50.0);
}

TEST(RelayOptions, RefusesBadLines) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    // Base 65534 is refused for both the listen port and the client. Its + 2 would be 65536,
    // outside the 16-bit range. Client port 0, host names and an IPv6 bind address are refused
    // too.
    const Case cases[] = {
        {{"0"}, "expected LISTEN_PORT"},
        {{"0", "127.0.0.1:4000", "extra"}, "expected LISTEN_PORT"},
        {{"65534", "127.0.0.1:4000"}, "bad listen port"},
        {{"x", "127.0.0.1:4000"}, "bad listen port"},
        {{"0", "127.0.0.1"}, "bad client address"},
        {{"0", "localhost:4000"}, "bad client address"},
        {{"0", "127.0.0.1:0"}, "bad client address"},
        {{"0", "127.0.0.1:65534"}, "bad client address"},
        {{"--loss", "101", "0", "127.0.0.1:4000"}, "bad value '101' for --loss"},
        {{"--loss", "-1", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--delay", "5ms", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--delay", "60001", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--ge", "1,2,3", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--burst-length", "0", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--bind", "::1", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--side-loss", "1", "0", "127.0.0.1:4000"}, "unknown option --side-loss"},
        {{"--drop-video", "", "0", "127.0.0.1:4000"}, "bad value '' for --drop-video"},
        {{"--drop-video", "0,,2", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--drop-video", "1,", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--drop-video", "-1", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--drop-audio", "0x10", "0", "127.0.0.1:4000"}, "bad value"},
        {{"--fwd-drop-video", "0", "0", "127.0.0.1:4000"}, "unknown option"},
        {{"0", "127.0.0.1:4000", "--seed"}, "needs a value"},
    };
    for (const Case& c : cases) {
        RelayOptions o;
        std::string error;
        // The expected text is printed on failure to tell the cases apart. The second check only
        // needs that text somewhere in the message.
        EXPECT_FALSE(Parse(c.args, &o, &error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(RelayOptions, HelpNeedsNothingElse) {
    RelayOptions o;
    std::string error;
    // --help succeeds without the two positional arguments every other line needs.
    ASSERT_TRUE(Parse({"--help"}, &o, &error));
    EXPECT_TRUE(o.help);
    EXPECT_NE(std::string(RelayUsage()).find("--burst-loss"), std::string::npos);
    EXPECT_NE(std::string(RelayUsage()).find("--drop-video LIST"), std::string::npos);
}

}  // namespace
