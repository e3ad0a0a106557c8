// The sending tool's one progress line: media time sent, the bit rate, and
// per medium the frames handed on with what the user can act on, then the
// round-trip time; redrawn in place ("\r") once a second of the clock.
//
//   sent 0:01:02.5  2.95 Mbit/s  video 1563, late or lost before repair 1.2 %  audio 2689  rtt 9 ms
//
// Per medium, each part only when it applies:
//   "video -"                   nothing of the medium sent
//   ", input lost N"            frames a network input lost or damaged
//                               before the tool read them (SendInputLoss.h)
//   ", skipped N"               frames skipped to catch up with a live input
//                               after a hold-up (SendCatchUp.h)
//   ", not sent N"              frames the sink had no room to send
//   ", late or lost before      video: the share of datagrams the receiver
//     repair X %"               did not have when their turn came, late
//                               (jitter) or lost, before parity and
//                               retransmissions repair them; the mean over
//                               the run ("-": no report yet)
//   ", resent N"                video datagrams sent again at the receiver's
//                               request
//   ", key frames asked N"      groups the receiver could not rebuild (its
//                               picture froze until a key frame)
//   ", nothing arriving"        the receiver's latest report on the medium
//                               says that none of it arrives, while the
//                               medium has been handed on without a pause
//                               for kSteadyMs (a report on a time that the
//                               run itself sent nothing, held up or waiting
//                               for its input, speaks of that pause, not of
//                               the network)
// The sound's figure of loss before repair is left out: the receiver's sound
// buffer never waits for a late datagram, so that figure counts every one
// that came out of order, and reads as loss where the sound played whole
// (the parity rebuilds what was lost). When a network sink has heard no
// report from its receiver for kSilentMs, the receiver's figures give way to
// "no reports from the receiver for N s" with the likely causes, among them
// that the client receives another sender (it takes one at a time). A sink
// without a receiver (files) shows none of the receiver's figures.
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
    uint64_t bytes = 0;         // handed to the sink (raw pictures and PCM in encode mode)
    int64_t lastMediaMs = 0;    // time of the last item handed on
    uint64_t videoSkipped = 0;  // catching up with a live input
    uint64_t audioSkipped = 0;
    int rounds = 0;               // rounds begun (more than 1 with --loop)
    int64_t inputQuietMs = 0;     // a live input has given nothing this long (0: it flows)
    uint64_t videoInputLost = 0;  // frames a network input lost or damaged
    uint64_t audioInputLost = 0;
    // How long each medium has been handed on without a pause, up to the
    // redraw (0: it is paused; CSendProgress::Handed).
    int64_t videoSteadyMs = 0;
    int64_t audioSteadyMs = 0;

    uint64_t VideoFrames() const { return pictures + accessUnits; }
    // A PCM block (1,024 sample frames) becomes one AAC frame.
    uint64_t AudioFrames() const { return pcmBlocks + adtsFrames; }
};

class CSendProgress {
public:
    static constexpr int64_t kRedrawMs = 1000;
    static constexpr int64_t kSilentMs = 2000;
    // A medium handed on with no gap longer than kPauseMs between its frames
    // for kSteadyMs is steady: the receiver's reports (about one a second)
    // then speak of what it sent.
    static constexpr int64_t kPauseMs = 1000;
    static constexpr int64_t kSteadyMs = 2000;

    // `out` null: no line at all.
    explicit CSendProgress(FILE* out) : m_out(out) {}

    void Count(const SendItem& item);
    // An item of the medium handed to the sink at elapsedMs since the start.
    void Handed(bool video, int64_t elapsedMs);
    // An item skipped to catch up (never handed to the sink).
    void CountSkipped(const SendItem& item);
    const SendTotals& Totals() const { return m_totals; }
    SendTotals& MutableTotals() { return m_totals; }

    // True when a redraw is due at `elapsedMs` since the start.
    bool Due(int64_t elapsedMs) const;
    void Redraw(int64_t elapsedMs, const SendSinkStats& stats);
    // The last line once more, ended.
    void Finish(int64_t elapsedMs, const SendSinkStats& stats);
    // Ends the line as it stands, so that other text goes below it; the next
    // redraw starts a new one.
    void EndLine();

    // The line for these totals; the bit rate in bit/s, negative when unknown.
    static std::string Format(const SendTotals& totals, double bitsPerSecond,
                              const SendSinkStats& stats);

private:
    struct Pace {
        int64_t fromMs = 0;   // handed on without a pause since
        int64_t lastMs = -1;  // last handed on (-1: never)
    };
    static int64_t SteadyMs(const Pace& pace, int64_t elapsedMs);
    double BitRate(int64_t elapsedMs, const SendSinkStats& stats);

    FILE* m_out;
    SendTotals m_totals;
    int64_t m_lastDrawMs = -kRedrawMs;
    int64_t m_rateFromMs = 0;     // start of the bit-rate window
    int64_t m_rateFromBytes = 0;  // bytes at its start
    double m_bitRate = -1.0;
    size_t m_lastLength = 0;
    Pace m_videoPace;
    Pace m_audioPace;
};
