/*
 * Groups outgoing media packets for forward error correction and keeps what is needed to answer
 * retransmission requests. FecEncode_encode stamps each media packet with four FEC bytes (group
 * number, size, position, planned parity count), sends it through SendRtp with a kept copy, and
 * once the group is full computes the parity over those copies with the Vandermonde encoder and
 * sends it right behind the last media packet; FecEncode_Flush closes a partly filled group the
 * same way with a smaller k. Datagrams that were sent are also written into a ring store with a
 * raised payload type. Requests from the remote side are deduplicated and queued by
 * FecEncode_RecvRemoteRequest, and each encode call serves at most one of them from the store. The
 * encoder state is guarded by m_csEncoder and the request tables by m_csNackRing; where both are
 * held, the encoder lock is always taken first.
 */
#include "SDFecEncProcess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "SDByteWriter.h"
#include "SDLog.h"
#include "SDRtp.h"
#include "SDSeqNum.h"
#include "SDVanderEnc.h"

namespace {

// A datagram kept for retransmission carries the raised payload type, so
// that the receiver can tell a resent copy from the first sending.
uint8_t RaisedPayloadTypeByte(uint8_t byte1) {
    // The marker bit (0x80) is kept as it is; only the 7-bit payload type is shifted, and the
    // modulo keeps the result within 0..127.
    const int raised = ((byte1 & 0x7f) + RTP_PT_RETRANS_OFFSET) % 128;
    return static_cast<uint8_t>((byte1 & 0x80) | raised);
}

int Clamp(int value, int low, int high) {
    return std::min(std::max(value, low), high);
}

uint8_t PlannedParityCount(int groupSize, int redundancy) {
    // Rounds the per cent share half up: k 10 at 25 % gives (250 + 50) / 100 = 3, and k 5 at 30 %
    // gives (150 + 50) / 100 = 2.
    return static_cast<uint8_t>((redundancy * groupSize + 50) / 100);
}

// A kept buffer, made when the slot is still empty; null when memory is short.
T_PacketBuffer* KeptBuffer(T_PacketBuffer*& slot) {
    // The slot keeps the buffer across groups; only FreeKeptCopies frees it.
    if (slot == nullptr) {
        slot = GetFecPacketBuf();
    }
    return slot;
}

}  // namespace

// Reads three big-endian 16-bit fields and one byte, 7 bytes in all, in the same order
// FecParityHead_Write puts them.
bool FecParityHead_Read(const uint8_t* payload, size_t len, T_FecParityHead* out) {
    if (payload == nullptr || out == nullptr) {
        return false;
    }
    SDByteReader reader(payload, len);
    T_FecParityHead head{};
    head.packetSize = reader.Be16();
    head.parityLen = reader.Be16();
    head.lastParityLen = reader.Be16();
    head.groupSize = reader.U8();
    // *out is written only after this check passes, so a short buffer leaves the caller's head
    // unchanged.
    if (!reader.ok()) {
        return false;
    }
    *out = head;
    return true;
}

void FecParityHead_Write(const T_FecParityHead& head, uint8_t out[FEC_PARITY_HEAD_LEN]) {
    SDByteWriter writer(out, FEC_PARITY_HEAD_LEN);
    writer.Be16(head.packetSize);
    writer.Be16(head.parityLen);
    writer.Be16(head.lastParityLen);
    writer.U8(head.groupSize);
}

// The encoder's internal steps; every one runs under the encoder lock.
struct FecEncImpl {
    // Reports always bypass grouping, and requests do so only while in-band NACK is on; such
    // packets take no group position and go out with zeroed FEC bytes.
    static bool IsControlPacket(const CSDFecEncProcess* enc, const T_PacketBuffer* packet) {
        return packet->payloadType == RTP_PT_REPORT ||
               (packet->payloadType == RTP_PT_REQUEST && enc->m_nInbandNack != 0);
    }

    // Frame-aligned sizing keeps a group from straddling two frames where it
    // can, so that a lost frame costs one group rather than two.
    static int ChooseGroupSize(const CSDFecEncProcess* enc, int32_t sliceCount,
                               int32_t sliceIndex) {
        // Picks the size of a new group from the slices left in the current frame: rest counts
        // this slice and those after it. When rest fits in one group, that group covers the
        // frame's remainder. When it does not, sizes from the ceiling down to k0 + 1 are tried,
        // and the first one is taken whose remainder rest % e is either a full group (at least k0)
        // or small enough to count as the tail. Without a slice count, with sizing off, or with k0
        // already at the ceiling, k0 is used.
        const int k0 = enc->m_pEncGroup->configuredSize;
        if (enc->m_nDynamicGroupSize == 0 || sliceCount == 0) {
            return k0;
        }
        // Computed in 64 bits so that the subtraction cannot overflow; a slice index at or past
        // the count gives rest <= 0 and so k0.
        const int64_t rest = int64_t{sliceCount} - sliceIndex;
        if (rest <= k0) {
            return k0;
        }
        if (rest <= MAX_GROUP_SIZE) {
            return static_cast<int>(rest);
        }
        if (k0 >= FEC_DYNAMIC_SIZE_CEILING) {
            return k0;
        }
        for (int e = FEC_DYNAMIC_SIZE_CEILING; e > k0; --e) {
            const int64_t tail = rest % e;
            if (tail >= k0 || tail <= FEC_DYNAMIC_SMALL_TAIL) {
                return e;
            }
        }
        return k0;
    }

