// Test media for the codec suites and benchmarks, made at run time:
//
//   RunCommand        runs a shell command, gives its status and output
//   MakeH264Clip      an Annex B H.264 clip from ffmpeg's test pattern
//   FindNalUnits      the NAL units of an Annex B stream
//   SplitAccessUnits  an Annex B stream cut into access units
//   MakeStereoTone    interleaved 16-bit PCM of a sine tone
//   DominantFrequency the strongest frequency of one channel (Goertzel scan)
//   RmsLevel          the RMS of one channel
//   CheckTs           our own reader of a transport stream: sync bytes,
//                     continuity counters, PCR order, units per PID
//   ProbeStreams      ffprobe's view of a media file: streams, frames, times
//
// Nothing here needs GoogleTest, so the benchmarks use it too; the helpers
// that need our codec classes live beside the suites that use them.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mediatest {

using Bytes = std::vector<uint8_t>;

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

inline Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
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

// ---- Annex B ----------------------------------------------------------------

struct NalUnit {
    size_t start;   // offset of its start code
    size_t header;  // offset of its NAL header byte
    size_t end;     // one past its last byte (the next start code's offset)
    int type;       // nal_unit_type
};

inline std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const size_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
        if (!units.empty()) {
            units.back().end = start;
        }
        units.push_back(NalUnit{start, i + 3, size, data[i + 3] & 0x1F});
        i += 2;
    }
    return units;
}

// Cuts an Annex B stream into access units (each with its parameter sets and
// SEI), by the first-NAL-of-an-access-unit rules: a delimiter, parameter set
// or SEI after a coded slice, or a slice whose first_mb_in_slice is 0.
inline std::vector<Bytes> SplitAccessUnits(const Bytes& stream) {
    std::vector<Bytes> units;
    const std::vector<NalUnit> nals = FindNalUnits(stream.data(), stream.size());
    size_t unitStart = nals.empty() ? 0 : nals.front().start;
    bool hasSlice = false;
    for (const NalUnit& nal : nals) {
        const bool slice = nal.type >= 1 && nal.type <= 5;
        const bool leader = nal.type == 6 || nal.type == 7 || nal.type == 8 || nal.type == 9 ||
                            (nal.type >= 14 && nal.type <= 18);
        const bool firstSlice =
            slice && nal.header + 1 < nal.end && (stream[nal.header + 1] & 0x80) != 0;
        if (hasSlice && (leader || firstSlice)) {
            units.emplace_back(stream.begin() + unitStart, stream.begin() + nal.start);
            unitStart = nal.start;
            hasSlice = false;
        }
        hasSlice = hasSlice || slice;
    }
    if (!nals.empty()) {
        units.emplace_back(stream.begin() + unitStart, stream.end());
    }
    return units;
}

// The type of the first NAL unit of an access unit, -1 without a start code.
inline int LeadingNalType(const Bytes& unit) {
    const std::vector<NalUnit> nals = FindNalUnits(unit.data(), unit.size());
    return nals.empty() || nals.front().start != 0 ? -1 : nals.front().type;
}

// ---- tones --------------------------------------------------------------------

constexpr double kPi = 3.14159265358979323846;

// `seconds` of a sine tone on both channels, peak `amplitude` (of 32767).
inline std::vector<int16_t> MakeStereoTone(double hz, double seconds, double amplitude,
                                           int rate = 44100) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double value = amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate);
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(value));
    }
    return pcm;
}

// Power of one frequency in one channel of interleaved PCM (Goertzel).
inline double GoertzelPower(const int16_t* pcm, size_t frames, int channels, int channel, double hz,
                            int rate) {
    const double coefficient = 2.0 * std::cos(2.0 * kPi * hz / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double s0 = pcm[i * channels + channel] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest frequency between 20 Hz and half the rate, to within `step`
// Hz: a scan over the bins of the first 4096 frames finds the peak, a finer
// scan over all frames around it places it.
inline double DominantFrequency(const int16_t* pcm, size_t frames, int channels, int channel,
                                int rate = 44100, double step = 0.5) {
    const auto peak = [&](double from, double to, double by, size_t count) {
        double best = from;
        double bestPower = -1.0;
        for (double hz = from; hz <= to; hz += by) {
            const double power = GoertzelPower(pcm, count, channels, channel, hz, rate);
            if (power > bestPower) {
                bestPower = power;
                best = hz;
            }
        }
        return best;
    };
    const size_t coarseFrames = std::min<size_t>(frames, 4096);
    if (coarseFrames == 0) {
        return 0.0;
    }
    const double bin = static_cast<double>(rate) / static_cast<double>(coarseFrames);
    const double coarse = peak(20.0, rate / 2.0, bin, coarseFrames);
    return peak(std::max(20.0, coarse - bin), coarse + bin, step, frames);
}

inline double RmsLevel(const int16_t* pcm, size_t frames, int channels, int channel) {
    double sum = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double v = pcm[i * channels + channel];
        sum += v * v;
    }
    return frames == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(frames));
}

