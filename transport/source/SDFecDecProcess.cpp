#include "SDFecDecProcess.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "SDByteReader.h"
#include "SDLog.h"
#include "SDRtp.h"
#include "SDVanderDec.h"

namespace {

constexpr int kGroupNumbers = 255;  // 1..255; 0 is never used

enum class StoreResult { kStored, kComplete, kRefused, kDuplicate, kBeyondEnd };

bool IsParity(const T_PacketBuffer* packet) {
    return packet->payloadType == RTP_PT_PARITY;
}

uint8_t NextGroupNo(uint8_t groupNo) {
    return groupNo >= 255 ? 1 : static_cast<uint8_t>(groupNo + 1);
}

// Group numbers run 1..255 and 0 is never used, so the step from 255 to 1
// skips nothing.
int SkippedGroups(uint8_t current, uint8_t now) {
    if (now > current) {
        return now - current - 1;
    }
    return (now - current - 2) & 0xff;
}

// Size (or parity count) 1..76, position below it and a group number other
// than 0, which no encoder uses.
bool FecBytesValid(const T_PacketBuffer* packet) {
    const int size = packet->fec[1];
    return packet->fec[0] != 0 && size != 0 && size <= MAX_GROUP_SIZE && packet->fec[2] < size;
}

// The layout the decoder relies on when it keeps a packet: the RTP header in
// the room in front of the payload and the payload inside the buffer.
bool ShapeValid(const T_PacketBuffer* packet) {
    return packet->headerLen >= RTP_FIXED_HEADER_LEN && packet->headerLen <= MAX_HEADER_LEN &&
           packet->payloadLen > 0 && packet->payloadLen <= packet->capacity;
}

void AddRef(T_PacketBuffer* buffer) {
    if (buffer->AddRef != nullptr) {
        buffer->AddRef(buffer);
    }
}

void Release(T_PacketBuffer* buffer) {
    if (buffer->Release != nullptr) {
        buffer->Release(buffer);
    }
}

// Every per-packet complaint of the decoder goes through one of its
// limiters: the first and then every 100th of a kind is logged, so that a
// hostile stream cannot flood the log.
void LogInvalidFecBytes(CSDLogEvery& log, const T_PacketBuffer* packet) {
    SDLOG_EVERY(log, ERROR, "FEC Dec recv invalid packet with group size:%d group pos:%d!",
                packet->fec[1], packet->fec[2]);
}

// The RTP header of a rebuilt packet, read like a received one.
struct RebuiltHeader {
    int headerLen;
    uint8_t payloadType;
    uint8_t marker;
    uint16_t seq;
    uint32_t timestamp;
    uint16_t extProfile;  // 0 without an extension
    uint16_t extWords;
    uint8_t ext[4];  // the four FEC bytes when extWords >= 1
};

// Reads the header within `size` bytes; false when it runs past them, past
// the header room, or is not a version 2 header without padding.
bool ReadRebuiltHeader(const uint8_t* data, int size, RebuiltHeader* out) {
    SDByteReader reader(data, static_cast<size_t>(size));
    const uint8_t first = reader.U8();
    const uint8_t second = reader.U8();
    RebuiltHeader h{};
    h.seq = reader.Be16();
    h.timestamp = reader.Be32();
    reader.Skip(4);  // SSRC
    reader.Skip(size_t{4} * (first & 0x0f));
    if ((first & 0x10) != 0) {
        h.extProfile = reader.Be16();
        h.extWords = reader.Be16();
        const size_t extBytes = size_t{4} * h.extWords;
        if (h.extWords >= 1) {
            reader.Copy(h.ext, sizeof(h.ext));
            reader.Skip(extBytes - sizeof(h.ext));
        }
    }
    if (!reader.ok() || (first >> 6) != 2 || (first & 0x20) != 0 ||
        reader.Position() > static_cast<size_t>(MAX_HEADER_LEN)) {
        return false;
    }
    h.headerLen = static_cast<int>(reader.Position());
    h.payloadType = second & 0x7f;
    h.marker = second >> 7;
    *out = h;
    return true;
}

}  // namespace

int FecDecode_FindWatermark(const uint8_t* data, int size) {
    if (data == nullptr) {
        return 0;
    }
    // Start offsets 0..last can hold the whole watermark.
    const int last = size - FEC_WATERMARK_LEN;
    int i = 0;
#if defined(__SSE2__)
    // Sixteen start offsets a step: those whose first and last watermark
    // bytes match are compared whole, in order, so the first is found.
    const __m128i firstByte = _mm_set1_epi8(static_cast<char>(FEC_WATERMARK[0]));
    const __m128i lastByte = _mm_set1_epi8(static_cast<char>(FEC_WATERMARK[7]));
    for (; i + 15 <= last; i += 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i tail =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + FEC_WATERMARK_LEN - 1));
        auto candidates = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(head, firstByte), _mm_cmpeq_epi8(tail, lastByte))));
        while (candidates != 0) {
            const int at = i + __builtin_ctz(candidates);
            if (std::memcmp(data + at, FEC_WATERMARK, FEC_WATERMARK_LEN) == 0) {
                return at;
            }
            candidates &= candidates - 1;
        }
    }
#endif
    for (; i <= last; ++i) {
        if (data[i] == FEC_WATERMARK[0] && data[i + FEC_WATERMARK_LEN - 1] == FEC_WATERMARK[7] &&
            std::memcmp(data + i, FEC_WATERMARK, FEC_WATERMARK_LEN) == 0) {
            return i;
        }
    }
    return 0;
}

// The decoder's internal steps.
struct FecDecImpl {
    static bool IsControlPacket(const CSDFecDecProcess* dec, const T_PacketBuffer* packet) {
        return packet->payloadType == RTP_PT_REPORT ||
               (packet->payloadType == RTP_PT_REQUEST && dec->m_nDecInbandNack != 0);
    }

    static bool HasGroup(const T_FecDecGroup* g) {
        return g->armed != 0 && g->waitFirst == 0 && g->groupNo != 0;
    }

