#include "SDRTPComm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "SDCallOut.h"
#include "SDCommon.h"
#include "SDLog.h"
#include "SDWorker.h"

namespace {

void CopyName(char (&out)[64], const char* name) {
    const char* use = (name != nullptr && name[0] != '\0') ? name : "DefaultName";
    std::snprintf(out, sizeof(out), "%s", use);
}

void ReleaseBuffer(T_PacketBuffer* buffer) {
    if (buffer != nullptr && buffer->Release != nullptr) {
        buffer->Release(buffer);
    }
}

}  // namespace

// ---- channel core: life --------------------------------------------------------------

CSDRTPBase::CSDRTPBase(int32_t storeSize, int32_t payloadType, const char* name, ISDClock* clock,
                       ISDWaiter* waiter)
    : CSDFecEncProcess(storeSize, clock),
      CSDFecDecProcess(clock),
      CSDQos(clock),
      CSDRtp(payloadType, clock),
      m_pChannelClock(clock != nullptr ? clock : SD_RealClock()),
      m_pWaiter(waiter != nullptr ? waiter : SD_RealWaiter()),
      m_pStaging(PacketBuffer_New()) {
    CopyName(m_szBaseName, name);
    if (m_pStaging == nullptr) {
        SDLOG_ERROR("PacketBuffer_New failed for channel:%s!", m_szBaseName);
    }
}

CSDRTPBase::~CSDRTPBase() {
    {
        // A channel destroyed while created gives its packets back before the
        // pool goes: the bases' destructors run after this one.
        std::lock_guard<std::mutex> state(m_csState);
        std::lock_guard<std::mutex> send(m_csSend);
        ReleaseCore();
    }
    PacketBuffer_Delete(m_pStaging);
    m_pStaging = nullptr;
}

int CSDRTPBase::Create(CSDCommReciveProcess* recvProcess, CSDNeedRemoteRetransRequestBase* retrans,
                       SendFunc sendFn, void* sendUser) {
    std::lock_guard<std::mutex> state(m_csState);
    std::lock_guard<std::mutex> send(m_csSend);
    if (m_pPacketPool != nullptr) {
        SDLOG_ERROR("Channel %s is created already!", m_szBaseName);
        return 0;
    }
    if (m_pStaging == nullptr) {
        SDLOG_ERROR("Channel %s has no staging buffer!", m_szBaseName);
        return 0;
    }
    m_pPacketPool = PacketBufMan_CreateNew(m_nPoolSize);
    if (m_pPacketPool == nullptr) {
        SDLOG_ERROR("Alloc Packet failed:%d!", m_nPoolSize);
        return 0;
    }
    // A run of datagrams that the reorder buffer keeps aside leaves the
    // stream the rest of the pool.
    SetStrayPoolSize(m_nPoolSize);
    m_handedOn.Clear();
    const char* failure = nullptr;
    if (FecEncode_Start(this) != 0) {
        failure = "FecEncode_Start Failed!";
    } else if (FecDecode_Start(this) != 0) {
        failure = "FecDecode_Start Failed!";
    } else if (StartQos(m_szBaseName) != 0) {
        failure = "MDStartQos Failed!";
    } else if (MDrtpStart(sendFn, sendUser) != 0) {
        failure = "MDrtpStart Failed!";
    }
    if (failure != nullptr) {
        SDLOG_DEBUG("%s", failure);
        SDLOG_DEBUG("Create finish(Failed)!");
        m_usMaxPayloadLen = 0;
        ReleaseCore();
        return 0;
    }
    m_pRecvProcess = recvProcess;
    m_pRetransRequest = retrans;
    m_nNackAvailable = 0;
    SD_SRandom(m_pChannelClock->NowMs());
    m_usSeq = static_cast<uint16_t>(SD_Random32() & 0xFFFF);
    m_nRateWindowTs = 0;
    m_nRateWindowBytes = 0;
    m_fSendBitrate = 0.0f;
    m_usMaxPayloadLen = RTP_MAX_PAYLOAD_LEN;
    m_nSendStopped = 0;
    return 1;
}

