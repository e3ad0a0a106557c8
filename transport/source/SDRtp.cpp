#include "SDRtp.h"

#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>

#include "SDByteReader.h"
#include "SDByteWriter.h"
#include "SDCallOut.h"
#include "SDCommon.h"
#include "SDLog.h"
#include "SDPacketBufman.h"
#include "SDSendOrder.h"

namespace {

constexpr int kLossPoolSize = 100;

// CSRCs are written and counted only for a count of 1 to 15: the header has
// four bits for it.
int UsableCsrcCount(const T_RtpPara* para) {
    return para->csrcCount >= 1 && para->csrcCount <= RTP_MAX_CSRC ? para->csrcCount : 0;
}

// The extension is present exactly when there is extension data, both when
// the length is counted and when the bytes are written, so that the header
// always ends where the payload begins.
bool HasExtension(const T_RtpPara* para) {
    return para->extData != nullptr;
}

uint64_t PackLossSetting(int32_t mode, int32_t param) {
    return uint64_t{static_cast<uint32_t>(mode)} << 32 | static_cast<uint32_t>(param);
}

int HeaderLengthOf(const T_RtpPara* para) {
    int length = RTP_FIXED_HEADER_LEN + 4 * UsableCsrcCount(para);
    if (HasExtension(para)) {
        length += 4 + 4 * para->extLen;
    }
    return length;
}

void SeedFromClock() {
    SD_ThreadSRand(static_cast<uint32_t>(std::time(nullptr)));
}

}  // namespace

// ---- loss pool ---------------------------------------------------------------

void LossPool_Init(T_LossPool* pool) {
    if (pool == nullptr) {
        return;
    }
    pool->remaining = 0;
    pool->values.assign(kLossPoolSize, 0);
}

int32_t LossPool_Pick(T_LossPool* pool) {
    if (pool == nullptr || pool->values.empty()) {
        return 0;
    }
    if (pool->remaining <= 0) {
        for (size_t i = 0; i < pool->values.size(); ++i) {
            pool->values[i] = static_cast<int32_t>(i);
        }
        pool->remaining = static_cast<int32_t>(pool->values.size());
    }
    const int32_t pick = SD_ThreadRand() % pool->remaining;
    const int32_t value = pool->values[pick];
    --pool->remaining;
    pool->values[pick] = pool->values[pool->remaining];
    return value;
}

void LossPool_Free(T_LossPool* pool) {
    if (pool == nullptr) {
        return;
    }
    pool->remaining = 0;
    std::vector<int32_t>().swap(pool->values);
}

// ---- header bytes ------------------------------------------------------------

int MDrtpHeaderLength(T_RtpPara* para) {
    if (para == nullptr) {
        return -1;
    }
    para->headerLen = HeaderLengthOf(para);
    return para->headerLen;
}

int MDrtpBuildHeader(uint8_t* header, const T_RtpPara* para, const T_RtpHandle* handle) {
    if (header == nullptr || para == nullptr || handle == nullptr) {
        return -1;
    }
    const int csrcCount = UsableCsrcCount(para);
    SDByteWriter out(header, static_cast<size_t>(HeaderLengthOf(para)));
    out.U8(static_cast<uint8_t>(0x80 | (HasExtension(para) ? 0x10 : 0) | csrcCount));
    out.U8(static_cast<uint8_t>((para->marker != 0 ? 0x80 : 0) | (para->payloadType & 0x7f)));
    out.Be16(para->seq);
    out.Be32(para->timestamp);
    out.Be32(handle->ssrc);
    for (int i = 0; i < csrcCount; ++i) {
        out.Be32(para->csrcList[i]);
    }
    if (HasExtension(para)) {
        out.Be16(para->extProfile);
        out.Be16(para->extLen);
        out.Copy(para->extData, size_t{4} * para->extLen);
    }
    return out.ok() ? 0 : -1;
}

bool MDrtpAcceptsPayloadType(int32_t payloadType, int32_t codec) {
    return payloadType == RTP_PT_PARITY || payloadType == RTP_PT_REPORT ||
           payloadType == RTP_PT_REQUEST || payloadType == codec ||
           payloadType == RTP_PT_PARITY + RTP_PT_RETRANS_OFFSET ||
           payloadType == RTP_PT_REPORT + RTP_PT_RETRANS_OFFSET ||
           payloadType == codec + RTP_PT_RETRANS_OFFSET;
}

