// Which of several tracks of a kind the tool sends: an input with more than
// one audio (or video) track sends one of them, and the user must hear which,
// and how to send another.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

// One line naming the track taken (its number among the input's tracks of
// the kind, its language and title when the file gives them) and the ffmpeg
// command that keeps another; empty when the input has at most one track of
// the kind.
std::string TrackChoiceNote(const AVFormatContext* format, int chosen, AVMediaType type,
                            const std::string& path);
