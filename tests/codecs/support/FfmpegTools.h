// The ffmpeg and ffprobe programs from Debian as black boxes, for suites
// that want a clip in a file or a second opinion on one; nothing here links
// a codec library:
//
//   RunCommand    runs a shell command, gives its status and output
//   MakeH264Clip  an Annex B H.264 file made by the ffmpeg program
//   MakeH264Picture one Annex B H.264 picture of any pixel format libx264
//                 takes (4:2:0, 4:2:2, 4:4:4, grey, 8 or 10 bits)
//   DecodeAll     decodes a whole media file with the ffmpeg program at
//                 level "error": a clean file gives status 0 and no output
//   MakeClip      an MP4 of the test pattern and a tone, H.264 and AAC, of
//                 the size, rate, key-frame distance, B-frames, sound rate,
//                 channels and sound start that a test asks for
//   MakeToneClip  a one-second MP4 of the test pattern (160x120, 25/s, no B
//                 frames) and a 440 Hz tone (44,100 Hz stereo), H.264 and AAC
//   ProbeStreams  ffprobe's view of a media file: streams, frames, times
//   PictureHashes the MD5 of each decoded picture, in decoding order, so that
//                 pictures from two files can be compared one by one
//
// Suites that link the codecs make their H.264 with H264Stream.h instead.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mediatest {

struct CommandResult {
    int status = -1;     // the exit status, -1 when it did not run or end normally
    std::string output;  // standard output and standard error together
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        result.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    result.status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

// An H.264 clip of ffmpeg's `source` pattern (e.g. "testsrc") in Annex B form,
// one IDR with its parameter sets every `gop` frames and no B frames, so
// that decode order is display order. `filters` is appended to the source
// (e.g. ",noise=alls=20:allf=t"). The command's result tells what failed.
inline CommandResult MakeH264Clip(const std::string& path, int width, int height, int seconds,
                                  int fps, int gop = 50, const std::string& source = "testsrc",
                                  const std::string& filters = "") {
    std::ostringstream command;
    command << "ffmpeg -nostdin -y -v error -f lavfi -i " << source << "=size=" << width << "x"
            << height << ":rate=" << fps << filters << " -t " << seconds
            << " -c:v libx264 -preset veryfast -bf 0 -g " << gop
            << " -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 '" << path << "'";
    return RunCommand(command.str());
}

// One picture of ffmpeg's test pattern coded by libx264 in Annex B form, of
// any pixel format that libx264 takes (e.g. "yuv444p", "yuv422p10le",
// "gray"); `encoderArgs` adds encoder options (e.g. "-qp 0",
// "-x264-params cqm=jvt"). The command's result tells what failed.
inline CommandResult MakeH264Picture(const std::string& path, int width, int height,
                                     const std::string& pixelFormat,
                                     const std::string& encoderArgs = "") {
    std::ostringstream command;
    command << "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=" << width << "x" << height
            << ":rate=25 -frames:v 1 -c:v libx264 -preset veryfast " << encoderArgs << " -pix_fmt "
            << pixelFormat << " -f h264 '" << path << "'";
    return RunCommand(command.str());
}

// Decodes every frame of the file; the output holds what ffmpeg said of it.
// Each frame keeps the file's own time (passthrough, in the file's time
// base): by default ffmpeg would round the times to the frame rate it
// guesses, and two pictures taken closer together than that on a busy
// machine would come out with one time and a complaint that is not the
// file's.
inline CommandResult DecodeAll(const std::string& path, const std::string& filters = "") {
    return RunCommand("ffmpeg -nostdin -v error -i '" + path + "'" + filters +
                      " -fps_mode passthrough -enc_time_base -1 -f null -");
}

struct ClipOptions {
    int width = 160;
    int height = 120;
    int fps = 25;
    double seconds = 1.0;
    int gop = 25;            // pictures from one key frame to the next (at most)
    int bFrames = 0;         // x264's -bf
    std::string videoArgs;   // more encoder options, e.g. "-b:v 1500k"
    double toneHz = 440.0;   // the sound: a sine tone
    int sampleRate = 44100;  // 0: no sound
    int channels = 2;
    double soundStartS = 0.0;  // the sound begins this late
};

inline CommandResult MakeClip(const std::string& path, const ClipOptions& o) {
    std::ostringstream command;
    command << "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=" << o.width << "x" << o.height
            << ":rate=" << o.fps;
    if (o.sampleRate > 0) {
        if (o.soundStartS > 0.0) {
            command << " -itsoffset " << o.soundStartS;
        }
        command << " -f lavfi -i sine=frequency=" << o.toneHz << ":sample_rate=" << o.sampleRate;
    }
    command << " -t " << o.seconds << " -c:v libx264 -preset veryfast -g " << o.gop << " -bf "
            << o.bFrames << " -pix_fmt yuv420p " << o.videoArgs;
    if (o.sampleRate > 0) {
        command << " -c:a aac -ac " << o.channels;
    }
    command << " '" << path << "'";
    return RunCommand(command.str());
}

inline CommandResult MakeToneClip(const std::string& path) {
    return MakeClip(path, ClipOptions{});
}

struct ProbedStream {
    int index = -1;
    std::string type;         // "video", "audio"
    std::string codec;        // "h264", "aac"
    long frames = -1;         // frames decoded by ffprobe
    std::vector<double> pts;  // packet time stamps in seconds, in file order
};

inline std::map<std::string, std::string> CompactFields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '|')) {
        const size_t equals = part.find('=');
        if (equals != std::string::npos) {
            fields[part.substr(0, equals)] = part.substr(equals + 1);
        }
    }
    return fields;
}