    // The group that the reorder buffer's questions about `packet` are
    // answered from; null (logged where the packet is at fault) when there
    // is none or the packet's FEC bytes are unusable.
    static const T_FecDecGroup* GroupToAsk(const T_PacketBuffer* packet,
                                           const CSDFecDecProcess* dec) {
        if (packet == nullptr || dec == nullptr || dec->m_pDecGroup == nullptr) {
            SDLOG_ERROR("Point is NULL!\n");
            return nullptr;
        }
        if (!FecBytesValid(packet)) {
            LogInvalidFecBytes(dec->m_logBadFecBytes, packet);
            return nullptr;
        }
        return HasGroup(dec->m_pDecGroup) ? dec->m_pDecGroup : nullptr;
    }

    // Every media position of the group (of k) has passed: gone on, in
    // order or after a rebuild, or been given up.
    static bool AllMediaPassed(const T_FecDecGroup* g, int k) {
        return g->kFixed != 0 && g->positions.AllPassed(k);
    }
    static bool AllMediaPassed(const T_FecDecGroup* g) { return AllMediaPassed(g, g->k); }

    // The size that the group's media packets carry: the declared one once
    // a media packet came, else k.
    static uint8_t WireSize(const T_FecDecGroup* g) {
        return g->kDeclared != 0 ? g->kDeclared : g->k;
    }

    // A media size that fits the group (k fixed): the one its media packets
    // carry, or before any came, one that a parity head may have shortened
    // to k.
    static bool SizeFits(const T_FecDecGroup* g, uint8_t size) {
        return g->kDeclared != 0 ? size == g->kDeclared : size >= g->k;
    }

    // A parity head's group size k' for a group whose size is fixed: its own
    // size, or a smaller one (the sender finished the group early) that
    // still holds every position received or handed on.
    static bool HeadSizeFits(const T_FecDecGroup* g, uint8_t headSize) {
        return headSize == g->k || (headSize < g->k && headSize > g->positions.HighestTaken());
    }

    // The group size that a question about a parity packet of the current
    // group counts with: before the group's first parity head has been
    // taken, the packet's own head may shorten the group; a head that could
    // not be taken changes nothing.
    static int SizeForParity(const T_FecDecGroup* g, const T_PacketBuffer* packet) {
        if (g->kFixed == 0 || g->mFixed != 0 || !ShapeValid(packet)) {
            return g->k;
        }
        T_FecParityHead head{};
        if (!FecParityHead_Read(packet->payload, static_cast<size_t>(packet->payloadLen), &head) ||
            head.groupSize == 0 || packet->fec[1] > head.groupSize ||
            !HeadSizeFits(g, head.groupSize)) {
            return g->k;
        }
        return head.groupSize;
    }

    // The group can be, or has been, made whole.
    static bool GroupComplete(const T_FecDecGroup* g) {
        return (g->kFixed != 0 && g->positions.ReceivedCount() + g->parityRecv >= g->k) ||
               AllMediaPassed(g);
    }

    static void HandOn(CSDFecDecProcess* dec, T_PacketBuffer* packet) { dec->OnFecOutput(packet); }

    // A media packet of the current group goes on at its position.
    static void HandOnMedia(CSDFecDecProcess* dec, T_PacketBuffer* packet, int pos) {
        dec->m_pDecGroup->positions.MarkHandedOn(pos);
        HandOn(dec, packet);
    }

    static void CountLosses(CSDFecDecProcess* dec, int lost) {
        if (lost <= 0) {
            return;
        }
        dec->m_nLostCount += static_cast<uint64_t>(lost);
        if (dec->m_nLossNotify != 0) {
            dec->OnFecLoss();
        }
    }

