// The input as the sending tool reads it: the best video and the best audio
// stream of anything libavformat opens (a file, "-" for standard input, a
// pipe or a network address), their packets in input order, rewinding for
// another round, and where the round's media ends.
//
// An input that cannot be read again (a pipe, standard input, a network
// feed: nothing to seek in) is taken as live: it is never opened a second
// time, so a look ahead at its first packets keeps them (PutBack) and Read
// gives them out again before it reads on.
//
// Parts joined into one input (`cat a.ts b.ts`, recorded segments: each
// part's time starts again) are read as one stream: where a stream's
// decoding time goes back, the packets from there on are stamped on from the
// end of what was read before, both media by the same shift, so that what
// follows sees one time line that rises (and no B-frames where there are
// none).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

enum class SendMedia { kVideo, kAudio };

// A video stream's frame rate as the file gives it (its average rate, else
// its base rate); {0, 1} when it gives none.
AVRational SendFrameRate(const AVStream* stream);

// True when the input is not a regular file that could be opened again (its
// streams come when its writer sends them): "-", pipes, devices and network
// addresses. A name that is neither a file nor a known address counts as a
// file (its open then says why it fails).
bool SendInputMayWait(const std::string& path);

class CSendInput {
public:
    CSendInput() = default;
    ~CSendInput();
    CSendInput(const CSendInput&) = delete;
    CSendInput& operator=(const CSendInput&) = delete;

    // False with *error set when the input cannot be read or has neither
    // video nor audio. "-" reads standard input. stop (may be null): a
    // waiting open or read gives up once it is set (then *error says so and
    // Stopped() is true).
    bool Open(const std::string& path, std::string* error, const std::atomic<bool>* stop = nullptr);
    const std::string& Path() const { return m_path; }
    // False for an input that cannot be opened again (see the file comment).
    bool Rereadable() const { return m_rereadable; }
    bool Stopped() const { return m_stop != nullptr && m_stop->load(std::memory_order_relaxed); }
    // Called, on the thread that opened the input, while a read waits for
    // a network input to give more (FFmpeg asks whether to give up about
    // every millisecond meanwhile), so that the caller goes on with what it
    // has; never from within itself. Null: nothing is called. A pipe's read
    // waits in the system, without asking.
    void SetWaitHook(std::function<void()> hook) { m_waitHook = std::move(hook); }

    // Of an input with several tracks of a kind: which one is sent (one
    // line each, TrackChoiceNote).
    const std::vector<std::string>& TrackNotes() const { return m_trackNotes; }

    // The selected streams; null when the file has none of the kind. Valid
    // until the next Rewind, which opens the file afresh.
    const AVStream* Video() const;
    const AVStream* Audio() const;

    // The next packet of a selected stream (others are skipped); false at the
    // end of the file or on a read error (then *error is set).
    bool Read(AVPacket* packet, SendMedia* media, std::string* error);
    // Packets already read, in their order, to be given out again by Read
    // before anything new; takes their references.
    struct Kept {
        AVPacket* packet;
        SendMedia media;
    };
    void PutBack(std::vector<Kept>* packets);
    // Back to the start for another round; false with *error when it cannot
    // (always for an input that is not rereadable).
    bool Rewind(std::string* error);

    // Milliseconds from the file's start to a time stamp of a stream.
    int64_t ToMs(AVRational timeBase, int64_t timestamp) const;
    // The end of the media read in this round (the latest packet time plus its
    // duration), in milliseconds from the file's start.
    int64_t RoundEndMs() const { return m_roundEndMs; }

private:
    static int Interrupted(void* input);
    bool OpenFormat(std::string* error);
    // Gives a packet without time stamps the time after its stream's last
    // packet, and one without duration a frame's duration.
    void StampIfBare(const AVStream* stream, AVPacket* packet);
    // Moves a packet past the joins its stream has crossed (see the file
    // comment).
    void StampOnAcrossJoins(const AVStream* stream, AVPacket* packet);
    void DropKept();

    std::string m_path;
    const std::atomic<bool>* m_stop = nullptr;
    std::function<void()> m_waitHook;
    std::thread::id m_owner;  // the thread that opened the input
    bool m_inWaitHook = false;
    AVFormatContext* m_format = nullptr;
    bool m_rereadable = false;
    int m_video = -1;
    int m_audio = -1;
    int64_t m_startMs = 0;
    int64_t m_roundEndMs = 0;
    int64_t m_nextVideoDts = AV_NOPTS_VALUE;  // in the stream's time base
    int64_t m_nextAudioDts = AV_NOPTS_VALUE;
    // A stream's way across joined parts: its last decoding time as read and
    // the part it is in.
    struct Joins {
        int64_t lastRaw = AV_NOPTS_VALUE;
        size_t part = 0;
    };
    Joins m_videoJoins;
    Joins m_audioJoins;
    std::vector<int64_t> m_joinShiftsMs = {0};  // per part, in ms
    std::vector<std::string> m_trackNotes;
    std::deque<Kept> m_kept;  // owned packets, given out before new ones
};
