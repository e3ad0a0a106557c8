// Netblocks: 1320-byte blocks with a CRC-checked tag that carry messages
// over a TCP connection.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "SDByteReader.h"
#include "SDByteWriter.h"
#include "SDCommon.h"
#include "SDCrc32.h"
#include "SDLog.h"
#include "SDSocket.h"

namespace {

// ---- netblocks -------------------------------------------------------------------

constexpr int kBlockCrcOffset = 0;
// The kind word follows the CRC word. RealignBlock relies on that 4-byte gap to find where a block
// starts.
constexpr int kBlockKindOffset = 4;
// The CRC is computed over the four bytes at this offset, which hold unRandom. This must match
// where SD_EncodeSendBlock places that word.
constexpr int kBlockRandomOffset = 1316;
// Index and length share one 32-bit word: the low 11 bits hold the length (0..2047) and the bits
// above hold the index. For example, index 3 with length 100 gives (3<<11)|100 = 6244.
constexpr uint32_t kBlockLenBits = 11;
constexpr uint32_t kBlockLenMask = (1u << kBlockLenBits) - 1;

// 0..10000 from the per-thread 15-bit generator (0..32767).
uint32_t DrawBlockRandom() {
    // Scales 0..32767 onto 0..10000: 32767*10000/32767 = 10000, and the largest product,
    // 327670000, fits in 32 bits.
    return static_cast<uint32_t>(SD_ThreadRand()) * 10000u / 32767u;
}

// SD_BLOCK_CLOSE is not counted, so RealignBlock never realigns onto a close block.
bool IsMessageKind(uint32_t kind) {
    return kind == SD_BLOCK_SINGLE || kind == SD_BLOCK_FIRST || kind == SD_BLOCK_MIDDLE ||
           kind == SD_BLOCK_LAST;
}

// The CRC is stamped after encoding and overwrites whatever unCrc the block held. The result is
// single_send's, which callers compare with 1 or 0.
int SendBlock(int socket, const T_SendBlock& block) {
    uint8_t wire[SD_NETBLOCK_SIZE];
    SD_EncodeSendBlock(block, wire);
    single_pack_netblock_crc(wire);
    return single_send(socket, wire, SD_NETBLOCK_SIZE);
}

// Callers keep length within 0..SD_NETBLOCK_PAYLOAD, so both the copy and the zero fill stay
// inside payload.
void FillPayload(T_SendBlock* block, const uint8_t* data, int length) {
    if (length > 0) {
        memcpy(block->payload, data, static_cast<size_t>(length));
    }
    // The unused tail goes out as zeros rather than as the previous chunk.
    memset(block->payload + length, 0, static_cast<size_t>(SD_NETBLOCK_PAYLOAD - length));
    block->nLen = static_cast<uint32_t>(length);
}

// Collects the blocks of one message. Every length from the wire is bounded
// by the payload of its block and by the total that the first block
// announced, so no copy runs past either buffer.
class NetblockAssembler {
public:
    // kUnknownKind: the block is not one of ours; the caller regains step.
    enum Step { kNextBlock, kUnknownKind, kDone };

    // Frees a partial or unclaimed message when the assembler goes out of scope.
    ~NetblockAssembler() { Drop(); }

    // Dispatches on the decoded kind word. Only a single block has its CRC checked here.
    Step OnBlock(const uint8_t (&wire)[SD_NETBLOCK_SIZE]) {
        T_SendBlock block;
        SD_DecodeSendBlock(wire, &block);
        switch (block.unHeadFlags) {
            case SD_BLOCK_SINGLE:
                return OnSingle(wire, block);
            case SD_BLOCK_FIRST:
                return OnFirst(block);
            case SD_BLOCK_MIDDLE:
                return OnMiddle(block);
            case SD_BLOCK_LAST:
                return OnLast(block);
            case SD_BLOCK_CLOSE:
                return Finish(SD_NETBLOCK_CLOSED);
            default:
                SDLOG_ERROR(
                    "sendblock.unHeadFlags is undefined:%u sendblock.unPackLen=%u, "
                    "sendblock.nIndex=%d, sendblock.nLen =%d!",
                    block.unHeadFlags, block.unPackLen, static_cast<int>(block.nIndex),
                    static_cast<int>(block.nLen));
                return kUnknownKind;
        }
    }