    // Drops the decoder's reference to every packet of both tables, whatever
    // k or m say: a slot that is filled is always given back.
    static void ReleaseGroup(CSDFecDecProcess* dec) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
            if (g->media[i].pBuffer != nullptr) {
                Release(g->media[i].pBuffer);
            }
            if (g->parity[i].pBuffer != nullptr) {
                Release(g->parity[i].pBuffer);
            }
            g->media[i] = T_FecPacketDesc{};
            g->parity[i] = T_FecPacketDesc{};
            g->slotPrepared[i] = 0;
        }
        g->positions.ForgetReceived();
        g->parityRecv = 0;
    }

    // The sizes that belong to one group; k stays for the loss count of the
    // groups skipped after it.
    static void ClearGroupSizes(T_FecDecGroup* g) {
        g->kDeclared = 0;
        g->kFixed = 0;
        g->mFixed = 0;
        g->packetSize = 0;
        g->parityHeadLen = 0;
    }

    // A late media packet whose position was given up without going on, in
    // the current group or in the group before. Taken at most once.
    static bool TakeGivenUp(T_FecDecGroup* g, const T_PacketBuffer* packet) {
        const uint8_t groupNo = packet->fec[0];
        const uint8_t size = packet->fec[1];
        const uint8_t pos = packet->fec[2];
        if (groupNo == g->groupNo) {
            return g->kFixed != 0 && SizeFits(g, size) && g->positions.TakeGivenUp(pos, g->k);
        }
        return g->positions.TakeGivenUpBefore(groupNo, size, pos);
    }

    // The group left behind keeps its positions that never went on, for late
    // packets; a group that opens right after one of its packets went on
    // unprotected (a stray that nothing confirmed) starts behind that packet.
    static void NewGroup(CSDFecDecProcess* dec, const T_PacketBuffer* packet) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        ReleaseGroup(dec);
        g->positions.Leave(g->kFixed != 0 ? g->groupNo : 0, WireSize(g), g->k);
        ClearGroupSizes(g);
        g->groupNo = packet->fec[0];
        g->positions.Open(g->groupNo, packet->fec[2], packet->seq);
    }

    static StoreResult StoreMedia(CSDFecDecProcess* dec, T_PacketBuffer* packet) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        const uint8_t size = packet->fec[1];
        const uint8_t pos = packet->fec[2];
        if (!ShapeValid(packet)) {
            SDLOG_EVERY(dec->m_logBadMedia, ERROR,
                        "FEC Dec recv packet seq:%d with invalid len:%d header:%d!", packet->seq,
                        packet->payloadLen, packet->headerLen);
            return StoreResult::kRefused;
        }
        if (g->kFixed != 0) {
            if (!SizeFits(g, size)) {
                LogInvalidFecBytes(dec->m_logBadFecBytes, packet);
                return StoreResult::kRefused;
            }
            if (pos >= g->k) {
                return StoreResult::kBeyondEnd;
            }
        }
        if (g->media[pos].pBuffer != nullptr && !g->positions.IsReceived(pos)) {
            // A buffer the rebuild set out for this missing packet (the pool
            // ran dry before every missing one had one). The packet takes its
            // place: taken for a contender it would go on out of turn, and
            // the rebuild would hand it on a second time.
            Release(g->media[pos].pBuffer);
            g->media[pos] = T_FecPacketDesc{};
        }
        if (g->media[pos].pBuffer != nullptr) {
            return StoreResult::kDuplicate;
        }
        if (g->kFixed == 0) {
            g->k = size;
            g->kFixed = 1;
        }
        if (g->kDeclared == 0) {
            g->kDeclared = size;
        }
        g->positions.MarkReceived(pos);
        T_FecPacketDesc& slot = g->media[pos];
        slot = T_FecPacketDesc{packet->payload - packet->headerLen,
                               packet->headerLen + packet->payloadLen, 1, packet};
        if (packet->payloadLen < MAX_FEC_SRC_PKT_LEN &&
            packet->payloadLen + FEC_WATERMARK_LEN <= packet->capacity) {
            std::memcpy(packet->payload + packet->payloadLen, dec->m_aDecWatermark,
                        FEC_WATERMARK_LEN);
            slot.nLen += FEC_WATERMARK_LEN;
        } else {
            SDLOG_EVERY(dec->m_logBadMedia, ERROR,
                        "FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow",
                        packet->payloadLen, MAX_FEC_SRC_PKT_LEN);
        }
        std::memcpy(g->storeCopy[pos], PacketBuffer_HeaderRoom(packet), MAX_HEADER_LEN);
        g->slotPrepared[pos] = 0;
        AddRef(packet);
        return StoreResult::kStored;
    }

    // The first parity head of a group fixes k, m and the packet size; it is
    // checked against what the code can hold and what the group already has.
    // A k below the size that the media declared shortens the group.
    static bool AcceptFirstParityHead(CSDFecDecProcess* dec, const T_PacketBuffer* packet,
                                      const T_FecParityHead& head) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        const uint8_t m = packet->fec[1];
        if (head.groupSize == 0 || head.groupSize > MAX_GROUP_SIZE ||
            (g->kFixed != 0 && !HeadSizeFits(g, head.groupSize)) || m > head.groupSize ||
            head.packetSize == 0) {
            SDLOG_EVERY(dec->m_logBadParity, ERROR, "Recv invalid Fec packet!");
            return false;
        }
        if (head.packetSize >= MAX_FEC_SRC_PKT_LEN) {
            SDLOG_EVERY(dec->m_logBadParity, ERROR,
                        "FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow",
                        head.packetSize, MAX_FEC_SRC_PKT_LEN);
            return false;
        }
        if (packet->payloadLen < FEC_PARITY_HEAD_LEN + head.packetSize) {
            SDLOG_EVERY(dec->m_logBadParity, ERROR, "Recv invalid Fec packet!");
            return false;
        }
        g->k = head.groupSize;
        g->kFixed = 1;
        g->m = m;
        g->mFixed = 1;
        g->packetSize = head.packetSize;
        g->parityHeadLen = FEC_PARITY_HEAD_LEN;
        return true;
    }

    // Later parity packets must agree with the group and hold the packet size.
    static bool MatchesGroup(CSDFecDecProcess* dec, const T_PacketBuffer* packet,
                             const T_FecParityHead& head) {
        const T_FecDecGroup* g = dec->m_pDecGroup;
        if (packet->fec[1] != g->m || head.groupSize != g->k || head.packetSize != g->packetSize ||
            packet->payloadLen < g->parityHeadLen + g->packetSize) {
            SDLOG_EVERY(dec->m_logBadParity, ERROR, "Recv invalid Fec packet!");
            return false;
        }
        return true;
    }

    static StoreResult StoreParity(CSDFecDecProcess* dec, T_PacketBuffer* packet) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        const uint8_t index = packet->fec[2];
        T_FecParityHead head{};
        if (!ShapeValid(packet) ||
            !FecParityHead_Read(packet->payload, static_cast<size_t>(packet->payloadLen), &head)) {
            SDLOG_EVERY(dec->m_logBadParity, ERROR, "Recv invalid Fec packet!");
            return StoreResult::kRefused;
        }
        if (g->mFixed == 0) {
            if (!AcceptFirstParityHead(dec, packet, head)) {
                return StoreResult::kRefused;
            }
            if (g->positions.ReceivedCount() >= g->k) {
                return StoreResult::kComplete;
            }
            g->positions.HoldBack();
        } else if (!MatchesGroup(dec, packet, head)) {
            return StoreResult::kRefused;
        }
        if (g->parity[index].pBuffer != nullptr) {
            return StoreResult::kDuplicate;
        }
        const int32_t len = index + 1 < g->m ? head.parityLen : head.lastParityLen;
        g->parity[index] = T_FecPacketDesc{packet->payload + g->parityHeadLen, len, 1, packet};
        ++g->parityRecv;
        AddRef(packet);
        return StoreResult::kStored;
    }

    // A received packet longer than the group's packet size was not coded as
    // the parity says: a rebuild from it would be garbage.
    static bool MediaFitPacketSize(CSDFecDecProcess* dec) {
        const T_FecDecGroup* g = dec->m_pDecGroup;
        for (int i = 0; i < g->k; ++i) {
            const T_FecPacketDesc& slot = g->media[i];
            if (slot.bPresent != 0 && slot.nLen > g->packetSize) {
                SDLOG_EVERY(dec->m_logBadMedia, ERROR,
                            "Fec Dec media packet %d len:%d above group packet size:%d!", i,
                            slot.nLen, g->packetSize);
                return false;
            }
        }
        return true;
    }

    // Later stages of the channel may have changed the bytes in front of a
    // kept packet's payload: the coder must see them as they were protected,
    // and the packet goes on as the channel left it.
    static void ShowProtectedBytes(T_FecDecGroup* g, int pos) {
        if (g->slotPrepared[pos] == 0) {
            uint8_t* room = PacketBuffer_HeaderRoom(g->media[pos].pBuffer);
            std::memcpy(g->recoverCopy[pos], room, MAX_HEADER_LEN);
            std::memcpy(room, g->storeCopy[pos], MAX_HEADER_LEN);
            g->slotPrepared[pos] = 1;
        }
    }
    static void ShowChannelBytes(T_FecDecGroup* g, int pos) {
        if (g->slotPrepared[pos] != 0) {
            std::memcpy(PacketBuffer_HeaderRoom(g->media[pos].pBuffer), g->recoverCopy[pos],
                        MAX_HEADER_LEN);
            g->slotPrepared[pos] = 0;
        }
    }

    // Gives every missing position a fresh buffer and shows the coder each
    // received packet's bytes exactly as they were protected.
    static int PrepareRecover(CSDFecDecProcess* dec) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        for (int i = 0; i < g->k; ++i) {
            T_FecPacketDesc& slot = g->media[i];
            if (g->positions.IsReceived(i)) {
                ShowProtectedBytes(g, i);
                continue;
            }
            if (slot.pBuffer != nullptr) {
                continue;
            }
            T_PacketBuffer* fresh = dec->GetFreeBuffer();
            if (fresh == nullptr || fresh->capacity < g->packetSize) {
                if (fresh != nullptr) {
                    Release(fresh);
                }
                SDLOG_EVERY(dec->m_logRecover, ERROR,
                            "Fec Dec No enough packet buffer for RecoverParity!");
                return -1;
            }
            fresh->payloadLen = g->packetSize;
            slot = T_FecPacketDesc{fresh->payload, g->packetSize, 0, fresh};
        }
        return 0;
    }

    static void TryRecover(CSDFecDecProcess* dec) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        if (g->kFixed == 0) {
            return;
        }
        const int received = g->positions.ReceivedCount();
        if (received >= g->k) {
            // Nothing is missing; the packets only came out of order.
            g->positions.StopHoldingBack();
            OutputGroup(dec);
            return;
        }
        if (g->mFixed == 0 || g->parityRecv < 1 || received + g->parityRecv < g->k) {
            return;
        }
        if (!MediaFitPacketSize(dec) || PrepareRecover(dec) != 0) {
            return;
        }
        T_VanderDecParam param{g->k, g->m, g->packetSize};
        if (vandermonde_decode(dec->m_pDecCtx, g->media, g->parity, &param) != VANDER_DEC_OK) {
            return;
        }
        const int rebuilt = g->k - received;
        dec->m_nRecoveredCount += static_cast<uint64_t>(rebuilt);
        SDLOG_EVERY(dec->m_logRecovered, INFO,
                    "FEC recovered %d lost packet(s) of a group of %d, %llu so far", rebuilt, g->k,
                    static_cast<unsigned long long>(dec->m_nRecoveredCount));
        g->positions.StopHoldingBack();
        OutputGroup(dec);
    }

    // Turns a rebuilt slot into a packet record like a received one; false
    // (logged) when the rebuilt bytes do not hold this group's packet.
    static bool RebuildSlot(CSDFecDecProcess* dec, int pos) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        T_PacketBuffer* buffer = g->media[pos].pBuffer;
        const uint8_t* bytes = buffer->payload;
        RebuiltHeader h{};
        if (!ReadRebuiltHeader(bytes, g->packetSize, &h)) {
            SDLOG_EVERY(dec->m_logRecover, ERROR,
                        "Recover data error, invalid rtp header at pos:%d!", pos);
            return false;
        }
        if (h.extProfile != RTP_FEC_EXT_PROFILE || h.extWords < RTP_FEC_EXT_WORDS) {
            SDLOG_EVERY(dec->m_logRecover, ERROR, "Recover data error, exten =%d, not 18!\n",
                        h.extProfile);
            return false;
        }
        if (h.ext[0] != g->groupNo || !SizeFits(g, h.ext[1]) || h.ext[2] != pos) {
            SDLOG_EVERY(dec->m_logRecover, ERROR,
                        "Recover data error, group = %d(%d), size = %d(%d), pos = %d(%d)", h.ext[0],
                        g->groupNo, h.ext[1], WireSize(g), h.ext[2], pos);
            return false;
        }
        const int len = FecDecode_FindWatermark(bytes, g->packetSize);
        if (len == 0) {
            SDLOG_EVERY(dec->m_logRecover, ERROR, "Fec Recover data error, not find watermark ");
            return false;
        }
        if (len <= h.headerLen) {
            SDLOG_EVERY(dec->m_logRecover, ERROR,
                        "Recover data error, header len:%d not below packet len:%d!", h.headerLen,
                        len);
            return false;
        }
        std::memmove(buffer->payload - h.headerLen, buffer->payload, static_cast<size_t>(len));
        buffer->headerLen = h.headerLen;
        buffer->payloadLen = len - h.headerLen;
        buffer->len = static_cast<uint16_t>(buffer->payloadLen);
        buffer->payloadType = h.payloadType;
        buffer->marker = h.marker;
        buffer->seq = h.seq;
        buffer->timestamp = h.timestamp;
        buffer->fec[0] = g->groupNo;
        buffer->fec[1] = h.ext[1];
        buffer->fec[2] = static_cast<uint8_t>(pos);
        buffer->fec[3] = h.ext[3];
        return true;
    }

    // Hands on, in position order, every media packet ahead of the in-order
    // front (in a group that still holds back only the received ones), then
    // the parity packets, closes the group and gives every buffer back.
    static void OutputGroup(CSDFecDecProcess* dec) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        if (g->positions.IsClosed()) {
            ReleaseGroup(dec);
            return;
        }
        for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
            T_FecPacketDesc& slot = g->media[i];
            T_PacketBuffer* buffer = slot.pBuffer;
            if (buffer == nullptr) {
                continue;
            }
            ShowChannelBytes(g, i);
            if (i < g->k && !g->positions.IsPassed(i) &&
                (g->positions.IsReceived(i) ||
                 (!g->positions.HoldsBack() && RebuildSlot(dec, i)))) {
                HandOnMedia(dec, buffer, i);
            }
            Release(buffer);
            slot = T_FecPacketDesc{};
        }
        g->positions.Close(g->k);
        for (int j = 0; j < MAX_GROUP_SIZE; ++j) {
            T_PacketBuffer* buffer = g->parity[j].pBuffer;
            if (buffer != nullptr) {
                HandOn(dec, buffer);
                Release(buffer);
                g->parity[j] = T_FecPacketDesc{};
            }
        }
        g->parityRecv = 0;
    }

    static void LogGroupLoss(CSDFecDecProcess* dec, int lost, uint16_t seq) {
        const T_FecDecGroup* g = dec->m_pDecGroup;
        if (lost > 0 && WireSize(g) != FEC_MIN_GROUP_SIZE) {
            SDLOG_EVERY(dec->m_logGroupLoss, ERROR,
                        "Packet Lost....FEC Can not Recovery, Recv Data =%d Parity =%d "
                        "GroupSize=%d, curr seq:%d",
                        g->positions.ReceivedCount(), g->parityRecv, g->k, seq);
        }
    }

    // A group that still holds packets back gives up: the received ones go
    // on, the missing ones are counted (seq: the packet that ended it).
    static void FlushLossy(CSDFecDecProcess* dec, uint16_t seq) {
        const T_FecDecGroup* g = dec->m_pDecGroup;
        if (g->positions.HoldsBack() && !g->positions.IsClosed() && g->kFixed != 0) {
            const int lost = g->positions.LostAtEnd(g->k);
            LogGroupLoss(dec, lost, seq);
            CountLosses(dec, lost);
        }
    }

    // Gives up waiting for the group's gaps: the received media held back
    // go on in position order, the missing ones before the last of them
    // count as lost, and the group stays open for what may still follow
    // (later positions go on as they come; a rebuild hands on only those).
    static void PassHeld(CSDFecDecProcess* dec) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        const CSDFecGroupPositions::Passing passing = g->positions.PassHeld(g->k);
        LogGroupLoss(dec, passing.lost, dec->m_usLastSeq);
        for (int i = passing.from; i <= passing.through; ++i) {
            if (g->positions.IsReceived(i)) {
                ShowChannelBytes(g, i);
                HandOnMedia(dec, g->media[i].pBuffer, i);
            }
        }
        CountLosses(dec, passing.lost);
    }

    // A packet of another group ends the current one: count what it lost
    // and what the skipped group numbers lost, then flush it.
    static void EndGroup(CSDFecDecProcess* dec, const T_PacketBuffer* packet) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        FlushLossy(dec, packet->seq);
        const uint8_t now = packet->fec[0];
        if (now != NextGroupNo(g->groupNo)) {
            const int size = WireSize(g);
            if (size != FEC_MIN_GROUP_SIZE) {
                SDLOG_EVERY(dec->m_logGroupLoss, ERROR,
                            "FEC GroupNo(GroupSize=%d) Changed UnNormal Last=%d, Now=%d(seq:%d)",
                            size, g->groupNo, now, packet->seq);
            }
            // A group number half the range or more ahead is a stream that
            // started over, not groups lost on the way.
            const int skipped = SkippedGroups(g->groupNo, now);
            CountLosses(dec, skipped < kGroupNumbers / 2 ? size * skipped : 0);
        }
        OutputGroup(dec);
    }

    static void HandleParity(CSDFecDecProcess* dec, T_PacketBuffer* packet) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        dec->m_nLastParityCount = packet->fec[1];
        if (g->positions.IsClosed() || AllMediaPassed(g)) {
            HandOn(dec, packet);  // only parity is left; the channel discards it
            return;
        }
        if (StoreParity(dec, packet) == StoreResult::kStored) {
            TryRecover(dec);
        } else if (!g->positions.HoldsBack()) {
            HandOn(dec, packet);
        }
    }

    // A packet for a position that another one holds, other than a copy of
    // it: one of the two was forged with the sender's address (another
    // number claiming the position, or the reorder buffer's contender for
    // the number), and only the reader can tell which.
    static bool IsContender(const T_PacketBuffer* kept, const T_PacketBuffer* packet) {
        return kept != nullptr &&
               (kept->seq != packet->seq || kept->payloadLen != packet->payloadLen ||
                std::memcmp(kept->payload, packet->payload,
                            static_cast<size_t>(packet->payloadLen)) != 0);
    }

    static void HandleMedia(CSDFecDecProcess* dec, T_PacketBuffer* packet) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        if (g->positions.IsClosed()) {
            // Every position of this group has gone on already.
            SDLOG_EVERY(dec->m_logDropped, ERROR,
                        "FEC Dec drop late packet seq:%d group:%d pos:%d!", packet->seq,
                        packet->fec[0], packet->fec[2]);
            return;
        }
        switch (StoreMedia(dec, packet)) {
            case StoreResult::kRefused:
                HandOnMedia(dec, packet, packet->fec[2]);  // goes on unprotected
                return;
            case StoreResult::kDuplicate:
                if (IsContender(g->media[packet->fec[2]].pBuffer, packet)) {
                    // It goes on unprotected, and the reader tells the
                    // forged one.
                    HandOn(dec, packet);
                    return;
                }
                SDLOG_EVERY(dec->m_logDropped, ERROR,
                            "FEC Dec drop duplicate packet seq:%d group:%d pos:%d!", packet->seq,
                            packet->fec[0], packet->fec[2]);
                return;
            case StoreResult::kBeyondEnd:
                // The group's parity said it ended before this position.
                SDLOG_EVERY(dec->m_logBeyondEnd, ERROR,
                            "FEC Dec drop packet seq:%d group:%d pos:%d beyond the group's end:%d!",
                            packet->seq, packet->fec[0], packet->fec[2], g->k);
                return;
            default:
                break;
        }
        if (!g->positions.HoldsBack()) {
            g->positions.MarkHandedOnInOrder(packet->fec[2]);
            HandOn(dec, packet);
            return;
        }
        TryRecover(dec);
    }

    static void HandleCurrent(CSDFecDecProcess* dec, T_PacketBuffer* packet) {
        if (IsParity(packet)) {
            HandleParity(dec, packet);
        } else {
            HandleMedia(dec, packet);
        }
    }

    // The first media packet opens its group at its own position. When the
    // group's planned parity can rebuild the positions before it, they are
    // collected too (the group is held like one with a gap); otherwise they
    // are given up. Either way their loss is not counted.
    static void TakeUp(CSDFecDecProcess* dec, const T_PacketBuffer* packet) {
        T_FecDecGroup* g = dec->m_pDecGroup;
        NewGroup(dec, packet);
        g->waitFirst = 0;
        const uint8_t pos = packet->fec[2];
        const uint8_t planned = packet->fec[3];
        g->positions.TakeUpAt(pos, pos > planned);
    }

    // The packet kept aside continues, or the next packet continues it.
    static bool Continues(const T_PacketBuffer* stray, const T_PacketBuffer* packet) {
        return packet->fec[0] == stray->fec[0] || packet->fec[0] == NextGroupNo(stray->fec[0]);
    }

    static void KeepStray(CSDFecDecProcess* dec, T_PacketBuffer* packet) {
        SDLOG_EVERY(dec->m_logDropped, DEBUG,
                    "FEC Dec keeps packet seq:%d of group:%d aside, current group:%d", packet->seq,
                    packet->fec[0], dec->m_pDecGroup->groupNo);
        AddRef(packet);
        dec->m_pStray = packet;
    }

    // The packet after the one kept aside decides: the stream went to the
    // kept packet's group (it ends the current group as any group change
    // does, then is taken), or the kept packet was a stray and goes on
    // unprotected, in its place in the sequence.
    static void SettleStray(CSDFecDecProcess* dec, const T_PacketBuffer* next) {
        T_PacketBuffer* stray = dec->m_pStray;
        dec->m_pStray = nullptr;
        if (next != nullptr && Continues(stray, next)) {
            EndGroup(dec, stray);
            NewGroup(dec, stray);
            HandleCurrent(dec, stray);
        } else {
            HandOn(dec, stray);
            if (!IsParity(stray)) {
                dec->m_pDecGroup->positions.NoteLoose(stray->fec[0], stray->fec[2], stray->seq);
            }
        }
        Release(stray);
    }

    static void DropStray(CSDFecDecProcess* dec) {
        dec->m_pDecGroup->positions.ForgetLoose();
        if (dec->m_pStray != nullptr) {
            Release(dec->m_pStray);
            dec->m_pStray = nullptr;
        }
    }

    // Back to waiting for a first group.
    static void ResetGroupState(T_FecDecGroup* g) {
        ClearGroupSizes(g);
        g->positions.Reset();
        g->waitFirst = 1;
        g->groupNo = 0;
        g->k = 0;
        g->m = 0;
    }

    static void CtxFree(T_VanderCtx* ctx) {
        if (ctx == nullptr) {
            return;
        }
        VanderDec_Free(ctx);
        std::free(ctx->pIndex);
        std::free(ctx->pDecMatrix);
        std::free(ctx);
    }

    static T_VanderCtx* CtxNew() {
        auto* ctx = static_cast<T_VanderCtx*>(PacketBuf_Calloc(1, sizeof(T_VanderCtx)));
        if (ctx == nullptr) {
            return nullptr;
        }
        ctx->pIndex = static_cast<int32_t*>(PacketBuf_Calloc(MAX_GROUP_SIZE, sizeof(int32_t)));
        ctx->pDecMatrix = static_cast<uint8_t*>(PacketBuf_Calloc(VANDER_MATRIX_BYTES, 1));
        if (ctx->pIndex == nullptr || ctx->pDecMatrix == nullptr) {
            CtxFree(ctx);
            return nullptr;
        }
        VanderDec_CreateNew(ctx);
        return ctx;
    }
};

