// RTP header codec of one media channel: writes the header (with the one-word
// extension that carries the four FEC bytes) in place in front of a packet
// buffer's payload and hands the datagram to the sender callback; checks and
// parses received headers; keeps the SSRC and a loss simulator for tests.
//
// The header as this transport sends it, 20 bytes, network byte order:
//
//   byte 0      0x90: version 2, no padding, extension bit, CSRC count 0
//   byte 1      marker (bit 7), payload type (bits 6-0)
//   bytes 2-3   sequence number
//   bytes 4-7   timestamp: the sending channel's millisecond clock
//   bytes 8-11  SSRC, 0..32767, drawn when the channel starts (never checked)
//   bytes 12-13 extension profile 18
//   bytes 14-15 extension length 1 (32-bit words)
//   bytes 16-19 the four FEC bytes
//
// The codec also reads and writes the general form: 12 fixed bytes, CSRC
// count x 4 bytes, then (extension bit) profile, length in words and
// length x 4 bytes of extension data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "SDClock.h"
#include "SDLogEvery.h"

struct T_PacketBuffer;

// The transport's sender callback: sends one finished datagram (length, data,
// user pointer, pass-through argument). The datagram is valid only during the
// call. It is called without any transport lock held (SDCallOut.h), so it
// may feed a peer's transport at once. One channel calls it for one datagram
// at a time, in the order of the datagrams' sequence numbers, on whichever of
// its sending threads is handing out (SDSendOrder.h); different channels may
// call it at the same time.
typedef void (*SendFunc)(int32_t len, const uint8_t* data, void* sendObj, int32_t arg);

class CSDSendOrder;

// Payload types of the whole transport.
constexpr uint8_t RTP_PT_AUDIO = 12;
constexpr uint8_t RTP_PT_VIDEO = 14;
constexpr uint8_t RTP_PT_PARITY = 16;
constexpr uint8_t RTP_PT_REPORT = 22;
constexpr uint8_t RTP_PT_REQUEST = 24;
// A retransmitted copy carries its payload type raised by this much (mod 128).
constexpr uint8_t RTP_PT_RETRANS_OFFSET = 100;

constexpr int RTP_FIXED_HEADER_LEN = 12;
constexpr int RTP_SEND_HEADER_LEN = 20;  // fixed header + one-word FEC extension
constexpr uint16_t RTP_FEC_EXT_PROFILE = 18;
constexpr uint16_t RTP_FEC_EXT_WORDS = 1;
constexpr int RTP_MAX_CSRC = 15;

// Loss simulator modes.
constexpr int32_t RTP_LOSS_OFF = 0;
constexpr int32_t RTP_LOSS_EVERY_NTH = 1;  // drops datagram 0, n, 2n, ... (n = parameter)
constexpr int32_t RTP_LOSS_PERCENT = 2;    // drops exactly `parameter` of every 100, at random

// The header fields as the codec builds and parses them.
struct T_RtpPara {
    uint32_t timestamp;
    int32_t marker;       // 0 or 1
    uint8_t payloadType;  // low seven bits are used
    int32_t csrcCount;
    uint32_t csrcList[RTP_MAX_CSRC];  // host order; the first csrcCount are used
    uint16_t extProfile;
    uint16_t extLen;   // 32-bit words
    uint8_t* extData;  // null: no extension
    uint32_t ssrc;
    uint16_t seq;
    int32_t headerLen;  // bytes
    int32_t totalLen;   // bytes of the datagram
};

// The open codec's state.
struct T_RtpHandle {
    uint32_t ssrc;
};

// The loss simulator's draw without replacement: each cycle of 100 draws
// yields every value 0..99 once.
struct T_LossPool {
    int32_t remaining;
    std::vector<int32_t> values;
};

void LossPool_Init(T_LossPool* pool);
int32_t LossPool_Pick(T_LossPool* pool);
void LossPool_Free(T_LossPool* pool);

