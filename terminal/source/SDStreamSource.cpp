#include "SDStreamSource.h"

#include <arpa/inet.h>

#include <cassert>

#include "SDAVCommn.h"
#include "SDLog.h"
#include "SDStreamDatagram.h"

// What a candidate holds goes through its channel at once when it is taken
// in, beside what the channel may still hold of the stream before it: half
// the channel's pool at most.
static_assert(STREAM_HOLD_VIDEO_SHARE <= AVCOMM_VIDEO_POOL / 2 &&
                  STREAM_HOLD_AUDIO_SHARE <= AVCOMM_AUDIO_POOL / 2,
              "a candidate's hold must fit beside the live stream in its channel's pool");

namespace {

// Dotted text of an address in network order.
struct AddressText {
    explicit AddressText(uint32_t address) {
        in_addr a{};
        a.s_addr = address;
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) {
            text[0] = '\0';
        }
    }
    char text[INET_ADDRSTRLEN];
};

uint64_t Pack(const T_StreamPeer& peer) {
    return uint64_t{peer.port} << 32 | peer.address;
}

// Milliseconds from `then` to `now` on the clock, negative when `then` is
// the newer: another thread may have stored a reading taken after this
// thread's.
int32_t SinceMs(uint32_t nowMs, uint32_t thenMs) {
    return static_cast<int32_t>(nowMs - thenMs);
}

}  // namespace

CSDStreamSource::CSDStreamSource(bool video, ISDClock* clock)
    : m_bVideo(video),
      m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_candidates(video, video ? STREAM_HOLD_VIDEO_SLOTS : STREAM_HOLD_AUDIO_SLOTS,
                   video ? STREAM_HOLD_VIDEO_SHARE : STREAM_HOLD_AUDIO_SHARE),
      m_notStreamLog(1, m_pClock),
      m_unconfirmedLog(1, m_pClock),
      m_namedLog(1, m_pClock),
      m_otherSenderLog(1, m_pClock),
      m_holdFullLog(1, m_pClock),
      m_noPlaceLog(1, m_pClock),
      m_holdingLog(1, m_pClock) {}

