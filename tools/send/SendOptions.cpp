/*
 * Turns the sending tool's argument list into SendOptions and holds its usage text.
 * SplitCommandLine divides the line into options and positional arguments, told which names are
 * switches. Each option is then tried as a switch by ApplySwitch, else as a valued option by
 * ApplyValue, and any failure stops the parse with one message in *error. After the options, the
 * two positional arguments give the input and the receiver's address, and --copy is checked
 * against the options it cannot honour. Fields are written as they parse, so a failed parse may
 * leave some of them set.
 */
#include "SendOptions.h"

#include "ToolArgs.h"

namespace {

// Parses a whole number from low to high, giving the bounds to ParseToolNumber; *out is written
// only on success.
bool ParseInteger(const std::string& text, int low, int high, int* out) {
    double value = 0.0;
    // A fraction fails here: --loss 12.5 passes the range, but 12.5 differs from 12, so the result
    // is false. The range check comes first, which keeps the cast within int.
    if (!ParseToolNumber(text, low, high, &value) || value != static_cast<int>(value)) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool ParsePixelFormat(const std::string& text, AVPixelFormat* out) {
    // Names are compared exactly, so "I420" or "YUV420P" is refused, while "i420" and "yuv420p"
    // give the same format.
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
    // *known is set true first and cleared only after no name matched, so the caller can tell a
    // bad value from an unknown name.
    if (name == "duration") {
        // The bounds passed start at 0.001, so --duration 0 is refused; the field's 0 (the whole
        // file) comes only from leaving the option out.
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
        // An empty value is stored, then reported bad.
        o->dumpDir = value;
        return !value.empty();
    }
    *known = false;
    // Reached for any other name, including the four switches when they come with a value.
    return false;
}

// Sets the flag for a known switch name and returns false for anything else. Its names match the
// list given to SplitCommandLine, so a switch named there but missing here would be reported as an
// unknown option.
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
    // The lambda names the four switches, the same names ApplySwitch accepts.
    const ToolCommandLine line = SplitCommandLine(argc, argv, [](const std::string& name) {
        return name == "copy" || name == "loop" || name == "quiet" || name == "verbose";
    });
    // Help returns at once: no option is applied, and no INPUT or address is needed.
    if (line.help) {
        options->help = true;
        return true;
    }
    for (const ToolOption& option : line.options) {
        // A switch that came with a value skips this. ApplyValue, which does not know its name,
        // then reports it as unknown.
        if (!option.hasValue && ApplySwitch(option.name, options)) {
            continue;
        }
        bool known = false;
        const bool ok = ApplyValue(option.name, option.value, options, &known);
        // The checks run in this order, so an unknown name without a value is reported as unknown,
        // not as missing its value.
        if (!known) {
            *error = "unknown option --" + option.name;
            return false;
        }
        // When a valued option came without a value, ApplyValue has already run on an empty one.
        // Its result is ignored here, so the message says the value is missing, not that it is
        // bad.
        if (!option.hasValue) {
            *error = "option --" + option.name + " needs a value";
            return false;
        }
        if (!ok) {
            *error = "bad value '" + option.value + "' for --" + option.name;
            return false;
        }
    }
    // Exactly two are needed: none, one or three all get the same message.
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
    // fps and bitrate stay 0 unless given, since their ranges start at 1 and 16, so a value above
    // 0 means the option was on the line.
    if (options->copy && options->fps > 0.0) {
        *error = "--fps drops pictures, which --copy cannot do";
        return false;
    }
    // Checked after the address, so a bad address is reported before a --copy conflict.
    if (options->copy && options->bitrateKbps > 0) {
        *error = "--bitrate sets the encoder's rate, and --copy does not encode";
        return false;
    }
    return true;
}

// The ranges quoted here (0 to 100, 16 to 100000, port 1 to 65533) are the bounds the parser
// passes; changing one means changing the other.
const char* SendUsage() {
    return "usage: quorvel-send [options] INPUT ADDRESS:PORT\n"
           "\n"
           "Sends a media file or a live stream (anything FFmpeg reads: - for standard\n"
           "input, a pipe, udp://...) at its own pace to the client at ADDRESS:PORT, the\n"
           "address and port its window shows: audio to PORT, video to PORT + 2. The\n"
           "client's requests are served: lost video datagrams are sent again (with\n"
           "FecEnableNack=1 in its settings), and in encode mode a key picture follows\n"
           "a request for one.\n"
           "\n"
           "Encode mode (the default) decodes the file and lets a media engine like the\n"
           "client's encode it again: each picture as players show it (turned upright,\n"
           "its pixels square), as large as the engine's 320x240 allows with its shape\n"
           "kept, centred between black bars; H.264 at the engine's 150 kbit/s\n"
           "(--bitrate scales it), sound as AAC-LC at 44,100 Hz stereo, 128 kbit/s.\n"
           "With --copy the file's H.264 and AAC go out as they are, at the file's own\n"
           "picture size and bit rate; what the client can take is said below. --copy\n"
           "cannot make a key frame on request. In both modes each frame is stamped\n"
           "with its media time, so sound and pictures stay together.\n"
           "A live input (one that cannot be read again: -, a pipe, a network feed) is\n"
           "judged from its first pictures, which are kept and sent, and never opened\n"
           "twice; the tool says when it waits for it to begin. One that ends is sent to\n"
           "its last frame and said to have ended; a network feed that stops is waited\n"
           "for (udp://...?timeout=US ends it after US microseconds without data).\n"
           "Parts joined into one input (cat a.ts b.ts) go out as one stream.\n"
           "\n"
           "  --copy                send the file's H.264 and AAC as they are: pictures of\n"
           "                        at most 1920x1080 (or as many pixels), stored upright,\n"
           "                        without B-frames, the pixels' shape in the H.264 (else\n"
           "                        it refuses, naming an ffmpeg command that fits the\n"
           "                        file); sound other than AAC-LC 44,100 Hz stereo is\n"
           "                        encoded again to that (128 kbit/s); key frames\n"
           "                        more than 2 s apart are warned of (a lost picture\n"
           "                        freezes until the next)\n"
           "  --loop                start again at the end of the file (default: once; a\n"
           "                        live input is sent once)\n"
           "  --duration S          stop after S seconds of media (default: the whole\n"
           "                        file, for ever with --loop)\n"
           "  --loss P              drop P % of the video datagrams before they leave (the\n"
           "                        transport's loss simulator; sound is never dropped),\n"
           "                        0 to 100 (default 0)\n"
           "  --fps N               hand at most N pictures a second to the encoder\n"
           "                        (default: every picture; not with --copy)\n"
           "  --bitrate KBPS        the encoder's bit rate, 16 to 100000 (default 150, the\n"
           "                        engine's own; not with --copy)\n"
           "  --pixel-format F      pictures for the encoder: i420 (default) or bgr24\n"
           "  --dump DIR            write what would be sent into files in DIR (default:\n"
           "                        send to ADDRESS:PORT)\n"
           "  --quiet               no progress line (default: one, on standard error)\n"
           "  --verbose             every log line down to debug, a line per picture sent\n"
           "                        among them (default: warnings only)\n"
           "\n"
           "Held up (stopped, or the machine busy), the tool goes on with a file at its\n"
           "own pace from where it stopped, and catches up with a live input by skipping\n"
           "to its next key frame; it says so in one line.\n"
           "\n"
           "While it runs, one line shows the media time sent, the bit rate put on the\n"
           "network, and per medium the frames sent (\"-\": none) with what the client\n"
           "reports, then the round-trip time:\n"
           "\n"
           "  sent 0:00:12.5  0.31 Mbit/s  video 313, late or lost before repair 1.2 %"
           "  audio 539  rtt 23 ms\n"
           "\n"
           "late or lost before repair: the share of video datagrams that the client did\n"
           "not have when their turn came (late ones, as on a jittery link, and lost\n"
           "ones), before its parity repairs them; the mean over the run. A copy it\n"
           "asked for that came in time counts as had, so with its requests on the\n"
           "figure lies below the link's own loss. \"resent N\": datagrams sent again at\n"
           "its request; \"key frames asked N\": groups it could not rebuild (its picture\n"
           "froze until a key frame); both only from a client that asks\n"
           "(FecEnableNack=1). The sound shows no such figure:\n"
           "the client's sound buffer never waits, so every datagram that comes out of\n"
           "order would count, where the sound played whole.\n"
           "\"nothing arriving\": none of the medium reaches the client; \"skipped N\":\n"
           "frames skipped to catch up; \"not sent N\": frames the send pools had no room\n"
           "for; \"waiting for the input\": a live input gives nothing (nothing is sent,\n"
           "and the client's figures are left out). After 2 s without a report the\n"
           "line says \"no reports from the receiver\n"
           "for N s\": a client takes one sender at a time, and another one's stream\n"
           "silences it for this one. SIGINT stops the run.\n"
           "\n"
           "Exit status: 0 sent, with reports from the client; 1 the input or the\n"
           "network failed; 2 a bad command line; 3 sent, but no report came back.\n";
}
