#include "SendCopyPlan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "SDAudioFdkAac.h"
#include "SendAudioCopy.h"
#include "SendInput.h"
#include "SendPictureShape.h"
#include "VideoOutputPack.h"

namespace {

constexpr AVRational kMs = {1, 1000};

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// What the scanned part of the video says.
struct VideoScan {
    bool reordered = false;       // a picture came before one it follows
    int64_t longestKeyGapMs = 0;  // also from the last key frame to the end read
    bool gapOpen = false;         // the longest runs on past the end read: at least that
};

// How far a scan reads: a file to kCopyScanMs of its video (it is read again
// from the start afterwards); a live input only for a first look, whose
// packets are kept for the run.
struct ScanBound {
    int64_t videoMs;    // of video after the first picture
    int64_t anyMs;      // of any stream after the first packet
    int videoPictures;  // pictures read
    bool keep;          // the packets are put back into the input
};

constexpr ScanBound kFileScan{kCopyScanMs, std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int>::max(), false};
constexpr ScanBound kLiveLook{std::numeric_limits<int64_t>::max(), kCopyLookMs, kCopyLookPictures,
                              true};

VideoScan ScanVideo(CSendInput& input, const ScanBound& bound) {
    const AVStream* video = input.Video();
    VideoScan scan;
    constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
    int64_t firstMs = kNone;
    int64_t latestMs = kNone;
    int64_t lastDts = kNone;
    int64_t endMs = kNone;
    int64_t lastKeyMs = kNone;
    int64_t firstAnyMs = kNone;
    int pictures = 0;
    std::vector<CSendInput::Kept> kept;
    SendMedia media;
    std::string ignored;  // a damaged file ends the scan; the run says more
    bool ended = false;   // read to the end (else a bound stopped the scan)
    for (;;) {
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr || !input.Read(packet, &media, &ignored)) {
            av_packet_free(&packet);
            ended = true;
            break;
        }
        const AVStream* stream = media == SendMedia::kVideo ? video : input.Audio();
        const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const int64_t anyMs = at != AV_NOPTS_VALUE ? input.ToMs(stream->time_base, at) : kNone;
        firstAnyMs = firstAnyMs == kNone ? anyMs : firstAnyMs;
        if (media == SendMedia::kVideo && at != AV_NOPTS_VALUE) {
            ++pictures;
            const int64_t ms = anyMs;
            firstMs = firstMs == kNone ? ms : firstMs;
            // B-frames show a picture before one decoded earlier; a decoding
            // time that goes back too is the stream's own slip (a join is
            // stamped on by the input), not a reordering.
            const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : at;
            if (lastDts != kNone && dts < lastDts) {
                latestMs = kNone;
            }
            lastDts = dts;
            scan.reordered = scan.reordered || (latestMs != kNone && ms < latestMs);
            latestMs = std::max(latestMs, ms);
            endMs = std::max(endMs, ms + av_rescale_q(packet->duration, video->time_base, kMs));
            if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
                if (lastKeyMs != kNone) {
                    scan.longestKeyGapMs = std::max(scan.longestKeyGapMs, ms - lastKeyMs);
                }
                lastKeyMs = ms;
            }
        }
        if (bound.keep) {
            kept.push_back({packet, media});
        } else {
            av_packet_free(&packet);
        }
        if (scan.reordered || pictures >= bound.videoPictures ||
            (firstMs != kNone && latestMs - firstMs >= bound.videoMs) ||
            (firstAnyMs != kNone && anyMs != kNone && anyMs - firstAnyMs >= bound.anyMs)) {
            break;
        }
    }
    input.PutBack(&kept);
    if (firstMs != kNone) {
        const int64_t since = lastKeyMs != kNone ? lastKeyMs : firstMs;
        if (endMs - since > scan.longestKeyGapMs) {
            scan.longestKeyGapMs = endMs - since;
            scan.gapOpen = !ended;
        }
    }
    return scan;
}

// The file's name with "-ready.mp4" in place of its extension.
std::string ReadyPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    const size_t stemEnd = dot != std::string::npos && dot > nameStart ? dot : path.size();
    return path.substr(0, stemEnd) + "-ready.mp4";
}

// The ffmpeg command that makes of the file one that --copy sends as it is:
// H.264 without B-frames, a key frame every second, scaled into the largest
// picture when larger, and AAC-LC at 44,100 Hz stereo. For a live input the
// command turns the stream so on its way: MPEG-TS on its standard output, for
// quorvel-send --copy - to read.
std::string ReadyCommand(const std::string& path, bool live, const AVStream* video, bool scale,
                         const AVStream* audio, bool audioFits) {
    // A live input's command starts at once: FFmpeg looks at the piped
    // input for 0.2 s rather than 5 (which is what 0 would give), and x264
    // gives each picture out as it comes, without looking ahead. (Reading
    // with -fflags nobuffer loses pictures that B-frames reorder; a probe of
    // 32 bytes leaves copied sound without its parameters.)
    std::string command = std::string("ffmpeg ") + (live ? "-analyzeduration 200000 " : "") +
                          "-i " + QuoteForShell(path);
    if (video != nullptr) {
        if (scale) {
            command += " -vf scale=" + std::to_string(VIDEO_OUTPUT_WIDTH_MAX) + ":" +
                       std::to_string(VIDEO_OUTPUT_HEIGHT_MAX) +
                       ":force_original_aspect_ratio=decrease:force_divisible_by=2";
        }
        const AVRational rate = SendFrameRate(video);
        const long keyEvery = rate.num > 0 ? std::max(1L, std::lround(av_q2d(rate))) : 25L;
        command += std::string(" -c:v libx264") +
                   (live ? " -preset veryfast -tune zerolatency" : "") +
                   " -pix_fmt yuv420p -bf 0 -g " + std::to_string(keyEvery);
    }
    if (audio != nullptr) {
        command += audioFits ? " -c:a copy"
                             : " -c:a aac -ar " + std::to_string(AAC_SAMPLE_RATE) + " -ac " +
                                   std::to_string(AAC_CHANNELS);
    }
    return command + (live ? " -f mpegts -" : " " + QuoteForShell(ReadyPath(path)));
}