CSDFecDecProcess::CSDFecDecProcess(ISDClock* clock)
    : m_pDecGroup(nullptr),
      m_pDecCtx(nullptr),
      m_aDecWatermark{},
      m_nLastParityCount(0),
      m_bDecode(0),
      m_nOutputCount(0),
      m_nLostCount(0),
      m_nRecoveredCount(0),
      m_nDecInbandNack(0),
      m_nLossNotify(0),
      m_pDecClock(clock != nullptr ? clock : SD_RealClock()) {
    FecDecode_CreateNew(this);
}

CSDFecDecProcess::~CSDFecDecProcess() {
    FecDecode_Destroy(this);
}

int FecDecode_CreateNew(CSDFecDecProcess* dec) {
    if (dec == nullptr) {
        return -1;
    }
    std::memcpy(dec->m_aDecWatermark, FEC_WATERMARK, FEC_WATERMARK_LEN);
    dec->m_bDecode = 1;
    void* group = PacketBuf_Calloc(1, sizeof(T_FecDecGroup));
    if (group == nullptr) {
        SDLOG_ERROR("calloc return null when FecDecode_CreateNew!");
        return -1;
    }
    dec->m_pDecGroup = new (group) T_FecDecGroup();
    // Without its code context the decoder could never rebuild a packet: the
    // failure is reported, and FecDecode_Start refuses.
    dec->m_pDecCtx = FecDecImpl::CtxNew();
    if (dec->m_pDecCtx == nullptr) {
        SDLOG_ERROR("calloc return null when FecDecode_CreateNew!");
        return -1;
    }
    return 0;
}

