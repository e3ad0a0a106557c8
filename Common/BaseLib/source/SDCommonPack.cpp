// Message packs: the 40-byte header and its payload in one allocation.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "SDCommon.h"
#include "SDLog.h"

// The header fields are written straight into the block, so their in-memory byte order must
// already be the stored little-endian order.
static_assert(std::endian::native == std::endian::little,
              "message pack headers are stored little-endian in place");

namespace {

constexpr size_t kPackHeadSize = sizeof(T_MsgPackHead);
// A request id is the message id plus 10000, added after promotion to int. A uint16_t id of 60000
// gives 70000, which NewPack refuses because it no longer fits the 16-bit field.
constexpr uint32_t kRequestIdOffset = 10000;
constexpr int32_t kPackPriority = 2;

// A zeroed pack of the given payload. The payload is bounded so that a
// length taken from a received header cannot ask for an absurd block.
T_MsgPackHead* NewPack(uint32_t msgId, uint32_t length, const char* caller) {
    // Checked before the narrowing cast below, which would otherwise silently drop the high bits.
    if (msgId > UINT16_MAX) {
        SDLOG_ERROR("%s failed, msgid:%u out of range!", caller, msgId);
        return nullptr;
    }
    if (length > SD_MSGPACK_MAX_PAYLOAD) {
        SDLOG_ERROR("%s failed, length:%u too large!", caller, length);
        return nullptr;
    }
    // calloc zeroes both the header and the payload, so every header field not set below starts at
    // 0.
    auto* pack = static_cast<T_MsgPackHead*>(calloc(1, kPackHeadSize + length));
    if (pack == nullptr) {
        SDLOG_ERROR("%s failed, no memory for %u bytes!", caller, length);
        return nullptr;
    }
    pack->msgId = static_cast<uint16_t>(msgId);
    pack->priority = kPackPriority;
    pack->length = length;
    return pack;
}

}  // namespace

T_MsgPackHead* SD_CopyMsgPack(const T_MsgPackHead* pack) {
    if (pack == nullptr) {
        SDLOG_ERROR("SD_CopyMsgPack failed point null!");
        return nullptr;
    }
    // Only the allocation is bounded here; the source must really hold header plus length bytes,
    // because memcpy reads exactly that many.
    if (pack->length > SD_MSGPACK_MAX_PAYLOAD) {
        SDLOG_ERROR("SD_CopyMsgPack failed, length:%u too large!", pack->length);
        return nullptr;
    }
    const size_t bytes = kPackHeadSize + pack->length;
    auto* copy = static_cast<T_MsgPackHead*>(malloc(bytes));
    if (copy == nullptr) {
        SDLOG_ERROR("SD_CopyMsgPack failed, no memory for %u bytes!", pack->length);
        return nullptr;
    }
    // The copy is one block, like an allocated pack, so SD_FreeMsgPack releases it too.
    memcpy(copy, pack, bytes);
    return copy;
}

void SD_FreeMsgPack(T_MsgPackHead* pack) {
    // free ignores a null pointer, so freeing a failed allocation does nothing.
    free(pack);
}

T_MsgPackHead* SD_AllocRequestPack(uint16_t msgId, uint32_t length) {
    return NewPack(msgId + kRequestIdOffset, length, "SD_AllocRequestPack");
}

T_MsgPackHead* SD_AllocMsgPack(uint16_t msgId, uint32_t length) {
    return NewPack(msgId, length, "SD_AllocMsgPack");
}

T_MsgPackHead* SD_AllocRequestPackMax(uint16_t msgId) {
    T_MsgPackHead* pack =
        NewPack(msgId + kRequestIdOffset, SD_MSGPACK_MAX_PAYLOAD, "SD_AllocRequestPackMax");
    if (pack != nullptr) {
        // A later SD_CopyMsgPack copies only the header plus length bytes, so its copy is smaller
        // than this block.
        pack->length = 0;  // room for the largest payload, none used yet
    }
    return pack;
}

T_MsgPackHead* SD_AllocMsgPackMax(uint16_t msgId) {
    T_MsgPackHead* pack = NewPack(msgId, SD_MSGPACK_MAX_PAYLOAD, "SD_AllocMsgPackMax");
    if (pack != nullptr) {
        // The same as the request variant: the block has room for the largest payload, and length
        // counts only what the caller fills in.
        pack->length = 0;
    }
    return pack;
}
