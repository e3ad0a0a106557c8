/*
 * Keeps the run's totals and draws one status line in place. The session calls Count and Handed
 * for each item handed on, CountSkipped for each skipped one, and Redraw when Due says so; Redraw
 * refreshes the per-medium steady times even without an output, so Totals stays current. EndLine
 * lets notices print below the line, and Finish draws it once more and ends it.
 */
#include "SendProgress.h"

#include <cinttypes>

extern "C" {
#include <libavutil/imgutils.h>
}

void CSendProgress::Count(const SendItem& item) {
    switch (item.kind) {
        case SendItem::kPicture:
            ++m_totals.pictures;
            // Raw picture size at alignment 1: a 320x240 YUV420P picture counts 115,200 bytes.
            m_totals.bytes += static_cast<uint64_t>(
                av_image_get_buffer_size(static_cast<AVPixelFormat>(item.picture->format),
                                         item.picture->width, item.picture->height, 1));
            break;
        case SendItem::kPcm:
            ++m_totals.pcmBlocks;
            m_totals.bytes += item.bytes.size();
            break;
        case SendItem::kAccessUnit:
            ++m_totals.accessUnits;
            m_totals.bytes += item.bytes.size();
            break;
        case SendItem::kAdts:
            ++m_totals.adtsFrames;
            m_totals.bytes += item.bytes.size();
            break;
    }
}

void CSendProgress::Handed(bool video, int64_t elapsedMs) {
    Pace& pace = video ? m_videoPace : m_audioPace;
    // The first item, or one after a gap over kPauseMs, restarts the steady span: items at 0, 500
    // and 2,600 ms put fromMs at 2,600.
    if (pace.lastMs < 0 || elapsedMs - pace.lastMs > kPauseMs) {
        pace.fromMs = elapsedMs;
    }
    pace.lastMs = elapsedMs;
}

int64_t CSendProgress::SteadyMs(const Pace& pace, int64_t elapsedMs) {
    // Zero once the medium has not been handed on within kPauseMs: fromMs 0, lastMs 2,500, now
    // 3,000 gives 3,000.
    return pace.lastMs >= 0 && elapsedMs - pace.lastMs <= kPauseMs ? elapsedMs - pace.fromMs : 0;
}

void CSendProgress::CountSkipped(const SendItem& item) {
    const bool video = item.kind == SendItem::kPicture || item.kind == SendItem::kAccessUnit;
    ++(video ? m_totals.videoSkipped : m_totals.audioSkipped);
}

bool CSendProgress::Due(int64_t elapsedMs) const {
    // m_lastDrawMs starts at -kRedrawMs, so a call at 0 is already due.
    return m_out != nullptr && elapsedMs - m_lastDrawMs >= kRedrawMs;
}

double CSendProgress::BitRate(int64_t elapsedMs, const SendSinkStats& stats) {
    // The sink's own count when it keeps one (non-negative), else the bytes handed to it.
    const int64_t bytes =
        stats.bytesSent >= 0 ? stats.bytesSent : static_cast<int64_t>(m_totals.bytes);
    const int64_t span = elapsedMs - m_rateFromMs;
    if (span >= kRedrawMs) {
        // Recomputed only over a window of at least kRedrawMs: 375,000 bytes in 1,000 ms give
        // 3,000,000 bit/s; before the first window the rate stays -1 and the line shows "-
        // Mbit/s".
        m_bitRate = static_cast<double>(bytes - m_rateFromBytes) * 8000.0 / span;
        m_rateFromMs = elapsedMs;
        m_rateFromBytes = bytes;
    }
    return m_bitRate;
}