    static void StartGroup(CSDFecEncProcess* enc, int32_t sliceCount, int32_t sliceIndex) {
        T_FecEncGroup* g = enc->m_pEncGroup;
        enc->m_nCurGroupSize = static_cast<uint8_t>(ChooseGroupSize(enc, sliceCount, sliceIndex));
        g->packetSize = 0;
        // Numbers run from 1 to 255 and then start again at 1, so 0 is never sent; Start sets 0 so
        // that the first group gets 1.
        g->groupNo = g->groupNo >= 255 ? 1 : static_cast<uint8_t>(g->groupNo + 1);
        g->position = 0;
        g->newGroup = 0;
        // Redundancy and the switch are fixed for the whole group, so that a change made mid-group
        // does not alter the parity count already announced in fec[3] of packets that have gone
        // out.
        g->groupRedundancy = g->redundancy;
        enc->m_bGroupFecSwitch = enc->m_bFecSwitch;
    }

    static void WriteMediaFecBytes(const CSDFecEncProcess* enc, T_PacketBuffer* packet) {
        const T_FecEncGroup* g = enc->m_pEncGroup;
        packet->fec[0] = g->groupNo;
        packet->fec[1] = enc->m_nCurGroupSize;
        packet->fec[2] = g->position;
        // An unprotected group announces 0 parity packets.
        packet->fec[3] = enc->m_bGroupFecSwitch != 0
                             ? PlannedParityCount(enc->m_nCurGroupSize, g->groupRedundancy)
                             : 0;
    }

    // Lets go of the group's packets: the send copies stay with the group
    // state and the parity buffers with the code context, for the next group.
    static void FreeHeldCopies(CSDFecEncProcess* enc) {
        T_FecEncGroup* g = enc->m_pEncGroup;
        // Only the descriptors are cleared; no buffer is freed here.
        std::fill(std::begin(g->media), std::end(g->media), T_FecPacketDesc{});
        std::fill(std::begin(g->parity), std::end(g->parity), T_FecPacketDesc{});
    }

    static void FreeKeptCopies(T_FecEncGroup* g) {
        // Frees the per-position send copies and the parity store copy; KeptBuffer allocates them
        // again when they are next needed.
        for (T_PacketBuffer*& copy : g->copies) {
            std::free(copy);
            copy = nullptr;
        }
        std::free(g->parityCopy);
        g->parityCopy = nullptr;
    }

    // The group gets no parity; the next protected packet starts a new one.
    static void AbandonGroup(CSDFecEncProcess* enc) {
        // The decoder sees a group that has no parity; the next encode call runs StartGroup.
        enc->m_pEncGroup->newGroup = 1;
        FreeHeldCopies(enc);
    }

    // Keeps a sent datagram in the store, overwriting the oldest entry.
    static void StoreDatagram(CSDFecEncProcess* enc, const uint8_t* datagram, int32_t len,
                              uint16_t seq) {
        // Without a store nothing is kept, and no packet can be retransmitted.
        if (enc->m_pStore == nullptr || enc->m_nStoreSize <= 0) {
            return;
        }
        // A datagram that is too short or too long for an entry is not stored, so its number
        // cannot be resent.
        if (len < RTP_FIXED_HEADER_LEN || len > FEC_STORE_DATAGRAM_BYTES) {
            SDLOG_ERROR("Store rtp packet seq:%d with invalid len:%d (max %d)!", seq, len,
                        FEC_STORE_DATAGRAM_BYTES);
            return;
        }
        T_LocalSaveRtpPacket& entry = enc->m_pStore[enc->m_nStoreWrite];
        entry.seq = seq;
        entry.storeTime = enc->m_pClock->NowMs();
        // The magic marks an entry as filled; ResendRange relies on it to tell a full ring from a
        // partly filled one.
        entry.magic = FEC_STORE_MAGIC;
        std::memcpy(entry.data, datagram, static_cast<size_t>(len));
        // Only the stored copy gets the raised type; the datagram already sent keeps its own.
        entry.data[1] = RaisedPayloadTypeByte(entry.data[1]);
        entry.len = static_cast<uint32_t>(len);
        enc->m_nStoreWrite = (enc->m_nStoreWrite + 1) % enc->m_nStoreSize;
    }

    // After SendRtp the copy must hold a datagram with room for the watermark.
    static bool CopyHoldsDatagram(const T_PacketBuffer* copy) {
        // SendRtp must have written at least a fixed RTP header and left room for the watermark
        // that KeepProtectedCopy appends.
        return copy->payloadLen >= RTP_FIXED_HEADER_LEN &&
               copy->payloadLen <= copy->capacity - FEC_WATERMARK_LEN;
    }

    // Makes the send copy the group's entry at its position, zero behind
    // its datagram and watermark (a kept copy still holds an older one there).
    static void KeepProtectedCopy(CSDFecEncProcess* enc, T_PacketBuffer* copy) {
        T_FecEncGroup* g = enc->m_pEncGroup;
        // Every protected copy ends with the watermark, so a packet rebuilt from the parity
        // carries it as well.
        std::memcpy(copy->payload + copy->payloadLen, enc->m_aWatermark, FEC_WATERMARK_LEN);
        copy->payloadLen += FEC_WATERMARK_LEN;
        // copyDirty remembers how far this slot's buffer was filled the last time. The parity
        // covers packetSize bytes of every copy, so bytes past a shorter datagram must be zero: a
        // slot that held 900 bytes and now holds 600 has bytes 600..899 cleared, and copyDirty
        // becomes 600.
        int32_t& dirty = g->copyDirty[g->position];
        if (dirty > copy->payloadLen) {
            std::memset(copy->payload + copy->payloadLen, 0,
                        static_cast<size_t>(dirty - copy->payloadLen));
        }
        dirty = copy->payloadLen;
        // The descriptor points into the copy's own payload; the data is not duplicated.
        g->media[g->position] = T_FecPacketDesc{copy->payload, copy->payloadLen, 1, copy};
        // The longest copy in the group sets the length the parity covers, and that length goes
        // into the parity head.
        g->packetSize = std::max(g->packetSize, copy->payloadLen);
    }