    // A single block needs a good CRC, index 1 and a length within the payload. It replaces any
    // message that was still being assembled.
    Step OnSingle(const uint8_t* wire, const T_SendBlock& block) {
        if (single_check_netblock_crc(wire) == 0) {
            SDLOG_ERROR("recv one tcp packet with wrong crc!");
            return Finish(SD_NETBLOCK_INVALID);
        }
        if (block.nIndex != 1) {
            SDLOG_ERROR("TCP recv block is invalid, %d", static_cast<int>(block.nIndex));
            return Finish(SD_NETBLOCK_INVALID);
        }
        if (block.nLen > SD_NETBLOCK_PAYLOAD) {
            SDLOG_ERROR("TCP recv block length is invalid, %u", block.nLen);
            return Finish(SD_NETBLOCK_INVALID);
        }
        DropUnfinished("single");
        // A length of 0 still allocates one byte, so the handed-out pointer is not null.
        if (!Allocate(block.nLen)) {
            return Finish(SD_NETBLOCK_INVALID);
        }
        memcpy(m_pData, block.payload, block.nLen);
        m_nReceived = block.nLen;
        return Finish(SD_NETBLOCK_MESSAGE);
    }

    // A first block must carry index 0. Its announced total is capped by SD_NETBLOCK_MAX_MESSAGE
    // and sizes the whole buffer.
    Step OnFirst(const T_SendBlock& block) {
        if (block.nIndex != 0) {
            SDLOG_ERROR("TCP recv block is invalid, %d", static_cast<int>(block.nIndex));
            return Finish(SD_NETBLOCK_FAILED);
        }
        if (block.unPackLen > SD_NETBLOCK_MAX_MESSAGE || block.nLen > SD_NETBLOCK_PAYLOAD ||
            block.nLen > block.unPackLen) {
            SDLOG_ERROR("TCP recv first block is invalid, total:%u len:%u", block.unPackLen,
                        block.nLen);
            return Finish(SD_NETBLOCK_INVALID);
        }
        DropUnfinished("first");
        if (!Allocate(block.unPackLen)) {
            return Finish(SD_NETBLOCK_INVALID);
        }
        m_nTotal = block.unPackLen;
        memcpy(m_pData, block.payload, block.nLen);
        m_nReceived = block.nLen;
        m_nHighestIndex = 0;
        return kNextBlock;
    }

    Step OnMiddle(const T_SendBlock& block) {
        // Middle indexes only have to rise strictly: after first 0, the sequence 1, 2 passes and
        // so does 1, 5. A middle block with no message under way is rejected.
        if (m_pData == nullptr || block.nIndex <= m_nHighestIndex) {
            SDLOG_ERROR("TCP recv block is invalid, %d, %d, %d", static_cast<int>(m_nReceived),
                        static_cast<int>(m_nHighestIndex), static_cast<int>(block.nIndex));
            return Finish(SD_NETBLOCK_INVALID);
        }
        if (!Append(block)) {
            return Finish(SD_NETBLOCK_INVALID);
        }
        m_nHighestIndex = block.nIndex;
        return kNextBlock;
    }

    // The last block's index is not checked, but the byte count must come out exactly at the
    // total.
    Step OnLast(const T_SendBlock& block) {
        if (m_pData == nullptr) {
            SDLOG_ERROR("TCP recv block(tail) is invalid");
            return Finish(SD_NETBLOCK_INVALID);
        }
        if (!Append(block)) {
            return Finish(SD_NETBLOCK_INVALID);
        }
        // For example, a total of 3000 with a 1000-byte first block and a 1000-byte last block
        // ends at 2000 of 3000 and is refused.
        if (m_nReceived != m_nTotal) {
            // A block went missing (middle indexes only have to rise): the
            // bytes behind the gap would be handed out at the wrong places.
            SDLOG_ERROR("TCP recv message is incomplete, %u of %u bytes", m_nReceived, m_nTotal);
            return Finish(SD_NETBLOCK_INVALID);
        }
        return Finish(SD_NETBLOCK_MESSAGE);
    }

