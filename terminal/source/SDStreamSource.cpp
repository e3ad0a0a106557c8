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

}  // namespace

CSDStreamSource::CSDStreamSource(bool video, ISDClock* clock)
    : m_bVideo(video),
      m_pClock(clock != nullptr ? clock : SD_RealClock()),
      m_strangerLog(1, m_pClock),
      m_notStreamLog(1, m_pClock),
      m_otherSenderLog(1, m_pClock) {}

void CSDStreamSource::Reset(uint32_t requiredAddress) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nRequiredAddress = requiredAddress;
    m_bNamed.store(false, std::memory_order_relaxed);
    SetSource(T_StreamPeer{requiredAddress, 0});
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void CSDStreamSource::Name(uint32_t address, uint16_t port) {
    assert(port != 0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_bNamed.store(true, std::memory_order_relaxed);
    m_nLastHeardMs.store(m_pClock->NowMs(), std::memory_order_relaxed);
    SetSource(T_StreamPeer{address, port});
}

void CSDStreamSource::SetSource(const T_StreamPeer& source) {
    m_source.store(Pack(source), std::memory_order_release);
}

uint32_t CSDStreamSource::HeardAddress(uint32_t nowMs) const {
    const T_StreamPeer source = Current();
    if (source.port == 0) {
        return 0;
    }
    const bool heard =
        m_bNamed.load(std::memory_order_relaxed) ||
        nowMs - m_nLastHeardMs.load(std::memory_order_relaxed) < STREAM_SOURCE_SILENCE_MS;
    return heard ? source.address : 0;
}

T_StreamPeer CSDStreamSource::Current() const {
    const uint64_t packed = m_source.load(std::memory_order_acquire);
    return T_StreamPeer{static_cast<uint32_t>(packed), static_cast<uint16_t>(packed >> 32)};
}

bool CSDStreamSource::IsCurrent(const T_StreamPeer& from) const {
    const T_StreamPeer source = Current();
    return source.port != 0 && from.address == source.address && from.port == source.port;
}

bool CSDStreamSource::HeardFromCurrent(const T_StreamPeer& from, uint32_t nowMs) {
    if (!IsCurrent(from)) {
        return false;
    }
    m_nLastHeardMs.store(nowMs, std::memory_order_relaxed);
    return true;
}

bool CSDStreamSource::IsOpenToNewSource(uint32_t nowMs) const {
    if (Current().port == 0) {
        return true;
    }
    return !m_bNamed.load(std::memory_order_relaxed) &&
           nowMs - m_nLastHeardMs.load(std::memory_order_relaxed) >= STREAM_SOURCE_SILENCE_MS;
}

uint32_t CSDStreamSource::SenderAddress(uint32_t nowMs) const {
    if (m_nRequiredAddress != 0) {
        return m_nRequiredAddress;
    }
    return m_pOther != nullptr ? m_pOther->HeardAddress(nowMs) : 0;
}

bool CSDStreamSource::MayBecomeSource(const T_StreamPeer& from, uint32_t nowMs) const {
    const uint32_t sender = SenderAddress(nowMs);
    return from.port != 0 && from.address != 0 && (sender == 0 || sender == from.address);
}

bool CSDStreamSource::Admits(const T_StreamPeer& from, const uint8_t* datagram, int32_t length) {
    if (IsCurrent(from)) {
        return true;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // Looked at again under the lock: the owner may have named it meanwhile.
    if (IsCurrent(from)) {
        return true;
    }
    const uint32_t now = m_pClock->NowMs();
    if (!IsOpenToNewSource(now)) {
        lock.unlock();
        Refuse(from, Refusal::kStranger, 0);
        return false;
    }
    const uint32_t sender = SenderAddress(now);
    lock.unlock();
    if (sender != 0 && from.address != sender) {
        Refuse(from, Refusal::kOtherSender, sender);
        return false;
    }
    if (from.port == 0 || from.address == 0 ||
        !SD_IsStreamMediaDatagram(datagram, length, m_bVideo)) {
        Refuse(from, Refusal::kNotStreamMedia, 0);
        return false;
    }
    // The stream's timing starts afresh before the hub hands on anything of
    // this source's.
    m_nEpoch.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void CSDStreamSource::Accepted(const T_StreamPeer& from) {
    const uint32_t now = m_pClock->NowMs();
    if (HeardFromCurrent(from, now)) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // Decided again: the owner may have named a source, this one or another,
    // or started a new session since this datagram was admitted.
    if (HeardFromCurrent(from, now) || !IsOpenToNewSource(now) || !MayBecomeSource(from, now)) {
        return;
    }
    const T_StreamPeer before = Current();
    const uint32_t silentMs = now - m_nLastHeardMs.load(std::memory_order_relaxed);
    m_nLastHeardMs.store(now, std::memory_order_relaxed);
    SetSource(from);
    lock.unlock();

    const AddressText address(from.address);
    if (before.port == 0) {
        SDLOG_INFO("Take in %s stream from %s:%d!", m_bVideo ? "video" : "audio", address.text,
                   from.port);
    } else {
        const AddressText was(before.address);
        SDLOG_INFO("Take in %s stream from %s:%d, %s:%d silent for %u ms!",
                   m_bVideo ? "video" : "audio", address.text, from.port, was.text, before.port,
                   silentMs);
    }
}

void CSDStreamSource::Refuse(const T_StreamPeer& from, Refusal why, uint32_t sender) {
    m_nRefused.fetch_add(1, std::memory_order_relaxed);
    CSDLogEvery& log = why == Refusal::kStranger      ? m_strangerLog
                       : why == Refusal::kOtherSender ? m_otherSenderLog
                                                      : m_notStreamLog;
    if (!log.Tick()) {
        return;
    }
    const char* medium = m_bVideo ? "video" : "audio";
    const AddressText address(from.address);
    const uint32_t refused = Refused();
    switch (why) {
        case Refusal::kStranger: {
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
    }
}