    static int SendProtected(CSDFecEncProcess* enc, T_PacketBuffer* packet, uint16_t* seqCounter,
                             int32_t arg) {
        T_FecEncGroup* g = enc->m_pEncGroup;
        T_PacketBuffer* copy = nullptr;
        // An oversized packet, a position beyond the table, or a missing buffer each abandon the
        // group; the packet still goes out, unprotected, with the FEC bytes already written.
        if (packet->payloadLen >= MAX_FEC_SRC_PKT_LEN) {
            SDLOG_ERROR("FEC FecEncode_encode: Packet buffer size %d is bigger than request:%d!",
                        packet->payloadLen, MAX_FEC_SRC_PKT_LEN);
        } else if (g->position >= MAX_GROUP_SIZE) {
            SDLOG_ERROR("FEC group index%d More Than MAX_GROUP_SIZE=%d!", g->position,
                        MAX_GROUP_SIZE);
        } else {
            copy = KeptBuffer(g->copies[g->position]);
            if (copy == nullptr) {
                SDLOG_ERROR("FEC Get PakcetBuffer len=%d Failed!", PACKET_BUFFER_CAPACITY);
            }
        }
        if (copy == nullptr) {
            AbandonGroup(enc);
            return enc->SendRtp(packet, nullptr, arg);
        }
        // The length is reset so that the check after SendRtp sees only what this send wrote into
        // the copy.
        copy->payloadLen = 0;
        const int sent = enc->SendRtp(packet, copy, arg);
        if (!CopyHoldsDatagram(copy)) {
            // Parity over a slot without its datagram would rebuild garbage.
            SDLOG_ERROR("FEC send copy of seq:%d holds no datagram (len:%d), group dropped!",
                        packet->seq, copy->payloadLen);
            // Marking the whole capacity as dirty makes the next use of this slot zero everything
            // past its new datagram.
            g->copyDirty[g->position] = copy->capacity;  // what was written is not known
            AbandonGroup(enc);
            return sent;
        }
        // SendRtp returns 0 on success, and only datagrams that were actually sent are stored.
        if (sent == 0) {
            StoreDatagram(enc, copy->payload, copy->payloadLen, packet->seq);
        }
        // The copy is kept even when the send failed, so the parity still covers this position.
        KeepProtectedCopy(enc, copy);
        // Flush needs these to number and time-stamp the parity of a group that ends early.
        g->lastSeq = packet->seq;
        g->lastTimestamp = packet->timestamp;
        // Until the last position is reached the send result is returned as it is; after that, the
        // caller gets the parity result instead.
        if (g->position + 1 < enc->m_nCurGroupSize) {
            return sent;
        }
        g->newGroup = 1;
        const int result = FecEncode_EmitParity(enc, packet, seqCounter, arg);
        FreeHeldCopies(enc);
        return result;
    }

    // The group's last media packet: the parity takes its time stamp and the
    // numbers after it.
    struct LastMedia {
        uint16_t seq;
        uint32_t timestamp;
    };

    static void FillParityPacket(CSDFecEncProcess* enc, T_PacketBuffer* buffer,
                                 const LastMedia& last, int index, int m, int32_t dataLen) {
        // Parity j takes the last media packet's time stamp and the sequence number last + 1 + j,
        // wrapping within 16 bits (last 65535, j 0 gives 0). fec[1] and fec[3] both carry m, and
        // fec[2] carries j.
        buffer->timestamp = last.timestamp;
        buffer->payloadType = RTP_PT_PARITY;
        buffer->marker = 0;
        buffer->fec[0] = enc->m_pEncGroup->groupNo;
        buffer->fec[1] = static_cast<uint8_t>(m);
        buffer->fec[2] = static_cast<uint8_t>(index);
        buffer->fec[3] = static_cast<uint8_t>(m);
        buffer->seq = static_cast<uint16_t>(last.seq + 1 + index);
        buffer->payloadLen = dataLen;
    }

    // Sends parity packet j of the group whose last media packet is `last`
    // and keeps it in the store; false when its head cannot be written,
    // which stops the emission.
    static bool SendParity(CSDFecEncProcess* enc, const LastMedia& last, int j,
                           const T_VanderEncParam& param, T_PacketBuffer* copy,
                           uint16_t* seqCounter, int32_t arg) {
        T_PacketBuffer* buffer = enc->m_pEncGroup->parity[j].pBuffer;
        const int m = param.m;
        // Only the last parity packet may have its own length.
        FillParityPacket(enc, buffer, last, j, m,
                         j < m - 1 ? param.parityLen : param.lastParityLen);
        // The caller's counter moves past each parity number, so that its next media packet is
        // numbered after the parity.
        if (seqCounter != nullptr) {
            ++*seqCounter;
        }
        // The head goes in the first bytes of the payload, where the encoder left room
        // (dataOffset); payloadLen had held only the parity data, so the head length is added to
        // it.
        if (FecEncode_PackParityHeader(enc, buffer->payload, param.parityLen,
                                       param.lastParityLen) != FEC_PARITY_HEAD_LEN) {
            return false;
        }
        buffer->payloadLen += FEC_PARITY_HEAD_LEN;
        buffer->len = static_cast<uint16_t>(buffer->payloadLen);
        // The largest parity datagrams do not fit a copy buffer: they go out
        // unstored rather than overrun it.
        if (copy != nullptr && RTP_SEND_HEADER_LEN + buffer->payloadLen > copy->capacity) {
            SDLOG_ERROR("Parity packet seq:%d len:%d too large to store!", buffer->seq,
                        buffer->payloadLen);
            copy = nullptr;
        }
        if (copy != nullptr) {
            copy->payloadLen = 0;
        }
        const int sent = enc->SendRtp(buffer, copy, arg);
        if (sent == 0 && copy != nullptr) {
            StoreDatagram(enc, copy->payload, copy->payloadLen, buffer->seq);
        }
        return true;
    }

