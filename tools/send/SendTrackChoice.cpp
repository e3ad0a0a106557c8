/*
 * Builds the one line that tells the user which of several tracks of a kind is sent and how to
 * keep another one with ffmpeg. It gathers the stream indexes of the kind in input order and finds
 * the chosen stream's position among them. The chosen stream is described by its codec name and by
 * the language and title the stream's metadata gives. The example is the track after the chosen
 * one, wrapping round to the first, mapped together with the other kind's first track when the
 * input has that kind.
 */
#include "SendTrackChoice.h"

#include <vector>

#include "SendCopyPlan.h"

namespace {

// The stream's metadata value under key, or an empty string when there is no such entry.
std::string Tag(const AVStream* stream, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(stream->metadata, key, nullptr, 0);
    return entry != nullptr && entry->value != nullptr ? entry->value : "";
}

// The file's name without its extension.
std::string Stem(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot counts only after the last slash and not as its first character: "/x/a.ts" gives
    // "/x/a", while "/x/.cache" and "a.b/c" stay whole.
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return hasExtension ? path.substr(0, dot) : path;
}

std::string Described(const AVStream* stream) {
    std::string text = avcodec_get_name(stream->codecpar->codec_id);
    const std::string language = Tag(stream, "language");
    // "und" is the undetermined-language code, which says nothing to the user.
    if (!language.empty() && language != "und") {
        text += ", " + language;
    }
    const std::string title = Tag(stream, "title");
    if (!title.empty()) {
        text += ", \"" + title + "\"";
    }
    return text;
}

}  // namespace

std::string TrackChoiceNote(const AVFormatContext* format, int chosen, AVMediaType type,
                            const std::string& path) {
    std::vector<unsigned> ofKind;  // stream indexes of the kind
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == type) {
            ofKind.push_back(i);
        }
    }
    // With one track of the kind or none, or no stream chosen, there is no choice to report.
    if (ofKind.size() < 2 || chosen < 0) {
        return "";
    }
    size_t number = 0;
    // This is the chosen stream's 0-based position among the tracks of its kind, shown to the user
    // counting from 1.
    while (number < ofKind.size() && ofKind[number] != static_cast<unsigned>(chosen)) {
        ++number;
    }
    const bool audio = type == AVMEDIA_TYPE_AUDIO;
    const char* kind = audio ? "audio" : "video";
    const char* letter = audio ? "a" : "v";
    const AVMediaType otherType = audio ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    // The example keeps the next track, with the other kind's first one.
    const size_t example = (number + 1) % ofKind.size();
    std::string command = "ffmpeg -i " + QuoteForShell(path);
    // A result of 0 or more means the input has the other kind, so the command also keeps that
    // kind's first track ("0:v:0" or "0:a:0").
    if (av_find_best_stream(const_cast<AVFormatContext*>(format), otherType, -1, -1, nullptr, 0) >=
        0) {
        command += std::string(" -map 0:") + (audio ? "v" : "a") + ":0";
    }
    command += std::string(" -map 0:") + letter + ":" + std::to_string(example) + " -c copy " +
               QuoteForShell(Stem(path) + "-" + letter + std::to_string(example + 1) + ".mkv");
    return std::string("the input has ") + std::to_string(ofKind.size()) + " " + kind +
           " tracks; sending track " + std::to_string(number + 1) + " (" +
           Described(format->streams[chosen]) +
           "). For another one, keep it alone first, e.g. "
           "track " +
           std::to_string(example + 1) + ": " + command;
}
