// Reports, requests and redundancy settings of the media channel.
//
// Loss report (payload type 22): the 28-byte data of a framing block with the
// report magic, seven little-endian 32-bit words. Times are a millisecond
// clock split into seconds and microseconds.
//
//   offset 0   4  loss percent of the stream the reporter receives
//   offset 4   4  send time of this report, seconds      (reporter's clock)
//   offset 8   4  send time of this report, microseconds
//   offset 12  4  arrival of the last report received, seconds (reporter's clock)
//   offset 16  4  the same, microseconds
//   offset 20  4  send time written in that report, seconds (peer's clock)
//   offset 24  4  the same, microseconds
//
// Each side echoes the two stamps of the peer's last report, so that the
// peer learns the round trip without synchronised clocks:
//   RTT = (arrival here - our send) - (peer's send - peer's arrival).
//
// Request message (payload type 24): the 20-byte T_NackRequest of
// SDNackRequest.h, posted three times with one serial to the channel's
// request worker, which frames and sends each copy.
#include "SDByteReader.h"
#include "SDByteWriter.h"
#include "SDCallOut.h"
#include "SDCommon.h"
#include "SDLog.h"
#include "SDNackRequest.h"
#include "SDRTPComm.h"

#include <algorithm>

namespace {

constexpr int32_t kMinRedundancy = 10;
constexpr int32_t kMaxRedundancy = 100;
constexpr int32_t kMinGroupSize = 8;
constexpr int32_t kMaxGroupSize = MAX_GROUP_SIZE;
// A report may lower the redundancy by at most this many points; a rise
// takes effect at once, so protection follows a worsening link quickly.
constexpr int32_t kMaxRedundancyFall = 10;
constexpr uint32_t kReportBytes = RTP_REPORT_FIELDS * 4;
constexpr int kRequestCopies = 3;  // the peer drops the repeats by serial
constexpr uint32_t kUsPerSecond = 1000000;
// An unsigned difference of two clock readings at or above this is taken as
// negative: the later stamp lies before the earlier one.
constexpr uint32_t kNegativeAge = 0x80000000u;

enum ReportField {
    kLossPercent = 0,
    kSendSec = 1,
    kSendUsec = 2,
    kEchoArrivalSec = 3,
    kEchoArrivalUsec = 4,
    kEchoSendSec = 5,
    kEchoSendUsec = 6,
};

// The redundancy that a reported loss asks for; reports of 100 per cent or
// more (the peer hears nothing) keep the current value.
uint32_t RedundancyBand(uint32_t lossPercent, uint32_t current) {
    if (lossPercent <= 15) {
        return 30;
    }
    if (lossPercent <= 25) {
        return 40;
    }
    if (lossPercent <= 99) {
        return 50;
    }
    return current;
}

bool IsZero(const SD_Timeval& t) {
    return t.tv_sec == 0 && t.tv_usec == 0;
}

// The redundancy to use after a report: the band of the reported loss (or
// the configured value without dynamic redundancy) plus the offset, capped
// at 100. The offset is added in full width, so a large offset cannot wrap a
// byte and end up below the band. A fall is limited to 10 points a report.
uint32_t NextRedundancy(uint32_t lossPercent, uint32_t current, bool dynamic, uint32_t configured,
                        uint32_t offset) {
    uint32_t target = dynamic ? RedundancyBand(lossPercent, current) : configured;
    target += offset;
    if (target > static_cast<uint32_t>(kMaxRedundancy)) {
        target = kMaxRedundancy;
    }
    if (target != current && current > static_cast<uint32_t>(kMinRedundancy) &&
        target + kMaxRedundancyFall < current) {
        target = current - kMaxRedundancyFall;
    }
    return target;
}

// A stamp read back as the millisecond clock reading it came from; false
// for a microsecond field of a whole second or more, which no reading gives.
bool StampMs(const SD_Timeval& t, uint32_t* ms) {
    if (t.tv_usec >= kUsPerSecond) {
        return false;
    }
    *ms = SD_TimevalToMs(t);
    return true;
}

// t1 our send of the echoed report, t2 its arrival at the peer, t3 the peer's
// send of this report, t4 its arrival here: RTT = (t4 - t1) - (t3 - t2).
// Each side's stamps are readings of its own clock, so both spans are taken
// as unsigned 32-bit differences and hold across a wrap of either clock.
// False when the peer has not yet received one of our reports, for a
// malformed stamp, or when a span or the result would be negative (a stale
// or forged echo).
bool RoundTripMs(const SD_Timeval& t1, const SD_Timeval& t2, const SD_Timeval& t3,
                 const SD_Timeval& t4, uint32_t* rttMs) {
    if (IsZero(t1) || IsZero(t2) || IsZero(t3)) {
        return false;
    }
    uint32_t ms1 = 0;
    uint32_t ms2 = 0;
    uint32_t ms3 = 0;
    uint32_t ms4 = 0;
    if (!StampMs(t1, &ms1) || !StampMs(t2, &ms2) || !StampMs(t3, &ms3) || !StampMs(t4, &ms4)) {
        return false;
    }
    const uint32_t sinceOurSend = ms4 - ms1;
    const uint32_t peerHold = ms3 - ms2;
    if (sinceOurSend >= kNegativeAge || peerHold >= kNegativeAge || peerHold > sinceOurSend) {
        return false;
    }
    *rttMs = sinceOurSend - peerHold;
    return true;
}

// Hands three copies of a request to the channel's request worker, so that
// the receive thread never waits for a send; false when there is no worker.
bool PostRequestCopies(CSDThreadProcessData2* worker, const T_NackRequest& request) {
    if (worker == nullptr) {
        return false;
    }
    uint8_t message[NACK_REQUEST_BYTES];
    NackRequest_Write(request, message);
    for (int i = 0; i < kRequestCopies; ++i) {
        worker->PostPackMessage(static_cast<int>(NACK_REQUEST_BYTES), message);
    }
    return true;
}

// Frames one message (block or slice form) into out; the bytes written, or
// -1 when it does not fit.
int FrameMessage(int32_t sliceMode, uint32_t magic, const uint8_t* data, uint32_t len, uint8_t* out,
                 size_t outSize) {
    if (sliceMode != 0) {
        return NetSlice_Write(out, outSize, magic, 0, 0, 0, data, len);
    }
    return NetBlock_Write(out, outSize, magic, data, len);
}

}  // namespace