    // Computes and sends the parity of the current group (k = its current
    // size) behind its last media packet.
    static int EmitParity(CSDFecEncProcess* enc, const LastMedia& last, uint16_t* seqCounter,
                          int32_t arg) {
        T_FecEncGroup* g = enc->m_pEncGroup;
        T_VanderEncParam param{};
        // k is the group's current size, which Flush may have shrunk; redundancy is the value
        // fixed when the group started.
        param.k = enc->m_nCurGroupSize;
        param.packetSize = static_cast<uint16_t>(g->packetSize);
        param.dataOffset = FEC_PARITY_HEAD_LEN;
        param.redundancy = g->groupRedundancy;
        const int result = vandermonde_encode(enc->m_pEncCtx, &param, g->media, g->parity);
        // An encoder error is passed on; no buffer in parity[0] means there is no parity to send.
        if (result != 0 || g->parity[0].pBuffer == nullptr) {
            return result;
        }
        T_PacketBuffer* copy = nullptr;
        if (enc->m_pStore != nullptr) {
            copy = KeptBuffer(g->parityCopy);
            if (copy == nullptr) {
                SDLOG_ERROR("GetFecPacketBuf failed for nack packets!\n");
            }
        }
        // Sends in index order and stops at m, at the first missing buffer, or at a head that
        // could not be written.
        for (int j = 0; j < param.m && g->parity[j].pBuffer != nullptr; ++j) {
            if (!SendParity(enc, last, j, param, copy, seqCounter, arg)) {
                break;
            }
        }
        return result;
    }

    // The smallest redundancy in per cent whose parity count for k packets
    // is m (1 <= m <= k <= 76): (k * r + 50) / 100 = m for
    // r = ceil((100 m - 50) / k), which stays within 1..100.
    static uint8_t RedundancyForParityCount(int k, int m) {
        // k 10, m 3: (300 - 50 + 9) / 10 = 25, and (10 * 25 + 50) / 100 = 3, while 24 would give
        // only 2. k 1, m 1 gives 50.
        return static_cast<uint8_t>((100 * m - 50 + k - 1) / k);
    }

    // Takes the next queued request, if any; true when it asks for resends.
    static bool TakeRequest(CSDFecEncProcess* enc, T_NackRequest* out) {
        // This lock is shared with RecordRequest and ClearRequests, which may run on another
        // thread.
        std::lock_guard<std::mutex> lock(enc->m_csNackRing);
        if (enc->m_nNackRingCount <= 0) {
            return false;
        }
        T_NackRequest& entry = enc->m_ptNackRequestFromRemote[enc->m_nNackRingRead];
        const T_NackRequest taken = entry;
        // The taken slot is cleared; a slot that was already cleared returns false here and is
        // dropped without a resend.
        entry.version = 0;
        --enc->m_nNackRingCount;
        enc->m_nNackRingRead = (enc->m_nNackRingRead + 1) % NACK_REQUEST_RING_SIZE;
        *out = taken;
        return taken.version == NACK_REQUEST_VERSION;
    }

    // Resends every stored datagram whose sequence number lies in
    // first..last (walking forward, modulo 65536), oldest first, each once.
    // The store is searched rather than indexed: its numbers need not be
    // contiguous (a failed send is not stored) and may wrap past 65535.
    static void ResendRange(CSDFecEncProcess* enc, uint16_t first, uint16_t last, int32_t arg) {
        // The ring is full once the entry at the write index has been written before. With n 8 and
        // w 3: if entry 3 carries the magic, there are 8 entries starting at 3; if not, there are
        // 3 entries at 0..2. Start clears the magic by zeroing the store.
        const int32_t n = enc->m_nStoreSize;
        const int32_t w = enc->m_nStoreWrite;
        const bool full = enc->m_pStore[w].magic == FEC_STORE_MAGIC;
        const int32_t stored = full ? n : w;
        const int32_t oldestIdx = full ? w : 0;
        if (stored == 0) {
            SDLOG_EVERY(enc->m_logUnservedRequest, ERROR,
                        "Nack request droped with req(%d:%d) buffer(%d:%d)!", first, last, 0, 0);
            return;
        }
        const uint16_t oldest = enc->m_pStore[oldestIdx].seq;
        // The newest entry sits just before the write index.
        const uint16_t newest = enc->m_pStore[(w + n - 1) % n].seq;
        // A request that AheadOf places past the newest stored number is refused as a whole.
        if (AheadOf(last, newest)) {
            SDLOG_EVERY(enc->m_logUnservedRequest, ERROR,
                        "Retrans request process failed with req(%d:%d) buffer(%d:%d)!", first,
                        last, oldest, newest);
            return;
        }
        // An entry matches when its forward distance from first is at most the span: for first
        // 65534 and last 1 the span is 3, so seq 0 (distance 2) is resent and seq 5 (distance 7)
        // is not.
        const uint16_t span = ForwardDistance(first, last);
        int resent = 0;
        bool failed = false;
        // Walks from the oldest entry to the newest, so resends go out in store order.
        for (int32_t i = 0; i < stored; ++i) {
            const T_LocalSaveRtpPacket& entry = enc->m_pStore[(oldestIdx + i) % n];
            if (entry.magic != FEC_STORE_MAGIC || ForwardDistance(first, entry.seq) > span) {
                continue;
            }
            // resent counts matched entries, whether or not their send succeeded.
            ++resent;
            if (enc->SendRaw(entry.data, static_cast<int32_t>(entry.len), arg) != 0) {
                failed = true;
            } else {
                ++enc->m_nResentPackets;
            }
        }
        if (resent == 0) {
            SDLOG_EVERY(enc->m_logUnservedRequest, ERROR,
                        "Retrans request process failed with req(%d:%d) buffer(%d:%d)!", first,
                        last, oldest, newest);
        } else if (!failed) {
            SDLOG_EVERY(enc->m_logRequestTrace, DEBUG,
                        "Retrans rtp packet(%d %d) to remote success!", first, last);
        }
    }

