#include "SendProgress.h"

#include <cinttypes>

extern "C" {
#include <libavutil/imgutils.h>
}

void CSendProgress::Count(const SendItem& item) {
    switch (item.kind) {
        case SendItem::kPicture:
            ++m_totals.pictures;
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

bool CSendProgress::Due(int64_t elapsedMs) const {
    return m_out != nullptr && elapsedMs - m_lastDrawMs >= kRedrawMs;
}

double CSendProgress::BitRate(int64_t elapsedMs, const SendSinkStats& stats) {
    const int64_t bytes =
        stats.bytesSent >= 0 ? stats.bytesSent : static_cast<int64_t>(m_totals.bytes);
    const int64_t span = elapsedMs - m_rateFromMs;
    if (span >= kRedrawMs) {
        m_bitRate = static_cast<double>(bytes - m_rateFromBytes) * 8000.0 / span;
        m_rateFromMs = elapsedMs;
        m_rateFromBytes = bytes;
    }
    return m_bitRate;
}

void CSendProgress::Redraw(int64_t elapsedMs, const SendSinkStats& stats) {
    if (m_out == nullptr) {
        return;
    }
    m_lastDrawMs = elapsedMs;
    const std::string line = Format(m_totals, BitRate(elapsedMs, stats), stats);
    // Blanks over what a longer line before left.
    const size_t pad = m_lastLength > line.size() ? m_lastLength - line.size() : 0;
    fprintf(m_out, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    fflush(m_out);
    m_lastLength = line.size();
}

void CSendProgress::Finish(int64_t elapsedMs, const SendSinkStats& stats) {
    if (m_out == nullptr) {
        return;
    }
    Redraw(elapsedMs, stats);
    fputc('\n', m_out);
    fflush(m_out);
}

std::string CSendProgress::Format(const SendTotals& totals, double bitsPerSecond,
                                  const SendSinkStats& stats) {
    const int64_t tenths = totals.lastMediaMs > 0 ? totals.lastMediaMs / 100 : 0;
    char line[256];
    int used = snprintf(line, sizeof(line), "sent %" PRId64 ":%02d:%02d.%d", tenths / 36000,
                        static_cast<int>(tenths / 600 % 60), static_cast<int>(tenths / 10 % 60),
                        static_cast<int>(tenths % 10));
    const auto append = [&](const char* format, auto... values) {
        if (used >= 0 && static_cast<size_t>(used) < sizeof(line)) {
            used += snprintf(line + used, sizeof(line) - used, format, values...);
        }
    };
    if (bitsPerSecond >= 0.0) {
        append("  %.2f Mbit/s", bitsPerSecond / 1e6);
    } else {
        append("  - Mbit/s");
    }
    const bool silent = stats.network && stats.silentMs >= kSilentMs;
    const bool withLoss = stats.network && !silent;
    const auto medium = [&](const char* name, uint64_t frames, double lossPercent) {
        if (frames == 0) {
            append("  %s -", name);
            return;
        }
        append("  %s %" PRIu64, name, frames);
        if (!withLoss) {
            return;
        }
        if (lossPercent >= 0.0) {
            append(" loss %.1f %%", lossPercent);
        } else {
            append(" loss -");
        }
    };
    medium("video", totals.VideoFrames(), stats.videoLossPercent);
    medium("audio", totals.AudioFrames(), stats.audioLossPercent);
    if (silent) {
        append("  no reports from the receiver for %" PRId64 " s", stats.silentMs / 1000);
    } else if (withLoss) {
        if (stats.rttMs >= 0) {
            append("  rtt %d ms", stats.rttMs);
        } else {
            append("  rtt -");
        }
    }
    return line;
}
