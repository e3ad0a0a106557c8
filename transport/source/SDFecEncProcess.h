// FEC encoder and store of sent packets of one media channel.
//
// Every outgoing packet passes through FecEncode_encode: the encoder numbers
// it into an FEC group (group number, group size k, position), writes these
// into the packet's four FEC bytes, has the channel send it (SendRtp) and
// keeps a copy of the datagram as sent. When the group is full it computes
// the group's m parity packets with the Vandermonde code and sends them as
// payload type 16. It also keeps the last sent datagrams in a fixed ring (the
// store) and serves the peer's retransmission requests from it, one queued
// request before each outgoing packet, resending stored datagrams unchanged
// (SendRaw).
//
// A group that stays short of its size (the stream stops or pauses inside
// it) can be finished early (FecEncode_Flush): its parity is computed over
// the k' media packets sent so far and carries k' in its head, so that a
// receiver rebuilds the group with k'; the next packet starts a new group,
// as after a full one.
//
// Wire formats written here and read by the FEC decoder:
//
//   FEC bytes (RTP extension of profile 18):
//     media    group number 1..255, k, position 0..k-1, planned m (0: FEC off)
//     parity   group number, m, parity index 0..m-1, m
//     report (22) and in-band request (24): four zeros
//
//   Parity payload: a 7-byte head, big-endian, then the parity bytes
//     0  2  packet size: the longest protected packet of the group
//     2  2  length of parity packets 0..m-2 (the packet size)
//     4  2  length of the last parity packet (the packet size)
//     6  1  group size k
//
//   Protected packet: the whole datagram as sent, FEC_WATERMARK, zeros up to
//   the packet size. The watermark is never sent; it lets the receiver find
//   a rebuilt packet's true length.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "SDClock.h"
#include "SDLogEvery.h"
#include "SDNackRequest.h"
#include "SDPacketBufman.h"
#include "SDVanderCode.h"

constexpr uint8_t FEC_WATERMARK[8] = {0xAA, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xAA};
constexpr int FEC_WATERMARK_LEN = 8;
// A payload must be below this to be protected (at most 2012 bytes).
constexpr int MAX_FEC_SRC_PKT_LEN = 2013;
constexpr int FEC_PARITY_HEAD_LEN = 7;

constexpr int FEC_MIN_GROUP_SIZE = 8;
constexpr int FEC_DEFAULT_GROUP_SIZE = 28;
constexpr int FEC_MIN_REDUNDANCY = 10;
constexpr int FEC_DEFAULT_REDUNDANCY = 30;
constexpr int FEC_MAX_REDUNDANCY = 100;
// Frame-aligned sizing looks for a divisor from here downwards.
constexpr int FEC_DYNAMIC_SIZE_CEILING = 64;
// A remainder this small is left for the frame's last group.
constexpr int FEC_DYNAMIC_SMALL_TAIL = 12;

// FecEncode_SetParam / FecEncode_GetParam types.
constexpr int FEC_PARAM_REDUNDANCY = 0;
constexpr int FEC_PARAM_GROUP_SIZE = 1;

constexpr uint32_t FEC_STORE_MAGIC = 0xFABC1234;
// Largest datagram a store entry holds.
constexpr int FEC_STORE_DATAGRAM_BYTES = 2050;
// Entries of the request ring and of the repeat table.
constexpr int NACK_REQUEST_RING_SIZE = 20;

// The parity head in host order.
struct T_FecParityHead {
    uint16_t packetSize;
    uint16_t parityLen;
    uint16_t lastParityLen;
    uint8_t groupSize;
};

// Reads a parity head from the start of a parity payload; false when fewer
// than 7 bytes are given.
bool FecParityHead_Read(const uint8_t* payload, size_t len, T_FecParityHead* out);
// Writes the 7 head bytes.
void FecParityHead_Write(const T_FecParityHead& head, uint8_t out[FEC_PARITY_HEAD_LEN]);

// One entry of the store of sent datagrams. The datagram is kept in its
// retransmitted form: payload type raised by 100 (mod 128), marker kept.
struct T_LocalSaveRtpPacket {
    uint32_t magic;      // FEC_STORE_MAGIC when the entry holds a datagram, else 0
    uint32_t storeTime;  // millisecond clock when stored
    uint32_t len;        // datagram bytes
    uint16_t seq;
    uint8_t data[FEC_STORE_DATAGRAM_BYTES];
};