    Step OnFailedReceive() { return Finish(SD_NETBLOCK_FAILED); }

    int Result() const { return m_nResult; }

    // Hands the finished message over; anything else leaves the outputs empty.
    void TakeMessage(char** message, int* length) {
        // The caller takes over the malloc'd buffer and must free it. m_pData is cleared first, so
        // the Drop below resets only the counters.
        if (m_nResult == SD_NETBLOCK_MESSAGE) {
            *message = m_pData;
            *length = static_cast<int>(m_nReceived);
            m_pData = nullptr;
        }
        Drop();
    }

private:
    // A message keeps its buffer for TakeMessage, and any other result frees it. Every call ends
    // the receive loop.
    Step Finish(int result) {
        m_nResult = result;
        if (result != SD_NETBLOCK_MESSAGE) {
            Drop();
        }
        return kDone;
    }

    bool Allocate(uint32_t bytes) {
        // One byte at least, so that an empty message still has a block.
        m_pData = static_cast<char*>(malloc(std::max<uint32_t>(bytes, 1)));
        if (m_pData == nullptr) {
            SDLOG_ERROR("recv one tcp packet but malloc failed!");
            return false;
        }
        return true;
    }

    bool Append(const T_SendBlock& block) {
        // Append keeps m_nReceived at or below m_nTotal, so the subtraction cannot wrap. Comparing
        // against what is left also avoids overflowing m_nReceived + nLen.
        if (block.nLen > SD_NETBLOCK_PAYLOAD || block.nLen > m_nTotal - m_nReceived) {
            SDLOG_ERROR("TCP recv block overruns the message, %u + %u > %u", m_nReceived,
                        block.nLen, m_nTotal);
            return false;
        }
        memcpy(m_pData + m_nReceived, block.payload, block.nLen);
        m_nReceived += block.nLen;
        return true;
    }

    // Only a new single or first block calls this, so a restarted sender drops its half-sent
    // message instead of mixing it in.
    void DropUnfinished(const char* kind) {
        if (m_pData != nullptr) {
            SDLOG_WARN("TCP recv %s block drops an unfinished message, %u of %u bytes", kind,
                       m_nReceived, m_nTotal);
            Drop();
        }
    }

    // m_nResult is kept, so Result stays valid after the buffer is gone.
    void Drop() {
        free(m_pData);
        m_pData = nullptr;
        m_nReceived = 0;
        m_nTotal = 0;
        m_nHighestIndex = 0;
    }

    char* m_pData = nullptr;
    uint32_t m_nTotal = 0;
    uint32_t m_nReceived = 0;
    uint32_t m_nHighestIndex = 0;
    // Starts as failed, so a receive that never reaches Finish reports failure.
    int m_nResult = SD_NETBLOCK_FAILED;
};

bool ReceiveBlock(int socket, uint8_t* wire) {
    // True only when single_recive_all answers exactly 1.
    return single_recive_all(socket, wire, SD_NETBLOCK_SIZE, 0) == 1;
}

// Regains step after a block of unknown kind: finds a message kind inside the
// block, moves the block that starts four bytes before it (its CRC word kept)
// to the front and completes it from the socket; without one, reads a fresh
// block. False when the receive fails.
bool RealignBlock(int socket, uint8_t* wire) {
    // The scan starts one past the kind's own offset, so the kind word just rejected is not
    // matched again. It ends at 1316, where a 4-byte read still fits the 1320 bytes.
    for (int kindAt = kBlockKindOffset + 1; kindAt <= kBlockRandomOffset; ++kindAt) {
        if (!IsMessageKind(SDByteReader::Le32At(wire + kindAt))) {
            continue;
        }
        SDLOG_INFO("find PACK_HEAD_FLAGS, recv residual pack data. goto cont");
        // For example, a kind found at 100 gives start 96. Bytes 96..1319 (1224 bytes) move to the
        // front and 96 fresh bytes fill the tail.
        const int start = kindAt - kBlockKindOffset;
        memmove(wire, wire + start, static_cast<size_t>(SD_NETBLOCK_SIZE - start));
        if (single_recive_all(socket, wire + SD_NETBLOCK_SIZE - start, start, 0) != 1) {
            return false;
        }
        SDLOG_INFO("recv one full sendblock");
        return true;
    }
    SDLOG_INFO("not find PACK_HEAD_FLAGS. goto cont");
    // With no kind inside, the whole block is discarded.
    return ReceiveBlock(socket, wire);
}
}  // namespace

