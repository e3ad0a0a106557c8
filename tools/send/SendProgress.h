// The sending tool's one progress line: media time sent, the bit rate, the
// frames of each medium with the loss the receiver reports for it, and the
// round-trip time (the last two from the sink), redrawn in place ("\r")
// once a second of the clock.
//
//   sent 0:01:02.5  2.95 Mbit/s  video 1563 loss 1.2 %  audio 2689 loss 0.0 %  rtt 23 ms
//
// A medium that is not sent shows as "video -"; a loss or round trip not
// known yet as "-". When a network sink has heard no report from its
// receiver for kSilentMs, the loss and round trip give way to "no reports
// from the receiver for N s". A sink without a receiver (files) shows
// neither.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "SendSink.h"
#include "SendStage.h"

struct SendTotals {
    uint64_t pictures = 0;
    uint64_t pcmBlocks = 0;
    uint64_t accessUnits = 0;
    uint64_t adtsFrames = 0;
    uint64_t bytes = 0;       // handed to the sink (raw pictures and PCM in encode mode)
    int64_t lastMediaMs = 0;  // time of the last item handed on
    int rounds = 0;           // rounds begun (more than 1 with --loop)

    uint64_t VideoFrames() const { return pictures + accessUnits; }
    // A PCM block (1,024 sample frames) becomes one AAC frame.
    uint64_t AudioFrames() const { return pcmBlocks + adtsFrames; }
};

class CSendProgress {
public:
    static constexpr int64_t kRedrawMs = 1000;
    static constexpr int64_t kSilentMs = 2000;

    // `out` null: no line at all.
    explicit CSendProgress(FILE* out) : m_out(out) {}

    void Count(const SendItem& item);
    const SendTotals& Totals() const { return m_totals; }
    SendTotals& MutableTotals() { return m_totals; }

    // True when a redraw is due at `elapsedMs` since the start.
    bool Due(int64_t elapsedMs) const;
    void Redraw(int64_t elapsedMs, const SendSinkStats& stats);
    // The last line once more, ended.
    void Finish(int64_t elapsedMs, const SendSinkStats& stats);

    // The line for these totals; the bit rate in bit/s, negative when unknown.
    static std::string Format(const SendTotals& totals, double bitsPerSecond,
                              const SendSinkStats& stats);

private:
    double BitRate(int64_t elapsedMs, const SendSinkStats& stats);

    FILE* m_out;
    SendTotals m_totals;
    int64_t m_lastDrawMs = -kRedrawMs;
    int64_t m_rateFromMs = 0;     // start of the bit-rate window
    int64_t m_rateFromBytes = 0;  // bytes at its start
    double m_bitRate = -1.0;
    size_t m_lastLength = 0;
};