void FecDecode_Destroy(CSDFecDecProcess* dec) {
    if (dec == nullptr) {
        return;
    }
    // Held packets were given back by the owner's stop: their pool may be
    // gone by now.
    if (dec->m_pDecGroup != nullptr) {
        dec->m_pDecGroup->armed = 0;
        dec->m_pDecGroup->~T_FecDecGroup();
        std::free(dec->m_pDecGroup);
        dec->m_pDecGroup = nullptr;
    }
    FecDecImpl::CtxFree(dec->m_pDecCtx);
    dec->m_pDecCtx = nullptr;
}

int FecDecode_Start(CSDFecDecProcess* dec) {
    if (dec == nullptr || dec->m_pDecGroup == nullptr || dec->m_pDecCtx == nullptr) {
        return -1;
    }
    T_FecDecGroup* g = dec->m_pDecGroup;
    if (g->armed != 0) {
        return 0;
    }
    FecDecImpl::ReleaseGroup(dec);
    FecDecImpl::DropStray(dec);
    FecDecImpl::ResetGroupState(g);
    g->armed = 1;
    dec->m_nOutputCount = 0;
    dec->m_nLostCount = 0;
    dec->m_nLastParityCount = 0;
    dec->m_bDecode = 1;
    return 0;
}

int FecDecode_Stop(CSDFecDecProcess* dec) {
    if (dec == nullptr || dec->m_pDecGroup == nullptr) {
        return -1;
    }
    dec->m_pDecGroup->armed = 0;
    FecDecImpl::ReleaseGroup(dec);
    FecDecImpl::DropStray(dec);
    return 0;
}