namespace {

// Reads the header in wire order into out; false when a region runs past the
// datagram or the whole header would not fit the 48-byte room in front of a
// packet buffer's payload, where the receive path copies it. The CSRCs are
// copied out in host order; the datagram is left as it came.
bool ReadHeader(const uint8_t* datagram, int32_t length, T_RtpPara* out) {
    SDByteReader reader(datagram, static_cast<size_t>(length));
    const uint8_t first = reader.U8();
    const uint8_t second = reader.U8();
    out->marker = second >> 7;
    out->payloadType = static_cast<uint8_t>(second & 0x7f);
    out->seq = reader.Be16();
    out->timestamp = reader.Be32();
    out->ssrc = reader.Be32();
    out->csrcCount = first & 0x0f;
    for (int i = 0; i < out->csrcCount; ++i) {
        out->csrcList[i] = reader.Be32();
    }
    if ((first & 0x10) != 0) {
        out->extProfile = reader.Be16();
        out->extLen = reader.Be16();
        out->extData = const_cast<uint8_t*>(datagram) + reader.Position();
        reader.Skip(size_t{4} * out->extLen);
    }
    out->headerLen = static_cast<int32_t>(reader.Position());
    out->totalLen = length;
    return reader.ok() && out->headerLen <= MAX_HEADER_LEN;
}

// Why a received header is refused, for the one line that says so.
enum class HeaderFault { kNone, kNull, kLength, kFirstBytes };

// Wire order, each region checked before it is read:
//   12 fixed bytes | CSRC count x 4 | [profile 2 | words 2 | words x 4]
// para is written only when every check passed.
HeaderFault ParseHeader(T_RtpPara* para, uint8_t* datagram, int32_t length, int32_t codec) {
    if (datagram == nullptr || para == nullptr) {
        return HeaderFault::kNull;
    }
    if (length <= RTP_FIXED_HEADER_LEN) {
        return HeaderFault::kLength;
    }
    const int version = datagram[0] >> 6;
    const bool padding = (datagram[0] & 0x20) != 0;
    if (!MDrtpAcceptsPayloadType(datagram[1] & 0x7f, codec) || version != 2 || padding) {
        return HeaderFault::kFirstBytes;
    }
    T_RtpPara parsed{};
    if (!ReadHeader(datagram, length, &parsed)) {
        return HeaderFault::kLength;
    }
    *para = parsed;
    return HeaderFault::kNone;
}

void LogHeaderFault(HeaderFault fault, const uint8_t* datagram, int32_t length,
                    const T_RtpPara* para) {
    switch (fault) {
        case HeaderFault::kNull:
            SDLOG_ERROR("Point is NULL! buf:%p p:%p", static_cast<const void*>(datagram),
                        static_cast<const void*>(para));
            break;
        case HeaderFault::kLength:
            SDLOG_WARN("Recv invalid rtp packet with invalid len:%d", length);
            break;
        case HeaderFault::kFirstBytes:
            SDLOG_WARN("Recv invalid rtp packet!!! payload:%d  pHead->v:%d", datagram[1] & 0x7f,
                       datagram[0] >> 6);
            break;
        case HeaderFault::kNone:
            break;
    }
}

}  // namespace

int MDrtpParseHeader(T_RtpPara* para, uint8_t* datagram, int32_t length, int32_t codec) {
    const HeaderFault fault = ParseHeader(para, datagram, length, codec);
    if (fault == HeaderFault::kNull) {
        LogHeaderFault(fault, datagram, length, para);  // the caller's mistake, not the wire's
    }
    return fault == HeaderFault::kNone ? 0 : -1;
}

// A received header must fit the reserve at the end of the header room: the
// parsed fields are written over the room's first bytes, and the reorder
// buffer and the FEC decoder read the raw header behind them. This system
// sends 20-byte headers; a longer one would come back altered.
int MDrtpFillBuffer(T_PacketBuffer* buffer, const uint8_t* datagram, const T_RtpPara& para) {
    constexpr int32_t kRawHeaderRoom = static_cast<int32_t>(sizeof(T_PacketBuffer::reserve));
    static_assert(offsetof(T_PacketBuffer, reserve) + sizeof(T_PacketBuffer::reserve) ==
                      offsetof(T_PacketBuffer, payload),
                  "the reserve ends where the payload begins");
    const int32_t total = para.totalLen;
    const int32_t headerLen = para.headerLen;
    if (buffer == nullptr || datagram == nullptr || total < RTP_FIXED_HEADER_LEN ||
        total > buffer->capacity + RTP_FIXED_HEADER_LEN || headerLen < RTP_FIXED_HEADER_LEN ||
        headerLen > kRawHeaderRoom || headerLen > total) {
        return -1;
    }
    uint8_t* headerStart = PacketBuffer_HeaderRoom(buffer) + MAX_HEADER_LEN - headerLen;
    std::memcpy(headerStart, datagram, static_cast<size_t>(total));
    buffer->payloadLen = total - headerLen;
    buffer->len = static_cast<uint16_t>(buffer->payloadLen);
    buffer->payloadType = para.payloadType > RTP_PT_RETRANS_OFFSET
                              ? static_cast<uint8_t>(para.payloadType - RTP_PT_RETRANS_OFFSET)
                              : para.payloadType;
    buffer->marker = static_cast<uint8_t>(para.marker);
    buffer->seq = para.seq;
    buffer->timestamp = para.timestamp;
    MDrtpFecBytes(&para, buffer->fec);
    buffer->headerLen = headerLen;
    return 0;
}

