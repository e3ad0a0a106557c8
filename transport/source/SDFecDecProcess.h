// FEC decoder of one media channel.
//
// The reorder buffer releases the channel's packets in sequence order and the
// channel hands each one to FecDecode_Input. Packets of a group without a gap
// go on at once (OnFecOutput). From the first gap the group's later packets
// are held; as soon as enough media and parity packets are present, the
// missing media packets are rebuilt with the Vandermonde code, their RTP
// headers re-read, and everything not yet handed on goes on in position order.
// A group that is never rebuilt is flushed when the next group begins, or
// by FecDecode_Expire once its wait is over and nothing more comes: the
// received packets go on, the losses are counted and OnFecLoss is called.
//
// Taking a stream up: the first media packet opens its group from its first
// position, so that the parity rebuilds positions sent before the first
// packet seen, as long as the group's planned parity can; losses before the
// first packet seen are not counted and not reported.
//
// A packet that comes after the reorder buffer has passed over it joins its
// group while the group is still collected. On a channel that passes its gaps
// without waiting (audio) such a packet is also taken when its position was
// given up without going on (the next group had begun, or the group's wait
// had ended): it goes on once, when it comes, behind the packets that
// overtook it on the way.
//
// A packet of a group that is neither the current one nor the next (a group
// skipped, a new stream, or a forged number) is kept aside until the next
// packet: when that one continues its group, the stream went there and both
// are taken; otherwise it goes on unprotected and the current group stays.
//
// The decoder never copies packet data: its tables point into the packets'
// own buffers, and every packet it keeps holds one extra reference, dropped
// when the group is flushed or released. Rebuilt packets take fresh buffers
// from the channel's pool (GetFreeBuffer).
//
// A group that its sender finished early (the stream stopped or paused
// inside it) has parity whose head gives a size k' below the k its media
// packets carry: the group then counts k' positions, those from k' on will
// not come (one that does is dropped), and it is rebuilt with k'. The head is
// taken only when k' does not cut off a position already received.
//
// No lock: everything runs on the channel's receive thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "SDClock.h"
#include "SDFecEncProcess.h"
#include "SDFecGroupPositions.h"
#include "SDLogEvery.h"
#include "SDPacketBufman.h"
#include "SDVanderCode.h"

// The state of the current group. Positions index the media table, parity
// indexes the parity table; both tables have MAX_GROUP_SIZE slots.
struct T_FecDecGroup {
    // A received packet: data = its RTP header, length = header + payload + 8,
    // present = 1. A slot prepared for a rebuild: data = a fresh buffer's
    // payload, present = 0.
    T_FecPacketDesc media[MAX_GROUP_SIZE];
    // data = payload + parity head length; length = the head's length entry.
    T_FecPacketDesc parity[MAX_GROUP_SIZE];
    // For each kept media packet, the 48 bytes in front of its payload as they
    // were when it was kept, and as they were just before a rebuild.
    uint8_t storeCopy[MAX_GROUP_SIZE][MAX_HEADER_LEN];
    uint8_t recoverCopy[MAX_GROUP_SIZE][MAX_HEADER_LEN];
    // 1 while a media slot shows the coder its store copy (its recovery copy
    // saved).
    uint8_t slotPrepared[MAX_GROUP_SIZE];
    // What became of each media position: received, held back, handed on,
    // given up, will not come, counted as lost; and the group before.
    CSDFecGroupPositions positions;
    int32_t armed;
    int32_t waitFirst;  // waiting for the first media packet
    uint8_t groupNo;    // 0: no group yet
    uint8_t k;          // group size; kept across groups for loss counting
    // The size that the group's media packets carry (0 until one came): k,
    // or more when the parity head shortened the group to k.
    uint8_t kDeclared;
    uint8_t m;       // parity count
    uint8_t kFixed;  // k was set by a packet of this group
    uint8_t mFixed;  // m and the parity head were set by a packet of this group
    uint8_t parityRecv;
    uint16_t parityHeadLen;
    int32_t packetSize;  // from the parity head: the longest protected packet
};