void CSDRTPBase::Stop() {
    // Refuse new sends before waiting for the locks, so that a sender that
    // gets the send lock after us gives up at once.
    m_nSendStopped = 1;
    m_usMaxPayloadLen = 0;
    std::lock_guard<std::mutex> state(m_csState);
    std::lock_guard<std::mutex> send(m_csSend);
    ReleaseCore();
}

// Gives every held packet back before the pool is freed: the reorder
// buffer's, the decoder's current group, the encoder's group copies.
void CSDRTPBase::ReleaseCore() {
    MDrtpClose();
    MDCloseQos();
    FecDecode_Stop(this);
    FecEncode_Stop(this);
    if (m_pPacketPool != nullptr) {
        PacketBufMan_Free(m_pPacketPool);
        m_pPacketPool = nullptr;
    }
}

int32_t CSDRTPBase::SetPacketPoolSize(int32_t count) {
    m_nPoolSize =
        count < RTP_POOL_MIN ? RTP_POOL_MIN : (count > RTP_POOL_MAX ? RTP_POOL_MAX : count);
    return m_nPoolSize;
}

void CSDRTPBase::EnableInbandNack() {
    SetInbandNack(1);
}

void CSDRTPBase::SetInbandNack(int32_t on) {
    m_nInbandNack = on != 0 ? 1 : 0;
    FecEncode_SetInbandNack(this, on);
    FecDecode_SetInbandNack(this, on);
}

// ---- channel core: sending ---------------------------------------------------------------

int CSDRTPBase::SendPacket(int32_t payloadType, int32_t len, const uint8_t* payload, int32_t arg,
                           int32_t sliceCount, int32_t sliceIndex) {
    CSDCallOutScope callOut;  // the datagrams leave once the locks are released
    std::lock_guard<std::mutex> send(m_csSend);
    if (m_nSendStopped != 0) {
        return 0;
    }
    ++m_nSendCalls;
    const bool logThisCall =
        m_nSendCalls > RTP_SEND_LOG_AFTER && m_nSendCalls % RTP_SEND_LOG_EVERY == 0;
    // An empty packet would take a sequence number and never leave: the
    // receiver would count a loss that did not happen.
    if (len <= 0 || payload == nullptr) {
        if (logThisCall) {
            SDLOG_ERROR("Rtp playload len is invalid %d", len);
        }
        return 0;
    }
    if (len > m_usMaxPayloadLen || m_pStaging == nullptr || len > m_pStaging->capacity) {
        if (logThisCall) {
            SDLOG_ERROR("Rtp playload len is too large %d", len);
        }
        return 0;
    }
    return StageAndEncode(payloadType, len, payload, arg, sliceCount, sliceIndex);
}

// A loss report, and a request travelling in-band, shares its number with the
// packet sent next: the receiver passes it around the reorder buffer, so the
// media sequence keeps no gap.
bool CSDRTPBase::TakesCurrentSeq(int32_t payloadType) const {
    return payloadType == RTP_PT_REPORT || (payloadType == RTP_PT_REQUEST && m_nInbandNack != 0);
}

int CSDRTPBase::StageAndEncode(int32_t payloadType, int32_t len, const uint8_t* payload,
                               int32_t arg, int32_t sliceCount, int32_t sliceIndex) {
    T_PacketBuffer* packet = m_pStaging;
    std::memcpy(packet->payload, payload, static_cast<size_t>(len));
    packet->payloadLen = len;
    packet->len = static_cast<uint16_t>(len);
    packet->headerLen = 0;
    packet->payloadType = static_cast<uint8_t>(payloadType);
    packet->marker = 0;
    packet->seq = m_usSeq;
    if (!TakesCurrentSeq(payloadType)) {
        ++m_usSeq;
    }
    packet->timestamp = m_pChannelClock->NowMs();
    if (!TakesCurrentSeq(payloadType)) {
        m_nLastMediaMs = packet->timestamp;
    }
    const int result = FecEncode_encode(this, packet, &m_usSeq, arg, sliceCount, sliceIndex);
    if (result != 0) {
        if (m_nSendCalls % RTP_SEND_LOG_EVERY == 0) {
            SDLOG_ERROR("FecEncode_encode failed!\n");
        }
        return 0;
    }
    return 1;
}

uint16_t CSDRTPBase::GetNextSeq() const {
    std::lock_guard<std::mutex> send(m_csSend);
    return m_usSeq;
}