    // At most one request is served per outgoing packet, which spreads resends over the stream.
    static void ServeOneRequest(CSDFecEncProcess* enc, int32_t arg) {
        T_NackRequest request{};
        if (TakeRequest(enc, &request)) {
            ResendRange(enc, request.first, request.last, arg);
        }
    }

    // Entries whose version is 0 are empty and never match.
    static bool IsRepeat(const CSDFecEncProcess* enc, const T_NackRequest& request) {
        for (int i = 0; i < NACK_REQUEST_RING_SIZE; ++i) {
            const T_NackRequest& seen = enc->m_ptNackRequestRecv[i];
            if (seen.version != 0 && seen.serial == request.serial) {
                return true;
            }
        }
        return false;
    }

    // A full ring replaces its oldest request, so the count never passes 20.
    // Caller holds m_csNackRing.
    static void QueueRetrans(CSDFecEncProcess* enc, const T_NackRequest& request) {
        // On a full ring the read index follows the write index, which drops the oldest request.
        enc->m_ptNackRequestFromRemote[enc->m_nNackRingWrite] = request;
        enc->m_nNackRingWrite = (enc->m_nNackRingWrite + 1) % NACK_REQUEST_RING_SIZE;
        if (enc->m_nNackRingCount >= NACK_REQUEST_RING_SIZE) {
            enc->m_nNackRingRead = enc->m_nNackRingWrite;
        } else {
            ++enc->m_nNackRingCount;
        }
        SDLOG_EVERY(enc->m_logRequestTrace, DEBUG,
                    "Recv remote retrans request[%d %d], now has:%d req, write pos:%d!",
                    request.first, request.last, enc->m_nNackRingCount, enc->m_nNackRingWrite);
    }

    // Records a message in the repeat table and queues a retransmission
    // request; false for a repeat. Both tables are taken under the ring lock,
    // so that a restart clearing them cannot race the receive thread.
    static bool RecordRequest(CSDFecEncProcess* enc, const T_NackRequest& request) {
        std::lock_guard<std::mutex> lock(enc->m_csNackRing);
        if (IsRepeat(enc, request)) {
            return false;
        }
        // The repeat table is a ring of the same size; every accepted message is recorded before
        // its type is checked, so IDR and unknown types are deduplicated too.
        enc->m_ptNackRequestRecv[enc->m_nNackRecvWrite] = request;
        enc->m_nNackRecvWrite = (enc->m_nNackRecvWrite + 1) % NACK_REQUEST_RING_SIZE;
        if (request.type == NACK_TYPE_RETRANS) {
            QueueRetrans(enc, request);
        }
        return true;
    }

    static void ClearRequests(CSDFecEncProcess* enc) {
        // Zeroing sets every version to 0, which marks both tables empty for IsRepeat and
        // TakeRequest.
        std::lock_guard<std::mutex> lock(enc->m_csNackRing);
        if (enc->m_ptNackRequestRecv != nullptr) {
            std::memset(enc->m_ptNackRequestRecv, 0,
                        sizeof(T_NackRequest) * NACK_REQUEST_RING_SIZE);
        }
        enc->m_nNackRecvWrite = 0;
        if (enc->m_ptNackRequestFromRemote != nullptr) {
            std::memset(enc->m_ptNackRequestFromRemote, 0,
                        sizeof(T_NackRequest) * NACK_REQUEST_RING_SIZE);
        }
        enc->m_nNackRingWrite = 0;
        enc->m_nNackRingRead = 0;
        enc->m_nNackRingCount = 0;
    }
};

CSDFecEncProcess::CSDFecEncProcess(int32_t storeSize, ISDClock* clock)
    : m_pEncGroup(nullptr),
      m_pEncCtx(nullptr),
      m_aWatermark{},
      m_bFecSwitch(0),
      m_bGroupFecSwitch(0),
      m_nCurGroupSize(0),
      m_pStore(nullptr),
      m_nStoreSize(0),
      m_nStoreWrite(0),
      m_ptNackRequestFromRemote(nullptr),
      m_nNackRingWrite(0),
      m_nNackRingRead(0),
      m_nNackRingCount(0),
      m_ptNackRequestRecv(nullptr),
      m_nNackRecvWrite(0),
      m_nRetransRequests(0),
      m_nIdrRequests(0),
      m_nResentPackets(0),
      m_nInbandNack(0),
      m_nDynamicGroupSize(0),
      m_pClock(clock != nullptr ? clock : SD_RealClock()) {
    // The result is not checked here; a failed allocation leaves null pointers, which Start,
    // encode and the request path test before use.
    FecEncode_CreateNew(this, storeSize);
}

CSDFecEncProcess::~CSDFecEncProcess() {
    FecEncode_Free(this);
}

void CSDFecEncProcess::SetDynamicGroupSize(int32_t on) {
    std::lock_guard<std::mutex> lock(m_csEncoder);
    // Applied at the next StartGroup.
    m_nDynamicGroupSize = on != 0 ? 1 : 0;
}