// Writes the header bytes of para (SSRC from the handle); 0, or -1 for a null
// argument. The header buffer must hold MDrtpHeaderLength(para) bytes.
int MDrtpBuildHeader(uint8_t* header, const T_RtpPara* para, const T_RtpHandle* handle);
// Checks and reads a received header into para; 0 or -1. `codec` is the
// channel's media payload type. A header longer than the datagram or than
// MAX_HEADER_LEN is refused. The CSRCs are copied out in host order; the
// datagram is not changed. Only null arguments are logged: the channel's
// MDrtpUnpack says why a received header was refused, rate-limited.
int MDrtpParseHeader(T_RtpPara* para, uint8_t* datagram, int32_t length, int32_t codec);
// Computes para's header length, stores it in para->headerLen and returns it.
// Offered; nothing in this system calls it.
int MDrtpHeaderLength(T_RtpPara* para);
// The four FEC bytes of a parsed header: the first extension word when the
// profile is 18 and the extension holds at least one word, else four zeros.
void MDrtpFecBytes(const T_RtpPara* para, uint8_t out[4]);
// Copies a received datagram, whose header para describes, into a packet
// buffer: its payload at the buffer's payload area, the raw header in the
// room in front of it, the buffer's fields from para (a retransmitted copy's
// payload type lowered by 100). 0, or -1 when the datagram does not fit the
// buffer or its header is longer than the room keeps intact.
int MDrtpFillBuffer(T_PacketBuffer* buffer, const uint8_t* datagram, const T_RtpPara& para);
// True when the channel with media type `codec` accepts `payloadType`.
bool MDrtpAcceptsPayloadType(int32_t payloadType, int32_t codec);

class CSDRtp {
public:
    // clock: for the rate of the log lines about refused headers (null: the
    // real clock).
    explicit CSDRtp(int32_t payloadType, ISDClock* clock = nullptr);
    virtual ~CSDRtp();
    CSDRtp(const CSDRtp&) = delete;
    CSDRtp& operator=(const CSDRtp&) = delete;

    // Stores the sender and opens the handle; 0, or -1 ("MDrtpOpen failed!").
    int MDrtpStart(SendFunc sendFn, void* sendUser);
    // Allocates the handle with a fresh SSRC; switches the loss simulator off.
    T_RtpHandle* MDrtpOpen();
    int MDrtpClose();
    // Writes para's header at the end of the 48-byte room and sends room-end
    // header + payload as one datagram. `length` is 48 + payload length. The
    // room's 48 bytes are the same afterwards. copyBuffer (not the room) gets
    // the whole datagram, also when the simulator drops it.
    int MDrtpPack(T_RtpPara* para, uint8_t* room, uint8_t* copyBuffer, int32_t length, int32_t arg);
    // Writes the header that a packet buffer's fields describe (payload type,
    // marker, sequence number, time stamp, and the four FEC bytes as a
    // profile-18 extension of one word) into its header room and sends
    // header + payload. A copy buffer big enough gets the whole datagram and
    // its header and total lengths. 0, or -1.
    int MDrtpSendBuffer(T_PacketBuffer* packet, T_PacketBuffer* copy, int32_t arg);
    // Sends a finished datagram unchanged (retransmissions).
    int MDrtpSend(const uint8_t* datagram, int32_t length, int32_t arg);
    // Every datagram's single exit: loss simulator, then the sender, through
    // the channel's send order: the datagram is queued behind those output
    // before it and handed out once the caller's outermost transport call
    // has released its locks (at once when no such call is open). length
    // when passed on (also without a sender), 0 when dropped, -1 for bad
    // input.
    int MDrtpOutput(const uint8_t* buffer, int32_t length, int32_t arg);
    // Parses a received header; 0, or -1 with two lines, one that says why
    // and "Recv invalid rtp packet, maybe attack!!!!!!!!" (the first refusal
    // and then every 100th, a few a second at most).
    int MDrtpUnpack(uint8_t* datagram, int32_t length, T_RtpPara* para);
    // Mode and parameter of the loss simulator, also while datagrams are
    // being sent; returns 1. Opening the handle resets them, so set them
    // after the channel's create.
    int SetLossSimulate(int32_t mode, int32_t param);

    uint32_t GetSsrc() const { return m_hRTP != nullptr ? m_hRTP->ssrc : 0; }
    int32_t GetPayloadType() const { return m_nPayloadType; }

protected:
    bool ShouldDrop();

    int32_t m_nPayloadType;  // 12, 14 or 24
    T_RtpHandle* m_hRTP;     // null while stopped
    // The loss simulator's mode (high word) and parameter (low word), set by
    // the owner's thread while the senders read it: one word, so that a
    // sender never pairs the mode of one setting with another's parameter.
    std::atomic<uint64_t> m_lossSetting{0};
    uint32_t m_nSendCount;  // datagrams offered since the handle was opened
    T_LossPool m_tLossPool;
    SendFunc m_pSendFunc;
    void* m_pSendUser;
    // Shared with the drains queued on the sending threads, which may run
    // after the channel has gone.
    std::shared_ptr<CSDSendOrder> m_sendOrder;
    CSDLogEvery m_badHeaderLog;
};