int CSDRTPBase::FlushFecGroup(uint32_t minIdleMs) {
    CSDCallOutScope callOut;  // the parity leaves once the locks are released
    std::lock_guard<std::mutex> send(m_csSend);
    if (m_nSendStopped != 0) {
        return 0;
    }
    if (minIdleMs != 0 && m_pChannelClock->NowMs() - m_nLastMediaMs < minIdleMs) {
        return 0;
    }
    return FecEncode_Flush(this, &m_usSeq, 1) > 0 ? 1 : 0;
}

int CSDRTPBase::SendRtp(T_PacketBuffer* packet, T_PacketBuffer* copy, int32_t arg) {
    if (MDrtpSendBuffer(packet, copy, arg) != 0) {
        return -1;
    }
    CountSendRate(packet);
    return 0;
}

void CSDRTPBase::CountSendRate(const T_PacketBuffer* packet) {
    m_nRateWindowBytes += static_cast<uint64_t>(packet->payloadLen) + RTP_HEADER_ROOM_BYTES;
    const uint32_t elapsedMs = packet->timestamp - m_nRateWindowTs;
    if (elapsedMs > RTP_SEND_RATE_WINDOW_MS) {
        const double kbits = static_cast<double>(m_nRateWindowBytes) * 8000.0 /
                             (static_cast<double>(elapsedMs) * 1024.0);
        m_fSendBitrate.store(static_cast<float>(kbits), std::memory_order_relaxed);
        m_nRateWindowTs = packet->timestamp;
        m_nRateWindowBytes = 0;
    }
}

int CSDRTPBase::SendRaw(const uint8_t* datagram, int32_t len, int32_t arg) {
    return MDrtpSend(datagram, len, arg) < 0 ? -1 : 0;
}

// ---- channel core: receiving ---------------------------------------------------------------

int CSDRTPBase::RecvRtpPacket(uint8_t* datagram, int32_t len) {
    // What the path hands to the owner goes out once the lock is released.
    CSDCallOutScope callOut;
    std::lock_guard<std::mutex> state(m_csState);
    if (m_pPacketPool == nullptr) {
        SDLOG_EVERY(m_logNotCreated, ERROR, "Channel %s receives before create!", m_szBaseName);
        return -1;
    }
    T_PacketBuffer* buffer = m_pPacketPool->get(m_pPacketPool);
    if (buffer == nullptr) {
        SDLOG_EVERY(m_logPoolEmpty, ERROR, "getFreePacketBuffer failed for Rtp recv!!");
        // Held packets still move on while the pool is dry.
        MDQosProcess();
        return -1;
    }
    T_RtpPara para{};
    if (MDrtpUnpack(datagram, len, &para) != 0) {
        ReleaseBuffer(buffer);
        return -1;
    }
    if (MDrtpFillBuffer(buffer, datagram, para) != 0) {
        SDLOG_EVERY(m_logBadRtp, ERROR,
                    "RTP packet invalid, tRtpPara.len:%d, nDataBufSize:%d, headsize:%d",
                    para.totalLen, buffer->capacity, para.headerLen);
        ReleaseBuffer(buffer);
        return -1;
    }
    if (buffer->payloadLen == 0) {
        ReleaseBuffer(buffer);
        return 0;
    }
    if (TakesCurrentSeq(buffer->payloadType)) {
        QosOutput(buffer);
        ReleaseBuffer(buffer);
        return 0;
    }
    if (!IsReadablePayload(*buffer)) {
        ReleaseBuffer(buffer);
        return 0;
    }
    m_nLastPutMs = m_pChannelClock->NowMs();
    if (MDPutPacketToQos(buffer) != QOS_PUT_STORED) {
        ReleaseBuffer(buffer);
    }
    MDQosProcess();
    return 0;
}

