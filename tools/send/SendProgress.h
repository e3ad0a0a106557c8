// The sending tool's one progress line: media time sent, frames, bit rate,
// the loss the receiver reports and the round-trip time (the last two from
// the sink), redrawn in place ("\r") once a second of the clock.
//
//   sent 0:01:02.5  frames 1563  2.95 Mbit/s  loss 1.2 %  rtt 23 ms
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
};

class CSendProgress {
public:
    static constexpr int64_t kRedrawMs = 1000;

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

    // The line for these values; the bit rate in bit/s, negative when unknown.
    static std::string Format(int64_t mediaMs, uint64_t frames, double bitsPerSecond,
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