// =============================================================================
// Netblock wire form and check
// =============================================================================

void SD_EncodeSendBlock(const T_SendBlock& block, uint8_t (&wire)[SD_NETBLOCK_SIZE]) {
    SDByteWriter writer(wire, SD_NETBLOCK_SIZE);
    // This value is replaced by single_pack_netblock_crc before sending.
    writer.Le32(block.unCrc);
    writer.Le32(block.unHeadFlags);
    writer.Le32(block.unPackLen);
    // An index needing more than 21 bits loses its high bits here.
    writer.Le32((block.nIndex << kBlockLenBits) | (block.nLen & kBlockLenMask));
    writer.Copy(block.payload, SD_NETBLOCK_PAYLOAD);
    writer.Le32(block.unRandom);
}

void SD_DecodeSendBlock(const uint8_t (&wire)[SD_NETBLOCK_SIZE], T_SendBlock* block) {
    SDByteReader reader(wire, SD_NETBLOCK_SIZE);
    block->unCrc = reader.Le32();
    block->unHeadFlags = reader.Le32();
    block->unPackLen = reader.Le32();
    const uint32_t indexAndLength = reader.Le32();
    block->nIndex = indexAndLength >> kBlockLenBits;
    // The mask allows up to 2047, so every reader still bounds nLen by SD_NETBLOCK_PAYLOAD.
    block->nLen = indexAndLength & kBlockLenMask;
    reader.Copy(block->payload, SD_NETBLOCK_PAYLOAD);
    block->unRandom = reader.Le32();
}

int single_pack_netblock_crc(uint8_t* block) {
    // The CRC covers only the four bytes of the random word; the header and payload are outside
    // it.
    SDByteWriter::PutLe32(block + kBlockCrcOffset, SD_Crc32(block + kBlockRandomOffset, 4));
    return 1;
}

int single_check_netblock_crc(const uint8_t* block) {
    // Reads from the same offsets single_pack_netblock_crc writes, so a block that is shifted on
    // the wire fails the comparison.
    const uint32_t stored = SDByteReader::Le32At(block + kBlockCrcOffset);
    const uint32_t computed = SD_Crc32(block + kBlockRandomOffset, 4);
    if (stored != computed) {
        SDLOG_ERROR("check error. block crc=%d, computer crc=%d!!!", static_cast<int>(stored),
                    static_cast<int>(computed));
        return 0;
    }
    return 1;
}

// =============================================================================
// Netblock messages
// =============================================================================

bool single_send_one_netblock(int socket, const void* data, int length) {
    // A null data pointer is accepted only for an empty message. True only when the send answers
    // 1.
    if (length < 0 || length > SD_NETBLOCK_PAYLOAD || (data == nullptr && length > 0)) {
        return false;
    }
    T_SendBlock block{};
    block.unHeadFlags = SD_BLOCK_SINGLE;
    block.unPackLen = static_cast<uint32_t>(length);
    block.nIndex = 1;
    FillPayload(&block, static_cast<const uint8_t*>(data), length);
    block.unRandom = DrawBlockRandom();
    return SendBlock(socket, block) == 1;
}

