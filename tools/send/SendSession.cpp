#include "SendSession.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "SDLog.h"
#include "SendAudioCopy.h"
#include "SendAudioReencode.h"
#include "SendCopyPlan.h"
#include "SendInput.h"
#include "SendLineup.h"
#include "SendPictureShape.h"
#include "SendVideoCopy.h"
#include "SendVideoDecode.h"

namespace {

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

template <class Stage>
std::unique_ptr<ISendStage> OpenStage(std::unique_ptr<Stage> stage, const AVStream* stream,
                                      std::string* error) {
    if (!stage->Open(stream, error)) {
        return nullptr;
    }
    return stage;
}

}  // namespace

// The stages of one run and the rounds through the input.
class CSendSession::Rounds {
public:
    Rounds(CSendSession& session, CSendInput& input) : m_session(session), m_input(input) {}

    bool OpenStages(const SendCopyPlan& plan, std::string* error) {
        const SendOptions& o = m_session.m_options;
        if (const AVStream* video = m_input.Video()) {
            const std::string scaled = plan.scaledCommand;
            const auto tooLarge = [scaled](int width, int height, int64_t timeMs) {
                return CopyTooLargeRefusal(width, height, timeMs, scaled);
            };
            m_video =
                o.copy
                    ? OpenStage(std::make_unique<CVideoCopyStage>(m_input, tooLarge), video, error)
                    : OpenStage(std::make_unique<CVideoDecodeStage>(m_input, o.pixelFormat), video,
                                error);
            if (!m_video) {
                return false;
            }
        }
        if (const AVStream* audio = m_input.Audio()) {
            // Encode mode's sound too is encoded by the tool, at its rate and
            // with each frame's media time.
            if (!o.copy || plan.reencodeAudio) {
                m_audio = OpenStage(std::make_unique<CAudioReencodeStage>(m_input), audio, error);
            } else {
                m_audio = OpenStage(std::make_unique<CAudioCopyStage>(m_input), audio, error);
            }
            if (!m_audio) {
                return false;
            }
        }
        m_audioLane = m_video != nullptr ? 1 : 0;
        m_lineup = std::make_unique<CSendLineup>(m_audioLane + (m_audio != nullptr ? 1 : 0));
        return true;
    }

    SendStreamInfo Describe() const {
        const SendOptions& o = m_session.m_options;
        SendStreamInfo info;
        info.copy = o.copy;
        info.hasVideo = m_video != nullptr;
        info.hasAudio = m_audio != nullptr;
        if (const AVStream* video = m_input.Video()) {
            info.width = video->codecpar->width;
            info.height = video->codecpar->height;
            info.shape = ReadPictureShape(video);
            info.frameRate = o.fps > 0.0 ? o.fps : av_q2d(SendFrameRate(video));
        }
        info.pixelFormat = o.pixelFormat;
        info.bitrateKbps = o.bitrateKbps;
        info.lossPercent = o.lossPercent;
        info.peerAddress = o.peerAddress;
        info.peerPort = o.peerPort;
        return info;
    }

    // From within a read that waits for a live input (CSendInput's wait
    // hook): once it has given nothing for kInputQuietMs, what is held goes
    // out at its time and the line says that the run waits for the input.
    void WhileInputWaits() {
        CSendPacer& pacer = m_session.m_pacer;
        NoteWaitSeen(pacer.ElapsedMs());
        if (m_lineup == nullptr || pacer.Stopped() || !InputQuietSeen(pacer.ElapsedMs())) {
            return;
        }
        m_lineup->ReleaseHeld();
        m_session.m_noCatchUp = true;
        m_session.Deliver(m_lineup.get());
        m_session.m_noCatchUp = false;
        const int64_t elapsed = pacer.ElapsedMs();
        m_session.m_progress.MutableTotals().inputQuietMs = elapsed - m_lastReadMs;
        if (m_session.m_progress.Due(elapsed)) {
            m_session.m_progress.Redraw(elapsed, m_session.m_sink->Stats());
        }
    }

    // A live input's end, once everything is out: what to say.
    std::string EndNote() const {
        const std::string& path = m_input.Path();
        return (path == "-" ? std::string("standard input") : path) +
               " ended; sent to its last frame";
    }

