// The input as the sending tool reads it: the best video and the best audio
// stream of anything libavformat opens (a file, "-" for standard input, a
// pipe or a network address), their packets in input order, stamped onto one
// time line (SendTimeLine.h: packets without stamps, joined parts, where the
// sound begins), rewinding for another round, and where the round's media
// ends.
//
// An input that cannot be read again (a pipe, standard input, a network
// feed: nothing to seek in) is taken as live: it is never opened a second
// time, so a look ahead at its first packets keeps them (PutBack) and Read
// gives them out again before it reads on.
//
// A network feed's losses before the tool reads it are counted
// (SendInputLoss.h, InputLost). A udp:// feed gets larger buffers than
// FFmpeg's defaults, so that a burst after a stall fits (kUdpSocketBytes
// asked of the system for its socket, kUdpQueueBytes of FFmpeg's own queue),
// and an overflow of FFmpeg's queue loses what did not fit instead of ending
// the input; options that the address names itself hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "SendInputLoss.h"
#include "SendMedia.h"
#include "SendTimeLine.h"

// A video stream's frame rate as the file gives it (its average rate, else
// its base rate); {0, 1} when it gives none.
AVRational SendFrameRate(const AVStream* stream);

// True when the input is not a regular file that could be opened again (its
// streams come when its writer sends them): "-", pipes, devices and network
// addresses. A name that is neither a file nor a known address counts as a
// file (its open then says why it fails).
bool SendInputMayWait(const std::string& path);
// True for a network address (udp://, rtp://, srt://, http://, ...): what
// it gives may be lost on the way or in its buffers.
bool SendInputIsNetwork(const std::string& path);

// What the system allows a socket to buffer (net.core.rmem_max), in bytes;
// 0 when unknown.
int64_t SendSystemSocketBufferLimit();

// The line said when a network input first loses frames before the tool
// reads them (CSendInput::InputLost): what happened and what may keep them,
// for a udp:// feed with what the system lets its socket hold
// (socketLimitBytes, 0: unknown).
std::string SendInputLossHint(const std::string& path, int64_t socketLimitBytes);

class CSendInput {
public:
    static constexpr int64_t kUdpSocketBytes = 8 << 20;
    static constexpr int64_t kUdpQueueBytes = 32 << 20;
    // Bounds of what a look ahead across a step back holds (SendTimeLine.h).
    static constexpr size_t kAheadBytes = 64 << 20;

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
    int64_t ToMs(AVRational timeBase, int64_t timestamp) const {
        return m_timeLine.ToMs(timeBase, timestamp);
    }
    // The end of the media read in this round (the latest packet time plus its
    // duration), in milliseconds from the file's start.
    int64_t RoundEndMs() const { return m_timeLine.RoundEndMs(); }

    // A network input's frames of the medium lost or damaged before the
    // tool read them, so far (0 for other inputs).
    uint64_t InputLost(SendMedia media) const { return m_loss.Lost(media); }

private:
    static int Interrupted(void* input);
    bool OpenFormat(std::string* error);
    // The next packet of a selected stream as the input gives it, the
    // packets read ahead first; an av_read_frame result.
    int ReadSelected(AVPacket* packet);
    // The i-th packet after the one being stamped, read ahead as needed;
    // null past the input's end or the bounds.
    const AVPacket* Ahead(size_t i);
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
    CSendTimeLine m_timeLine;
    bool m_network = false;
    CSendInputLoss m_loss;
    std::vector<std::string> m_trackNotes;
    std::deque<Kept> m_kept;        // owned packets, given out before new ones
    std::deque<AVPacket*> m_ahead;  // owned, read but not yet stamped
    size_t m_aheadBytes = 0;
};