void FecDecode_Input(CSDFecDecProcess* dec, T_PacketBuffer* packet) {
    if (dec == nullptr || packet == nullptr || dec->m_pDecGroup == nullptr) {
        SDLOG_ERROR("Point is NULL!\n");
        return;
    }
    T_FecDecGroup* g = dec->m_pDecGroup;
    if (g->armed == 0 || packet->payloadLen <= 0 || dec->m_bDecode == 0 ||
        FecDecImpl::IsControlPacket(dec, packet)) {
        FecDecImpl::HandOn(dec, packet);
        return;
    }
    if (!FecBytesValid(packet)) {
        LogInvalidFecBytes(dec->m_logBadFecBytes, packet);
        FecDecImpl::HandOn(dec, packet);
        return;
    }
    dec->m_usLastSeq = packet->seq;
    if (g->waitFirst != 0) {
        // A media packet opens the first group. A parity packet seen first
        // belongs to a group whose media went before the stream was taken up.
        if (IsParity(packet)) {
            FecDecImpl::HandOn(dec, packet);
            return;
        }
        FecDecImpl::TakeUp(dec, packet);
        FecDecImpl::HandleCurrent(dec, packet);
        return;
    }
    if (dec->m_pStray != nullptr) {
        FecDecImpl::SettleStray(dec, packet);
    }
    if (packet->fec[0] != g->groupNo) {
        if (packet->fec[0] != NextGroupNo(g->groupNo)) {
            FecDecImpl::KeepStray(dec, packet);
            return;
        }
        FecDecImpl::EndGroup(dec, packet);
        FecDecImpl::NewGroup(dec, packet);
    }
    FecDecImpl::HandleCurrent(dec, packet);
}