// Held packets whose wait has ended move on although nothing arrived. Once
// the reorder buffer holds nothing and nothing has come for a gap's wait (and
// at least RTP_SILENCE_MS), a
// FEC group that still holds packets back after its parity is rebuilt or
// passed on: what it lacks would have come by now. One without parity yet
// waits for a pause of the stream, since its media may still be on their
// way from the sender.
int CSDRTPBase::ProcessHeldPackets() {
    CSDCallOutScope callOut;
    std::lock_guard<std::mutex> state(m_csState);
    if (m_pPacketPool == nullptr) {
        return 0;
    }
    MDQosProcess();
    const uint32_t silentMs = m_pChannelClock->NowMs() - m_nLastPutMs;
    if (HoldsPackets() || silentMs < std::max(GapWaitMs(), RTP_SILENCE_MS)) {
        return 0;
    }
    return FecDecode_Expire(this, silentMs >= RTP_STREAM_PAUSE_MS ? 1 : 0);
}

void CSDRTPBase::OnFecOutput(T_PacketBuffer* packet) {
    if (packet == nullptr || packet->payloadType == RTP_PT_PARITY) {
        return;
    }
    if (packet->payloadType == RTP_PT_REQUEST && m_nInbandNack != 0) {
        OnRecvNackRequest(packet->payloadLen, packet->payload);
        return;
    }
    if (m_handedOn.Repeats(packet->seq, packet->timestamp, packet->payload, packet->payloadLen)) {
        SDLOG_EVERY(m_logHandedOn, DEBUG, "%s: packet seq:%d handed on already, dropped",
                    m_szBaseName, packet->seq);
        return;
    }
    OnRecvRtpPayload(packet->payloadLen, packet->payload);
    FecDecode_AddOutput(this);
}

T_PacketBuffer* CSDRTPBase::GetFreeBuffer() {
    return m_pPacketPool != nullptr ? m_pPacketPool->get(m_pPacketPool) : nullptr;
}

int CSDRTPBase::OnRecvRtpPayload(int32_t len, const uint8_t* payload) {
    if (m_pRecvProcess == nullptr) {
        SDLOG_EVERY(m_logNoAdapter, ERROR, "Point is NULL!\n");
        return 0;
    }
    m_pRecvProcess->OnRecvData(len, payload);
    return 1;
}

// ---- channel core: the reorder buffer's questions ------------------------------------------

void CSDRTPBase::QosOutput(T_PacketBuffer* packet) {
    if (packet != nullptr) {
        FecDecode_Input(this, packet);
    }
}

// A packet that came after the reorder buffer had passed its gap still
// completes its FEC group while that group is being collected. A channel
// that passes its gaps without waiting (audio) also hands on one whose place
// the FEC decoder gave up without handing anything on there: it goes on late
// rather than not at all. One that waits out its gaps (video) drops it, since
// a packet out of order would break the frame it belongs to.
void CSDRTPBase::OnLatePacket(T_PacketBuffer* packet) {
    if (packet != nullptr) {
        FecDecode_InputLate(this, packet, GetLostWaitCount() == 0 ? 1 : 0);
    }
}

void CSDRTPBase::OnNewStream() {
    FecDecode_NewStream(this);
}

int CSDRTPBase::NeedWaitLostPacket(T_PacketBuffer* packet) {
    return packet != nullptr ? FecDecode_needWait(packet, this) : 1;
}

int CSDRTPBase::FecCannotRecover(T_PacketBuffer* packet) {
    return FecDecode_cannotRecover(packet, this);
}

void CSDRTPBase::RequestRetrans(uint16_t first, uint16_t last) {
    if (m_nInbandNack != 0) {
        SendNackRequest(first, last);
    } else if (m_pRetransRequest != nullptr) {
        m_pRetransRequest->RequestRetrans(first, last);
    }
}

uint32_t CSDRTPBase::GetNackRtt() {
    return m_pRetransRequest != nullptr ? m_pRetransRequest->GetNackRtt() : 0;
}

int CSDRTPBase::IsNackAvailable() {
    return m_nInbandNack != 0 ? 1 : m_nNackAvailable.load(std::memory_order_relaxed);
}

// ---- channel ------------------------------------------------------------------------------

CSDRTPSliceCommn::CSDRTPSliceCommn(int32_t storeSize, int32_t dataPayloadType, const char* name,
                                   ISDClock* clock, ISDWaiter* waiter)
    : CSDRTPBase(storeSize, dataPayloadType, name, clock, waiter),
      m_nDataPayloadType(dataPayloadType) {
    CopyName(m_szName, name);
    m_evPacing.Create();
}

