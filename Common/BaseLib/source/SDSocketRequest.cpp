// CSDSocket: request and reply exchanges over a connection that a derived
// class owns.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "SDEventGroup.h"
#include "SDLog.h"
#include "SDMessage.h"
#include "SDSocket.h"

// =============================================================================
// CSDSocket
// =============================================================================

namespace {
constexpr int kReplySlotStep = 1024;
constexpr uint32_t kPackHeadSize = sizeof(T_MsgPackHead);
}  // namespace

CSDSocket::CSDSocket(uint32_t logTag)
    : m_pEventGroup(std::make_unique<CSDEventGroup>()),
      m_pReplyLock(std::make_unique<SDCriticalSection>()),
      m_nLogTag(logTag) {
    m_pEventGroup->SetLogTag(logTag);
    m_pMsgThread = std::make_unique<CSDThreadProcessData>(&CSDSocket::MessageProc, this, logTag);
    // The netblocks' random values come from this thread's generator.
    SD_ThreadSRand(static_cast<uint32_t>(time(nullptr)) ^ SD_GetTickCount());
}

CSDSocket::~CSDSocket() {
    m_refLock.Lock();
    m_nClosing = 1;
    m_refLock.Unlock();
    // The message thread stores replies under the reply lock: it is stopped
    // and joined before the replies and the lock go.
    m_pMsgThread.reset();
    FreeAllReplies();
    m_pReplyLock.reset();
    m_pEventGroup.reset();
}

int CSDSocket::SendAndWait(int index, T_MsgPackHead* pack, uint32_t capacity, int timeoutMs) {
    if (pack == nullptr || index < 1 || index > SD_REQUEST_INDEX_MAX ||
        pack->length > SD_MSGPACK_MAX_PAYLOAD ||
        uint64_t{pack->length} + kPackHeadSize > capacity) {
        SDLOG_AT(Orlimar::alog::kLevelError, m_nLogTag,
                 "SendAndWait refused, index:%d pack:%p capacity:%u", index,
                 static_cast<void*>(pack), capacity);
        return -2;
    }
    const int replyId = SD_REPLY_ID_BASE + index;
    const uint32_t fullLength = pack->length + kPackHeadSize;
    m_pEventGroup->Add(replyId);
    ArmSlot(index, replyId);
    m_nWaitMsgId.store(replyId);
    int result = -2;
    if (SendPack(static_cast<int>(fullLength), pack) != 0) {
        result = AwaitReply(index, pack, capacity, timeoutMs);
    } else {
        SD_FreeMsgPack(TakeReply(index));  // disarms the slot: nobody waits
    }
    m_nWaitMsgId.store(-1);
    return result;
}

int CSDSocket::AwaitReply(int index, T_MsgPackHead* pack, uint32_t capacity, int timeoutMs) {
    const int replyId = SD_REPLY_ID_BASE + index;
    const uint32_t waitMs = static_cast<uint32_t>(std::max(timeoutMs, 0));
    const bool signalled = m_pEventGroup->WaitTime(replyId, waitMs) == 1;
    T_MsgPackHead* reply = TakeReply(index);
    int result = -3;
    if (!signalled) {
        memset(pack, 0, pack->length + kPackHeadSize);
    } else if (reply != nullptr) {
        result = CopyReply(reply, replyId, pack, capacity);
    }
    SD_FreeMsgPack(reply);
    return result;
}

int CSDSocket::CopyReply(T_MsgPackHead* reply, int replyId, T_MsgPackHead* pack,
                         uint32_t capacity) {
    const uint64_t replyBytes = uint64_t{reply->length} + kPackHeadSize;
    if (reply->msgId != replyId) {
        return -3;
    }
    if (replyBytes > capacity) {
        SDLOG_AT(Orlimar::alog::kLevelError, m_nLogTag,
                 "reply id:%d of %llu bytes does not fit the %u-byte pack", replyId,
                 static_cast<unsigned long long>(replyBytes), capacity);
        return -3;
    }
    memcpy(pack, reply, static_cast<size_t>(replyBytes));
    return 0;
}

// A reply to an earlier request that timed out must neither sit in the slot
// nor have left the event set for this one. Replies are stored and their
// events posted under the same lock, so every post seen after this point
// belongs to a reply stored for this request (or to WakeWaiter).
void CSDSocket::ArmSlot(int index, int replyId) {
    CSDMutex lock(m_pReplyLock.get());
    const size_t slot = static_cast<size_t>(index);
    if (slot >= m_vecReplies.size()) {
        m_vecReplies.resize((slot / kReplySlotStep + 1) * kReplySlotStep);
    }
    SD_FreeMsgPack(m_vecReplies[slot].reply);
    m_vecReplies[slot].reply = nullptr;
    m_vecReplies[slot].awaited = true;
    if (CSDEvent* event = m_pEventGroup->Find(replyId)) {
        event->Reset();
    }
}