void FecDecode_NewStream(CSDFecDecProcess* dec) {
    if (dec == nullptr || dec->m_pDecGroup == nullptr || dec->m_pDecGroup->armed == 0) {
        return;
    }
    FecDecImpl::ReleaseGroup(dec);
    FecDecImpl::DropStray(dec);
    FecDecImpl::ResetGroupState(dec->m_pDecGroup);
}

int FecDecode_Expire(CSDFecDecProcess* dec, int streamPaused) {
    if (dec == nullptr || dec->m_pDecGroup == nullptr) {
        return 0;
    }
    T_FecDecGroup* g = dec->m_pDecGroup;
    int handedOn = 0;
    if (dec->m_pStray != nullptr) {
        FecDecImpl::SettleStray(dec, nullptr);
        handedOn = 1;
    }
    if (!FecDecImpl::HasGroup(g) || g->positions.IsClosed() || !g->positions.HoldsBack()) {
        return handedOn;
    }
    // Before its parity the group may still be short of media that the sender
    // has not sent yet: only a pause of the stream gives it up.
    if (g->parityRecv == 0 && streamPaused == 0) {
        return handedOn;
    }
    FecDecImpl::TryRecover(dec);
    if (!g->positions.IsClosed() && g->positions.HoldsBack()) {
        FecDecImpl::PassHeld(dec);
    }
    return 1;
}

int FecDecode_InputLate(CSDFecDecProcess* dec, T_PacketBuffer* packet, int outOfOrder) {
    if (dec == nullptr || packet == nullptr || dec->m_pDecGroup == nullptr) {
        return 0;
    }
    T_FecDecGroup* g = dec->m_pDecGroup;
    if (g->armed == 0 || dec->m_bDecode == 0 || packet->payloadLen <= 0 ||
        FecDecImpl::IsControlPacket(dec, packet) || !FecBytesValid(packet) ||
        !FecDecImpl::HasGroup(g)) {
        return 0;
    }
    const uint8_t pos = packet->fec[2];
    if (packet->fec[0] == g->groupNo && !g->positions.IsClosed()) {
        const bool collected =
            IsParity(packet) ? g->parity[pos].pBuffer == nullptr && !FecDecImpl::AllMediaPassed(g)
                             : !g->positions.IsPassed(pos) && (g->kFixed == 0 || pos < g->k) &&
                                   !g->positions.IsReceived(pos);
        if (collected) {
            FecDecImpl::HandleCurrent(dec, packet);
            return 1;
        }
    }
    if (outOfOrder == 0 || IsParity(packet) || !ShapeValid(packet) ||
        !FecDecImpl::TakeGivenUp(g, packet)) {
        return 0;
    }
    SDLOG_EVERY(dec->m_logLate, DEBUG,
                "FEC Dec hands on late packet seq:%d group:%d pos:%d out of order", packet->seq,
                packet->fec[0], pos);
    FecDecImpl::HandOn(dec, packet);
    return 1;
}