    // Every round until the end; false with *error when the input fails.
    bool Run(std::string* error) {
        m_lastReadMs = m_session.m_pacer.ElapsedMs();
        std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
        int64_t offsetMs = 0;
        for (;;) {
            ++m_session.m_progress.MutableTotals().rounds;
            uint64_t packets = 0;
            const RoundEnd end = ReadRound(packet.get(), offsetMs, &packets, error);
            if (end == kFailed) {
                return false;
            }
            if (end == kStopped || !Finish(offsetMs)) {
                return true;
            }
            const int64_t last = m_session.m_progress.Totals().lastMediaMs;
            offsetMs = std::max(offsetMs + m_input.RoundEndMs(), last + 1);
            const int64_t limit = m_session.m_durationMs;
            if (!m_session.m_options.loop || !m_input.Rereadable() || end == kPastDuration ||
                (limit > 0 && offsetMs >= limit)) {
                return true;
            }
            if (packets == 0) {
                *error = "the input yielded nothing to send";
                return false;
            }
            if (!m_input.Rewind(error)) {
                return false;
            }
        }
    }

private:
    enum RoundEnd { kEndOfFile, kPastDuration, kStopped, kFailed };

    RoundEnd ReadRound(AVPacket* packet, int64_t offsetMs, uint64_t* packets, std::string* error) {
        bool videoPast = m_video == nullptr;
        bool audioPast = m_audio == nullptr;
        std::vector<SendItem> items;
        SendMedia media;
        std::string readError;
        for (;;) {
            if (m_session.m_pacer.Stopped()) {
                return kStopped;
            }
            m_waitSeenLastMs = -1;
            const int64_t readFromMs = m_session.m_pacer.ElapsedMs();
            if (!m_input.Read(packet, &media, &readError)) {
                if (m_input.Stopped()) {
                    return kStopped;
                }
                // A feed's own time-out after a silence is its end; a damaged
                // tail ends the round as the end of the file would. (The
                // demuxer gives what it held back when the time-out ends its
                // wait, and the failure with a read after.)
                const int64_t nowMs = m_session.m_pacer.ElapsedMs();
                const bool timedOut =
                    nowMs - readFromMs >= kInputQuietMs || nowMs - m_longWaitEndMs <= kInputQuietMs;
                if (!readError.empty() && !timedOut) {
                    SDLOG_WARN("Input read failed: %s; the round ends here", readError.c_str());
                }
                return kEndOfFile;
            }
            m_lastReadMs = m_session.m_pacer.ElapsedMs();
            if (m_lastReadMs - readFromMs >= kInputQuietMs) {
                m_longWaitEndMs = m_lastReadMs;
            }
            if (!m_session.m_pacer.Stopped()) {
                // (A stop ends a wait with what the demuxer held back: the
                // input stays as quiet as it was.)
                m_session.m_progress.MutableTotals().inputQuietMs = 0;
            }
            if (InputQuietSeen(m_lastReadMs)) {
                // The input paused (or ends: a demuxer gives a stream's last
                // packet only once it knows that nothing follows). What it
                // gives now is as live as it gets.
                m_session.m_inputResumed = true;
            }
            ++*packets;
            const bool isVideo = media == SendMedia::kVideo;
            const int64_t at = PacketMs(*packet, isVideo ? m_input.Video() : m_input.Audio());
            NoteInputLoss(at != AV_NOPTS_VALUE ? offsetMs + at
                                               : m_session.m_progress.Totals().lastMediaMs);
            const bool pushed = (isVideo ? m_video : m_audio)->Push(packet, &items, error);
            av_packet_unref(packet);
            if (!pushed) {
                // What came before the part refused goes out first.
                m_lineup->EndRound();
                m_session.Deliver(m_lineup.get());
                return kFailed;
            }
            m_lineup->Add(isVideo ? 0 : m_audioLane, &items, offsetMs);
            if (at != AV_NOPTS_VALUE) {
                m_lineup->Read(offsetMs + at);
            }
            if (!m_session.Deliver(m_lineup.get())) {
                return kStopped;
            }
            // --duration: read on until every stream has passed the end.
            const int64_t limit = m_session.m_durationMs;
            if (limit > 0 && at != AV_NOPTS_VALUE && offsetMs + at >= limit) {
                (isVideo ? videoPast : audioPast) = true;
                if (videoPast && audioPast) {
                    return kPastDuration;
                }
            }
        }
    }

    // A network input's losses so far onto the line, said once when the
    // first comes; atMs: the media time of the packet just read.
    void NoteInputLoss(int64_t atMs) {
        SendTotals& totals = m_session.m_progress.MutableTotals();
        const uint64_t video = m_input.InputLost(SendMedia::kVideo);
        const uint64_t audio = m_input.InputLost(SendMedia::kAudio);
        if (video + audio > 0 && totals.videoInputLost + totals.audioInputLost == 0) {
            m_session.Say(SendInputLossHint(m_input.Path(), SendSystemSocketBufferLimit()));
        }
        if (video > totals.videoInputLost) {
            m_session.m_videoLostBeforeMs = atMs;
        }
        totals.videoInputLost = video;
        totals.audioInputLost = audio;
    }

