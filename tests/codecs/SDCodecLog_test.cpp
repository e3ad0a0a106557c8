// The codec libraries' own messages: FFmpeg's and x264's lines reach the
// project's log at debug level and never the console.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "EncoderParams.h"
#include "LogCapture.h"
#include "SDCodecLog.h"
#include "SDNvi264_Encoder.h"
#include "SDQsv264_Encoder.h"
#include "SDX264_Encoder.h"

namespace {

using Orlimar::alog::kLevelDebug;

// Lines that contain text at any level but debug.
int CountAboveDebug(const LogCapture& logs, const std::string& text) {
    return logs.Count(text) - logs.CountAtLevel(kLevelDebug, text);
}

TEST(SDCodecLogTest, FfmpegLinesAreDebugLinesOfTheLog) {
    SD_RouteCodecLogs();
    LogCapture logs;
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "routed %d\n", 1);
    av_log(nullptr, AV_LOG_WARNING, "routed in ");  // one line from two calls
    av_log(nullptr, AV_LOG_WARNING, "two pieces\n");
    av_log(nullptr, AV_LOG_DEBUG, "below FFmpeg's own level\n");
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "");
    EXPECT_EQ(logs.CountAtLevel(kLevelDebug, "ffmpeg [error]: routed 1"), 1) << logs.Dump();
    EXPECT_EQ(logs.CountAtLevel(kLevelDebug, "ffmpeg [warning]: routed in"), 1) << logs.Dump();
    EXPECT_EQ(logs.CountAtLevel(kLevelDebug, "two pieces"), 1) << logs.Dump();
    EXPECT_EQ(logs.Count("below FFmpeg's own level"), 0);
    EXPECT_EQ(CountAboveDebug(logs, "ffmpeg ["), 0) << logs.Dump();
}

// The hardware probes of every engine start: on a machine without the
// hardware FFmpeg says why, and that stays off the console.
TEST(SDCodecLogTest, HardwareProbesKeepTheConsoleQuiet) {
    LogCapture logs;
    testing::internal::CaptureStderr();
    const bool qsv = CQsv264_Encoder::IsSupported();
    const bool nvenc = CNvi264_Encoder::IsSupported();
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "") << "qsv " << qsv << ", nvenc " << nvenc;
    EXPECT_EQ(CountAboveDebug(logs, "ffmpeg ["), 0) << logs.Dump();
}

// The engine's rate settings (VBV at 95 % of the rate) make x264 warn that
// it assumes constant rate: a debug line, not a warning.
TEST(SDCodecLogTest, X264LinesAreDebugLinesOfTheLog) {
    CX264_Encoder encoder;
    const T_VideoEncParams params = mediatest::EncParams("faster");
    LogCapture logs;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(encoder.Open(&params, 320, 240, 30, 150, 5));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "");
    EXPECT_EQ(
        logs.CountAtLevel(kLevelDebug, "x264 [warning]: max bitrate less than average bitrate"), 1)
        << logs.Dump();
    EXPECT_EQ(CountAboveDebug(logs, "x264"), 0) << logs.Dump();
}

}  // namespace