double CSDRTPSliceCommn::GetPeerLossMean() const {
    const uint64_t tally = m_nPeerLossTally.load();
    const uint64_t reports = tally >> 32;
    return reports == 0 ? -1.0 : static_cast<double>(tally & 0xFFFFFFFFu) / reports;
}

void CSDRTPSliceCommn::ResetReportState() {
    m_bDynamicRedundancy = 0;
    m_nRedundancyOffset = 0;
    m_nPeerLossPercent = 100;
    m_nReportReceived = 0;
    m_nReportCount = 0;
    m_nPeerLossTally = 0;
    {
        std::lock_guard<std::mutex> echo(m_csEcho);
        m_echo = T_ReportEcho{};
        m_reportPace.Reset();
    }
    m_nRttMs = 0;
    m_bRttMeasured = false;
    const uint32_t serial = NackRequest_DrawSerial(Clock()->NowMs());
    std::lock_guard<std::mutex> request(m_csRequest);
    m_idrLimit.Reset();
    m_nIdrRequestsSent = 0;
    m_nRequestSerial = serial;
}

// ---- loss reports ------------------------------------------------------------

int CSDRTPSliceCommn::SendReport() {
    const float lossRatio = GetLossRatio();
    const SD_Timeval now = SD_GetTimeval(Clock());
    T_ReportEcho echo{};
    {
        std::lock_guard<std::mutex> lock(m_csEcho);
        echo = m_echo;
        m_reportPace.NoteSent(SD_TimevalToMs(now));
    }
    uint8_t data[kReportBytes];
    SDByteWriter writer(data, sizeof(data));
    writer.Le32(static_cast<uint32_t>(lossRatio * 100.0));
    writer.Le32(now.tv_sec);
    writer.Le32(now.tv_usec);
    writer.Le32(echo.arrival.tv_sec);
    writer.Le32(echo.arrival.tv_usec);
    writer.Le32(echo.peerSend.tv_sec);
    writer.Le32(echo.peerSend.tv_usec);
    uint8_t framed[NET_SLICE_HEAD_LEN + kReportBytes];
    const int framedLen =
        FrameMessage(m_nSliceMode, NET_REPORT_MAGIC, data, kReportBytes, framed, sizeof(framed));
    if (framedLen < 0) {
        return 0;  // a fresh report goes out with the next housekeeping pass
    }
    return SendPacket(RTP_PT_REPORT, framedLen, framed, 1, 0, 0);
}