std::string DescribeAudio(const AVCodecParameters* p) {
    std::string text = avcodec_get_name(p->codec_id);
    if (const char* profile = avcodec_profile_name(p->codec_id, p->profile)) {
        text += std::string(" ") + profile;
    }
    const int channels = p->ch_layout.nb_channels;
    return text + ", " + std::to_string(p->sample_rate) + " Hz, " + std::to_string(channels) +
           (channels == 1 ? " channel" : " channels");
}

// The plan; *scanned tells whether the input was read (the streams' pointers
// are then valid until the input is rewound).
void Decide(CSendInput& input, SendCopyPlan* plan, bool* scanned) {
    const std::string& path = input.Path();
    *plan = SendCopyPlan{};
    *scanned = false;
    const AVStream* video = input.Video();
    const AVStream* audio = input.Audio();
    const bool audioFits = audio == nullptr || AacFitsCopy(audio);
    plan->reencodeAudio = !audioFits;
    if (video != nullptr) {
        const AVCodecParameters* p = video->codecpar;
        // A size the file does not tell is left to the client.
        const bool fits = p->width <= 0 || p->height <= 0 ||
                          VideoOutputPictureFits(static_cast<uint32_t>(p->width),
                                                 static_cast<uint32_t>(p->height));
        const bool live = !input.Rereadable();
        const std::string command = ReadyCommand(path, live, video, !fits, audio, audioFits);
        plan->readyCommand = command;
        if (p->codec_id != AV_CODEC_ID_H264) {
            plan->refusal = std::string("--copy sends H.264 video only; the input's video is ") +
                            avcodec_get_name(p->codec_id) +
                            ". Send it without --copy, or encode it first: " + command;
            return;
        }
        // A part further on may be larger than the start: the run refuses
        // it with the command that scales.
        plan->scaledCommand =
            fits ? ReadyCommand(path, live, video, true, audio, audioFits) : command;
        if (!fits) {
            plan->refusal = CopyTooLargeRefusal(p->width, p->height, -1, command);
            return;
        }
        if (std::string shape = CopyShapeRefusal(video, command); !shape.empty()) {
            plan->refusal = std::move(shape);
            return;
        }
        *scanned = !live;
        const VideoScan scan = ScanVideo(input, live ? kLiveLook : kFileScan);
        // A raw stream carries no time stamps to show reordering; its
        // parameter sets still say that pictures wait for later ones.
        const bool untimed = video->start_time == AV_NOPTS_VALUE;
        if (scan.reordered || (untimed && p->video_delay > 0)) {
            plan->refusal =
                "the video has B-frames: the client takes one time stamp per picture, in the "
                "order the pictures come, and would show and record them out of order. Encode it "
                "again without them: " +
                command;
            return;
        }
        // A first look is too short to tell: the run watches the key frames.
        plan->watchKeyGaps = live;
        if (!live && scan.longestKeyGapMs > kCopyKeyGapMs) {
            plan->notes.push_back(CopyKeyGapWarning(scan.longestKeyGapMs, scan.gapOpen, command));
        }
    }
    if (!audioFits) {
        plan->notes.push_back("the audio (" + DescribeAudio(audio->codecpar) +
                              ") is encoded again as AAC-LC at 44,100 Hz stereo, the one format "
                              "the client plays");
    }
}

}  // namespace

std::string QuoteForShell(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string("._/-+,=:").find(c) != std::string::npos;
    });
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string CopyTooLargeRefusal(int width, int height, int64_t fromMs,
                                const std::string& scaledCommand) {
    std::string from;
    if (fromMs >= 0) {
        char at[48];
        snprintf(at, sizeof(at), "from %.1f s on ", static_cast<double>(fromMs) / 1000.0);
        from = at;
    }
    return from + "the pictures are " + std::to_string(width) + "x" + std::to_string(height) +
           ", more than the client shows (" + std::to_string(VIDEO_OUTPUT_WIDTH_MAX) + "x" +
           std::to_string(VIDEO_OUTPUT_HEIGHT_MAX) +
           " or as many pixels). Send them without --copy, which encodes them again at the "
           "engine's size, or scale them first: " +
           scaledCommand;
}

std::string CopyKeyGapWarning(int64_t gapMs, bool atLeast, const std::string& readyCommand) {
    char seconds[32];
    snprintf(seconds, sizeof(seconds), "%.1f s", static_cast<double>(gapMs) / 1000.0);
    return std::string("warning: key frames are ") + (atLeast ? "more than " : "up to ") + seconds +
           " apart: after a picture lost on the way the video stands still until the next one, "
           "and --copy cannot make one when the client asks. For a key frame every second: " +
           readyCommand;
}

bool PlanCopy(CSendInput& input, SendCopyPlan* plan, std::string* error) {
    bool scanned = false;
    Decide(input, plan, &scanned);
    return !scanned || !plan->refusal.empty() || input.Rewind(error);
}
