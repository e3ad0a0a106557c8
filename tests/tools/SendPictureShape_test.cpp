// How the sending tool reads a stream's display matrix and pixel shape, and
// when --copy refuses a stream that the client would not show as players
// do: pictures stored turned, or a pixel shape that only the container
// gives. Streams are built by hand, with the side data a demuxer attaches.
#include "SendPictureShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

extern "C" {
#include <libavutil/display.h>
}

namespace {

constexpr double kNoMatrix = 1000.0;  // a row without a display matrix
constexpr double kZeroMatrix = -1000.0;

// A format context with one video stream, freed with it.
class OneStream {
public:
    OneStream() : m_format(avformat_alloc_context()) {
        stream = avformat_new_stream(m_format, nullptr);
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    }
    ~OneStream() { avformat_free_context(m_format); }
    OneStream(const OneStream&) = delete;
    OneStream& operator=(const OneStream&) = delete;

    // A display matrix that turns counterclockwise by `degrees`, as the
    // demuxers give it (ffprobe's "rotation of -90.00 degrees" is -90).
    // FFmpeg's setter takes the angle the other way round than its getter
    // gives it.
    void Turn(double degrees) {
        auto* matrix = reinterpret_cast<int32_t*>(
            av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
        ASSERT_NE(matrix, nullptr);
        if (degrees == kZeroMatrix) {
            std::fill(matrix, matrix + 9, 0);
        } else {
            av_display_rotation_set(matrix, -degrees);
        }
    }

    AVStream* stream;

private:
    AVFormatContext* m_format;
};

TEST(SendPictureShape, QuarterTurnsFromTheDisplayMatrix) {
    const struct {
        double matrixDegrees;
        int rotation;  // clockwise, to show it upright
    } rows[] = {
        {kNoMatrix, 0}, {0.0, 0},    {-90.0, 90}, {90.0, 270}, {180.0, 180}, {-180.0, 180},
        {270.0, 90},    {-90.4, 90}, {89.5, 270}, {45.0, 0},   {-100.0, 0},  {kZeroMatrix, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.matrixDegrees);
        OneStream one;
        if (row.matrixDegrees != kNoMatrix) {
            one.Turn(row.matrixDegrees);
        }
        EXPECT_EQ(ReadPictureShape(one.stream).rotation, row.rotation);
    }
}

struct Sar {
    int num;
    int den;
};

TEST(SendPictureShape, PixelShapeOfTheContainerElseOfTheH264) {
    const struct {
        Sar container;
        Sar coded;
        Sar expected;
    } rows[] = {
        {{0, 1}, {0, 1}, {0, 1}},   {{64, 45}, {0, 1}, {64, 45}},  {{0, 1}, {16, 11}, {16, 11}},
        {{4, 3}, {16, 11}, {4, 3}}, {{-1, 1}, {16, 11}, {16, 11}}, {{3, 0}, {0, 0}, {0, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.container.num) + ":" + std::to_string(row.container.den) +
                     " " + std::to_string(row.coded.num) + ":" + std::to_string(row.coded.den));
        OneStream one;
        one.stream->sample_aspect_ratio = {row.container.num, row.container.den};
        one.stream->codecpar->sample_aspect_ratio = {row.coded.num, row.coded.den};
        const AVRational sar = ReadPictureShape(one.stream).sampleAspect;
        EXPECT_EQ(sar.num, row.expected.num);
        EXPECT_EQ(sar.den, row.expected.den);
    }
}

TEST(SendPictureShape, CopyRefusesWhatTheClientWouldShowOtherwise) {
    const std::string command = "ffmpeg -i in.mp4 -c:v libx264 out-ready.mp4";
    const struct {
        const char* name;
        double matrixDegrees;
        Sar container;
        Sar coded;
        const char* refusal;  // "" to send it
    } rows[] = {
        {"upright", kNoMatrix, {0, 1}, {0, 1}, ""},
        {"a phone clip",
         -90.0,
         {0, 1},
         {0, 1},
         "the video is stored turned: players turn it 90 degrees clockwise"},
        {"upside down", 180.0, {1, 1}, {1, 1}, "players turn it 180 degrees clockwise"},
        {"a turn the tool does not take", 45.0, {0, 1}, {0, 1}, ""},
        {"the H.264's own shape", kNoMatrix, {0, 1}, {64, 45}, ""},
        {"both say the same", kNoMatrix, {64, 45}, {64, 45}, ""},
        {"square said once", kNoMatrix, {1, 1}, {0, 1}, ""},
        {"the container alone",
         kNoMatrix,
         {3, 4},
         {1, 1},
         "players show the pictures with pixels of 3:4 as the file's container says, but its "
         "H.264 says 1:1"},
        {"the container against nothing",
         kNoMatrix,
         {64, 45},
         {0, 1},
         "but its H.264 says nothing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OneStream one;
        if (row.matrixDegrees != kNoMatrix) {
            one.Turn(row.matrixDegrees);
        }
        one.stream->sample_aspect_ratio = {row.container.num, row.container.den};
        one.stream->codecpar->sample_aspect_ratio = {row.coded.num, row.coded.den};
        const std::string refusal = CopyShapeRefusal(one.stream, command);
        if (row.refusal[0] == '\0') {
            EXPECT_EQ(refusal, "");
            continue;
        }
        EXPECT_NE(refusal.find(row.refusal), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("without --copy"), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
        EXPECT_EQ(refusal.substr(refusal.size() - command.size()), command);
    }
}

}  // namespace