int CSDRTPSliceCommn::OnRecvReport(uint32_t len, const uint8_t* data) {
    // A report shorter than its 28 bytes is refused: reading on would take
    // whatever follows it in the packet buffer.
    if (data == nullptr || len < kReportBytes) {
        SDLOG_EVERY(m_logBadReport, ERROR, "Recv invalid report with len:%u on %s!", len, m_szName);
        return 0;
    }
    SDByteReader reader(data, kReportBytes);
    uint32_t field[RTP_REPORT_FIELDS];
    for (uint32_t& word : field) {
        word = reader.Le32();
    }
    AdaptRedundancy(field[kLossPercent]);

    const SD_Timeval arrival = SD_GetTimeval(Clock());
    const SD_Timeval peerSend{field[kSendSec], field[kSendUsec]};
    const SD_Timeval peerArrival{field[kEchoArrivalSec], field[kEchoArrivalUsec]};
    const SD_Timeval ourSend{field[kEchoSendSec], field[kEchoSendUsec]};
    bool echoTrusted = false;
    {
        // Handed over whole: the next report echoes both stamps of this one.
        std::lock_guard<std::mutex> echo(m_csEcho);
        m_echo = T_ReportEcho{arrival, peerSend};
        echoTrusted = m_reportPace.EchoTrusted(SD_TimevalToMs(ourSend), SD_TimevalToMs(arrival));
    }

    uint32_t rttMs = 0;
    if (!echoTrusted) {
        SDLOG_EVERY(m_logBadReport, DEBUG,
                    "Report on %s may have waited while this process was stopped: no round trip "
                    "from it",
                    m_szName);
    } else if (RoundTripMs(ourSend, peerArrival, peerSend, arrival, &rttMs)) {
        m_nRttMs = rttMs;
        m_bRttMeasured = true;
    }
    m_nReportReceived = 1;
    m_nReportCount.fetch_add(1);
    // 100 says that nothing arrived lately (or a stream not begun): no loss
    // to average.
    if (field[kLossPercent] < 100) {
        m_nPeerLossTally.fetch_add((uint64_t{1} << 32) + field[kLossPercent]);
    }
    return 1;
}

// Receive thread: the peer's loss sets the redundancy in force; the
// configured value stays.
void CSDRTPSliceCommn::AdaptRedundancy(uint32_t lossPercent) {
    m_nPeerLossPercent = lossPercent;
    const uint32_t current = m_nRedundancy;
    const uint32_t target = NextRedundancy(lossPercent, current, m_bDynamicRedundancy != 0,
                                           m_nConfiguredRedundancy, m_nRedundancyOffset);
    if (target == current) {
        return;
    }
    // A peer could change it with every report it sends.
    SDLOG_EVERY(m_logRedundancy, INFO,
                "Remote Lost packet ratio: %d, Change Redundancy from %d to %d!",
                static_cast<int32_t>(lossPercent), static_cast<int32_t>(current),
                static_cast<int32_t>(target));
    m_nRedundancy = static_cast<uint8_t>(target);
    FecEncode_SetParam(this, FEC_PARAM_REDUNDANCY, static_cast<int>(target));
}

uint32_t CSDRTPSliceCommn::GetRttMs() const {
    return m_nRttMs;
}

// 0 only while no report has measured a round trip: one measured as 0 ms
// (both ends on one machine) reads as 1, so that the reorder buffer does not
// take it for one not known yet.
uint32_t CSDRTPSliceCommn::GetMeasuredRttMs() const {
    return m_bRttMeasured.load() ? std::max<uint32_t>(m_nRttMs.load(), 1) : 0;
}

// ---- redundancy and group size -----------------------------------------------

int CSDRTPSliceCommn::SetFecRedundancy(int32_t percent) {
    if (percent < kMinRedundancy || percent > kMaxRedundancy) {
        SDLOG_ERROR("SetFecRedundancy failed with invalid param:%d", percent);
        return 0;
    }
    m_nRedundancy = static_cast<uint8_t>(percent);
    m_nConfiguredRedundancy = static_cast<uint8_t>(percent);
    FecEncode_SetParam(this, FEC_PARAM_REDUNDANCY, percent);
    return 1;
}

int CSDRTPSliceCommn::SetFecGroupSize(int32_t count) {
    if (count < kMinGroupSize || count > kMaxGroupSize) {
        SDLOG_ERROR("SetFecGroupSize failed with invalid param:%d", count);
        return 0;
    }
    m_nFecGroupSize = static_cast<uint8_t>(count);
    FecEncode_SetParam(this, FEC_PARAM_GROUP_SIZE, count);
    return 1;
}