// A message that fits one payload goes out as a single block with index 1. A longer one goes out
// as FIRST with index 0, then MIDDLE 1, 2, and so on, with the final chunk marked LAST. Every
// block of a message carries the same unPackLen and unRandom, so all share one CRC.
int single_send_netblocks(int socket, const void* data, int length) {
    if (length < 0 || (data == nullptr && length > 0) ||
        static_cast<uint32_t>(length) > SD_NETBLOCK_MAX_MESSAGE) {
        SDLOG_ERROR("single_send_netblocks refused data:%p len:%d!", data, length);
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    T_SendBlock block{};
    block.unPackLen = static_cast<uint32_t>(length);
    block.unRandom = DrawBlockRandom();
    if (length <= SD_NETBLOCK_PAYLOAD) {
        block.unHeadFlags = SD_BLOCK_SINGLE;
        block.nIndex = 1;
        FillPayload(&block, bytes, length);
        // Passes SendBlock's result through as it stands.
        return SendBlock(socket, block);
    }
    block.unHeadFlags = SD_BLOCK_FIRST;
    block.nIndex = 0;
    for (int offset = 0; offset < length;) {
        const int left = length - offset;
        const int chunk = std::min(left, SD_NETBLOCK_PAYLOAD);
        // Fewer bytes left than one payload means this chunk is the final one. A message that is
        // an exact multiple of the payload ends with a full LAST block.
        if (left <= SD_NETBLOCK_PAYLOAD) {
            block.unHeadFlags = SD_BLOCK_LAST;
        }
        FillPayload(&block, bytes + offset, chunk);
        if (SendBlock(socket, block) == 0) {
            return 0;
        }
        // Set after each send, so only the first block is marked FIRST. The LAST test above
        // overrides this on the final chunk.
        block.unHeadFlags = SD_BLOCK_MIDDLE;
        ++block.nIndex;
        offset += chunk;
    }
    return 1;
}

// The close block carries no length or index. The receiving assembler finishes with
// SD_NETBLOCK_CLOSED and no message.
int single_send_close_netblock(int socket) {
    T_SendBlock block{};
    block.unHeadFlags = SD_BLOCK_CLOSE;
    block.unRandom = DrawBlockRandom();
    if (SendBlock(socket, block) == 0) {
        SDLOG_ERROR("TCP send normally close msg failed!");
        return 0;
    }
    return 1;
}

// Reads one raw block with no kind or CRC check and copies its payload out. A buffer of at least
// SD_NETBLOCK_SIZE always holds the payload. The copied length is not returned.
int single_recive_one_netblock(void* buffer, int socket, int bufferLength) {
    if (buffer == nullptr || bufferLength < SD_NETBLOCK_SIZE) {
        SDLOG_ERROR("single_recive_one_netblock failed!! strbuf:%p  len:%d!", buffer, bufferLength);
        return 0;
    }
    uint8_t wire[SD_NETBLOCK_SIZE];
    const int result = single_recive_all(socket, wire, SD_NETBLOCK_SIZE, 1);
    if (result != 1) {
        // Any receive result other than 1 is passed to the caller unchanged.
        return result;
    }
    T_SendBlock block;
    SD_DecodeSendBlock(wire, &block);
    if (block.nLen > SD_NETBLOCK_PAYLOAD) {
        SDLOG_ERROR("TCP recv block length is invalid, %u", block.nLen);
        return 0;
    }
    memcpy(buffer, block.payload, block.nLen);
    return 1;
}

// Outputs are cleared first, so every return without a message leaves them null and 0. Blocks are
// read and fed to the assembler until it finishes or a receive fails. A block of unknown kind is
// followed by a realignment read instead of a plain one. On SD_NETBLOCK_MESSAGE the caller owns
// *message and frees it.
int single_recive_netblocks(int socket, char** message, int* length) {
    if (message == nullptr || length == nullptr) {
        SDLOG_ERROR("single_recive_netblocks failed, no output!");
        return SD_NETBLOCK_FAILED;
    }
    *message = nullptr;
    *length = 0;
    NetblockAssembler assembler;
    uint8_t wire[SD_NETBLOCK_SIZE];
    bool haveBlock = ReceiveBlock(socket, wire);
    for (;;) {
        if (!haveBlock) {
            // Records SD_NETBLOCK_FAILED and frees any partial message.
            assembler.OnFailedReceive();
            break;
        }
        const NetblockAssembler::Step step = assembler.OnBlock(wire);
        if (step == NetblockAssembler::kDone) {
            break;
        }
        haveBlock = step == NetblockAssembler::kUnknownKind ? RealignBlock(socket, wire)
                                                            : ReceiveBlock(socket, wire);
    }
    assembler.TakeMessage(message, length);
    return assembler.Result();
}
