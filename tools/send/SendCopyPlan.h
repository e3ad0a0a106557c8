// What --copy makes of a file, decided before anything is sent, from its
// streams and the first kCopyScanMs of its video. The client shows H.264
// pictures of at most 1920x1080 pixels (VideoOutputPictureFits) with the
// pixels' shape that the H.264 gives (SendPictureShape.h), each with
// the one time stamp the wire carries, in the order they arrive; it plays
// AAC-LC at 44,100 Hz stereo; and --copy cannot make a key frame when the
// client asks for one. So:
//
//   video other than H.264      refused
//   pictures too large          refused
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
// sends as it is; a refusal names encode mode as well where it helps.
//
// The plan reads the run's own input, which it leaves at the start again
// (rewound after the scan) for the run to send.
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

struct SendCopyPlan {
    bool reencodeAudio = false;
    std::string refusal;             // non-empty: --copy does not send the file
    std::vector<std::string> notes;  // to say once at the start
};

// input: open and at its start. False with *error set when the input cannot
// be rewound after the scan; with a refusal the input is left where the
// scan stopped.
bool PlanCopy(CSendInput& input, SendCopyPlan* plan, std::string* error);