int CSDRTPSliceCommn::SetFecOffset(uint8_t percent) {
    m_nRedundancyOffset = percent;
    return 1;
}

void CSDRTPSliceCommn::EnableDynamicRedundancy() {
    m_bDynamicRedundancy = 1;
}

// ---- requests ----------------------------------------------------------------

void CSDRTPSliceCommn::SendNackRequest(uint16_t first, uint16_t last) {
    // Receive thread, inside the reorder buffer's decision.
    std::lock_guard<std::mutex> lock(m_csRequest);
    const T_NackRequest request =
        NackRequest_Make(m_nRequestSerial++, NACK_TYPE_RETRANS, first, last);
    PostRequestCopies(ReadyWorker(m_pNackSender, &CSDRTPSliceCommn::NackSendProc), request);
}

// At most one key-frame request a second (CSDKeyFrameLimit); the first one
// after Create always goes out.
void CSDRTPSliceCommn::SendIdrRequest() {
    std::lock_guard<std::mutex> lock(m_csRequest);
    const uint32_t now = Clock()->NowMs();
    if (!m_idrLimit.Due(now)) {
        return;
    }
    const T_NackRequest request = NackRequest_Make(m_nRequestSerial++, NACK_TYPE_IDR, 0, 0);
    if (!PostRequestCopies(ReadyWorker(m_pNackSender, &CSDRTPSliceCommn::NackSendProc), request)) {
        return;  // nothing goes out (a stopped channel): nothing to claim or count
    }
    SDLOG_INFO("Send Idr request to remote!");
    m_idrLimit.Sent(now);
    ++m_nIdrRequestsSent;
}

uint32_t CSDRTPSliceCommn::GetIdrRequestsSent() {
    std::lock_guard<std::mutex> lock(m_csRequest);
    return m_nIdrRequestsSent;
}

// The request worker's handler: one posted copy per call.
int CSDRTPSliceCommn::NackSendProc(int length, unsigned char* message, void* channel) {
    auto* self = static_cast<CSDRTPSliceCommn*>(channel);
    if (self == nullptr || message == nullptr || length <= 0) {
        return 0;
    }
    uint8_t framed[NET_SLICE_HEAD_LEN + RECIVE_BLOCK_SIZE];
    const int framedLen = FrameMessage(self->m_nSliceMode, NET_DATA_MAGIC, message,
                                       static_cast<uint32_t>(length), framed, sizeof(framed));
    if (framedLen < 0) {
        SDLOG_ERROR("SDRC_Pack_Netblock_CRC failed!!!!!!!!!!");
        return 0;
    }
    self->SendPacket(RTP_PT_REQUEST, framedLen, framed, 1, 0, 0);
    return 0;
}

void CSDRTPSliceCommn::OnRecvNackRequest(int32_t len, const uint8_t* payload) {
    T_NetSlice block{};
    if (!TakeFramingBlock(len, payload, &block, m_logBadRequest, "Recv invalid nack req packet!")) {
        return;
    }
    if (m_pNackRecvProcess == nullptr) {
        SDLOG_EVERY(m_logNoRequestAdapter, ERROR,
                    "Recv remote nack req, but no proc func was set!");
        return;
    }
    m_pNackRecvProcess->OnRecvData(static_cast<int32_t>(block.len), block.data);
}

// Receive thread: the owner hears of it once the receive path has released
// its locks.
void CSDRTPSliceCommn::OnRemoteIdrRequest() {
    if (m_pfnIdrRequest != nullptr) {
        SD_CallOut([func = m_pfnIdrRequest, user = m_pIdrRequestUser] { func(user); });
    }
}

// A group could not be rebuilt: the decoder needs a fresh key frame.
void CSDRTPSliceCommn::OnFecLoss() {
    if (m_nInbandNack != 0) {
        SendIdrRequest();
    } else if (m_pfnFecLoss != nullptr) {
        m_pfnFecLoss(m_pFecLossUser);
    }
}

void CSDRTPSliceCommn::SetRemoteIdrCallback(IdrRequestFunc func, void* user) {
    m_pfnIdrRequest = func;
    m_pIdrRequestUser = user;
}

void CSDRTPSliceCommn::SetFecLossCallback(FecLossFunc func, void* user) {
    m_pfnFecLoss = func;
    m_pFecLossUser = user;
}

void CSDRTPSliceCommn::SetNackRequestProcess(CSDCommReciveProcess* process) {
    m_pNackRecvProcess = process;
    EnableInbandNack();
}