void MDrtpFecBytes(const T_RtpPara* para, uint8_t out[4]) {
    std::memset(out, 0, 4);
    if (para != nullptr && para->extData != nullptr && para->extProfile == RTP_FEC_EXT_PROFILE &&
        para->extLen >= RTP_FEC_EXT_WORDS) {
        std::memcpy(out, para->extData, 4);
    }
}

// ---- CSDRtp ------------------------------------------------------------------

CSDRtp::CSDRtp(int32_t payloadType, ISDClock* clock)
    : m_nPayloadType(payloadType),
      m_hRTP(nullptr),
      m_nSendCount(0),
      m_tLossPool{},
      m_pSendFunc(nullptr),
      m_pSendUser(nullptr),
      m_sendOrder(std::make_shared<CSDSendOrder>(clock)),
      m_badHeaderLog(SD_LOG_EVERY_PACKETS, clock != nullptr ? clock : SD_RealClock()) {
    LossPool_Init(&m_tLossPool);
    SeedFromClock();
}

CSDRtp::~CSDRtp() {
    MDrtpClose();
    LossPool_Free(&m_tLossPool);
}

int CSDRtp::MDrtpStart(SendFunc sendFn, void* sendUser) {
    m_pSendFunc = sendFn;
    m_pSendUser = sendUser;
    if (MDrtpOpen() == nullptr) {
        SDLOG_ERROR("MDrtpOpen failed!");
        return -1;
    }
    return 0;
}

T_RtpHandle* CSDRtp::MDrtpOpen() {
    MDrtpClose();
    m_hRTP = new (std::nothrow) T_RtpHandle{};
    if (m_hRTP == nullptr) {
        SDLOG_ERROR("Point is NULL!\n");
        return nullptr;
    }
    m_hRTP->ssrc = static_cast<uint32_t>(SD_ThreadRand());
    m_lossSetting.store(PackLossSetting(RTP_LOSS_OFF, 0), std::memory_order_relaxed);
    m_nSendCount = 0;
    return m_hRTP;
}

int CSDRtp::MDrtpClose() {
    delete m_hRTP;
    m_hRTP = nullptr;
    return 0;
}

int CSDRtp::MDrtpPack(T_RtpPara* para, uint8_t* room, uint8_t* copyBuffer, int32_t length,
                      int32_t arg) {
    if (m_hRTP == nullptr || room == nullptr || para == nullptr) {
        SDLOG_ERROR("m_hRTP=NULL or pInBuf==NULL or p==NULL \n");
        return -1;
    }
    if (copyBuffer == room) {
        copyBuffer = nullptr;
    }
    const int headerLen = MDrtpHeaderLength(para);
    if (headerLen > MAX_HEADER_LEN) {
        SDLOG_ERROR("(sByte:%d > MAX_HEADER_LEN)", headerLen);
        return -1;
    }
    if (length < MAX_HEADER_LEN) {
        // length counts the room too; less would put the datagram's end
        // inside its own header.
        SDLOG_ERROR("MDrtpPack invalid length:%d", length);
        return -1;
    }
    uint8_t saved[MAX_HEADER_LEN];
    std::memcpy(saved, room, sizeof(saved));
    uint8_t* header = room + MAX_HEADER_LEN - headerLen;
    int result = -1;
    if (MDrtpBuildHeader(header, para, m_hRTP) == 0) {
        // length >= MAX_HEADER_LEN, so subtracting first cannot overflow.
        const int32_t datagramLen = length - (MAX_HEADER_LEN - headerLen);
        if (copyBuffer != nullptr) {
            std::memcpy(copyBuffer, header, static_cast<size_t>(datagramLen));
        }
        result = MDrtpOutput(header, datagramLen, arg);
    } else {
        SDLOG_ERROR("m_hRTP=NULL or pInBuf==NULL or p==NULL \n");
    }
    std::memcpy(room, saved, sizeof(saved));
    return result;
}

