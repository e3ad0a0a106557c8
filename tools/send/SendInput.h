// The input file as the sending tool reads it: the best video and the best
// audio stream of anything libavformat opens, their packets in file order,
// rewinding for another round, and where the round's media ends.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

enum class SendMedia { kVideo, kAudio };

// A video stream's frame rate as the file gives it (its average rate, else
// its base rate); {0, 1} when it gives none.
AVRational SendFrameRate(const AVStream* stream);

class CSendInput {
public:
    CSendInput() = default;
    ~CSendInput();
    CSendInput(const CSendInput&) = delete;
    CSendInput& operator=(const CSendInput&) = delete;

    // False with *error set when the file cannot be read or has neither
    // video nor audio.
    bool Open(const std::string& path, std::string* error);
    const std::string& Path() const { return m_path; }

    // The selected streams; null when the file has none of the kind. Valid
    // until the next Rewind, which opens the file afresh.
    const AVStream* Video() const;
    const AVStream* Audio() const;

    // The next packet of a selected stream (others are skipped); false at the
    // end of the file or on a read error (then *error is set).
    bool Read(AVPacket* packet, SendMedia* media, std::string* error);
    // Back to the start for another round; false with *error when it cannot.
    bool Rewind(std::string* error);

    // Milliseconds from the file's start to a time stamp of a stream.
    int64_t ToMs(AVRational timeBase, int64_t timestamp) const;
    // The end of the media read in this round (the latest packet time plus its
    // duration), in milliseconds from the file's start.
    int64_t RoundEndMs() const { return m_roundEndMs; }

private:
    // Gives a packet without time stamps the time after its stream's last
    // packet, and one without duration a frame's duration.
    void StampIfBare(const AVStream* stream, AVPacket* packet);

    std::string m_path;
    AVFormatContext* m_format = nullptr;
    int m_video = -1;
    int m_audio = -1;
    int64_t m_startMs = 0;
    int64_t m_roundEndMs = 0;
    int64_t m_nextVideoDts = AV_NOPTS_VALUE;  // in the stream's time base
    int64_t m_nextAudioDts = AV_NOPTS_VALUE;
};
