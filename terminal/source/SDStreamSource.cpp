#include "SDStreamSource.h"

#include <arpa/inet.h>

#include <cassert>

#include "SDLog.h"
#include "SDStreamDatagram.h"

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
      m_candidates(video, video ? STREAM_HOLD_VIDEO_SLOTS : STREAM_HOLD_AUDIO_SLOTS),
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
    SetSource(T_StreamPeer{requiredAddress, 0});
    m_nSession.fetch_add(1, std::memory_order_release);
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void CSDStreamSource::Name(uint32_t address, uint16_t port) {
    assert(port != 0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_bNamed.store(true, std::memory_order_relaxed);
    m_return = T_StreamPeer{0, 0};
    m_nSourceFirstMs = m_pClock->NowMs();
    m_nLastMediaMs.store(m_nSourceFirstMs, std::memory_order_relaxed);
    m_nStreamingFromMs.store(m_nSourceFirstMs, std::memory_order_relaxed);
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
    const bool live = m_bNamed.load(std::memory_order_relaxed) ||
                      SinceMs(nowMs, m_nLastMediaMs.load(std::memory_order_relaxed)) <
                          static_cast<int32_t>(STREAM_SOURCE_SILENCE_MS);
    return live ? source.address : 0;
}

bool CSDStreamSource::IsCurrent(const T_StreamPeer& from) const {
    const T_StreamPeer source = Current();
    return source.port != 0 && SD_SamePeer(from, source);
}

void CSDStreamSource::HandOnFromSource(uint8_t* datagram, int32_t length, uint32_t nowMs,
                                       StreamHandOnFunc handOn, void* user) {
    if (handOn(user, datagram, length) && SD_CarriesStreamMedia(datagram, length, m_bVideo)) {
        const uint32_t last = m_nLastMediaMs.exchange(nowMs, std::memory_order_relaxed);
        if (SinceMs(nowMs, last) >= static_cast<int32_t>(STREAM_CANDIDATE_LIVE_MS)) {
            m_nStreamingFromMs.store(nowMs, std::memory_order_relaxed);
        }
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
    const int32_t silentMs = SinceMs(now, m_nLastMediaMs.load(std::memory_order_relaxed));
    TakeIn(from, candidate, claim, now);
    lock.unlock();
    if (before.port != 0) {
        m_candidates.Remember(before, beforeFirstMs, now);
    }

    // The stream's timing has started afresh (the epoch moved on in
    // TakeIn) before the hub hands on anything of this source's.
    uint32_t handed = m_candidates.Release(from, handOn, user);
    if (!candidate.held) {
        handOn(user, datagram, length);
        ++handed;
    }
    LogTakeIn(from, before, claim, silentMs, handed);
}

CSDStreamSource::Claim CSDStreamSource::MayTakeOver(const T_StreamPeer& from,
                                                    const CSDStreamCandidates::T_View& candidate,
                                                    uint32_t nowMs) const {
    const auto longer = [](int32_t ms, uint32_t limit) {
        return ms >= static_cast<int32_t>(limit);
    };
    // One sender for both media, bounded in time: from another address than
    // the other medium's live source, a candidate waits a while first.
    const uint32_t otherSender = m_pOther != nullptr ? m_pOther->HeardAddress(nowMs) : 0;
    const bool paired = otherSender == 0 || otherSender == from.address ||
                        longer(SinceMs(nowMs, candidate.firstMs), STREAM_SOURCE_SILENCE_MS);
    const T_StreamPeer source = Current();
    if (source.port == 0) {
        return paired ? Claim::kOtherAddress : Claim::kNone;
    }
    if (m_return.address != 0 && from.address == m_return.address &&
        (m_return.port == 0 || from.port == m_return.port)) {
        return Claim::kReturning;
    }
    const uint32_t lastMediaMs = m_nLastMediaMs.load(std::memory_order_relaxed);
    const int32_t silentMs = SinceMs(nowMs, lastMediaMs);
    // A source that carried media only briefly (a flood's port with a few
    // datagrams) holds nobody out for long, but gives way only to one that
    // streams: so that such ports do not take the stream from one another.
    const bool brief = !SourceStreamed();
    const bool streaming =
        longer(SinceMs(nowMs, candidate.streamingFromMs), STREAM_SOURCE_RESTART_MS);
    if (brief && !streaming) {
        return Claim::kNone;
    }
    if (from.address == source.address && longer(silentMs, STREAM_SOURCE_RESTART_MS)) {
        return Claim::kSameAddress;
    }
    const uint32_t wait = brief ? STREAM_SOURCE_RESTART_MS : STREAM_SOURCE_SILENCE_MS;
    if (from.address != source.address && longer(silentMs, wait) && paired) {
        return Claim::kOtherAddress;
    }
    if (!streaming) {
        return Claim::kNone;
    }
    // Not bound to the other medium's address: a crowd's address tells
    // nothing of the sender's.
    return OutOfACrowd(from, candidate, nowMs) ? Claim::kCrowd : Claim::kNone;
}

bool CSDStreamSource::OutOfACrowd(const T_StreamPeer& from,
                                  const CSDStreamCandidates::T_View& candidate,
                                  uint32_t nowMs) const {
    const auto restart = static_cast<int32_t>(STREAM_SOURCE_RESTART_MS);
    if (SinceMs(candidate.firstMs, m_nSourceFirstMs) < restart) {
        return false;
    }
    return m_candidates.CountStreaming(from, m_nSourceFirstMs + STREAM_SOURCE_RESTART_MS,
                                       STREAM_SOURCE_RESTART_MS, nowMs,
                                       STREAM_SOURCE_CROWD) >= STREAM_SOURCE_CROWD;
}

bool CSDStreamSource::SourceStreamed() const {
    return SinceMs(m_nLastMediaMs.load(std::memory_order_relaxed),
                   m_nStreamingFromMs.load(std::memory_order_relaxed)) >=
           static_cast<int32_t>(STREAM_SOURCE_CLAIM_MS);
}

void CSDStreamSource::TakeIn(const T_StreamPeer& from, const CSDStreamCandidates::T_View& candidate,
                             Claim claim, uint32_t nowMs) {
    if (SourceStreamed() || claim == Claim::kReturning) {
        NoteReturn(Current(), claim);
    }
    m_nSourceFirstMs = candidate.firstMs;
    m_nLastMediaMs.store(nowMs, std::memory_order_relaxed);
    // The stream it carried as a candidate goes on as the source's.
    const bool streams =
        SinceMs(nowMs, candidate.lastMediaMs) < static_cast<int32_t>(STREAM_CANDIDATE_LIVE_MS);
    m_nStreamingFromMs.store(streams ? candidate.streamingFromMs : nowMs,
                             std::memory_order_relaxed);
    SetSource(from);
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
}

// Who may take the stream back at once: the source that fell silent after
// streaming for STREAM_SOURCE_CLAIM_MS (not a flood's port that sent a few),
// its whole address when another address followed it, its own port when
// its address did. A claim outstanding for another address is kept (the first
// sender's, not a chain of followers'); a returning source uses it up, and
// a crowd's member gets none.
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
                                int32_t silentMs, uint32_t held) const {
    const char* medium = m_bVideo ? "video" : "audio";
    const AddressText address(from.address);
    if (before.port == 0) {
        SDLOG_INFO("Take in %s stream from %s:%d, held:%u!", medium, address.text, from.port, held);
        return;
    }
    const AddressText was(before.address);
    if (claim == Claim::kReturning) {
        SDLOG_INFO("Take in %s stream from %s:%d back from %s:%d, held:%u!", medium, address.text,
                   from.port, was.text, before.port, held);
        return;
    }
    if (claim == Claim::kCrowd) {
        SDLOG_INFO("Take in %s stream from %s:%d, %s:%d one of many streaming at once, held:%u!",
                   medium, address.text, from.port, was.text, before.port, held);
        return;
    }
    SDLOG_INFO("Take in %s stream from %s:%d, %s:%d silent for %d ms, held:%u!", medium,
               address.text, from.port, was.text, before.port, silentMs, held);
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