class CSDFecDecProcess {
public:
    // clock: the clock of the log lines' rate limit (null: the real clock).
    explicit CSDFecDecProcess(ISDClock* clock = nullptr);
    virtual ~CSDFecDecProcess();
    CSDFecDecProcess(const CSDFecDecProcess&) = delete;
    CSDFecDecProcess& operator=(const CSDFecDecProcess&) = delete;

    // Losses were counted for a group that was not rebuilt (when the loss
    // notification is on).
    virtual void OnFecLoss() {}
    // Hands one packet on. The decoder keeps or releases the buffer itself.
    virtual void OnFecOutput(T_PacketBuffer* packet) = 0;
    // A fresh buffer from the channel's pool, null when exhausted.
    virtual T_PacketBuffer* GetFreeBuffer() = 0;

    // Calls OnFecLoss whenever losses are counted (video with NACK on).
    void SetLossNotify(int32_t on) { m_nLossNotify = on != 0 ? 1 : 0; }

protected:
    friend struct FecDecImpl;
    friend int FecDecode_CreateNew(CSDFecDecProcess* dec);
    friend void FecDecode_Destroy(CSDFecDecProcess* dec);
    friend int FecDecode_Start(CSDFecDecProcess* dec);
    friend int FecDecode_Stop(CSDFecDecProcess* dec);
    friend void FecDecode_Input(CSDFecDecProcess* dec, T_PacketBuffer* packet);
    friend int FecDecode_InputLate(CSDFecDecProcess* dec, T_PacketBuffer* packet, int outOfOrder);
    friend int FecDecode_Expire(CSDFecDecProcess* dec, int streamPaused);
    friend void FecDecode_NewStream(CSDFecDecProcess* dec);
    friend int FecDecode_needWait(const T_PacketBuffer* packet, CSDFecDecProcess* dec);
    friend int FecDecode_cannotRecover(const T_PacketBuffer* packet, CSDFecDecProcess* dec);
    friend int FecDecode_GetStat(CSDFecDecProcess* dec, uint64_t* total, uint64_t* output);
    friend int FecDecode_GetGroupParam(CSDFecDecProcess* dec, int* k, int* m);
    friend void FecDecode_SetParam(CSDFecDecProcess* dec, int type);
    friend void FecDecode_GetParam(CSDFecDecProcess* dec, int type);
    friend void FecDecode_Disable(CSDFecDecProcess* dec);
    friend void FecDecode_SetInbandNack(CSDFecDecProcess* dec, int32_t on);
    friend void FecDecode_AddOutput(CSDFecDecProcess* dec);
    friend uint64_t FecDecode_GetLostCount(CSDFecDecProcess* dec);
    friend uint64_t FecDecode_GetRecoveredCount(const CSDFecDecProcess* dec);