int FecDecode_needWait(const T_PacketBuffer* packet, CSDFecDecProcess* dec) {
    const T_FecDecGroup* g = FecDecImpl::GroupToAsk(packet, dec);
    if (g == nullptr) {
        const T_FecDecGroup* any = dec != nullptr ? dec->m_pDecGroup : nullptr;
        const bool takingUp = any != nullptr && any->armed != 0 && any->waitFirst != 0 &&
                              packet != nullptr && FecBytesValid(packet);
        return takingUp && !IsParity(packet) && packet->fec[2] == 0 && packet->fec[3] > 0 ? 0 : 1;
    }
    if (IsParity(packet)) {
        return packet->fec[0] == g->groupNo &&
                       FecDecImpl::AllMediaPassed(g, FecDecImpl::SizeForParity(g, packet))
                   ? 0
                   : 1;
    }
    const bool nextGroupStart = packet->fec[2] == 0 && packet->fec[0] == NextGroupNo(g->groupNo);
    return nextGroupStart && FecDecImpl::GroupComplete(g) ? 0 : 1;
}

namespace {

int CannotRecoverInGroup(const T_FecDecGroup* g, const T_PacketBuffer* packet, CSDLogEvery& log) {
    const int k = IsParity(packet) ? FecDecImpl::SizeForParity(g, packet) : g->k;
    const uint8_t pos = packet->fec[2];
    const uint8_t planned = packet->fec[3];
    const int received = g->positions.ReceivedCount();
    if (!IsParity(packet)) {
        const uint8_t missing = static_cast<uint8_t>(pos - received);
        if (missing > k) {
            SDLOG_EVERY(log, ERROR,
                        "FecDecode_cannotRecover failed, curr Meida packet pos:%d, recv:%d media "
                        "packet!\n",
                        pos, received);
            return 0;
        }
        return planned > 0 && missing >= planned ? 1 : 0;
    }
    const uint8_t missingParity = static_cast<uint8_t>(pos - g->parityRecv);
    const uint8_t missingMedia = static_cast<uint8_t>(k - received);
    if (missingMedia > k) {
        SDLOG_EVERY(log, ERROR, "FecDecode_cannotRecover failed, %d-%d!\n", k, received);
        return 0;
    }
    if (planned == 0) {
        return 0;
    }
    if (missingParity > planned) {
        SDLOG_EVERY(log, ERROR, "FecDecode_cannotRecover failed, %d-%d!\n", missingParity, planned);
        return 0;
    }
    const int missing = missingParity + missingMedia;
    if (missing > planned) {
        return 1;
    }
    if (missing == planned) {
        return pos == planned - 1 ? 0 : 1;  // the last parity packet closes the gap
    }
    return 0;
}

}  // namespace

int FecDecode_cannotRecover(const T_PacketBuffer* packet, CSDFecDecProcess* dec) {
    const T_FecDecGroup* g = FecDecImpl::GroupToAsk(packet, dec);
    if (g == nullptr) {
        return 0;
    }
    const uint8_t groupNo = packet->fec[0];
    if (groupNo == g->groupNo) {
        return CannotRecoverInGroup(g, packet, dec->m_logCannotRecover);
    }
    if (groupNo == NextGroupNo(g->groupNo)) {
        if (IsParity(packet)) {
            return 1;
        }
        const uint8_t planned = packet->fec[3];
        if (planned > 0 && packet->fec[2] >= planned) {
            return 1;
        }
        return FecDecImpl::GroupComplete(g) ? 0 : 1;
    }
    return 1;
}

int FecDecode_GetStat(CSDFecDecProcess* dec, uint64_t* total, uint64_t* output) {
    if (dec == nullptr) {
        return 0;
    }
    const uint64_t out = dec->m_nOutputCount.load();
    const uint64_t all = out + dec->m_nLostCount.load();
    if (output != nullptr) {
        *output = out;
    }
    if (total != nullptr) {
        *total = all == 0 ? 1 : all;
    }
    return 1;
}

int FecDecode_GetGroupParam(CSDFecDecProcess* dec, int* k, int* m) {
    if (dec == nullptr || dec->m_pDecGroup == nullptr || dec->m_pDecGroup->k == 0) {
        return 0;
    }
    if (k != nullptr) {
        *k = dec->m_pDecGroup->k;
    }
    if (m != nullptr) {
        *m = dec->m_nLastParityCount;
    }
    return 1;
}

void FecDecode_SetParam(CSDFecDecProcess* dec, int type) {
    if (dec != nullptr && dec->m_pDecGroup != nullptr) {
        SDLOG_DEBUG("FEC Set Param type=%d", type);
    }
}

void FecDecode_GetParam(CSDFecDecProcess* dec, int type) {
    if (dec != nullptr && dec->m_pDecGroup != nullptr) {
        SDLOG_DEBUG("FEC Get Param type=%d", type);
    }
}

void FecDecode_Disable(CSDFecDecProcess* dec) {
    if (dec != nullptr) {
        dec->m_bDecode = 0;
    }
}

void FecDecode_SetInbandNack(CSDFecDecProcess* dec, int32_t on) {
    if (dec != nullptr) {
        dec->m_nDecInbandNack = on != 0 ? 1 : 0;
    }
}

void FecDecode_AddOutput(CSDFecDecProcess* dec) {
    if (dec != nullptr) {
        ++dec->m_nOutputCount;
    }
}

uint64_t FecDecode_GetLostCount(CSDFecDecProcess* dec) {
    return dec != nullptr ? dec->m_nLostCount.load() : 0;
}

uint64_t FecDecode_GetRecoveredCount(const CSDFecDecProcess* dec) {
    return dec != nullptr ? dec->m_nRecoveredCount : 0;
}