// The state of the group being built.
struct T_FecEncGroup {
    T_FecPacketDesc media[MAX_GROUP_SIZE];  // send copies, data = datagram + watermark
    // Filled by vandermonde_encode with the code context's own buffers, which
    // stay with the context and are rewritten group after group.
    T_FecPacketDesc parity[MAX_GROUP_SIZE];
    // The send copies, one per position, made when first needed and kept
    // from group to group until the encoder is freed; the media entries point
    // into them. Bytes of copy i beyond copyDirty[i] are zero, as the code
    // needs them up to the group's packet size.
    T_PacketBuffer* copies[MAX_GROUP_SIZE];
    int32_t copyDirty[MAX_GROUP_SIZE];
    // The copy the parity datagrams are stored from, kept likewise.
    T_PacketBuffer* parityCopy;
    int32_t armed;
    int32_t newGroup;         // 1: the next protected packet starts a group
    uint8_t redundancy;       // configured, per cent (10..100)
    uint8_t groupRedundancy;  // of the current group
    int32_t packetSize;       // longest protected packet of the group so far
    uint8_t groupNo;          // 1..255; 0 before the first group
    uint8_t configuredSize;   // configured group size (8..76)
    uint8_t position;         // of the current packet in its group
    // The group's last protected packet: the parity of a group finished early
    // takes its time stamp and the numbers after it.
    uint16_t lastSeq;
    uint32_t lastTimestamp;
};

class CSDFecEncProcess {
public:
    // storeSize: entries of the store of sent datagrams; 0 = no store, and
    // the peer's requests are then ignored. clock: the millisecond clock for
    // the store times (null: the system clock).
    explicit CSDFecEncProcess(int32_t storeSize, ISDClock* clock = nullptr);
    virtual ~CSDFecEncProcess();
    CSDFecEncProcess(const CSDFecEncProcess&) = delete;
    CSDFecEncProcess& operator=(const CSDFecEncProcess&) = delete;

    // The peer asked for a key frame.
    virtual void OnRemoteIdrRequest() {}
    // Writes the RTP header from the packet's fields and sends it. With a
    // copy buffer, the finished datagram is copied into the copy's payload and
    // the copy's payload length set to the datagram's length. 0 sent, -1 failed.
    virtual int SendRtp(T_PacketBuffer* packet, T_PacketBuffer* copy, int32_t arg) = 0;
    // Sends a finished datagram unchanged. 0 or -1.
    virtual int SendRaw(const uint8_t* datagram, int32_t len, int32_t arg) = 0;

    // Frame-aligned group sizing on or off (on from create).
    void SetDynamicGroupSize(int32_t on);

protected:
    friend struct FecEncImpl;
    friend int FecEncode_CreateNew(CSDFecEncProcess* enc, int32_t storeSize);
    friend void FecEncode_Free(CSDFecEncProcess* enc);
    friend int FecEncode_Start(CSDFecEncProcess* enc);
    friend int FecEncode_Stop(CSDFecEncProcess* enc);
    friend int FecEncode_SetParam(CSDFecEncProcess* enc, int type, int value);
    friend  // Offered; nothing in this system calls it.
        int
        FecEncode_GetParam(CSDFecEncProcess* enc, int type);
    friend int FecEncode_encode(CSDFecEncProcess* enc, T_PacketBuffer* packet, uint16_t* seqCounter,
                                int32_t arg, int32_t sliceCount, int32_t sliceIndex);
    friend int FecEncode_EmitParity(CSDFecEncProcess* enc, T_PacketBuffer* last,
                                    uint16_t* seqCounter, int32_t arg);
    friend int FecEncode_Flush(CSDFecEncProcess* enc, uint16_t* seqCounter, int32_t arg);
    friend int FecEncode_PackParityHeader(CSDFecEncProcess* enc, uint8_t* payload,
                                          int32_t parityLen, int32_t lastParityLen);
    friend void FecEncode_RecvRemoteRequest(const T_NackRequest* request, CSDFecEncProcess* enc);
    friend void FecEncode_GetRequestCounts(CSDFecEncProcess* enc, uint32_t* retrans, uint32_t* idr);
    friend uint32_t FecEncode_GetResentCount(const CSDFecEncProcess* enc);
    friend void FecEncode_SetFecSwitch(CSDFecEncProcess* enc, uint8_t value);
    friend void FecEncode_ResetParam(CSDFecEncProcess* enc);
    friend void FecEncode_FreeHeldCopies(CSDFecEncProcess* enc);
    friend void FecEncode_SetInbandNack(CSDFecEncProcess* enc, int32_t on);

    T_FecEncGroup* m_pEncGroup;  // guarded by m_csEncoder
    T_VanderCtx* m_pEncCtx;      // guarded by m_csEncoder
    uint8_t m_aWatermark[FEC_WATERMARK_LEN];
    std::mutex m_csEncoder;
    uint8_t m_bFecSwitch;       // 1 = protect; guarded by m_csEncoder
    uint8_t m_bGroupFecSwitch;  // the switch of the current group
    uint8_t m_nCurGroupSize;    // size of the current group

    // The store: written only by the encode, under m_csEncoder.
    T_LocalSaveRtpPacket* m_pStore;
    int32_t m_nStoreSize;
    int32_t m_nStoreWrite;  // the next entry to write

