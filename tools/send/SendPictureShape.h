// How a file's pictures are meant to be seen, beyond their pixels: players
// turn them as the stream's display matrix says (a phone clip stored 1920x1080
// with a matrix of -90 degrees is shown upright, 1080x1920), and give their
// pixels the shape of the sample aspect ratio (720x576 of 64:45 pixels is
// 16:9). The H.264 that --copy sends carries only the pixels' shape, in its
// own parameter sets, and the client honours that; encode mode turns and
// reshapes the pictures itself (SendPictureFit.h).
//
//   const SendPictureShape shape = ReadPictureShape(stream);   // encode mode
//   const std::string refusal = CopyShapeRefusal(stream, command);  // --copy
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

struct SendPictureShape {
    int rotation = 0;               // clockwise degrees that turn the pictures upright: 0,
                                    // 90, 180 or 270
    AVRational sampleAspect{0, 1};  // the pixels' width to height; 0: as each picture says
};

// The stream's display matrix as a quarter turn (a matrix that turns by
// another angle is taken as none; mirroring is not looked at), and the
// pixels' shape as players take it: the container's, else the H.264's.
SendPictureShape ReadPictureShape(const AVStream* stream);

// Why --copy does not send the stream as players show it, in one line that
// ends with `command` (an ffmpeg command that encodes the file again, which
// turns it upright and writes the pixels' shape into the H.264), or "" when
// it does: pictures stored turned, or pixels whose shape only the container
// gives.
std::string CopyShapeRefusal(const AVStream* stream, const std::string& command);