int FecEncode_CreateNew(CSDFecEncProcess* enc, int32_t storeSize) {
    if (enc == nullptr) {
        return -1;
    }
    std::memcpy(enc->m_aWatermark, FEC_WATERMARK, FEC_WATERMARK_LEN);
    // The zeroed group starts with no buffers and group number 0.
    enc->m_pEncGroup = static_cast<T_FecEncGroup*>(PacketBuf_Calloc(1, sizeof(T_FecEncGroup)));
    if (enc->m_pEncGroup == nullptr) {
        SDLOG_ERROR("calloc failed in FecEncode_CreateNew!");
        return -1;
    }
    enc->m_pEncGroup->configuredSize = FEC_DEFAULT_GROUP_SIZE;
    enc->m_nCurGroupSize = FEC_DEFAULT_GROUP_SIZE;
    enc->m_pEncGroup->redundancy = FEC_DEFAULT_REDUNDANCY;
    enc->m_pEncGroup->groupRedundancy = FEC_DEFAULT_REDUNDANCY;
    enc->m_bFecSwitch = 1;
    enc->m_bGroupFecSwitch = 1;
    enc->m_nDynamicGroupSize = 1;
    // Without its code context the encoder could never compute parity: the
    // failure is reported, and FecEncode_Start refuses.
    enc->m_pEncCtx = static_cast<T_VanderCtx*>(PacketBuf_Calloc(1, sizeof(T_VanderCtx)));
    if (enc->m_pEncCtx == nullptr) {
        SDLOG_ERROR("calloc failed in FecEncode_CreateNew!");
        return -1;
    }
    VanderEnc_CreateNew(enc->m_pEncCtx);
    // Without a store the request rings are not made either, so RecvRemoteRequest ignores every
    // request and encode serves none.
    if (storeSize <= 0) {
        return 0;
    }
    enc->m_pStore = static_cast<T_LocalSaveRtpPacket*>(
        std::calloc(static_cast<size_t>(storeSize), sizeof(T_LocalSaveRtpPacket)));
    if (enc->m_pStore == nullptr) {
        SDLOG_ERROR("T_LocalSaveRtpPacket calloc failed in FecEncode_CreateNew!");
        // An early return leaves the earlier allocations in place for FecEncode_Free to release.
        return -1;
    }
    enc->m_nStoreSize = storeSize;
    enc->m_ptNackRequestFromRemote =
        static_cast<T_NackRequest*>(std::calloc(NACK_REQUEST_RING_SIZE, sizeof(T_NackRequest)));
    if (enc->m_ptNackRequestFromRemote == nullptr) {
        SDLOG_ERROR("m_ptNackRequestFromRemote calloc failed in FecEncode_CreateNew!");
        return -1;
    }
    enc->m_ptNackRequestRecv =
        static_cast<T_NackRequest*>(std::calloc(NACK_REQUEST_RING_SIZE, sizeof(T_NackRequest)));
    if (enc->m_ptNackRequestRecv == nullptr) {
        SDLOG_ERROR("m_ptNackRequestRecv calloc failed in FecEncode_CreateNew!");
        return -1;
    }
    return 0;
}

void FecEncode_Free(CSDFecEncProcess* enc) {
    if (enc == nullptr) {
        return;
    }
    // Takes the encoder lock and then the ring lock, the same order the encode path uses when it
    // serves a request.
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    if (enc->m_pEncGroup != nullptr) {
        FecEncImpl::FreeHeldCopies(enc);
        FecEncImpl::FreeKeptCopies(enc->m_pEncGroup);
        std::free(enc->m_pEncGroup);
        enc->m_pEncGroup = nullptr;
    }
    if (enc->m_pEncCtx != nullptr) {
        VanderEnc_Free(enc->m_pEncCtx);
        std::free(enc->m_pEncCtx);
        enc->m_pEncCtx = nullptr;
    }
    std::free(enc->m_pStore);
    enc->m_pStore = nullptr;
    enc->m_nStoreSize = 0;
    std::lock_guard<std::mutex> ringLock(enc->m_csNackRing);
    std::free(enc->m_ptNackRequestFromRemote);
    enc->m_ptNackRequestFromRemote = nullptr;
    std::free(enc->m_ptNackRequestRecv);
    enc->m_ptNackRequestRecv = nullptr;
}

// Resets the store, the request tables and the counters, and clamps size and redundancy. It sets
// armed and newGroup, so the next encode call starts group 1.
int FecEncode_Start(CSDFecEncProcess* enc) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr || enc->m_pEncCtx == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    T_FecEncGroup* g = enc->m_pEncGroup;
    // A restart must not drop copies still held by an unfinished group.
    FecEncImpl::FreeHeldCopies(enc);
    if (enc->m_pStore != nullptr) {
        // Zeroing removes every magic, so ResendRange sees an empty store.
        std::memset(enc->m_pStore, 0,
                    sizeof(T_LocalSaveRtpPacket) * static_cast<size_t>(enc->m_nStoreSize));
    }
    enc->m_nStoreWrite = 0;
    FecEncImpl::ClearRequests(enc);
    enc->m_nRetransRequests = 0;
    enc->m_nIdrRequests = 0;
    enc->m_nResentPackets = 0;
    g->configuredSize =
        static_cast<uint8_t>(Clamp(g->configuredSize, FEC_MIN_GROUP_SIZE, MAX_GROUP_SIZE));
    enc->m_nCurGroupSize = g->configuredSize;
    g->redundancy =
        static_cast<uint8_t>(Clamp(g->redundancy, FEC_MIN_REDUNDANCY, FEC_MAX_REDUNDANCY));
    g->groupRedundancy = g->redundancy;
    // Only an armed encoder keeps copies and sends parity.
    g->armed = 1;
    g->newGroup = 1;
    g->groupNo = 0;
    g->position = 0;
    g->packetSize = 0;
    enc->m_bFecSwitch = 1;
    enc->m_bGroupFecSwitch = 1;
    return 0;
}