void CSDStreamSource::Reset(uint32_t requiredAddress) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nRequiredAddress = requiredAddress;
    m_return = T_StreamPeer{0, 0};
    m_bNamed.store(false, std::memory_order_relaxed);
    m_bAwaitsKey.store(false, std::memory_order_relaxed);
    SetSource(T_StreamPeer{requiredAddress, 0});
    m_nSession.fetch_add(1, std::memory_order_release);
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void CSDStreamSource::Name(uint32_t address, uint16_t port) {
    assert(port != 0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_bNamed.store(true, std::memory_order_relaxed);
    m_return = T_StreamPeer{0, 0};
    m_bAwaitsKey.store(false, std::memory_order_relaxed);
    m_nSourceFirstMs = m_pClock->NowMs();
    m_nLastMediaMs.store(m_nSourceFirstMs, std::memory_order_relaxed);
    m_nTakenInMs.store(m_nSourceFirstMs, std::memory_order_relaxed);
    SetSource(T_StreamPeer{address, port});
}

void CSDStreamSource::SetSource(const T_StreamPeer& source) {
    m_source.store(Pack(source), std::memory_order_release);
}

T_StreamPeer CSDStreamSource::Current() const {
    const uint64_t packed = m_source.load(std::memory_order_acquire);
    return T_StreamPeer{static_cast<uint32_t>(packed), static_cast<uint16_t>(packed >> 32)};
}

uint32_t CSDStreamSource::HeardAddress(uint32_t nowMs) const {
    const T_StreamPeer source = Current();
    if (source.port == 0) {
        return 0;
    }
    const uint32_t silence =
        SD_StreamSilenceMs(m_nPaceMs.load(std::memory_order_relaxed), STREAM_SOURCE_SILENCE_MS);
    const bool live = m_bNamed.load(std::memory_order_relaxed) ||
                      SinceMs(nowMs, m_nLastMediaMs.load(std::memory_order_relaxed)) <
                          static_cast<int32_t>(silence);
    return live ? source.address : 0;
}

bool CSDStreamSource::RunsOnSince(uint32_t address, uint32_t sinceMs, uint32_t nowMs) const {
    const T_StreamPeer source = Current();
    if (source.port == 0 || source.address != address ||
        SinceMs(sinceMs, m_nTakenInMs.load(std::memory_order_relaxed)) < 0) {
        return false;
    }
    const uint32_t runGap =
        SD_StreamSilenceMs(m_nPaceMs.load(std::memory_order_relaxed), STREAM_PACE_FLOOR_MS);
    return SinceMs(nowMs, m_nLastMediaMs.load(std::memory_order_relaxed)) <
           static_cast<int32_t>(runGap);
}

bool CSDStreamSource::IsCurrent(const T_StreamPeer& from) const {
    const T_StreamPeer source = Current();
    return source.port != 0 && SD_SamePeer(from, source);
}

bool CSDStreamSource::HandOnFromSource(uint8_t* datagram, int32_t length, uint32_t nowMs,
                                       StreamHandOnFunc handOn, void* user) {
    T_StreamDatagram read;
    const bool readable = SD_ReadStreamDatagram(datagram, length, m_bVideo, &read);
    const bool media = SD_CarriesStreamMedia(datagram, length, m_bVideo);
    if (m_bAwaitsKey.load(std::memory_order_relaxed)) {
        if (!readable || !read.media || !read.keyStart) {
            if (readable && media) {
                NoteSourceMedia(read, readable, nowMs);
            }
            m_nDroppedForKey.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        m_bAwaitsKey.store(false, std::memory_order_relaxed);
    }
    if (handOn(user, datagram, length) && media) {
        NoteSourceMedia(read, readable, nowMs);
    }
    return true;
}

void CSDStreamSource::NoteSourceMedia(const T_StreamDatagram& read, bool readable, uint32_t nowMs) {
    m_nLastMediaMs.store(nowMs, std::memory_order_relaxed);
    if (readable && read.media) {
        m_pace.OnMedia(read, nowMs, m_bVideo);
        m_nPaceMs.store(m_pace.PaceMs(), std::memory_order_relaxed);
    }
}

void CSDStreamSource::Receive(const T_StreamPeer& from, uint8_t* datagram, int32_t length,
                              StreamHandOnFunc handOn, void* user) {
    const uint32_t now = m_pClock->NowMs();
    if (IsCurrent(from)) {
        HandOnFromSource(datagram, length, now, handOn, user);
        return;
    }
    const uint32_t session = m_nSession.load(std::memory_order_acquire);
    if (session != m_nSessionSeen) {
        m_nSessionSeen = session;
        m_candidates.Clear();
    }
    T_StreamDatagram read;
    if (from.port == 0 || from.address == 0 ||
        !SD_ReadStreamDatagram(datagram, length, m_bVideo, &read)) {
        Refuse(from, Refusal::kNotStreamMedia, 0);
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // Looked at again under the lock: the owner may have named it meanwhile.
    if (IsCurrent(from)) {
        lock.unlock();
        HandOnFromSource(datagram, length, now, handOn, user);
        return;
    }
    if (m_bNamed.load(std::memory_order_relaxed)) {
        lock.unlock();
        Refuse(from, Refusal::kNamed, 0);
        return;
    }
    const uint32_t required = m_nRequiredAddress;
    lock.unlock();
    if (required != 0 && from.address != required) {
        Refuse(from, Refusal::kOtherSender, required);
        return;
    }

    const CSDStreamCandidates::T_View candidate =
        m_candidates.Offer(from, datagram, length, read, now);
    if (candidate.held) {
        m_nHeld.fetch_add(1, std::memory_order_relaxed);
    }
    if (!candidate.placed) {
        Refuse(from, Refusal::kNoPlace, 0);
        return;
    }
    if (candidate.junk) {
        Refuse(from, Refusal::kUnconfirmed, 0);
        return;
    }
    if (!candidate.confirmed) {
        return;
    }

    lock.lock();
    // Decided under the lock: the owner may have named a source, this one or
    // another, or started a new session since the datagram was judged above.
    if (IsCurrent(from)) {
        lock.unlock();
        HandOnFromSource(datagram, length, now, handOn, user);
        return;
    }
    const Claim claim = m_bNamed.load(std::memory_order_relaxed) ||
                                m_nSession.load(std::memory_order_relaxed) != session
                            ? Claim::kNone
                            : MayTakeOver(from, candidate, now);
    if (claim == Claim::kNone) {
        lock.unlock();
        if (!candidate.held) {
            Refuse(from, Refusal::kHoldFull, 0);
        } else {
            LogHolding(from);
        }
        return;
    }
    const T_StreamPeer before = Current();
    const uint32_t beforeFirstMs = m_nSourceFirstMs;
    const CSDStreamPace beforePace = m_pace;
    const int32_t silentMs = SinceMs(now, m_nLastMediaMs.load(std::memory_order_relaxed));
    TakeIn(from, candidate, claim, now);
    lock.unlock();
    if (before.port != 0) {
        m_candidates.Remember(before, beforeFirstMs, beforePace, now);
    }

    // The stream's timing has started afresh (the epoch moved on in
    // TakeIn) before the hub hands on anything of this source's.
    CSDStreamCandidates::T_Released released = m_candidates.Release(from, handOn, user);
    if (released.awaitsKey) {
        m_bAwaitsKey.store(true, std::memory_order_relaxed);
    }
    if (!candidate.held && HandOnFromSource(datagram, length, now, handOn, user)) {
        ++released.handed;
    }
    LogTakeIn(from, before, claim, silentMs, released);
}

CSDStreamSource::Claim CSDStreamSource::MayTakeOver(const T_StreamPeer& from,
                                                    const CSDStreamCandidates::T_View& candidate,
                                                    uint32_t nowMs) const {
    // One sender for both media, bounded in time: from another address than
    // the other medium's live source, a candidate waits a while first.
    const uint32_t otherSender = m_pOther != nullptr ? m_pOther->HeardAddress(nowMs) : 0;
    const bool paired =
        otherSender == 0 || otherSender == from.address ||
        SinceMs(nowMs, candidate.firstMs) >= static_cast<int32_t>(STREAM_SOURCE_SILENCE_MS);
    const T_StreamPeer source = Current();
    if (source.port == 0) {
        return paired ? Claim::kOtherAddress : Claim::kNone;
    }
    if (m_return.address != 0 && from.address == m_return.address &&
        (m_return.port == 0 || from.port == m_return.port)) {
        return Claim::kReturning;
    }
    // A source that carried media only briefly (a flood's port with a few
    // datagrams) gives way only to one that streams: so that such ports do
    // not take the stream from one another.
    if (!SourceStreamed() && !candidate.pace.StreamsFor(nowMs, STREAM_SOURCE_RESTART_MS)) {
        return Claim::kNone;
    }
    // A source's run has ended after a few of its frame intervals without
    // media, unless its sender's other medium runs on from before the
    // candidate began: a restart may follow it then. Any other waits for a
    // second of its silence, or only for its run's end when it streamed
    // briefly.
    const int32_t silentMs = SinceMs(nowMs, m_nLastMediaMs.load(std::memory_order_relaxed));
    const auto silentFor = [silentMs](uint32_t ms) { return silentMs >= static_cast<int32_t>(ms); };
    const bool senderRunsOn = SendersOtherMediumRunsOn(candidate.firstMs, nowMs);
    const bool runEnded = !senderRunsOn && silentFor(m_pace.RunGapMs());
    if (MayBeARestart(from, candidate) && runEnded) {
        return Claim::kSameAddress;
    }
    const bool gone = SourceStreamed() || senderRunsOn
                          ? silentFor(m_pace.SilenceMs(STREAM_SOURCE_SILENCE_MS))
                          : runEnded;
    if (gone && paired) {
        return from.address == source.address ? Claim::kSameAddress : Claim::kOtherAddress;
    }
    return Claim::kNone;
}

bool CSDStreamSource::SendersOtherMediumRunsOn(uint32_t sinceMs, uint32_t nowMs) const {
    return m_pOther != nullptr && m_pOther->RunsOnSince(Current().address, sinceMs, nowMs);
}

// A candidate that streamed beside the source while it lived is another
// sender, whatever its address: only one that began as the source fell
// silent (or just before: a NAT's new port, a program started as the last
// frames of the one before went out) follows it after a few frame
// intervals.
bool CSDStreamSource::MayBeARestart(const T_StreamPeer& from,
                                    const CSDStreamCandidates::T_View& candidate) const {
    return from.address == Current().address &&
           SinceMs(candidate.firstMs, m_nLastMediaMs.load(std::memory_order_relaxed)) >=
               -static_cast<int32_t>(STREAM_SOURCE_RESTART_MS);
}

void CSDStreamSource::TakeIn(const T_StreamPeer& from, const CSDStreamCandidates::T_View& candidate,
                             Claim claim, uint32_t nowMs) {
    if (SourceStreamed() || claim == Claim::kReturning) {
        NoteReturn(Current(), claim);
    }
    m_nSourceFirstMs = candidate.firstMs;
    m_nLastMediaMs.store(nowMs, std::memory_order_relaxed);
    m_nTakenInMs.store(nowMs, std::memory_order_relaxed);
    // The stream it carried as a candidate goes on as the source's.
    m_pace = candidate.pace;
    m_nPaceMs.store(m_pace.PaceMs(), std::memory_order_relaxed);
    m_bAwaitsKey.store(false, std::memory_order_relaxed);
    SetSource(from);
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
}

// Who may take the stream back at once: the source that fell silent after
// streaming for STREAM_SOURCE_CLAIM_MS (not a flood's port that sent a few),
// its whole address when another address followed it, its own port when
// its address did. A claim outstanding for another address is kept (the first
// sender's, not a chain of followers'); a returning source uses it up.
void CSDStreamSource::NoteReturn(const T_StreamPeer& before, Claim claim) {
    if (claim == Claim::kReturning) {
        m_return = T_StreamPeer{0, 0};
        return;
    }
    const bool mayNote =
        before.port != 0 && (claim == Claim::kSameAddress || claim == Claim::kOtherAddress);
    if (!mayNote || (m_return.address != 0 && m_return.address != before.address)) {
        return;
    }
    m_return =
        T_StreamPeer{before.address, claim == Claim::kSameAddress ? before.port : uint16_t{0}};
}

void CSDStreamSource::LogTakeIn(const T_StreamPeer& from, const T_StreamPeer& before, Claim claim,
                                int32_t silentMs,
                                const CSDStreamCandidates::T_Released& released) const {
    const char* medium = m_bVideo ? "video" : "audio";
    const AddressText address(from.address);
    const uint32_t held = released.handed;
    if (before.port == 0) {
        SDLOG_INFO("Take in %s stream from %s:%d, held:%u!", medium, address.text, from.port, held);
    } else if (claim == Claim::kReturning) {
        const AddressText was(before.address);
        SDLOG_INFO("Take in %s stream from %s:%d back from %s:%d, held:%u!", medium, address.text,
                   from.port, was.text, before.port, held);
    } else {
        const AddressText was(before.address);
        SDLOG_INFO("Take in %s stream from %s:%d, %s:%d silent for %d ms, held:%u!", medium,
                   address.text, from.port, was.text, before.port, silentMs, held);
    }
    if (released.awaitsKey) {
        SDLOG_INFO("Start %s stream from %s:%d at its next key frame, its held start had to go!",
                   medium, address.text, from.port);
    }
}

void CSDStreamSource::LogHolding(const T_StreamPeer& from) {
    if (!m_holdingLog.Tick()) {
        return;
    }
    const T_StreamPeer source = Current();
    const AddressText address(from.address);
    const AddressText sourceAddress(source.address);
    SDLOG_INFO("Hold %s datagrams from %s:%d while %s:%d is the stream source, held:%u!",
               m_bVideo ? "video" : "audio", address.text, from.port, sourceAddress.text,
               source.port, m_candidates.HeldNow());
}

void CSDStreamSource::Refuse(const T_StreamPeer& from, Refusal why, uint32_t sender) {
    m_nRefused.fetch_add(1, std::memory_order_relaxed);
    CSDLogEvery& log = why == Refusal::kNotStreamMedia ? m_notStreamLog
                       : why == Refusal::kUnconfirmed  ? m_unconfirmedLog
                       : why == Refusal::kNamed        ? m_namedLog
                       : why == Refusal::kOtherSender  ? m_otherSenderLog
                       : why == Refusal::kHoldFull     ? m_holdFullLog
                                                       : m_noPlaceLog;
    if (!log.Tick()) {
        return;
    }
    const char* medium = m_bVideo ? "video" : "audio";
    const AddressText address(from.address);
    const uint32_t refused = Refused();
    switch (why) {
        case Refusal::kNamed: {
            const T_StreamPeer source = Current();
            const AddressText sourceAddress(source.address);
            SDLOG_WARN("Refuse %s datagram from %s:%d, stream source is %s:%d, refused:%u!", medium,
                       address.text, from.port, sourceAddress.text, source.port, refused);
            break;
        }
        case Refusal::kOtherSender: {
            const AddressText senderAddress(sender);
            SDLOG_WARN("Refuse %s datagram from %s:%d, stream sender is %s, refused:%u!", medium,
                       address.text, from.port, senderAddress.text, refused);
            break;
        }
        case Refusal::kNotStreamMedia:
            SDLOG_WARN("Refuse %s datagram from %s:%d, no stream's media, refused:%u!", medium,
                       address.text, from.port, refused);
            break;
        case Refusal::kUnconfirmed:
            SDLOG_WARN(
                "Refuse %s datagram from %s:%d, its datagrams do not confirm one another, "
                "refused:%u!",
                medium, address.text, from.port, refused);
            break;
        case Refusal::kNoPlace:
            SDLOG_WARN("Refuse %s datagram from %s:%d, too many sources at once, refused:%u!",
                       medium, address.text, from.port, refused);
            break;
        case Refusal::kHoldFull:
            SDLOG_WARN("Refuse %s datagram from %s:%d, no room to hold it, refused:%u!", medium,
                       address.text, from.port, refused);
            break;
    }
}
