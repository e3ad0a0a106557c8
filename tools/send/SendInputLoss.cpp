/*
 * Counts each medium's losses: a packet flagged corrupt is one damaged, and a time stamp gap of
 * more than half a frame adds the frames it spans.
 */
#include "SendInputLoss.h"

#include <cmath>

void CSendInputLoss::Count(SendMedia media, const AVStream& stream, const AVPacket& packet,
                           bool newPart) {
    Medium& medium = Of(media);
    if ((packet.flags & AV_PKT_FLAG_CORRUPT) != 0) {
        ++medium.damaged;
    }
    const int64_t at = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    if (at == AV_NOPTS_VALUE || packet.duration <= 0) {
        return;
    }
    constexpr AVRational kMs = {1, 1000};
    const double frameMs = av_q2d(stream.time_base) * 1000.0 * static_cast<double>(packet.duration);
    const int64_t atMs = av_rescale_q(at, stream.time_base, kMs);
    if (medium.nextMs != INT64_MIN && !newPart) {
        const int64_t gapMs = atMs - medium.nextMs;
        // At 40 ms frames, with 1000 expected and 1120 given, the gap of 120 adds 3 frames. A gap
        // of up to 20, a negative one, one past kLargestGapMs or one at a new part adds none.
        if (gapMs > frameMs / 2 && gapMs <= kLargestGapMs) {
            medium.missing +=
                static_cast<uint64_t>(std::lround(static_cast<double>(gapMs) / frameMs));
        }
    }
    // Set even after a jump or a new part, so the next gap is measured from this packet's end.
    medium.nextMs = av_rescale_q(at + packet.duration, stream.time_base, kMs);
}
