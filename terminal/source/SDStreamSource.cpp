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
      m_holdingLog(1, m_pClock) {}

void CSDStreamSource::Reset(uint32_t requiredAddress) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nRequiredAddress = requiredAddress;
    m_nReturnAddress = 0;
    m_bNamed.store(false, std::memory_order_relaxed);
    SetSource(T_StreamPeer{requiredAddress, 0});
    m_nSession.fetch_add(1, std::memory_order_release);
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void CSDStreamSource::Name(uint32_t address, uint16_t port) {
    assert(port != 0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_bNamed.store(true, std::memory_order_relaxed);
    m_nReturnAddress = 0;
    m_nLastMediaMs.store(m_pClock->NowMs(), std::memory_order_relaxed);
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
        m_nLastMediaMs.store(nowMs, std::memory_order_relaxed);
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
    const int32_t silentMs = SinceMs(now, m_nLastMediaMs.load(std::memory_order_relaxed));
    TakeIn(from, claim, now);
    lock.unlock();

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
    if (m_nReturnAddress != 0 && from.address == m_nReturnAddress) {
        return Claim::kReturning;
    }
    const int32_t silentMs = SinceMs(nowMs, m_nLastMediaMs.load(std::memory_order_relaxed));
    if (from.address == source.address) {
        return longer(silentMs, STREAM_SOURCE_RESTART_MS) ? Claim::kSameAddress : Claim::kNone;
    }
    return longer(silentMs, STREAM_SOURCE_SILENCE_MS) && paired ? Claim::kOtherAddress
                                                                : Claim::kNone;
}

void CSDStreamSource::TakeIn(const T_StreamPeer& from, Claim claim, uint32_t nowMs) {
    const T_StreamPeer before = Current();
    if (claim == Claim::kReturning) {
        m_nReturnAddress = 0;
    } else if (claim == Claim::kOtherAddress && before.port != 0 && m_nReturnAddress == 0) {
        m_nReturnAddress = before.address;
    }
    m_nLastMediaMs.store(nowMs, std::memory_order_relaxed);
    SetSource(from);
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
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
                                                       : m_holdFullLog;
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
        case Refusal::kHoldFull:
            SDLOG_WARN("Refuse %s datagram from %s:%d, no room to hold it, refused:%u!", medium,
                       address.text, from.port, refused);
            break;
    }
}