int CSDRtp::MDrtpSendBuffer(T_PacketBuffer* packet, T_PacketBuffer* copy, int32_t arg) {
    if (packet == nullptr) {
        SDLOG_ERROR("Point is NULL!");
        return -1;
    }
    // The FEC bytes lie in the header room that the header is written over.
    uint8_t fec[4];
    std::memcpy(fec, packet->fec, sizeof(fec));
    T_RtpPara para{};
    para.timestamp = packet->timestamp;
    para.marker = packet->marker;
    para.payloadType = packet->payloadType;
    para.seq = packet->seq;
    para.extProfile = RTP_FEC_EXT_PROFILE;
    para.extLen = RTP_FEC_EXT_WORDS;
    para.extData = fec;
    // The copy gets the whole datagram; one that would not fit is not made.
    uint8_t* copyBytes = nullptr;
    if (copy != nullptr && RTP_SEND_HEADER_LEN + packet->payloadLen <= copy->capacity) {
        copyBytes = copy->payload;
    }
    if (MDrtpPack(&para, PacketBuffer_HeaderRoom(packet), copyBytes,
                  MAX_HEADER_LEN + packet->payloadLen, arg) < 0) {
        return -1;
    }
    packet->headerLen = para.headerLen;
    if (copyBytes != nullptr) {
        copy->headerLen = para.headerLen;
        copy->payloadLen = para.headerLen + packet->payloadLen;
    }
    return 0;
}

int CSDRtp::MDrtpSend(const uint8_t* datagram, int32_t length, int32_t arg) {
    if (m_hRTP == nullptr || datagram == nullptr) {
        SDLOG_ERROR("Point is Null, m_hRTP:%p or pInBuf:%p", static_cast<void*>(m_hRTP),
                    static_cast<const void*>(datagram));
        return -1;
    }
    return MDrtpOutput(datagram, length, arg);
}

bool CSDRtp::ShouldDrop() {
    // One read: mode and parameter always belong to the same setting.
    const uint64_t setting = m_lossSetting.load(std::memory_order_relaxed);
    const auto mode = static_cast<int32_t>(setting >> 32);
    const auto param = static_cast<int32_t>(setting & 0xFFFFFFFFu);
    switch (mode) {
        case RTP_LOSS_EVERY_NTH:
            // A parameter below 1 would divide by zero: it drops nothing.
            return param >= 1 && m_nSendCount % static_cast<uint32_t>(param) == 0;
        case RTP_LOSS_PERCENT:
            return LossPool_Pick(&m_tLossPool) < param;
        default:
            return false;
    }
}

int CSDRtp::MDrtpOutput(const uint8_t* buffer, int32_t length, int32_t arg) {
    if (buffer == nullptr || length <= 0) {
        SDLOG_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<const void*>(buffer), length);
        return -1;
    }
    if (m_nSendCount == 0) {
        SeedFromClock();
    }
    const bool drop = ShouldDrop();
    ++m_nSendCount;
    if (drop) {
        return 0;
    }
    if (m_pSendFunc == nullptr) {
        return length;
    }
    if (!CSDCallOutScope::Collecting()) {
        return m_sendOrder->SendNow(m_pSendFunc, m_pSendUser, buffer, length, arg) ? length : 0;
    }
    // The channel's send lock makes the order of the pushes that of the
    // numbers; the drain runs once the caller's locks are released.
    if (!m_sendOrder->Push(m_pSendFunc, m_pSendUser, buffer, length, arg)) {
        return 0;
    }
    SD_CallOut([order = m_sendOrder] { order->Drain(); });
    return length;
}

// Two lines for a refused header, why and that it may be an attack, and
// only for the first and then every 100th, a few a second at most: a
// hostile stream cannot flood the log.
int CSDRtp::MDrtpUnpack(uint8_t* datagram, int32_t length, T_RtpPara* para) {
    const HeaderFault fault = ParseHeader(para, datagram, length, m_nPayloadType);
    if (fault == HeaderFault::kNone) {
        return 0;
    }
    if (m_badHeaderLog.Tick()) {
        LogHeaderFault(fault, datagram, length, para);
        SDLOG_ERROR("Recv invalid rtp packet, maybe attack!!!!!!!!");
    }
    return -1;
}

int CSDRtp::SetLossSimulate(int32_t mode, int32_t param) {
    m_lossSetting.store(PackLossSetting(mode, param), std::memory_order_relaxed);
    return 1;
}
