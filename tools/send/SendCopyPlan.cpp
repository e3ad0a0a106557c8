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

// What the first kCopyScanMs of the video say.
struct VideoScan {
    bool reordered = false;       // a picture came before one it follows
    int64_t longestKeyGapMs = 0;  // also from the last key frame to the end read
};

VideoScan ScanVideo(CSendInput& input) {
    const AVStream* video = input.Video();
    VideoScan scan;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
    int64_t firstMs = kNone;
    int64_t latestMs = kNone;
    int64_t endMs = kNone;
    int64_t lastKeyMs = kNone;
    SendMedia media;
    std::string ignored;  // a damaged file ends the scan; the run says more
    while (packet != nullptr && input.Read(packet.get(), &media, &ignored)) {
        const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (media == SendMedia::kVideo && at != AV_NOPTS_VALUE) {
            const int64_t ms = input.ToMs(video->time_base, at);
            firstMs = firstMs == kNone ? ms : firstMs;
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
        av_packet_unref(packet.get());
        if (scan.reordered || (firstMs != kNone && latestMs - firstMs >= kCopyScanMs)) {
            break;
        }
    }
    if (firstMs != kNone) {
        const int64_t since = lastKeyMs != kNone ? lastKeyMs : firstMs;
        scan.longestKeyGapMs = std::max(scan.longestKeyGapMs, endMs - since);
    }
    return scan;
}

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
// picture when larger, and AAC-LC at 44,100 Hz stereo.
std::string ReadyCommand(const std::string& path, const AVStream* video, bool scale,
                         const AVStream* audio, bool audioFits) {
    std::string command = "ffmpeg -i " + QuoteForShell(path);
    if (video != nullptr) {
        if (scale) {
            command += " -vf scale=" + std::to_string(VIDEO_OUTPUT_WIDTH_MAX) + ":" +
                       std::to_string(VIDEO_OUTPUT_HEIGHT_MAX) +
                       ":force_original_aspect_ratio=decrease:force_divisible_by=2";
        }
        const AVRational rate = SendFrameRate(video);
        const long keyEvery = rate.num > 0 ? std::max(1L, std::lround(av_q2d(rate))) : 25L;
        command += " -c:v libx264 -pix_fmt yuv420p -bf 0 -g " + std::to_string(keyEvery);
    }
    if (audio != nullptr) {
        command += audioFits ? " -c:a copy"
                             : " -c:a aac -ar " + std::to_string(AAC_SAMPLE_RATE) + " -ac " +
                                   std::to_string(AAC_CHANNELS);
    }
    return command + " " + QuoteForShell(ReadyPath(path));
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

std::string Seconds(int64_t ms) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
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
        const std::string command = ReadyCommand(path, video, !fits, audio, audioFits);
        if (p->codec_id != AV_CODEC_ID_H264) {
            plan->refusal = std::string("--copy sends H.264 video only; the input's video is ") +
                            avcodec_get_name(p->codec_id) +
                            ". Send it without --copy, or encode it first: " + command;
            return;
        }
        if (!fits) {
            plan->refusal = "the pictures are " + std::to_string(p->width) + "x" +
                            std::to_string(p->height) + ", more than the client shows (" +
                            std::to_string(VIDEO_OUTPUT_WIDTH_MAX) + "x" +
                            std::to_string(VIDEO_OUTPUT_HEIGHT_MAX) +
                            " or as many pixels). Send them without --copy, which encodes them "
                            "again at the engine's size, or scale them first: " +
                            command;
            return;
        }
        if (std::string shape = CopyShapeRefusal(video, command); !shape.empty()) {
            plan->refusal = std::move(shape);
            return;
        }
        *scanned = true;
        const VideoScan scan = ScanVideo(input);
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
        if (scan.longestKeyGapMs > kCopyKeyGapMs) {
            plan->notes.push_back(
                "warning: key frames are up to " + Seconds(scan.longestKeyGapMs) +
                " apart: after a picture lost on the way the video stands still until the next "
                "one, and --copy cannot make one when the client asks. For a key frame every "
                "second: " +
                command);
        }
    }
    if (!audioFits) {
        plan->notes.push_back("the audio (" + DescribeAudio(audio->codecpar) +
                              ") is encoded again as AAC-LC at 44,100 Hz stereo, the one format "
                              "the client plays");
    }
}

}  // namespace

bool PlanCopy(CSendInput& input, SendCopyPlan* plan, std::string* error) {
    bool scanned = false;
    Decide(input, plan, &scanned);
    return !scanned || !plan->refusal.empty() || input.Rewind(error);
}