T_MsgPackHead* CSDSocket::TakeReply(int index) {
    CSDMutex lock(m_pReplyLock.get());
    const size_t slot = static_cast<size_t>(index);
    if (slot >= m_vecReplies.size()) {
        return nullptr;
    }
    T_MsgPackHead* reply = m_vecReplies[slot].reply;
    m_vecReplies[slot].reply = nullptr;
    m_vecReplies[slot].awaited = false;
    return reply;
}

void CSDSocket::FreeAllReplies() {
    CSDMutex lock(m_pReplyLock.get());
    for (ReplySlot& slot : m_vecReplies) {
        SD_FreeMsgPack(slot.reply);
        slot.reply = nullptr;
    }
    m_vecReplies.clear();
}

int CSDSocket::PostToThread(T_MsgPackHead* pack) {
    if (pack == nullptr || m_pMsgThread == nullptr) {
        return 0;
    }
    return m_pMsgThread->PostPackMessage(pack);
}

int CSDSocket::ProcessReciveData(int length, T_MsgPackHead* pack) {
    if (pack == nullptr) {
        return -1;
    }
    // The header's payload length comes off the wire: a pack that claims more
    // than arrived would have its handlers (and the copy that PostToThread
    // makes) read past the received bytes.
    if (length < static_cast<int>(kPackHeadSize) ||
        pack->length > static_cast<uint32_t>(length) - kPackHeadSize) {
        if (m_badPackLog.Tick()) {
            SDLOG_AT(Orlimar::alog::kLevelError, m_nLogTag,
                     "ProcessReciveData refused pack id:%u of %u bytes, %d received",
                     static_cast<unsigned>(pack->msgId), pack->length, length);
        }
        return -1;
    }
    try {
        return pack->msgId > SD_REPLY_ID_BASE ? OnResponse(pack) : OnRequest(pack);
    } catch (...) {
        SDLOG_AT(Orlimar::alog::kLevelError, m_nLogTag, "ProcessReciveData exception error");
        return -1;
    }
}

int CSDSocket::MessageProc(T_MsgPackHead* pack, void* owner) {
    if (owner != nullptr) {
        static_cast<CSDSocket*>(owner)->OnReply(pack);
    }
    return 0;
}

void CSDSocket::OnReply(T_MsgPackHead* pack) {
    if (pack == nullptr) {
        return;
    }
    const int replyId = pack->msgId;
    if (replyId <= SD_REPLY_ID_BASE) {
        SDLOG_AT(Orlimar::alog::kLevelError, m_nLogTag, "OnReply dropped pack id:%d, not a reply",
                 replyId);
        return;
    }
    T_MsgPackHead* copy = SD_CopyMsgPack(pack);
    if (copy == nullptr) {
        return;
    }
    const size_t slot = static_cast<size_t>(replyId - SD_REPLY_ID_BASE);
    {
        CSDMutex lock(m_pReplyLock.get());
        if (slot >= m_vecReplies.size() || !m_vecReplies[slot].awaited) {
            // Its request has given up (or never was): keeping it would hand
            // it to the next request with the same index.
            SDLOG_AT(Orlimar::alog::kLevelWarn, m_nLogTag,
                     "OnReply dropped reply id:%d, no request waits for it", replyId);
            SD_FreeMsgPack(copy);
            return;
        }
        SD_FreeMsgPack(m_vecReplies[slot].reply);
        m_vecReplies[slot].reply = copy;
        // Posted under the lock: a post delayed past a time-out would
        // otherwise wake the next request for this index without its reply.
        m_pEventGroup->Post(replyId);
    }
}

void CSDSocket::WakeWaiter() {
    const int replyId = m_nWaitMsgId.load();
    if (replyId != -1) {
        m_pEventGroup->Post(replyId);
    }
}

int CSDSocket::AddRef() {
    CSDMutex lock(m_refLock.Section());
    if (m_nClosing != 0) {
        return 0;
    }
    ++m_nRefCount;
    return 1;
}

void CSDSocket::Release() {
    CSDMutex lock(m_refLock.Section());
    if (m_nRefCount > 0) {
        --m_nRefCount;
    }
}

int CSDSocket::GetRefCount() {
    CSDMutex lock(m_refLock.Section());
    return m_nRefCount;
}
