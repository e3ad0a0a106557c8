// What --copy makes of an input, decided before anything is sent, from its
// streams and what is read of its video: of a file the first kCopyScanMs (it
// is read again from the start afterwards), of a live input (a pipe,
// standard input, a network feed: CSendInput::Rereadable false) a first look
// of kCopyLookPictures pictures or kCopyLookMs of media, whichever ends first,
// which is kept and sent, so that a live stream starts at once and nothing of
// it is read twice. The client shows H.264 pictures of at most 1920x1080
// pixels (VideoOutputPictureFits) with the pixels' shape that the H.264 gives
// (SendPictureShape.h), each with the one time stamp the wire carries, in the
// order they arrive; it plays AAC-LC at 44,100 Hz stereo; and --copy cannot
// make a key frame when the client asks for one. So:
//
//   video other than H.264      refused
//   pictures too large          refused (also a part further on, when the
//                               run comes to it: CVideoCopyStage)
//   pictures stored turned      refused (the client shows them as stored)
//   pixels shaped by the        refused (the client learns the shape from
//   container alone             the H.264 only)
//   B-frames                    refused (the client would show and record
//                               the pictures in decode order)
//   key frames far apart        a warning (a lost picture freezes the video
//                               until the next key frame)
//   audio that does not fit     encoded again (a note)
//
// Every line names the ffmpeg command that makes of the file one that --copy
// sends as it is (for a live input, one that turns the stream so on its way);
// a refusal names encode mode as well where it helps. A first look is too
// short to show how far apart the key frames are: for a live input the run
// watches them (watchKeyGaps) and warns with CopyKeyGapWarning.
//
// The plan reads the run's own input, which it leaves at the start again for
// the run to send: a file rewound after the scan, a live input with the
// packets of its first look put back.
//
//   CSendInput input;  input.Open(path, &error);
//   SendCopyPlan plan;
//   if (!PlanCopy(input, &plan, &error)) ...       // cannot be read again
//   if (!plan.refusal.empty()) ... refuse, say plan.refusal
//   for (note : plan.notes) ... say it once
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CSendInput;

constexpr int64_t kCopyScanMs = 20000;   // of video read ahead
constexpr int64_t kCopyKeyGapMs = 2000;  // key frames further apart are warned of
// A live input's first look: enough pictures to show B-frames (a picture
// shown before one decoded earlier), and a bound in media time for an input
// whose pictures come late or not at all.
constexpr int kCopyLookPictures = 8;
constexpr int64_t kCopyLookMs = 1000;

struct SendCopyPlan {
    bool reencodeAudio = false;
    std::string refusal;             // non-empty: --copy does not send the file
    std::vector<std::string> notes;  // to say once at the start
    bool watchKeyGaps = false;       // a live input: the run warns of far key frames
    std::string readyCommand;        // the ffmpeg command of the lines (with video)
    std::string scaledCommand;       // the same, scaling into the largest picture
};

// The refusal of pictures too large to show, from fromMs of media on (-1:
// from the start), with the command that scales them.
std::string CopyTooLargeRefusal(int width, int height, int64_t fromMs,
                                const std::string& scaledCommand);

// The text as one word for a POSIX shell (quoted only when it must be).
std::string QuoteForShell(const std::string& text);

// The warning of key frames gapMs apart, with the command that mends it;
// atLeast: the gap was seen to pass gapMs, not to end ("more than").
std::string CopyKeyGapWarning(int64_t gapMs, bool atLeast, const std::string& readyCommand);

// input: open and at its start. False with *error set when a file cannot be
// rewound after the scan; with a refusal a file is left where the scan
// stopped.
bool PlanCopy(CSendInput& input, SendCopyPlan* plan, std::string* error);