// Once disarmed, encode still numbers groups and positions but sends no parity; an armed group
// that was in progress is dropped.
int FecEncode_Stop(CSDFecEncProcess* enc) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    if (enc->m_pEncGroup->armed != 0) {
        enc->m_pEncGroup->armed = 0;
        enc->m_pEncGroup->newGroup = 1;
        FecEncImpl::FreeHeldCopies(enc);
    }
    return 0;
}

int FecEncode_SetParam(CSDFecEncProcess* enc, int type, int value) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    T_FecEncGroup* g = enc->m_pEncGroup;
    if (type == FEC_PARAM_REDUNDANCY) {
        // A value below the minimum falls back to the default rather than the minimum; one above
        // the maximum is capped. The new value applies from the next group.
        if (value < FEC_MIN_REDUNDANCY) {
            value = FEC_DEFAULT_REDUNDANCY;
        }
        g->redundancy = static_cast<uint8_t>(std::min(value, FEC_MAX_REDUNDANCY));
        return 0;
    }
    if (type != FEC_PARAM_GROUP_SIZE) {
        SDLOG_ERROR("FEC Set Param with invalid type:%d!", type);
        return -1;
    }
    int size = value;
    if (size < FEC_MIN_GROUP_SIZE || size > MAX_GROUP_SIZE) {
        size = Clamp(size, FEC_MIN_GROUP_SIZE, MAX_GROUP_SIZE);
        SDLOG_ERROR("Set FEC group size:%d invalid will use:%d instead", value, size);
    }
    // A change abandons the current group, since its packets carry the old size; setting the same
    // size leaves the group alone.
    if (size != g->configuredSize) {
        FecEncImpl::AbandonGroup(enc);
        g->configuredSize = static_cast<uint8_t>(size);
        enc->m_nCurGroupSize = static_cast<uint8_t>(size);
    }
    return 0;
}

// Returns the configured values, not the size or redundancy of the group in progress; -1 for any
// other type.
int FecEncode_GetParam(CSDFecEncProcess* enc, int type) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    if (type == FEC_PARAM_REDUNDANCY) {
        return enc->m_pEncGroup->redundancy;
    }
    if (type == FEC_PARAM_GROUP_SIZE) {
        return enc->m_pEncGroup->configuredSize;
    }
    return -1;
}

int FecEncode_encode(CSDFecEncProcess* enc, T_PacketBuffer* packet, uint16_t* seqCounter,
                     int32_t arg, int32_t sliceCount, int32_t sliceIndex) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr) {
        SDLOG_ERROR("Fec Enc hand is NULL! Can not Encode");
        return -1;
    }
    if (packet == nullptr) {
        SDLOG_ERROR("Point is NULL!");
        return -1;
    }
    // An empty packet is neither sent nor counted.
    if (packet->payloadLen <= 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    // A queued request is served before this packet goes out.
    if (enc->m_pStore != nullptr && enc->m_ptNackRequestFromRemote != nullptr) {
        FecEncImpl::ServeOneRequest(enc, arg);
    }
    if (FecEncImpl::IsControlPacket(enc, packet)) {
        std::memset(packet->fec, 0, sizeof(packet->fec));
        return enc->SendRtp(packet, nullptr, arg);
    }
    T_FecEncGroup* g = enc->m_pEncGroup;
    // A new group starts at position 0; otherwise the position advances by one.
    if (g->newGroup != 0) {
        FecEncImpl::StartGroup(enc, sliceCount, sliceIndex);
    } else {
        ++g->position;
    }
    FecEncImpl::WriteMediaFecBytes(enc, packet);
    // Without protection the group is still closed after its last position, so numbering stays the
    // same as in a protected stream.
    if (g->armed == 0 || enc->m_bGroupFecSwitch == 0) {
        if (g->position + 1 >= enc->m_nCurGroupSize) {
            g->newGroup = 1;
        }
        return enc->SendRtp(packet, nullptr, arg);
    }
    return FecEncImpl::SendProtected(enc, packet, seqCounter, arg);
}

int FecEncode_EmitParity(CSDFecEncProcess* enc, T_PacketBuffer* last, uint16_t* seqCounter,
                         int32_t arg) {
    return FecEncImpl::EmitParity(enc, FecEncImpl::LastMedia{last->seq, last->timestamp},
                                  seqCounter, arg);
}