// The streams of a media file with their decoded frame counts and packet time
// stamps; empty when ffprobe fails (its output goes to *diagnostics).
inline std::vector<ProbedStream> ProbeStreams(const std::string& path,
                                              std::string* diagnostics = nullptr) {
    const CommandResult result = RunCommand(
        "ffprobe -v error -count_frames -show_entries "
        "stream=index,codec_type,codec_name,nb_read_frames:packet=stream_index,pts_time "
        "-of compact '" +
        path + "'");
    if (diagnostics != nullptr) {
        *diagnostics = result.output;
    }
    std::vector<ProbedStream> streams;
    if (result.status != 0) {
        return streams;
    }
    std::istringstream lines(result.output);
    std::string line;
    std::vector<std::pair<int, double>> packets;
    while (std::getline(lines, line)) {
        const auto fields = CompactFields(line);
        // A stream is listed under its program as well; the first listing counts.
        const bool listed = fields.count("index") != 0 &&
                            std::any_of(streams.begin(), streams.end(), [&](const auto& known) {
                                return known.index == std::stoi(fields.at("index"));
                            });
        if (line.find("stream|") != std::string::npos && !listed) {
            ProbedStream stream;
            stream.index = std::stoi(fields.at("index"));
            stream.type = fields.at("codec_type");
            stream.codec = fields.at("codec_name");
            stream.frames = std::stol(fields.at("nb_read_frames"));
            streams.push_back(stream);
        } else if (line.rfind("packet|", 0) == 0 && fields.at("pts_time") != "N/A") {
            packets.emplace_back(std::stoi(fields.at("stream_index")),
                                 std::stod(fields.at("pts_time")));
        }
    }
    for (const auto& [index, pts] : packets) {
        for (ProbedStream& stream : streams) {
            if (stream.index == index) {
                stream.pts.push_back(pts);
            }
        }
    }
    return streams;
}

// One MD5 per picture of the file's first video stream as ffmpeg decodes
// it, every picture once (no frame-rate conversion); empty when ffmpeg
// fails or finds no pictures.
inline std::vector<std::string> PictureHashes(const std::string& path) {
    const CommandResult result = RunCommand("ffmpeg -nostdin -v error -i '" + path +
                                            "' -map 0:v:0 -fps_mode passthrough -f framemd5 -");
    std::vector<std::string> hashes;
    if (result.status != 0) {
        return hashes;
    }
    std::istringstream lines(result.output);
    std::string line;
    // "0,  dts,  pts,  duration,  size, md5"; ffmpeg's own messages are
    // mixed in and skipped.
    while (std::getline(lines, line)) {
        const size_t comma = line.rfind(',');
        if (line.empty() || line[0] != '0' || comma == std::string::npos) {
            continue;
        }
        const std::string md5 = line.substr(std::min(line.size(), comma + 2));
        if (md5.size() == 32 && md5.find_first_not_of("0123456789abcdef") == std::string::npos) {
            hashes.push_back(md5);
        }
    }
    return hashes;
}

}  // namespace mediatest