    // The stages give out what they still hold; false when a stop came. A
    // live input's last items go out as they are: late only for the wait
    // that found its end, with nothing newer to catch up with.
    bool Finish(int64_t offsetMs) {
        m_session.m_noCatchUp = !m_input.Rereadable();
        std::vector<SendItem> items;
        std::string ignored;
        size_t lane = 0;
        for (ISendStage* stage : {m_video.get(), m_audio.get()}) {
            if (stage != nullptr) {
                stage->Push(nullptr, &items, &ignored);
                m_lineup->Add(lane++, &items, offsetMs);
            }
        }
        m_lineup->EndRound();
        const bool delivered = m_session.Deliver(m_lineup.get());
        m_session.m_noCatchUp = false;
        return delivered;
    }

    int64_t PacketMs(const AVPacket& packet, const AVStream* stream) const {
        const int64_t at = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        return at == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : m_input.ToMs(stream->time_base, at);
    }

    CSendSession& m_session;
    CSendInput& m_input;
    std::unique_ptr<ISendStage> m_video;
    std::unique_ptr<ISendStage> m_audio;
    size_t m_audioLane = 0;
    std::unique_ptr<CSendLineup> m_lineup;  // one lane per stage, the video's first
    int64_t m_lastReadMs = 0;               // elapsed time of the last packet read
    // When a read that waited kInputQuietMs or more gave a packet.
    int64_t m_longWaitEndMs = std::numeric_limits<int64_t>::min() / 2;

    // The wait hook is asked over and over while a read of a network input
    // waits; a gap in its calls means that the run itself was held up (a
    // stop, a busy machine), which is no pause of the input.
    static constexpr int64_t kWaitSeenGapMs = 200;
    void NoteWaitSeen(int64_t nowMs) {
        if (m_waitSeenLastMs < 0 || nowMs - m_waitSeenLastMs > kWaitSeenGapMs) {
            m_waitSeenFromMs = nowMs;
        }
        m_waitSeenLastMs = nowMs;
    }
    // The current read has been seen waiting for the input, without a gap,
    // for kInputQuietMs up to `nowMs`.
    bool InputQuietSeen(int64_t nowMs) const {
        return m_waitSeenLastMs >= 0 && nowMs - m_waitSeenLastMs <= kWaitSeenGapMs &&
               nowMs - m_waitSeenFromMs >= kInputQuietMs;
    }
    int64_t m_waitSeenFromMs = 0;
    int64_t m_waitSeenLastMs = -1;  // -1: not seen waiting in the current read
};

CSendSession::CSendSession(const SendOptions& options, ISendSink* sink, ISDClock* clock,
                           ISDWaiter* waiter, const std::atomic<bool>* stop, FILE* progress)
    : m_options(options),
      m_sink(sink),
      m_pacer(clock, waiter, stop),
      m_progress(progress),
      m_stop(stop),
      m_durationMs(static_cast<int64_t>(options.durationS * 1000.0 + 0.5)) {}

bool CSendSession::Run(std::string* error) {
    m_notes.clear();
    const std::string& path = m_options.input;
    if (SendInputMayWait(path)) {
        // Its streams come when its writer sends them: say why nothing moves.
        Say("waiting for " + (path == "-" ? std::string("standard input") : path) + " to begin");
    }
    CSendInput input;
    if (!input.Open(path, error, m_stop)) {
        return input.Stopped();
    }
    m_plan = SendCopyPlan{};
    if (m_options.copy) {
        const bool planned = PlanCopy(input, &m_plan, error);
        if (input.Stopped()) {
            return true;  // the plan saw only what came before the stop
        }
        if (!planned) {
            return false;
        }
        if (!m_plan.refusal.empty()) {
            *error = m_plan.refusal;
            return false;
        }
    }
    Rounds rounds(*this, input);
    if (!rounds.OpenStages(m_plan, error) || !m_sink->Open(rounds.Describe(), error)) {
        return false;
    }
    for (const std::string& note : input.TrackNotes()) {
        Say(note);
    }
    for (const std::string& note : m_plan.notes) {
        Say(note);
    }
    if (m_options.loop && !input.Rereadable()) {
        Say("--loop: " + path + " cannot be read again, so it is sent once");
    }
    m_catchUp = CSendCatchUp(
        input.Rereadable() ? CSendCatchUp::Rule::kPaceBacklog : CSendCatchUp::Rule::kSkipToLive,
        m_options.copy, input.Video() != nullptr);
    m_keySinceMs.reset();
    m_videoLostBeforeMs = -1;
    m_keyGapSaid = false;
    m_skippedMs = 0;
    m_inputResumed = false;
    m_noCatchUp = false;
    m_pacer.Start();
    if (!input.Rereadable()) {
        input.SetWaitHook([&rounds] { rounds.WhileInputWaits(); });
    }
    const bool ok = rounds.Run(error);
    input.SetWaitHook(nullptr);
    const std::string ended = m_catchUp.End();
    if (!ended.empty()) {
        Say(ended);
    } else if (ok && !input.Rereadable() && !m_pacer.Stopped()) {
        Say(rounds.EndNote());
    }
    m_progress.Finish(m_pacer.ElapsedMs(), m_sink->Stats());
    m_sink->Close();
    return ok;
}

