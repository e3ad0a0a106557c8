/*
 * Reads how a stream's pictures are meant to be shown and, for --copy, says why sending them
 * unchanged would show them otherwise. ReadPictureShape maps the display matrix's angle to a
 * clockwise quarter turn and takes the container's pixel ratio over the codec's. CopyShapeRefusal
 * calls it first and refuses any turn, then compares the container's ratio with the coded one.
 */
#include "SendPictureShape.h"

#include <cmath>

extern "C" {
#include <libavutil/display.h>
}

namespace {

// A ratio that says something: both sides positive, else 0:1.
AVRational Known(AVRational ratio) {
    // Callers then test only num > 0 to tell a known ratio from an unknown one.
    return ratio.num > 0 && ratio.den > 0 ? ratio : AVRational{0, 1};
}

std::string Ratio(AVRational ratio) {
    return std::to_string(ratio.num) + ":" + std::to_string(ratio.den);
}

}  // namespace

SendPictureShape ReadPictureShape(const AVStream* stream) {
    SendPictureShape shape;
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix != nullptr && size >= 9 * sizeof(int32_t)) {
        // The matrix turns counterclockwise by this angle; players undo that.
        const double turned = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        if (!std::isnan(turned)) {
            // Folds the undoing angle into [0, 360): turned 90 gives -90, floor(-0.25) is -1, so
            // 270; turned -90 gives 90.
            const double clockwise = -turned - 360.0 * std::floor(-turned / 360.0);
            const double quarters = std::round(clockwise / 90.0);
            // Angles more than a degree off a quarter leave rotation at 0; 359.5 rounds to 4
            // quarters, which % 4 makes 0.
            if (std::fabs(clockwise - quarters * 90.0) < 1.0) {
                shape.rotation = static_cast<int>(quarters) % 4 * 90;
            }
        }
    }
    const AVRational container = Known(stream->sample_aspect_ratio);
    shape.sampleAspect =
        container.num > 0 ? container : Known(stream->codecpar->sample_aspect_ratio);
    return shape;
}

std::string CopyShapeRefusal(const AVStream* stream, const std::string& command) {
    const SendPictureShape shape = ReadPictureShape(stream);
    if (shape.rotation != 0) {
        return "the video is stored turned: players turn it " + std::to_string(shape.rotation) +
               " degrees clockwise, as its display matrix says, but the client shows the pictures "
               "as they are stored. Send it without --copy, which turns it upright, or encode it "
               "upright first: " +
               command;
    }
    // A stream that gives no shape has square pixels, as 1:1 says.
    const AVRational container = Known(stream->sample_aspect_ratio);
    const AVRational coded = Known(stream->codecpar->sample_aspect_ratio);
    // An unknown coded ratio counts as 1:1, so a container of 1:1 over silent H.264 passes, while
    // 64:45 over silent H.264 is refused; av_cmp_q compares values, so 2:2 equals 1:1.
    if (container.num > 0 && av_cmp_q(container, coded.num > 0 ? coded : AVRational{1, 1}) != 0) {
        return "players show the pictures with pixels of " + Ratio(container) +
               " as the file's container says, but its H.264 says " +
               (coded.num > 0 ? Ratio(coded) : std::string("nothing")) +
               ", and the client learns the shape from the H.264 only. Send it without --copy, or "
               "encode it again so that the H.264 says it: " +
               command;
    }
    // Empty: the copy may go ahead.
    return "";
}