CSDRTPSliceCommn::~CSDRTPSliceCommn() {
    CSDRTPSliceCommn::Stop();  // also when never created: workers made by early requests
    // A worker's handler that outlived the stop is waited for here: it runs
    // on this channel.
    delete m_pSmoother;
    delete m_pNackSender;
    m_evPacing.Close();
}

int CSDRTPSliceCommn::Create(int32_t sliceMode, CSDCommReciveProcess* recvProcess,
                             CSDNeedRemoteRetransRequestBase* retrans, SendFunc sendFn,
                             void* sendUser) {
    if (IsCreated()) {
        SDLOG_ERROR("Channel %s is created already!", m_szName);
        return 0;
    }
    if (!ResetConnectionState(sliceMode)) {
        return 0;
    }
    if (CSDRTPBase::Create(recvProcess, retrans, sendFn, sendUser) == 0) {
        std::lock_guard<std::mutex> state(m_csState);
        FreeFrameBuffer();
        return 0;
    }
    std::lock_guard<std::mutex> workers(m_csRequest);
    m_bWorkersOpen = true;
    return 1;
}

// Under the state lock, which the receive path holds: a receive thread that
// still feeds the stopped channel reads none of it half set.
bool CSDRTPSliceCommn::ResetConnectionState(int32_t sliceMode) {
    std::lock_guard<std::mutex> state(m_csState);
    m_nSliceMode = sliceMode != 0 ? 1 : 0;
    ResetReportState();
    m_nSentFrames = 0;
    m_bWaitFirstSlice = 1;
    m_nLastFrameNo = 0;
    m_nLastSliceIndex = 0;
    m_nLastSliceCount = 0;
    m_nAssembled = 0;
    m_bSliceLost = 0;
    m_bPrevFrameLost = 0;
    if (m_nSliceMode == 0) {
        return true;
    }
    FreeFrameBuffer();
    m_pFrameDecStreamBuf = static_cast<uint8_t*>(std::calloc(1, FRAME_DEC_STREAM_BUF_SIZE));
    if (m_pFrameDecStreamBuf == nullptr) {
        SDLOG_ERROR("m_pFrameDecStreamBuf calloc failed");
        return false;
    }
    m_nBatchSize = 0;
    m_nOverrunMs = 0;
    m_nFrameStartMs = 0;
    m_bPacingOn = 1;
    m_evPacing.Reset();
    return true;
}

// The workers are closed, not deleted: a handler that does not return in
// time (a SendFunc that blocks) is left running on this channel, which lives
// on; the destructor waits for it.
void CSDRTPSliceCommn::Stop() {
    m_evPacing.Post();  // a pacing wait ends at once
    CloseWorkers();
    CSDRTPBase::Stop();
    // The receive path uses the frame buffer under the state lock.
    std::lock_guard<std::mutex> state(m_csState);
    FreeFrameBuffer();
}

// Queued messages go with the close. The workers are closed outside the
// lock: a message being sent may lead (through a sender that loops back) to
// a new request, which must not wait for us; it finds the workers shut.
void CSDRTPSliceCommn::CloseWorkers() {
    CSDThreadProcessData2* smoother = nullptr;
    CSDThreadProcessData2* requests = nullptr;
    {
        std::lock_guard<std::mutex> workers(m_csRequest);
        m_bWorkersOpen = false;
        smoother = m_pSmoother;
        requests = m_pNackSender;
    }
    for (CSDThreadProcessData2* worker : {smoother, requests}) {
        if (worker != nullptr) {
            worker->Close();
        }
    }
}

// Caller holds m_csRequest. Null while the channel is stopped.
CSDThreadProcessData2* CSDRTPSliceCommn::ReadyWorker(CSDThreadProcessData2*& worker,
                                                     SDProcessDataFunc handler) {
    return m_bWorkersOpen ? SDWorker_Ready(worker, handler, this, m_szName) : nullptr;
}

void CSDRTPSliceCommn::FreeFrameBuffer() {
    std::free(m_pFrameDecStreamBuf);
    m_pFrameDecStreamBuf = nullptr;
}