// Closes a partly filled protected group early. Its parity count is the announced count capped by
// the packets sent, and at least 1. k shrinks to the packets sent, and the redundancy is
// recomputed so that the encoder yields that count. Example: k 10 at 30 % announces 3; with 2
// sent, m is 2, r = (200 - 50 + 1) / 2 = 75, and (2 * 75 + 50) / 100 = 2. The parity head then
// carries groupSize 2.
int FecEncode_Flush(CSDFecEncProcess* enc, uint16_t* seqCounter, int32_t arg) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr || seqCounter == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    T_FecEncGroup* g = enc->m_pEncGroup;
    // Only a protected group that has begun and is not full holds copies.
    if (g->armed == 0 || g->newGroup != 0 || enc->m_bGroupFecSwitch == 0) {
        return 0;
    }
    const int sent = g->position + 1;
    // The caller's next sequence number must directly follow the group's last packet, because the
    // parity takes the numbers right after it.
    if (*seqCounter != static_cast<uint16_t>(g->lastSeq + 1)) {
        // Something took a number after the group's last packet: parity
        // numbered behind it would collide.
        SDLOG_ERROR("FEC flush of group:%d after seq:%d finds next seq:%d, group dropped!",
                    g->groupNo, g->lastSeq, *seqCounter);
        FecEncImpl::AbandonGroup(enc);
        return -1;
    }
    const int announced = PlannedParityCount(enc->m_nCurGroupSize, g->groupRedundancy);
    const int m = std::max(1, std::min(announced, sent));
    enc->m_nCurGroupSize = static_cast<uint8_t>(sent);
    g->groupRedundancy = FecEncImpl::RedundancyForParityCount(sent, m);
    g->newGroup = 1;
    const int result = FecEncImpl::EmitParity(
        enc, FecEncImpl::LastMedia{g->lastSeq, g->lastTimestamp}, seqCounter, arg);
    FecEncImpl::FreeHeldCopies(enc);
    // The number of media packets in the closed group on success; a positive encoder result is
    // reported as -1.
    return result != 0 ? (result < 0 ? result : -1) : sent;
}

int FecEncode_PackParityHeader(CSDFecEncProcess* enc, uint8_t* payload, int32_t parityLen,
                               int32_t lastParityLen) {
    // A zero length gives -1, which makes SendParity stop the emission.
    if (enc == nullptr || enc->m_pEncGroup == nullptr || payload == nullptr || parityLen == 0 ||
        lastParityLen == 0) {
        return -1;
    }
    T_FecParityHead head{};
    head.packetSize = static_cast<uint16_t>(enc->m_pEncGroup->packetSize);
    head.parityLen = static_cast<uint16_t>(parityLen);
    head.lastParityLen = static_cast<uint16_t>(lastParityLen);
    // The group's current size, which after Flush is the shortened one.
    head.groupSize = enc->m_nCurGroupSize;
    FecParityHead_Write(head, payload);
    return FEC_PARITY_HEAD_LEN;
}

// Runs without the encoder lock: the counters are atomics, and the tables are touched only under
// the ring lock.
void FecEncode_RecvRemoteRequest(const T_NackRequest* request, CSDFecEncProcess* enc) {
    if (request == nullptr || enc == nullptr || enc->m_ptNackRequestFromRemote == nullptr ||
        enc->m_ptNackRequestRecv == nullptr) {
        return;
    }
    // The constant word doubles as the tables' occupied mark: a message
    // without it could never be served and would clog the ring.
    if (request->version != NACK_REQUEST_VERSION) {
        SDLOG_EVERY(enc->m_logBadRequest, ERROR,
                    "Recv remote nack request with invalid version:%u!", request->version);
        return;
    }
    if (!FecEncImpl::RecordRequest(enc, *request)) {
        return;
    }
    // The key-frame callback runs outside the ring lock.
    switch (request->type) {
        case NACK_TYPE_RETRANS:
            ++enc->m_nRetransRequests;
            break;
        case NACK_TYPE_IDR:
            // Called once the ring lock is released, with no lock of this encoder held.
            enc->OnRemoteIdrRequest();
            SDLOG_EVERY(enc->m_logRequestTrace, DEBUG, "Recv remote idr request!");
            ++enc->m_nIdrRequests;
            break;
        default:
            SDLOG_EVERY(enc->m_logBadRequest, ERROR,
                        "Recv remote nack request with invalid type:%d!",
                        static_cast<int>(request->type));
            break;
    }
}

void FecEncode_GetRequestCounts(CSDFecEncProcess* enc, uint32_t* retrans, uint32_t* idr) {
    if (enc == nullptr) {
        return;
    }
    // Each count is written only when its pointer is given.
    if (retrans != nullptr) {
        *retrans = enc->m_nRetransRequests.load();
    }
    if (idr != nullptr) {
        *idr = enc->m_nIdrRequests.load();
    }
}

uint32_t FecEncode_GetResentCount(const CSDFecEncProcess* enc) {
    return enc != nullptr ? enc->m_nResentPackets.load() : 0;
}

void FecEncode_SetFecSwitch(CSDFecEncProcess* enc, uint8_t value) {
    if (enc == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    // Applied at the next group start, where StartGroup fixes it for the group.
    enc->m_bFecSwitch = value;
}

void FecEncode_ResetParam(CSDFecEncProcess* enc) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    T_FecEncGroup* g = enc->m_pEncGroup;
    // Disarms and restores the default size and redundancy; nothing is protected again until
    // FecEncode_Start. The store and the request tables are kept.
    if (g->armed != 0) {
        FecEncImpl::FreeHeldCopies(enc);
    }
    g->armed = 0;
    g->newGroup = 1;
    g->configuredSize = FEC_DEFAULT_GROUP_SIZE;
    enc->m_nCurGroupSize = FEC_DEFAULT_GROUP_SIZE;
    g->redundancy = FEC_DEFAULT_REDUNDANCY;
    g->groupRedundancy = FEC_DEFAULT_REDUNDANCY;
}

void FecEncode_FreeHeldCopies(CSDFecEncProcess* enc) {
    if (enc == nullptr || enc->m_pEncGroup == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    // After this, the kept buffers are freed as well and are allocated again by KeptBuffer on the
    // next protected packet.
    FecEncImpl::FreeHeldCopies(enc);
    FecEncImpl::FreeKeptCopies(enc->m_pEncGroup);
}

void FecEncode_SetInbandNack(CSDFecEncProcess* enc, int32_t on) {
    if (enc == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(enc->m_csEncoder);
    // Decides whether request packets bypass grouping in IsControlPacket.
    enc->m_nInbandNack = on != 0 ? 1 : 0;
}