bool CSendSession::Deliver(CSendLineup* lineup) {
    SendItem item;
    while (lineup->Pop(&item)) {
        const int64_t timeMs = item.timeMs;
        if (m_durationMs > 0 && timeMs >= m_durationMs) {
            continue;
        }
        if (item.kind == SendItem::kPicture && !KeepPicture(timeMs)) {
            continue;
        }
        if (m_pacer.Stopped()) {
            return false;  // what a stop let out of the input is not due
        }
        CSendCatchUp::Step step;
        if (m_inputResumed && !m_catchUp.Skipping()) {
            m_inputResumed = false;
            step.rebase = m_pacer.LatenessMs(timeMs) > CSendCatchUp::kHeldUpMs;
        } else if (!m_noCatchUp || m_catchUp.Skipping()) {
            step = m_catchUp.Next(item, m_pacer.LatenessMs(timeMs), m_pacer.ElapsedMs());
        }
        if (step.rebase) {
            m_pacer.Rebase(timeMs);
        }
        m_skippedMs += step.skippedMs;
        if (!step.note.empty()) {
            Say(step.note);
        }
        if (step.skip) {
            m_progress.CountSkipped(item);
            m_keySinceMs.reset();  // the key frames' pace counts again from the resumption
            continue;
        }
        if (!m_pacer.WaitUntil(timeMs)) {
            return false;
        }
        Hand(item, timeMs);
    }
    return true;
}

bool CSendSession::KeepPicture(int64_t timeMs) {
    if (m_options.fps <= 0.0) {
        return true;
    }
    // A quarter period of slack, so that time stamps rounded to milliseconds
    // still fall into their slot.
    const double period = 1000.0 / m_options.fps;
    const double at = static_cast<double>(timeMs);
    if (at < m_nextPictureMs - period / 4) {
        return false;
    }
    if (at > m_nextPictureMs + period) {
        m_nextPictureMs = at;  // after a gap, count from here
    }
    m_nextPictureMs += period;
    return true;
}

void CSendSession::Hand(const SendItem& item, int64_t timeMs) {
    // Stamped without what was skipped: the receiver's stream goes on.
    const int64_t stampMs = timeMs - m_skippedMs;
    switch (item.kind) {
        case SendItem::kPicture:
            m_sink->OnVideoPicture(*item.picture, stampMs);
            break;
        case SendItem::kPcm:  // only between the sound's own stages
            break;
        case SendItem::kAccessUnit:
            m_sink->OnVideoAccessUnit(item.bytes.data(), item.bytes.size(), stampMs, item.keyFrame);
            break;
        case SendItem::kAdts:
            m_sink->OnAudioAdts(item.bytes.data(), item.bytes.size(), stampMs);
            break;
    }
    if (m_plan.watchKeyGaps && item.kind == SendItem::kAccessUnit) {
        WatchKeyFrames(item);
    }
    m_progress.Count(item);
    const int64_t elapsed = m_pacer.ElapsedMs();
    m_progress.Handed(item.kind == SendItem::kPicture || item.kind == SendItem::kAccessUnit,
                      elapsed);
    SendTotals& totals = m_progress.MutableTotals();
    totals.lastMediaMs = std::max(totals.lastMediaMs, timeMs);
    if (m_progress.Due(elapsed)) {
        m_progress.Redraw(elapsed, m_sink->Stats());
    }
}

void CSendSession::WatchKeyFrames(const SendItem& item) {
    if (m_keySinceMs && *m_keySinceMs < m_videoLostBeforeMs && m_videoLostBeforeMs <= item.timeMs) {
        // The input lost pictures since the last key frame: the gap is not
        // the stream's own; the pace counts again from here.
        m_keySinceMs.reset();
    }
    const int64_t since = m_keySinceMs.value_or(item.timeMs);
    if (!m_keyGapSaid && item.timeMs - since > kCopyKeyGapMs) {
        m_keyGapSaid = true;
        // The gap goes on: what the run knows is that it passed this much.
        Say(CopyKeyGapWarning(item.timeMs - since, true, m_plan.readyCommand));
    }
    if (item.keyFrame || !m_keySinceMs) {
        m_keySinceMs = item.timeMs;
    }
}

void CSendSession::Say(const std::string& note) {
    m_notes.push_back(note);
    if (m_notices != nullptr) {
        m_progress.EndLine();  // the note on a line of its own
        fprintf(m_notices, "quorvel-send: %s\n", note.c_str());
        fflush(m_notices);
    }
}