int CSDRTPSliceCommn::SendData(int32_t len, const uint8_t* data, int32_t sliceCount,
                               int32_t sliceIndex) {
    if (len < 0 || (len > 0 && data == nullptr)) {
        SDLOG_ERROR("Send Size:%d invalid!", len);
        return 0;
    }
    if (m_nSliceMode != 0) {
        return SendFrameSlices(len, data);
    }
    if (static_cast<uint32_t>(len) > RECIVE_BLOCK_SIZE) {
        SDLOG_ERROR("Send Size:%d large than RECIVE_BLOCK_SIZE!!!!!!!!", len);
        return 0;
    }
    return SendBlock(len, data, sliceCount, sliceIndex);
}

int CSDRTPSliceCommn::SendBlock(int32_t len, const uint8_t* data, int32_t sliceCount,
                                int32_t sliceIndex) {
    uint8_t block[NET_BLOCK_HEAD_LEN + RECIVE_BLOCK_SIZE];
    const int blockLen =
        NetBlock_Write(block, sizeof(block), NET_DATA_MAGIC, data, static_cast<uint32_t>(len));
    if (blockLen < 0) {
        SDLOG_ERROR("SDRC_Pack_Netblock_CRC failed!!!!!!!!!!");
        return 0;
    }
    return SendPacket(m_nDataPayloadType, blockLen, block, 0, sliceCount, sliceIndex) == 1 ? 1 : 0;
}

bool CSDRTPSliceCommn::ReadFramingBlock(int32_t len, const uint8_t* payload,
                                        T_NetSlice* out) const {
    return ReadFramingHead(len, payload, out) && out->crc == SDRC_TagCrc(out->tag);
}

// The head and the data length, without the tag's CRC.
bool CSDRTPSliceCommn::ReadFramingHead(int32_t len, const uint8_t* payload, T_NetSlice* out) const {
    const size_t size = len > 0 ? static_cast<size_t>(len) : 0;
    if (m_nSliceMode != 0) {
        return NetSlice_Read(payload, size, out);
    }
    T_NetBlock block{};
    const bool ok = NetBlock_Read(payload, size, &block);
    *out = T_NetSlice{block.crc, block.magic, block.len, 0, 0, 0, block.tag, block.data};
    return ok;
}

// ReadFramingBlock with one line for a refused block: the caller's refusal
// with the length field (through `log`), or the CRC that did not match.
bool CSDRTPSliceCommn::TakeFramingBlock(int32_t len, const uint8_t* payload, T_NetSlice* out,
                                        CSDLogEvery& log, const char* refusal) {
    if (!ReadFramingHead(len, payload, out)) {
        SDLOG_EVERY(log, ERROR, "%s, Len:%d", refusal, static_cast<int32_t>(out->len));
        return false;
    }
    const uint32_t computed = SDRC_TagCrc(out->tag);
    if (out->crc != computed) {
        SDLOG_EVERY(m_logBadCrc, ERROR, "check error. block crc=%d, computer crc=%d!!!",
                    static_cast<int32_t>(out->crc), static_cast<int32_t>(computed));
        return false;
    }
    return true;
}

bool CSDRTPSliceCommn::IsReadablePayload(const T_PacketBuffer& packet) {
    if (packet.payloadType == RTP_PT_PARITY) {
        return true;
    }
    T_NetSlice block{};
    return TakeFramingBlock(packet.payloadLen, packet.payload, &block, m_logBadBlock,
                            "Recv invalid packet!");
}

int CSDRTPSliceCommn::OnRecvRtpPayload(int32_t len, const uint8_t* payload) {
    T_NetSlice block{};
    if (!TakeFramingBlock(len, payload, &block, m_logBadBlock, "Recv invalid packet!")) {
        return 0;
    }
    switch (block.magic) {
        case NET_DATA_MAGIC:
            if (m_nSliceMode != 0) {
                return OnRecvSlice(block);
            }
            return CSDRTPBase::OnRecvRtpPayload(static_cast<int32_t>(block.len), block.data);
        case NET_REPORT_MAGIC:
            OnRecvReport(block.len, block.data);
            return 1;
        default:
            SDLOG_EVERY(m_logBadMagic, ERROR,
                        "Recv Type invalid:%d, Our System donot support this type!!",
                        static_cast<int32_t>(block.magic));
            return 0;
    }
}
