#include "SendOptions.h"

#include "ToolArgs.h"

namespace {

bool ParseInteger(const std::string& text, int low, int high, int* out) {
    double value = 0.0;
    if (!ParseToolNumber(text, low, high, &value) || value != static_cast<int>(value)) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool ParsePixelFormat(const std::string& text, AVPixelFormat* out) {
    if (text == "i420" || text == "yuv420p") {
        *out = AV_PIX_FMT_YUV420P;
    } else if (text == "bgr24") {
        *out = AV_PIX_FMT_BGR24;
    } else {
        return false;
    }
    return true;
}

// Options with a value; false when the value is bad, *known false when the
// option is not one of them.
bool ApplyValue(const std::string& name, const std::string& value, SendOptions* o, bool* known) {
    *known = true;
    if (name == "duration") {
        return ParseToolNumber(value, 0.001, 1e9, &o->durationS);
    }
    if (name == "loss") {
        return ParseInteger(value, 0, 100, &o->lossPercent);
    }
    if (name == "fps") {
        return ParseToolNumber(value, 1.0, 240.0, &o->fps);
    }
    if (name == "bitrate") {
        return ParseInteger(value, 16, 100000, &o->bitrateKbps);
    }
    if (name == "pixel-format") {
        return ParsePixelFormat(value, &o->pixelFormat);
    }
    if (name == "dump") {
        o->dumpDir = value;
        return !value.empty();
    }
    *known = false;
    return false;
}

bool ApplySwitch(const std::string& name, SendOptions* o) {
    if (name == "copy") {
        o->copy = true;
    } else if (name == "loop") {
        o->loop = true;
    } else if (name == "quiet") {
        o->quiet = true;
    } else if (name == "verbose") {
        o->verbose = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool ParseSendOptions(int argc, const char* const* argv, SendOptions* options, std::string* error) {
    const ToolCommandLine line = SplitCommandLine(argc, argv, [](const std::string& name) {
        return name == "copy" || name == "loop" || name == "quiet" || name == "verbose";
    });
    if (line.help) {
        options->help = true;
        return true;
    }
    for (const ToolOption& option : line.options) {
        if (!option.hasValue && ApplySwitch(option.name, options)) {
            continue;
        }
        bool known = false;
        const bool ok = ApplyValue(option.name, option.value, options, &known);
        if (!known) {
            *error = "unknown option --" + option.name;
            return false;
        }
        if (!option.hasValue) {
            *error = "option --" + option.name + " needs a value";
            return false;
        }
        if (!ok) {
            *error = "bad value '" + option.value + "' for --" + option.name;
            return false;
        }
    }
    if (line.positional.size() != 2) {
        *error = "expected INPUT and ADDRESS:PORT";
        return false;
    }
    options->input = line.positional[0];
    // Video goes to the port + 2, so the base must leave room for it.
    if (!ParseToolAddress(line.positional[1], 65533, &options->peerAddress, &options->peerPort)) {
        *error = "bad address '" + line.positional[1] + "' (IPv4:PORT, port 1 to 65533)";
        return false;
    }
    if (options->copy && options->fps > 0.0) {
        *error = "--fps drops pictures, which --copy cannot do";
        return false;
    }
    return true;
}

const char* SendUsage() {
    return "usage: quorvel-send [options] INPUT ADDRESS:PORT\n"
           "\n"
           "Sends a media file (anything FFmpeg reads) at its own pace to the client at\n"
           "ADDRESS:PORT, the address and port its window shows: audio to PORT, video to\n"
           "PORT + 2. Pictures and sound are decoded and handed to the encoder (sound as\n"
           "44,100 Hz stereo 16-bit); with --copy the file's H.264 and AAC are sent as\n"
           "they are.\n"
           "\n"
           "  --copy                send the file's H.264 and AAC as they are: pictures of\n"
           "                        at most 1920x1080 (or as many pixels), without B-frames\n"
           "                        (else it refuses, naming an ffmpeg command that fits the\n"
           "                        file); sound other than AAC-LC 44,100 Hz stereo is\n"
           "                        encoded again to that; key frames more than 2 s apart\n"
           "                        are warned of (a lost picture freezes until the next)\n"
           "  --loop                start again at the end of the file\n"
           "  --duration S          stop after S seconds of media\n"
           "  --loss P              drop P % of the sent datagrams (the transport's loss\n"
           "                        simulator), 0 to 100\n"
           "  --fps N               hand at most N pictures a second (not with --copy)\n"
           "  --bitrate KBPS        encoder bit rate\n"
           "  --pixel-format F      pictures for the encoder: i420 (default) or bgr24\n"
           "  --dump DIR            write what would be sent into files in DIR\n"
           "  --quiet               no progress line\n"
           "  --verbose             log at debug level, with a line per picture sent\n"
           "\n"
           "While it runs, one line shows the media time sent, the frames, the bit rate,\n"
           "the loss the receiver reports and the round-trip time. SIGINT stops it.\n";
}