// ---- transport stream reader ------------------------------------------------

constexpr size_t kTsPacket = 188;

struct TsReport {
    size_t packets = 0;
    std::map<int, size_t> packetsPerPid;
    std::map<int, size_t> unitStartsPerPid;  // packets with the unit start indicator
    size_t pcrCount = 0;
    std::vector<std::string> errors;  // empty when every check passed
};

// Checks every packet: the sync byte, a sane adaptation field, the
// continuity counter of its PID (+1 modulo 16 from one packet with payload
// to the next) and that the PCRs rise.
inline TsReport CheckTs(const Bytes& ts) {
    TsReport report;
    if (ts.size() % kTsPacket != 0) {
        report.errors.push_back("size " + std::to_string(ts.size()) + " is no multiple of 188");
    }
    std::map<int, int> lastCounter;
    bool havePcr = false;
    uint64_t lastPcr = 0;
    for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
        const uint8_t* p = &ts[at];
        const std::string where = "packet " + std::to_string(at / kTsPacket) + ": ";
        ++report.packets;
        if (p[0] != 0x47) {
            report.errors.push_back(where + "no sync byte");
            continue;
        }
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int control = (p[3] >> 4) & 0x3;
        const int counter = p[3] & 0x0F;
        ++report.packetsPerPid[pid];
        if (p[1] & 0x40) {
            ++report.unitStartsPerPid[pid];
        }
        if (control == 0) {
            report.errors.push_back(where + "adaptation field control 00");
            continue;
        }
        if (control & 0x1) {
            const auto last = lastCounter.find(pid);
            if (last != lastCounter.end() && counter != ((last->second + 1) & 0x0F)) {
                report.errors.push_back(where + "PID " + std::to_string(pid) + " counter " +
                                        std::to_string(counter) + " after " +
                                        std::to_string(last->second));
            }
            lastCounter[pid] = counter;
        }
        if (control & 0x2) {
            const int length = p[4];
            if (length > 183 || (control == 3 && length > 182)) {
                report.errors.push_back(where + "adaptation field length " +
                                        std::to_string(length));
                continue;
            }
            if (length > 0 && (p[5] & 0x10)) {
                const uint64_t base = uint64_t{p[6]} << 25 | uint64_t{p[7]} << 17 |
                                      uint64_t{p[8]} << 9 | uint64_t{p[9]} << 1 | p[10] >> 7;
                const uint64_t pcr = base * 300 + ((p[10] & 0x1) << 8 | p[11]);
                if (havePcr && pcr <= lastPcr) {
                    report.errors.push_back(where + "PCR " + std::to_string(pcr) + " not after " +
                                            std::to_string(lastPcr));
                }
                havePcr = true;
                lastPcr = pcr;
                ++report.pcrCount;
            }
        }
    }
    return report;
}

// One table section or PES packet as the packets of its PID carry it, from a
// packet with the unit start indicator up to the next one (a table keeps its
// pointer field in front).
struct TsUnit {
    int pid;
    Bytes bytes;
};

inline std::vector<TsUnit> CollectTsUnits(const Bytes& ts) {
    std::vector<TsUnit> units;
    std::map<int, size_t> open;  // PID -> its unit being collected
    for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
        const uint8_t* p = &ts[at];
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int control = (p[3] >> 4) & 0x3;
        const size_t start = 4 + ((control & 0x2) ? 1 + p[4] : 0);
        if (p[0] != 0x47 || !(control & 0x1) || start > kTsPacket) {
            continue;
        }
        if (p[1] & 0x40) {
            units.push_back(TsUnit{pid, {}});
            open[pid] = units.size() - 1;
        }
        const auto unit = open.find(pid);
        if (unit != open.end()) {
            Bytes& bytes = units[unit->second].bytes;
            bytes.insert(bytes.end(), p + start, p + kTsPacket);
        }
    }
    return units;
}

// The PTS of a PES header (33 bits), or -1 when the header carries none.
inline int64_t PesPts(const Bytes& pes) {
    if (pes.size() < 14 || (pes[7] & 0x80) == 0) {
        return -1;
    }
    return int64_t{(pes[9] >> 1) & 0x07} << 30 | int64_t{pes[10]} << 22 |
           int64_t{pes[11] >> 1} << 15 | int64_t{pes[12]} << 7 | pes[13] >> 1;
}

// ---- ffprobe ------------------------------------------------------------------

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

}  // namespace mediatest
