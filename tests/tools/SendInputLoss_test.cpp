// What a network input lost before the tool read it: frames that a gap in a
// stream's time stamps leaves out and packets the demuxer flags corrupt,
// never an honest stream's own jumps (time that goes back, a jump of more
// than kLargestGapMs, the step to a joined part) nor the rounding of its
// stamps; and the line said when
// the first loss comes, with what may keep the frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SendInput.h"
#include "SendInputLoss.h"

namespace {

// A stream of 25 pictures a second in a 90 kHz time base.
AVStream* PictureStream() {
    static AVStream stream = [] {
        AVStream made{};
        made.time_base = AVRational{1, 90000};
        return made;
    }();
    return &stream;
}

struct Frame {
    int64_t ms;
    bool corrupt = false;
    bool newPart = false;  // the first of a joined part
};

uint64_t LostOf(const std::vector<Frame>& frames) {
    CSendInputLoss loss;
    AVPacket* packet = av_packet_alloc();
    for (const Frame& frame : frames) {
        packet->dts = packet->pts = frame.ms * 90;
        packet->duration = 40 * 90;
        packet->flags = frame.corrupt ? AV_PKT_FLAG_CORRUPT : 0;
        loss.Count(SendMedia::kVideo, *PictureStream(), *packet, frame.newPart);
    }
    av_packet_free(&packet);
    EXPECT_EQ(loss.Lost(SendMedia::kAudio), 0u);
    return loss.Lost(SendMedia::kVideo);
}

TEST(SendInputLoss, CountsGapsAndDamageNeverAStreamsOwnJumps) {
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        uint64_t lost;
    };
    const Case cases[] = {
        {"steady", {{0}, {40}, {80}, {120}}, 0},
        {"stamps rounded to the millisecond", {{0}, {41}, {80}, {119}, {160}}, 0},
        {"three pictures missing", {{0}, {40}, {200}, {240}}, 3},
        {"a damaged picture", {{0}, {40, true}, {80}}, 1},
        {"missing, then damaged after the gap", {{0}, {120, true}, {160}}, 3},
        {"time that goes back (a slip)", {{0}, {40}, {80}, {0}, {40}}, 0},
        {"a joined part after the other medium's end", {{0}, {40}, {119, false, true}, {159}}, 0},
        {"a jump of the source's own", {{0}, {40}, {81 + CSendInputLoss::kLargestGapMs}}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LostOf(c.frames), c.lost) << c.what;
    }
}

TEST(SendInputLoss, TheLineSaysWhatMayKeepTheFrames) {
    const std::string udp = "udp://127.0.0.1:5000";
    // The system holds the socket's buffer below what the tool asks for.
    const std::string small = SendInputLossHint(udp, 212992);
    EXPECT_EQ(small.rfind(udp + ": frames lost or damaged before the tool read them", 0), 0u)
        << small;
    EXPECT_NE(small.find("the system lets its socket hold 208 KB (net.core.rmem_max): sudo "
                         "sysctl -w net.core.rmem_max=" +
                         std::to_string(CSendInput::kUdpSocketBytes)),
              std::string::npos)
        << small;
    // It allows the buffer: FFmpeg's own queue is what is left to raise.
    const std::string queue = SendInputLossHint(udp, CSendInput::kUdpSocketBytes);
    EXPECT_NE(queue.find("add ?fifo_size="), std::string::npos) << queue;
    EXPECT_EQ(queue.find("sysctl"), std::string::npos) << queue;
    const std::string other = SendInputLossHint("srt://10.0.0.1:9000", 0);
    EXPECT_NE(other.find("a larger buffer of the feed's own"), std::string::npos) << other;
    for (const std::string& hint : {small, queue, other}) {
        EXPECT_EQ(hint.find('\n'), std::string::npos) << "one line";
    }
}

TEST(SendInputLoss, OnlyNetworkAddressesCanLose) {
    EXPECT_TRUE(SendInputIsNetwork("udp://127.0.0.1:5000?timeout=2000000"));
    EXPECT_TRUE(SendInputIsNetwork("srt://host:9000"));
    EXPECT_FALSE(SendInputIsNetwork("file:///tmp/clip.ts"));
    EXPECT_FALSE(SendInputIsNetwork("-"));
    EXPECT_FALSE(SendInputIsNetwork("pipe:3"));
    EXPECT_FALSE(SendInputIsNetwork("clip.mp4"));
}

}  // namespace
