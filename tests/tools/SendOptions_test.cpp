// The sending tool's command line: values, switches and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SendOptions.h"

namespace {

// Takes the list by value and puts the program's name in front as argv[0], so ParseSendOptions
// sees a command line as main() would get it.
bool Parse(std::vector<const char*> args, SendOptions* options, std::string* error) {
    args.insert(args.begin(), "quorvel-send");
    return ParseSendOptions(static_cast<int>(args.size()), args.data(), options, error);
}

// Values come both as "--opt value" and "--opt=value", and options may come before the INPUT and
// ADDRESS:PORT that end the line.
TEST(SendOptions, ReadsInputPeerAndOptions) {
    SendOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--loop", "--duration", "12.5", "--loss=5", "--fps", "15", "--bitrate",
                       "1500", "--pixel-format", "bgr24", "--dump", "/tmp/x", "--quiet",
                       "--verbose", "clip.mp4", "192.168.1.20:4000"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.input, "clip.mp4");
    EXPECT_EQ(o.peerAddress, "192.168.1.20");
    EXPECT_EQ(o.peerPort, 4000);
    EXPECT_TRUE(o.loop);
    EXPECT_FALSE(o.copy);
    EXPECT_EQ(o.durationS, 12.5);
    EXPECT_EQ(o.lossPercent, 5);
    EXPECT_EQ(o.fps, 15.0);
    EXPECT_EQ(o.bitrateKbps, 1500);
    EXPECT_EQ(o.pixelFormat, AV_PIX_FMT_BGR24);
    EXPECT_EQ(o.dumpDir, "/tmp/x");
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.verbose);

    // Fields not named on the line keep their defaults: pixel format YUV420P and duration 0, a
    // duration that "--duration 0" itself may not set.
    SendOptions plain;
    ASSERT_TRUE(Parse({"--copy", "clip.mp4", "127.0.0.1:9090"}, &plain, &error)) << error;
    EXPECT_TRUE(plain.copy);
    EXPECT_EQ(plain.pixelFormat, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(plain.durationS, 0.0);
}

TEST(SendOptions, RefusesBadLines) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    // Each case pairs a line with a piece of the error text it must give; the shorter pieces check
    // only that part. Ports 0 and 65534 are both refused, as is an option left without its value
    // at the line's end.
    const Case cases[] = {
        {{"clip.mp4"}, "expected INPUT and ADDRESS:PORT"},
        {{"clip.mp4", "127.0.0.1:4000", "more"}, "expected INPUT"},
        {{"clip.mp4", "127.0.0.1"}, "bad address"},
        {{"clip.mp4", "host:4000"}, "bad address"},
        {{"clip.mp4", "127.0.0.1:65534"}, "bad address"},
        {{"clip.mp4", "127.0.0.1:0"}, "bad address"},
        {{"--loss", "5.5", "clip.mp4", "127.0.0.1:4000"}, "bad value '5.5' for --loss"},
        {{"--loss", "101", "clip.mp4", "127.0.0.1:4000"}, "bad value"},
        {{"--duration", "0", "clip.mp4", "127.0.0.1:4000"}, "bad value"},
        {{"--fps", "0", "clip.mp4", "127.0.0.1:4000"}, "bad value"},
        {{"--pixel-format", "rgb24", "clip.mp4", "127.0.0.1:4000"}, "bad value"},
        {{"--dump=", "clip.mp4", "127.0.0.1:4000"}, "bad value '' for --dump"},
        {{"--speed", "2", "clip.mp4", "127.0.0.1:4000"}, "unknown option --speed"},
        {{"--copy", "--fps", "10", "clip.mp4", "127.0.0.1:4000"}, "--fps drops pictures"},
        {{"--copy", "--bitrate", "900", "clip.mp4", "127.0.0.1:4000"}, "--copy does not encode"},
        {{"clip.mp4", "127.0.0.1:4000", "--duration"}, "option --duration needs a value"},
    };
    for (const Case& c : cases) {
        SendOptions o;
        std::string error;
        // Printing c.error on failure shows which case parsed when it should not have.
        EXPECT_FALSE(Parse(c.args, &o, &error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