void CSendProgress::Redraw(int64_t elapsedMs, const SendSinkStats& stats) {
    m_totals.videoSteadyMs = SteadyMs(m_videoPace, elapsedMs);
    m_totals.audioSteadyMs = SteadyMs(m_audioPace, elapsedMs);
    if (m_out == nullptr) {
        return;
    }
    m_lastDrawMs = elapsedMs;
    const std::string line = Format(m_totals, BitRate(elapsedMs, stats), stats);
    // Blanks over what a longer line before left.
    const size_t pad = m_lastLength > line.size() ? m_lastLength - line.size() : 0;
    // The %*s with an empty string prints pad blanks.
    fprintf(m_out, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    fflush(m_out);
    m_lastLength = line.size();
}

void CSendProgress::Finish(int64_t elapsedMs, const SendSinkStats& stats) {
    if (m_out == nullptr) {
        return;
    }
    // Drawn whether or not a redraw is due.
    Redraw(elapsedMs, stats);
    EndLine();
}

void CSendProgress::EndLine() {
    // A length of 0 means nothing drawn since the last end, so no empty line is printed.
    if (m_out == nullptr || m_lastLength == 0) {
        return;
    }
    fputc('\n', m_out);
    fflush(m_out);
    m_lastLength = 0;
}

std::string CSendProgress::Format(const SendTotals& totals, double bitsPerSecond,
                                  const SendSinkStats& stats) {
    // 62,500 ms gives 625 tenths, printed as 0:01:02.5.
    const int64_t tenths = totals.lastMediaMs > 0 ? totals.lastMediaMs / 100 : 0;
    char line[384];
    int used = snprintf(line, sizeof(line), "sent %" PRId64 ":%02d:%02d.%d", tenths / 36000,
                        static_cast<int>(tenths / 600 % 60), static_cast<int>(tenths / 10 % 60),
                        static_cast<int>(tenths % 10));
    const auto append = [&](const char* format, auto... values) {
        // snprintf returns the length it wanted, so once the buffer is full used passes its size
        // and later parts are dropped.
        if (used >= 0 && static_cast<size_t>(used) < sizeof(line)) {
            used += snprintf(line + used, sizeof(line) - used, format, values...);
        }
    };
    if (bitsPerSecond >= 0.0) {
        append("  %.2f Mbit/s", bitsPerSecond / 1e6);
    } else {
        append("  - Mbit/s");
    }
    // Only a network sink has a receiver that can fall silent.
    const bool silent = stats.network && stats.silentMs >= kSilentMs;
    const bool waiting = totals.inputQuietMs > 0;
    // The receiver's figures appear only while reports come and the input flows.
    const bool heard = stats.network && !silent && !waiting;
    struct Medium {
        const char* name;
        uint64_t frames;
        uint64_t inputLost;
        uint64_t skipped;
        uint64_t notSent;
        bool nothingArriving;
    };
    const Medium media[] = {
        {"video", totals.VideoFrames(), totals.videoInputLost, totals.videoSkipped,
         stats.videoNotSent, stats.videoNothingArriving && totals.videoSteadyMs >= kSteadyMs},
        {"audio", totals.AudioFrames(), totals.audioInputLost, totals.audioSkipped,
         stats.audioNotSent, stats.audioNothingArriving && totals.audioSteadyMs >= kSteadyMs},
    };
    for (const Medium& m : media) {
        // A medium with nothing at all to count shows only its name and "-".
        if (m.frames == 0 && m.inputLost == 0 && m.skipped == 0 && m.notSent == 0) {
            append("  %s -", m.name);
            continue;
        }
        append("  %s %" PRIu64, m.name, m.frames);
        if (m.inputLost > 0) {
            append(", input lost %" PRIu64, m.inputLost);
        }
        if (m.skipped > 0) {
            append(", skipped %" PRIu64, m.skipped);
        }
        if (m.notSent > 0) {
            append(", not sent %" PRIu64, m.notSent);
        }
        if (!heard) {
            continue;
        }
        // The first entry is the video's; the address tells the entries apart.
        const bool video = &m == &media[0];
        if (m.nothingArriving) {
            append(", nothing arriving");
        } else if (video && stats.videoLossPercent >= 0.0) {
            append(", late or lost before repair %.1f %%", stats.videoLossPercent);
        } else if (video) {
            append(", late or lost before repair -");
        }
        if (video && stats.videoResent > 0) {
            append(", resent %u", stats.videoResent);
        }
        if (video && stats.keyFramesAsked > 0) {
            append(", key frames asked %u", stats.keyFramesAsked);
        }
    }
    if (waiting) {
        // Nothing is sent: the receiver's figures would read as a network
        // that loses everything.
        append("  waiting for the input, nothing from it for %.1f s",
               static_cast<double>(totals.inputQuietMs) / 1000.0);
    } else if (silent) {
        // A client takes one sender at a time: another one's stream, begun
        // before this one or while it was held up, silences it for this one.
        append("  no reports from the receiver for %" PRId64 " s: %s", stats.silentMs / 1000,
               stats.reports == 0 ? "not running, or receiving another sender?"
                                  : "stopped, or it took another sender?");
    } else if (heard) {
        // A negative rtt means none measured yet.
        if (stats.rttMs >= 0) {
            append("  rtt %d ms", stats.rttMs);
        } else {
            append("  rtt -");
        }
    }
    return line;
}