    // Requests waiting to be served: written by the receive thread, taken by
    // the encode; guarded by m_csNackRing. When full, the oldest is replaced.
    T_NackRequest* m_ptNackRequestFromRemote;
    int32_t m_nNackRingWrite;
    int32_t m_nNackRingRead;
    int32_t m_nNackRingCount;
    std::mutex m_csNackRing;
    // The last request messages seen, to drop repeats: written by the
    // receive thread, cleared by a restart; guarded by m_csNackRing.
    T_NackRequest* m_ptNackRequestRecv;
    int32_t m_nNackRecvWrite;

    std::atomic<uint32_t> m_nRetransRequests;  // read by other threads
    std::atomic<uint32_t> m_nIdrRequests;
    std::atomic<uint32_t> m_nResentPackets;  // stored datagrams sent again
    int32_t m_nInbandNack;                   // 1: payload type 24 carries requests in this channel
    int32_t m_nDynamicGroupSize;             // 1: align groups to the slices of a frame
    ISDClock* m_pClock;
    // The peer's requests are per-datagram input: their faults are logged
    // the first time and then every 100th, a few a second at most; the
    // debug lines of the requests taken and served, a few a second.
    CSDLogEvery m_logBadRequest{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logUnservedRequest{SD_LOG_EVERY_PACKETS, m_pClock};
    CSDLogEvery m_logRequestTrace{1, m_pClock};
};

// Builds the encoder's state; 0, or -1 when an allocation failed (logged).
int FecEncode_CreateNew(CSDFecEncProcess* enc, int32_t storeSize);
void FecEncode_Free(CSDFecEncProcess* enc);
// Arms the encoder and clears the store and the request tables; 0, or -1
// without a group or code context.
int FecEncode_Start(CSDFecEncProcess* enc);
// Disarms and frees the group's copies; 0, or -1 without a group context.
int FecEncode_Stop(CSDFecEncProcess* enc);
// type 0: redundancy in per cent (below 10 -> 30, above 100 -> 100); type 1:
// group size (clamped to 8..76, logged); a new group size abandons the
// current group. 0, or -1 for an unknown type or no group context.
int FecEncode_SetParam(CSDFecEncProcess* enc, int type, int value);
int FecEncode_GetParam(CSDFecEncProcess* enc, int type);
// Protects, sends and stores one packet (see the file comment). seqCounter
// is the channel's sequence counter, advanced once per parity packet. The
// result is the send result (0 / -1) or, at the end of a group, the parity
// computation's (0 or a code of the Vandermonde coder).
int FecEncode_encode(CSDFecEncProcess* enc, T_PacketBuffer* packet, uint16_t* seqCounter,
                     int32_t arg, int32_t sliceCount, int32_t sliceIndex);
// Computes and sends the parity packets of the full group whose last media
// packet is `last`. Caller holds the encoder lock.
int FecEncode_EmitParity(CSDFecEncProcess* enc, T_PacketBuffer* last, uint16_t* seqCounter,
                         int32_t arg);
// Finishes a protected group that is still short of its size: its parity,
// computed over the k' media packets sent so far with k' in the parity head,
// goes out behind the last of them (numbers from seqCounter, which must
// still be that packet's number + 1), and the next packet starts a new
// group. The parity count is the one the media packets announced (their
// fourth FEC byte), at most k': a receiver decided by it whether to ask for
// a lost packet again. k' (> 0) when parity went out; 0 when no such group
// is open; a negative code when the parity could not be made or numbered
// (logged; the group is abandoned). Takes the encoder lock.
int FecEncode_Flush(CSDFecEncProcess* enc, uint16_t* seqCounter, int32_t arg);
// Writes the parity head of the current group; 7, or -1.
int FecEncode_PackParityHeader(CSDFecEncProcess* enc, uint8_t* payload, int32_t parityLen,
                               int32_t lastParityLen);
// Takes one of the peer's request messages (already checked for length and
// magic): repeats are dropped, retransmissions queued, key-frame requests
// passed to OnRemoteIdrRequest. Receive thread.
void FecEncode_RecvRemoteRequest(const T_NackRequest* request, CSDFecEncProcess* enc);
void FecEncode_GetRequestCounts(CSDFecEncProcess* enc, uint32_t* retrans, uint32_t* idr);
// Datagrams sent again from the store for the peer's requests since Start:
// what a sender knows it repaired.
uint32_t FecEncode_GetResentCount(const CSDFecEncProcess* enc);
void FecEncode_SetFecSwitch(CSDFecEncProcess* enc, uint8_t value);
// Offered; nothing in this system calls these.
void FecEncode_ResetParam(CSDFecEncProcess* enc);
void FecEncode_FreeHeldCopies(CSDFecEncProcess* enc);
void FecEncode_SetInbandNack(CSDFecEncProcess* enc, int32_t on);