    T_FecDecGroup* m_pDecGroup;
    T_VanderCtx* m_pDecCtx;
    uint8_t m_aDecWatermark[FEC_WATERMARK_LEN];
    uint8_t m_nLastParityCount;            // parity count of the last parity packet seen
    uint8_t m_bDecode;                     // 1 = decode
    std::atomic<uint64_t> m_nOutputCount;  // packets the channel accepted
    std::atomic<uint64_t> m_nLostCount;    // media packets counted as lost
    uint64_t m_nRecoveredCount;            // media packets rebuilt (the receive thread's)
    int32_t m_nDecInbandNack;              // 1: payload type 24 carries requests
    std::atomic<int32_t> m_nLossNotify;    // 1: call OnFecLoss; the hub may set it at any time
    // A packet of a group neither current nor next, kept (one reference)
    // until the next packet says whether the stream went there.
    T_PacketBuffer* m_pStray = nullptr;
    uint16_t m_usLastSeq = 0;  // of the last packet taken in, for the loss line
    ISDClock* m_pDecClock;
    // Per-packet faults, logged the first time and then every 100th of a
    // kind, at most a few a second (mutable: the reorder buffer's questions
    // count theirs too).
    mutable CSDLogEvery m_logBadFecBytes{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logBadMedia{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logBadParity{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logRecover{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logGroupLoss{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logDropped{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logBeyondEnd{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logCannotRecover{SD_LOG_EVERY_PACKETS, m_pDecClock};
    CSDLogEvery m_logLate{SD_LOG_EVERY_PACKETS, m_pDecClock};
    // Successful rebuilds: the first and every 100th.
    CSDLogEvery m_logRecovered{SD_LOG_EVERY_PACKETS, m_pDecClock};
};

// Builds the group and code contexts; 0, or -1 (logged) when an allocation
// failed.
int FecDecode_CreateNew(CSDFecDecProcess* dec);
void FecDecode_Destroy(CSDFecDecProcess* dec);
// Arms the decoder; it then waits for a first media packet. 0, or
// -1 without a group or code context. An armed decoder is left as it is.
int FecDecode_Start(CSDFecDecProcess* dec);
// Disarms and releases every packet of the current group; 0 or -1.
int FecDecode_Stop(CSDFecDecProcess* dec);
// Takes one packet released by the reorder buffer (and reports and in-band
// requests, which go straight on).
void FecDecode_Input(CSDFecDecProcess* dec, T_PacketBuffer* packet);
// A packet that the reorder buffer refused as late: taken like one in order
// when it belongs to the group being collected, which still lacks it and has
// not gone on; 1 then. With `outOfOrder` 1 (a channel that passes its gaps
// without waiting), a media packet whose position in the current or the
// previous group was given up without going on goes on at once, out of
// order; 1 then. Else 0 and nothing changes: the packet stays lost, and a
// loss already counted stays counted either way.
int FecDecode_InputLate(CSDFecDecProcess* dec, T_PacketBuffer* packet, int outOfOrder = 0);
// The owner calls this once nothing more has come for a gap's wait: a packet
// kept aside goes on, and the current group, when it still holds packets
// back, is rebuilt if it can be, else its held packets go on in order (the
// missing ones before them count as lost) and it stays open for later
// positions. A group whose parity has not begun is given up only when the
// stream has paused (streamPaused 1): the sender may not have sent the rest
// of its media yet. 1 when anything went on.
int FecDecode_Expire(CSDFecDecProcess* dec, int streamPaused);
// A new stream starts: the old stream's group and the packet kept aside are
// dropped without counting a loss (the reorder buffer drops what it held of
// the old stream too), and the next media packet opens a first group, as at
// the start, so that the group numbers between the two streams are not lost.
void FecDecode_NewStream(CSDFecDecProcess* dec);
// 1: the reorder buffer must keep waiting for the gap in front of this
// packet; 0: it may hand it on at once. Before the first group, the gap in
// front of the first packet is what the sender sent before: nothing of the
// group can be missing in front of a media packet at position 0 whose group
// carries parity.
int FecDecode_needWait(const T_PacketBuffer* packet, CSDFecDecProcess* dec);
// 1: FEC cannot rebuild the packets missing in front of this one, so a NACK
// is worth sending; 0: it can, or the counts are inconsistent.
int FecDecode_cannotRecover(const T_PacketBuffer* packet, CSDFecDecProcess* dec);
// Offered; nothing in this system calls the next six.
// output = packets output; total = output + lost (1 when both are 0). 1.
int FecDecode_GetStat(CSDFecDecProcess* dec, uint64_t* total, uint64_t* output);
// The current k and the last parity packet's count; 1, or 0 when k is 0.
int FecDecode_GetGroupParam(CSDFecDecProcess* dec, int* k, int* m);
void FecDecode_SetParam(CSDFecDecProcess* dec, int type);
void FecDecode_GetParam(CSDFecDecProcess* dec, int type);
void FecDecode_Disable(CSDFecDecProcess* dec);
void FecDecode_SetInbandNack(CSDFecDecProcess* dec, int32_t on);
// The channel counts every packet it accepts from OnFecOutput.
void FecDecode_AddOutput(CSDFecDecProcess* dec);
uint64_t FecDecode_GetLostCount(CSDFecDecProcess* dec);
// Media packets rebuilt so far; read on the receive thread, or once it has
// stopped putting packets.
uint64_t FecDecode_GetRecoveredCount(const CSDFecDecProcess* dec);
// The offset of the first watermark in a rebuilt packet of `size` bytes,
// 0 when there is none.
int FecDecode_FindWatermark(const uint8_t* data, int size);
