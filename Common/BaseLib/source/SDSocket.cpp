#include "SDSocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "SDByteReader.h"
#include "SDCrc32.h"
#include "SDEventGroup.h"
#include "SDLog.h"
#include "SDMessage.h"

namespace {

constexpr int kPollSliceMs = 100;
constexpr int kSendTimeoutMs = 1000;
constexpr int kDefaultReceiveTimeoutMs = 4000;
constexpr int kMinSocketBuffer = 262144;
constexpr int kLingerSeconds = 2;
constexpr int kRetryPauseMs = 10;
constexpr int kListenBacklog = 5;
constexpr int kMaxKeepAliveSeconds = 32767;  // the kernel's limit for idle and interval

// ---- small helpers ----------------------------------------------------------

std::string ErrorText(int error) {
    char buffer[128];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

void CloseSocket(int socket) {
    shutdown(socket, SHUT_RDWR);
    close(socket);
}

void PutLe32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetLe32(const uint8_t* in) {
    return in[0] | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

bool SetTimeoutOption(int socket, int option, int timeoutMs) {
    if (timeoutMs < 0) {
        errno = EINVAL;
        return false;
    }
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return setsockopt(socket, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

// Raises a buffer to the minimum; a failed read skips it, as a failed set does.
void RaiseBufferSize(int socket, int option) {
    int size = 0;
    socklen_t length = sizeof(size);
    if (getsockopt(socket, SOL_SOCKET, option, &size, &length) != 0) {
        return;
    }
    if (size < kMinSocketBuffer) {
        const int wanted = kMinSocketBuffer;
        setsockopt(socket, SOL_SOCKET, option, &wanted, sizeof(wanted));
    }
}

bool IsNonBlocking(int socket) {
    const int flags = fcntl(socket, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Waits up to the retry pause for data, so a retry comes as soon as bytes are
// there and never spins.
void PauseForData(int socket) {
    pollfd descriptor{socket, POLLIN, 0};
    poll(&descriptor, 1, kRetryPauseMs);
}

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Sends until every byte has gone. A full send buffer is waited out in poll
// slices for up to the send time-out per stall; a failure, or a stall that
// outlasts it, ends the loop. Answers the bytes sent; *error holds the errno
// of the failure (0 when all went).
int SendFully(int socket, const uint8_t* data, int length, int* error) {
    *error = 0;
    int sent = 0;
    while (sent < length) {
        const ssize_t n =
            send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && IsWouldBlock(errno)) {
            T_SDPollFd descriptor{socket, SD_POLL_WRITE, 0};
            if (single_wait_socket(&descriptor, kSendTimeoutMs, nullptr, nullptr) > 0) {
                continue;
            }
            *error = ETIMEDOUT;
            break;
        }
        // send() answering 0 for a non-empty buffer is no progress either.
        *error = n < 0 ? errno : EPIPE;
        break;
    }
    return sent;
}

// ---- IPv4 text scanning ----------------------------------------------------------

// Reads one decimal number as "%d" would (leading blanks, a sign), saturating
// instead of overflowing. False when no digit stands there.
bool ScanDecimal(const char*& cursor, int* value) {
    const char* p = cursor;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = std::min<long long>(magnitude * 10 + (*p - '0'), 1LL << 32);
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    *value = static_cast<int>(std::clamp<long long>(signedValue, INT_MIN, INT_MAX));
    cursor = p;
    return true;
}

// "%d.%d.%d.%d": the count of numbers read; unread ones are left untouched.
int ScanDottedNumbers(const char* text, int (&numbers)[4]) {
    const char* cursor = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*cursor != '.') {
                return i;
            }
            ++cursor;
        }
        if (!ScanDecimal(cursor, &numbers[i])) {
            return i;
        }
    }
    return 4;
}

bool IsPrivateOrLocal(int first, int second) {
    return first == 10 || first == 127 || (first == 192 && second == 168) ||
           (first == 172 && second >= 16 && second <= 31) || (first == 169 && second == 254);
}

// ---- probe host ----------------------------------------------------------------

std::mutex g_probeHostLock;
char g_probeHost[256] = "www.example.com";  // guarded by g_probeHostLock

std::string ProbeHost() {
    std::lock_guard<std::mutex> guard(g_probeHostLock);
    return g_probeHost;
}

thread_local char t_resolvedAddress[INET_ADDRSTRLEN];
thread_local char t_exportAddress[INET_ADDRSTRLEN];

// ---- netblocks -------------------------------------------------------------------

constexpr int kBlockCrcOffset = 0;
constexpr int kBlockKindOffset = 4;
constexpr int kBlockTotalOffset = 8;
constexpr int kBlockIndexOffset = 12;
constexpr int kBlockPayloadOffset = 16;
constexpr int kBlockRandomOffset = 1316;
constexpr uint32_t kBlockLenBits = 11;
constexpr uint32_t kBlockLenMask = (1u << kBlockLenBits) - 1;

// 0..10000 from the per-thread 15-bit generator (0..32767).
uint32_t DrawBlockRandom() {
    return static_cast<uint32_t>(SD_ThreadRand()) * 10000u / 32767u;
}

bool IsMessageKind(uint32_t kind) {
    return kind == SD_BLOCK_SINGLE || kind == SD_BLOCK_FIRST || kind == SD_BLOCK_MIDDLE ||
           kind == SD_BLOCK_LAST;
}

int SendBlock(int socket, const T_SendBlock& block) {
    uint8_t wire[SD_NETBLOCK_SIZE];
    SD_EncodeSendBlock(block, wire);
    single_pack_netblock_crc(wire);
    return single_send(socket, wire, SD_NETBLOCK_SIZE);
}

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

    ~NetblockAssembler() { Drop(); }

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
        if (!Allocate(block.nLen)) {
            return Finish(SD_NETBLOCK_INVALID);
        }
        memcpy(m_pData, block.payload, block.nLen);
        m_nReceived = block.nLen;
        return Finish(SD_NETBLOCK_MESSAGE);
    }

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

    Step OnLast(const T_SendBlock& block) {
        if (m_pData == nullptr) {
            SDLOG_ERROR("TCP recv block(tail) is invalid");
            return Finish(SD_NETBLOCK_INVALID);
        }
        if (!Append(block)) {
            return Finish(SD_NETBLOCK_INVALID);
        }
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
        if (m_nResult == SD_NETBLOCK_MESSAGE) {
            *message = m_pData;
            *length = static_cast<int>(m_nReceived);
            m_pData = nullptr;
        }
        Drop();
    }

private:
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
        if (block.nLen > SD_NETBLOCK_PAYLOAD || block.nLen > m_nTotal - m_nReceived) {
            SDLOG_ERROR("TCP recv block overruns the message, %u + %u > %u", m_nReceived,
                        block.nLen, m_nTotal);
            return false;
        }
        memcpy(m_pData + m_nReceived, block.payload, block.nLen);
        m_nReceived += block.nLen;
        return true;
    }

    void DropUnfinished(const char* kind) {
        if (m_pData != nullptr) {
            SDLOG_WARN("TCP recv %s block drops an unfinished message, %u of %u bytes", kind,
                       m_nReceived, m_nTotal);
            Drop();
        }
    }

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
    int m_nResult = SD_NETBLOCK_FAILED;
};

bool ReceiveBlock(int socket, uint8_t* wire) {
    return single_recive_all(socket, wire, SD_NETBLOCK_SIZE, 0) == 1;
}

// Regains step after a block of unknown kind: finds a message kind inside the
// block, moves the block that starts four bytes before it (its CRC word kept)
// to the front and completes it from the socket; without one, reads a fresh
// block. False when the receive fails.
bool RealignBlock(int socket, uint8_t* wire) {
    for (int kindAt = kBlockKindOffset + 1; kindAt <= kBlockRandomOffset; ++kindAt) {
        if (!IsMessageKind(GetLe32(wire + kindAt))) {
            continue;
        }
        SDLOG_INFO("find PACK_HEAD_FLAGS, recv residual pack data. goto cont");
        const int start = kindAt - kBlockKindOffset;
        memmove(wire, wire + start, static_cast<size_t>(SD_NETBLOCK_SIZE - start));
        if (single_recive_all(socket, wire + SD_NETBLOCK_SIZE - start, start, 0) != 1) {
            return false;
        }
        SDLOG_INFO("recv one full sendblock");
        return true;
    }
    SDLOG_INFO("not find PACK_HEAD_FLAGS. goto cont");
    return ReceiveBlock(socket, wire);
}

// ---- channel packs -----------------------------------------------------------

constexpr int kPackLengthOffset = 8;

bool HasPackMark(const uint8_t* header) {
    return GetLe32(header) == TCP_PACK_HEAD;
}

// Stores the packs of one receive call; on failure frees what it stored.
class PackCollector {
public:
    PackCollector(int socket, char** data, int* lengths, int capacity)
        : m_socket(socket), m_data(data), m_lengths(lengths), m_capacity(capacity) {
        for (int i = 0; i < capacity; ++i) {
            data[i] = nullptr;
            lengths[i] = 0;
        }
    }

    int Run() {
        const int result = Collect();
        if (result < 0) {
            FreeAll();
        }
        return result;
    }

private:
    int Collect() {
        uint8_t window[SD_TCP_PACK_WINDOW];
        if (!ReceiveExactly(window, SD_TCP_PACK_HEADER)) {
            return -1;
        }
        if (HasPackMark(window)) {
            return ReadPackBody(window, nullptr, 0) ? 1 : -1;
        }
        // Out of step: look for the mark in a full window.
        if (!ReceiveExactly(window + SD_TCP_PACK_HEADER, SD_TCP_PACK_WINDOW - SD_TCP_PACK_HEADER)) {
            return -1;
        }
        const int mark = single_find_pack_head(window);
        if (mark < 0) {
            SDLOG_WARN("cannot found tcp pack head in a MTU!");
            return -1;
        }
        return CollectFromWindow(window, mark);
    }

    int CollectFromWindow(const uint8_t* window, int pos) {
        while (m_count < m_capacity && SD_TCP_PACK_WINDOW - pos >= SD_TCP_PACK_HEADER) {
            if (!HasPackMark(window + pos)) {
                SDLOG_ERROR("Head is invalid! pos:%d", pos);
                return -1;
            }
            const uint8_t* body = window + pos + SD_TCP_PACK_HEADER;
            const int inWindow = SD_TCP_PACK_WINDOW - pos - SD_TCP_PACK_HEADER;
            const uint32_t length = GetLe32(window + pos + kPackLengthOffset);
            if (length > static_cast<uint32_t>(inWindow)) {
                // The pack runs past the window: the rest comes from the socket.
                return ReadPackBody(window + pos, body, inWindow) ? m_count : -1;
            }
            if (!StorePack(length, body, static_cast<int>(length))) {
                return -1;
            }
            pos += SD_TCP_PACK_HEADER + static_cast<int>(length);
        }
        const int left = SD_TCP_PACK_WINDOW - pos;
        if (left == 0) {
            return m_count;
        }
        if (m_count == m_capacity) {
            // The caller keeps what was stored; the stream resynchronises on
            // the next call.
            SDLOG_ERROR("Undefined branch!!");
            SDLOG_WARN("tcp packs: capacity %d reached, %d bytes of the window dropped", m_capacity,
                       left);
            return m_count;
        }
        return CompleteSplitHeader(window + pos, left);
    }

    // 1 to 15 bytes of a header ended the window.
    int CompleteSplitHeader(const uint8_t* start, int left) {
        uint8_t header[SD_TCP_PACK_HEADER];
        memcpy(header, start, static_cast<size_t>(left));
        if (!ReceiveExactly(header + left, SD_TCP_PACK_HEADER - left)) {
            return -1;
        }
        if (!HasPackMark(header)) {
            SDLOG_ERROR("Head is invalid! nLenLeft=%d", left);
            return -1;
        }
        return ReadPackBody(header, nullptr, 0) ? m_count : -1;
    }

    // Stores the pack behind header: `have` bytes already at `body`, the rest
    // from the socket.
    bool ReadPackBody(const uint8_t* header, const uint8_t* body, int have) {
        const uint32_t length = GetLe32(header + kPackLengthOffset);
        if (!StorePack(length, body, have)) {
            return false;
        }
        const int missing = static_cast<int>(length) - have;
        return ReceiveExactly(reinterpret_cast<uint8_t*>(m_data[m_count - 1]) + have, missing);
    }

    bool StorePack(uint32_t length, const uint8_t* body, int have) {
        if (length > static_cast<uint32_t>(SD_TCP_PACK_MAX_DATA)) {
            SDLOG_ERROR("TCP pack length is invalid:%u!", length);
            return false;
        }
        char* copy = static_cast<char*>(malloc(std::max<uint32_t>(length, 1)));
        if (copy == nullptr) {
            SDLOG_ERROR("recv one tcp pack but malloc failed!");
            return false;
        }
        if (have > 0) {
            memcpy(copy, body, static_cast<size_t>(have));
        }
        m_data[m_count] = copy;
        m_lengths[m_count] = static_cast<int>(length);
        ++m_count;
        return true;
    }

    bool ReceiveExactly(uint8_t* buffer, int length) {
        return length == 0 || single_recive_all(m_socket, buffer, length, 0) == 1;
    }

    void FreeAll() {
        for (int i = 0; i < m_capacity; ++i) {
            free(m_data[i]);
            m_data[i] = nullptr;
            m_lengths[i] = 0;
        }
        m_count = 0;
    }

    int m_socket;
    char** m_data;
    int* m_lengths;
    int m_capacity;
    int m_count = 0;
};

}  // namespace

// =============================================================================
// Process-wide start-up
// =============================================================================

namespace {

std::atomic<bool> g_socketStarted{false};

// Runs the start-up before main() and the clean-up after it.
struct SocketLayer {
    SocketLayer() { single_socket_startup(); }
    ~SocketLayer() { single_socket_cleanup(); }
} g_socketLayer;

}  // namespace

int single_socket_startup() {
    // Nothing to start on Linux, and the CRC table is built by the compiler.
    g_socketStarted.store(true);
    return 1;
}

void single_socket_cleanup() {
    g_socketStarted.store(false);
}

bool single_socket_started() {
    return g_socketStarted.load();
}

// =============================================================================
// Errors and waiting
// =============================================================================

int single_map_socket_error(int systemError) {
    switch (systemError) {
        case EINTR:
            return SD_SOCKERR_INTERRUPTED;
        case EAGAIN:
            return SD_SOCKERR_WOULDBLOCK;
        case EINPROGRESS:
            return SD_SOCKERR_INPROGRESS;
        case EPROTONOSUPPORT:
            return SD_SOCKERR_NOPROTOCOL;
        case ETIMEDOUT:
            return SD_SOCKERR_TIMEDOUT;
        case ECONNREFUSED:
            return SD_SOCKERR_REFUSED;
        case ENOTCONN:
        case EHOSTDOWN:
            // -107 and -112 already mean "refused" and "in progress"; a
            // connect that fails with one of these must not be waited on.
            return -(10000 + systemError);
        default:
            return -systemError;
    }
}

int single_socket_error() {
    return single_map_socket_error(errno);
}

int ff_socket_nonblock(int socket, int on) {
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return flags;
    }
    return fcntl(socket, F_SETFL, on != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

int single_poll(T_SDPollFd* descriptor) {
    if (descriptor == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (descriptor->fd == -1) {
        descriptor->revents = 0;
        return 0;
    }
    if (descriptor->fd < 0) {
        errno = EBADF;
        return -1;
    }
    const uint16_t asked = descriptor->events;
    pollfd system{descriptor->fd, 0, 0};
    if (asked & SD_POLL_READ) {
        system.events |= POLLIN | POLLPRI;
    }
    if (asked & SD_POLL_WRITE) {
        system.events |= POLLOUT;
    }
    const int count = poll(&system, 1, kPollSliceMs);
    if (count < 0) {
        return count;
    }
    if (system.revents & POLLNVAL) {
        // select fails on a descriptor that is not open; answering "nothing
        // ready" here would let a caller spin for ever.
        errno = EBADF;
        return -1;
    }
    // The classes as select reports them: a hang-up or an error makes a
    // socket readable and writable, so the next call sees the failure.
    uint16_t found = 0;
    int classes = 0;
    if ((asked & SD_POLL_READ) && (system.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
        found |= SD_POLL_READ;
        ++classes;
    }
    if ((asked & SD_POLL_WRITE) && (system.revents & (POLLOUT | POLLHUP | POLLERR))) {
        found |= SD_POLL_WRITE;
        ++classes;
    }
    if ((asked & SD_POLL_ERROR) && (system.revents & POLLERR)) {
        found |= SD_POLL_ERROR;
        ++classes;
    }
    descriptor->revents = found;
    return classes;
}

int single_wait_socket(T_SDPollFd* descriptor, int timeoutMs, SDInterruptFunc stop,
                       void* argument) {
    if (descriptor == nullptr || descriptor->fd < 0) {
        // Without a socket nothing could ever become ready.
        SDLOG_ERROR("single_wait_socket failed, no socket!");
        return single_map_socket_error(EBADF);
    }
    int slices = timeoutMs / kPollSliceMs;
    for (;;) {
        if (stop != nullptr && stop(argument) != 0) {
            return -1;
        }
        const int ready = single_poll(descriptor);
        if (ready < 0) {
            return single_socket_error();
        }
        if (ready > 0) {
            return ready;
        }
        if (timeoutMs > 0) {
            if (slices <= 0) {
                return SD_SOCKERR_TIMEDOUT;
            }
            --slices;
        }
    }
}

// =============================================================================
// TCP set-up and options
// =============================================================================

namespace {

void RestoreBlocking(int socket) {
    if (ff_socket_nonblock(socket, 0) < 0) {
        SDLOG_ERROR("ff_socket_nonblock to 0 failed!");
    }
}

// The connection attempt is under way: wait for writability, then ask the
// socket how it ended.
int AwaitConnection(int socket, int timeoutMs, SDInterruptFunc stop, void* argument) {
    T_SDPollFd descriptor{socket, SD_POLL_WRITE, 0};
    const int ready = single_wait_socket(&descriptor, timeoutMs, stop, argument);
    if (ready < 0) {
        return ready;
    }
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        return single_socket_error();
    }
    return pending == 0 ? 0 : single_map_socket_error(pending);
}

int TryConnect(int socket, const sockaddr_in* address, int timeoutMs, SDInterruptFunc stop,
               void* argument) {
    for (;;) {
        if (connect(socket, reinterpret_cast<const sockaddr*>(address), sizeof(*address)) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINPROGRESS || IsWouldBlock(error) || error == EALREADY) {
            // EALREADY: an interrupted attempt goes on in the background.
            return AwaitConnection(socket, timeoutMs, stop, argument);
        }
        if (error == EISCONN) {
            return 0;  // an interrupted attempt that completed meanwhile
        }
        if (error == EINTR) {
            if (stop != nullptr && stop(argument) != 0) {
                return -1;
            }
            continue;
        }
        return single_map_socket_error(error);
    }
}

}  // namespace

int single_connect_timeout(int socket, const sockaddr_in* address, int timeoutMs,
                           SDInterruptFunc stop, void* argument) {
    if (address == nullptr) {
        SDLOG_ERROR("single_connect_timeout failed, address is null!");
        return single_map_socket_error(EINVAL);
    }
    if (ff_socket_nonblock(socket, 1) < 0) {
        SDLOG_ERROR("ff_socket_nonblock failed!");
    }
    const int result = TryConnect(socket, address, timeoutMs, stop, argument);
    RestoreBlocking(socket);
    return result;
}

bool single_set_send_timeout(int socket) {
    return SetTimeoutOption(socket, SO_SNDTIMEO, kSendTimeoutMs);
}

bool single_set_recive_timeout(int socket, int timeoutMs) {
    return SetTimeoutOption(socket, SO_RCVTIMEO, timeoutMs);
}

int single_set_keepalive(int socket, int intervalMs, int idleMs) {
    const int on = 1;
    int result = setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    if (result != 0) {
        return result;
    }
    // Linux counts keep-alive times in whole seconds.
    auto toSeconds = [](int ms) { return std::clamp((ms + 999) / 1000, 1, kMaxKeepAliveSeconds); };
    const int idle = toSeconds(idleMs);
    const int interval = toSeconds(intervalMs);
    result = setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    if (result != 0) {
        return result;
    }
    return setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

bool single_set_default_param(int socket) {
    const linger lingerOption{1, kLingerSeconds};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    if (!single_set_send_timeout(socket)) {
        return false;
    }
    if (!single_set_recive_timeout(socket, kDefaultReceiveTimeoutMs)) {
        return false;
    }
    RaiseBufferSize(socket, SO_RCVBUF);
    RaiseBufferSize(socket, SO_SNDBUF);
    const int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        SDLOG_ERROR("setsockopt TCP_NODELAY failed, close Nagle failed!");
    }
    return true;
}

int single_connect(const char* ip, int port, int timeoutMs, SDInterruptFunc stop, void* argument) {
    if (ip == nullptr) {
        SDLOG_ERROR("single_connect failed because of point is null!");
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1 || port < 0 || port > 65535) {
        SDLOG_ERROR("connect ip:%s port:%d failed!", ip, port);
        return -1;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        SDLOG_ERROR("socket create error:%s", ErrorText(errno).c_str());
        return -1;
    }
    if (!single_set_default_param(socket)) {
        SDLOG_ERROR("set default parameter Error:%s", ErrorText(errno).c_str());
        CloseSocket(socket);
        return -1;
    }
    if (single_connect_timeout(socket, &address, timeoutMs, stop, argument) < 0) {
        SDLOG_ERROR("connect ip:%s port:%d failed!", ip, port);
        CloseSocket(socket);
        return -1;
    }
    return socket;
}

// =============================================================================
// UDP receive
// =============================================================================

namespace {

constexpr int kDatagramTooLong = -1000;

// One read of a datagram that poll found ready. MSG_TRUNC makes the kernel
// report the datagram's real length, so one longer than the buffer is seen
// and refused instead of silently cut; MSG_DONTWAIT keeps a datagram that
// vanished after the poll from blocking the stop check.
int ReadDatagram(int socket, char* buffer, sockaddr* source, socklen_t* sourceLength) {
    iovec part{buffer, static_cast<size_t>(SD_UDP_RECV_MAX)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (source != nullptr && sourceLength != nullptr) {
        message.msg_name = source;
        message.msg_namelen = *sourceLength;
    }
    const ssize_t length = recvmsg(socket, &message, MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
        return -1;
    }
    if ((message.msg_flags & MSG_TRUNC) != 0 || length > SD_UDP_RECV_MAX) {
        return kDatagramTooLong;
    }
    if (source != nullptr && sourceLength != nullptr) {
        *sourceLength = message.msg_namelen;
    }
    return static_cast<int>(length);
}

}  // namespace

int single_recive_udp(int socket, char* buffer, sockaddr* source, socklen_t* sourceLength,
                      SDInterruptFunc stop, void* argument) {
    if (buffer == nullptr) {
        SDLOG_ERROR("single_recive_udp failed, buffer is null!");
        return SD_UDP_RECV_FAILED;
    }
    for (;;) {
        if (stop != nullptr && stop(argument) != 0) {
            return 0;
        }
        T_SDPollFd descriptor{socket, SD_POLL_READ, 0};
        const int ready = single_poll(&descriptor);
        if (ready < 0) {
            if (single_socket_error() == SD_SOCKERR_INTERRUPTED) {
                continue;
            }
            return SD_UDP_RECV_FAILED;
        }
        if (ready == 0 || (descriptor.revents & SD_POLL_READ) == 0) {
            continue;
        }
        const int length = ReadDatagram(socket, buffer, source, sourceLength);
        if (length >= 0) {
            return length;
        }
        if (length == kDatagramTooLong) {
            return SD_UDP_RECV_FAILED;
        }
        const int error = single_socket_error();
        if (error != SD_SOCKERR_WOULDBLOCK && error != SD_SOCKERR_INTERRUPTED) {
            return SD_UDP_RECV_FAILED;
        }
    }
}

// =============================================================================
// Addresses
// =============================================================================

bool single_IsAddress(const char* text) {
    if (text == nullptr) {
        SDLOG_ERROR("single_IsAddress failed point is NULL!");
        return false;
    }
    if (strlen(text) < 7) {
        return false;
    }
    int numbers[4] = {};
    bool valid = ScanDottedNumbers(text, numbers) == 4;
    for (int number : numbers) {
        valid = valid && number >= 0 && number <= 255;
    }
    if (valid) {
        // Printing the numbers again must give the text back: no leading
        // zeros, blanks, signs or trailing characters.
        char again[16];
        snprintf(again, sizeof(again), "%d.%d.%d.%d", numbers[0], numbers[1], numbers[2],
                 numbers[3]);
        valid = strcmp(again, text) == 0;
    }
    if (!valid) {
        SDLOG_ERROR("IP:%s is invalid!!", text);
    }
    return valid;
}

bool single_IsPublicIP(const char* text) {
    if (text == nullptr) {
        SDLOG_ERROR("Param is invalid when call single_IsPublicIP!");
        return false;
    }
    int numbers[4] = {};
    ScanDottedNumbers(text, numbers);
    return !IsPrivateOrLocal(numbers[0], numbers[1]);
}

bool single_IsPublicIP(uint32_t address) {
    return !IsPrivateOrLocal(static_cast<int>(address >> 24),
                             static_cast<int>((address >> 16) & 0xFF));
}

void single_set_probe_host(const char* host) {
    std::lock_guard<std::mutex> guard(g_probeHostLock);
    snprintf(g_probeHost, sizeof(g_probeHost), "%s",
             host != nullptr ? host : SD_PROBE_HOST_DEFAULT);
}

const char* single_probe_host() {
    thread_local std::string copy;
    copy = ProbeHost();
    return copy.c_str();
}

const char* single_ForUrlGetIp() {
    const std::string host = ProbeHost();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const char* answer = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                answer = inet_ntop(AF_INET, &address->sin_addr, t_resolvedAddress,
                                   sizeof(t_resolvedAddress));
                break;
            }
        }
    }
    if (found != nullptr) {
        freeaddrinfo(found);
    }
    if (answer == nullptr) {
        SDLOG_ERROR("single_ForUrlGetIp failed for url:%s!", host.c_str());
    }
    return answer;
}

const char* single_GetExportIp() {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        SDLOG_ERROR("socket create error:%s", ErrorText(errno).c_str());
        return nullptr;
    }
    const char* remote = single_ForUrlGetIp();
    if (remote == nullptr) {
        close(socket);
        return nullptr;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(SD_PROBE_PORT);
    inet_pton(AF_INET, remote, &peer.sin_addr);
    // Connecting a datagram socket sends nothing: it only makes the system
    // choose the route, and with it the local address, toward the peer.
    sockaddr_in local{};
    socklen_t localLength = sizeof(local);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_family != AF_INET) {
        SDLOG_ERROR("Get Export IP address failed!");
        CloseSocket(socket);
        return nullptr;
    }
    CloseSocket(socket);
    return inet_ntop(AF_INET, &local.sin_addr, t_exportAddress, sizeof(t_exportAddress));
}

// =============================================================================
// Netblock wire form and check
// =============================================================================

void SD_EncodeSendBlock(const T_SendBlock& block, uint8_t (&wire)[SD_NETBLOCK_SIZE]) {
    PutLe32(wire + kBlockCrcOffset, block.unCrc);
    PutLe32(wire + kBlockKindOffset, block.unHeadFlags);
    PutLe32(wire + kBlockTotalOffset, block.unPackLen);
    PutLe32(wire + kBlockIndexOffset,
            (block.nIndex << kBlockLenBits) | (block.nLen & kBlockLenMask));
    memcpy(wire + kBlockPayloadOffset, block.payload, SD_NETBLOCK_PAYLOAD);
    PutLe32(wire + kBlockRandomOffset, block.unRandom);
}

void SD_DecodeSendBlock(const uint8_t (&wire)[SD_NETBLOCK_SIZE], T_SendBlock* block) {
    SDByteReader reader(wire, SD_NETBLOCK_SIZE);
    block->unCrc = reader.Le32();
    block->unHeadFlags = reader.Le32();
    block->unPackLen = reader.Le32();
    const uint32_t indexAndLength = reader.Le32();
    block->nIndex = indexAndLength >> kBlockLenBits;
    block->nLen = indexAndLength & kBlockLenMask;
    reader.Copy(block->payload, SD_NETBLOCK_PAYLOAD);
    block->unRandom = reader.Le32();
}

int single_pack_netblock_crc(uint8_t* block) {
    PutLe32(block + kBlockCrcOffset, SD_Crc32(block + kBlockRandomOffset, 4));
    return 1;
}

int single_check_netblock_crc(const uint8_t* block) {
    const uint32_t stored = GetLe32(block + kBlockCrcOffset);
    const uint32_t computed = SD_Crc32(block + kBlockRandomOffset, 4);
    if (stored != computed) {
        SDLOG_ERROR("check error. block crc=%d, computer crc=%d!!!", static_cast<int>(stored),
                    static_cast<int>(computed));
        return 0;
    }
    return 1;
}

// =============================================================================
// Plain TCP
// =============================================================================

int single_listen(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        SDLOG_ERROR("Socket create error:%s", ErrorText(errno).c_str());
        return -1;
    }
    const int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        SDLOG_ERROR("SetSocketOpt reuse addr error:%s with port:%d", ErrorText(errno).c_str(),
                    port);
        CloseSocket(socket);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > 65535 ||
        bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        SDLOG_ERROR("Bind error:%s with port:%d",
                    ErrorText(port < 0 || port > 65535 ? EINVAL : errno).c_str(), port);
        CloseSocket(socket);
        return -1;
    }
    if (listen(socket, kListenBacklog) != 0) {
        SDLOG_ERROR("Listen error:%s", ErrorText(errno).c_str());
        CloseSocket(socket);
        return -1;
    }
    return socket;
}

int single_accept(int listenSocket, int* socketOut, uint32_t* peerAddress) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int socket =
        accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (socket < 0) {
        return 0;
    }
    if (!single_set_default_param(socket)) {
        CloseSocket(socket);
        return 0;
    }
    if (socketOut != nullptr) {
        *socketOut = socket;
    }
    if (peerAddress != nullptr) {
        *peerAddress = ntohl(peer.sin_addr.s_addr);
    }
    return 1;
}

void single_close(int socket) {
    // Descriptor 0 is a valid descriptor on Linux; only negatives mean none.
    if (socket >= 0) {
        CloseSocket(socket);
    }
}

uint32_t single_GetLocalAddr(int socket) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        return 0;
    }
    return ntohl(local.sin_addr.s_addr);
}

int single_send(int socket, const void* data, int length) {
    if (length < 0 || (data == nullptr && length > 0)) {
        SDLOG_ERROR("TCP send failed error:%d, data len:%d!", single_map_socket_error(EINVAL),
                    length);
        return 0;
    }
    int error = 0;
    if (SendFully(socket, static_cast<const uint8_t*>(data), length, &error) != length) {
        SDLOG_ERROR("TCP send failed error:%d, data len:%d!", single_map_socket_error(error),
                    length);
        return 0;
    }
    return 1;
}

int single_recive_raw(int socket, void* buffer, int length) {
    int received = 0;
    if (length >= 0 && (buffer != nullptr || length == 0)) {
        auto* bytes = static_cast<uint8_t*>(buffer);
        // A receive may deliver part of the bytes; keep what it delivered and
        // ask for the rest until the peer closes or the time-out ends it.
        while (received < length) {
            const ssize_t n =
                recv(socket, bytes + received, static_cast<size_t>(length - received), 0);
            if (n > 0) {
                received += static_cast<int>(n);
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
    }
    if (received != length) {
        SDLOG_WARN("single_recive_raw failed!");
        return 0;
    }
    return 1;
}

int single_recive_with_timeout(int socket, void* buffer, int length, int timeoutMs) {
    if (!single_set_recive_timeout(socket, timeoutMs)) {
        SDLOG_ERROR("single_set_recive_timeout failed!");
        return 0;
    }
    const int result = single_recive_raw(socket, buffer, length);
    single_set_recive_timeout(socket, 0);
    return result;
}

int single_recive_all(int socket, void* buffer, int length, int stopOnTimeout) {
    if (length < 0 || (buffer == nullptr && length > 0)) {
        SDLOG_ERROR("single_recive_all failed, buffer:%p len:%d!", buffer, length);
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    // On Linux a receive time-out and "nothing there yet" are both EAGAIN;
    // only a blocking socket can have timed out.
    const bool nonBlocking = IsNonBlocking(socket);
    int received = 0;
    while (received < length) {
        const ssize_t n = recv(socket, bytes + received, static_cast<size_t>(length - received), 0);
        if (n > 0) {
            received += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            return 0;  // the peer closed: nothing more will come, whatever failed before
        }
        const int error = errno;
        const bool timedOut = !nonBlocking && (IsWouldBlock(error) || error == ETIMEDOUT);
        const bool retry = error == EINTR || (nonBlocking && IsWouldBlock(error)) ||
                           (timedOut && stopOnTimeout == 0);
        if (!retry) {
            return 0;
        }
        PauseForData(socket);
    }
    return 1;
}

// =============================================================================
// Netblock messages
// =============================================================================

bool single_send_one_netblock(int socket, const void* data, int length) {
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
        return SendBlock(socket, block);
    }
    block.unHeadFlags = SD_BLOCK_FIRST;
    block.nIndex = 0;
    for (int offset = 0; offset < length;) {
        const int left = length - offset;
        const int chunk = std::min(left, SD_NETBLOCK_PAYLOAD);
        if (left <= SD_NETBLOCK_PAYLOAD) {
            block.unHeadFlags = SD_BLOCK_LAST;
        }
        FillPayload(&block, bytes + offset, chunk);
        if (SendBlock(socket, block) == 0) {
            return 0;
        }
        block.unHeadFlags = SD_BLOCK_MIDDLE;
        ++block.nIndex;
        offset += chunk;
    }
    return 1;
}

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

int single_recive_one_netblock(void* buffer, int socket, int bufferLength) {
    if (buffer == nullptr || bufferLength < SD_NETBLOCK_SIZE) {
        SDLOG_ERROR("single_recive_one_netblock failed!! strbuf:%p  len:%d!", buffer, bufferLength);
        return 0;
    }
    uint8_t wire[SD_NETBLOCK_SIZE];
    const int result = single_recive_all(socket, wire, SD_NETBLOCK_SIZE, 1);
    if (result != 1) {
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

// =============================================================================
// Channel packs
// =============================================================================

int single_send_tcp_pack(int socket, const void* data, int length) {
    if (length > SD_TCP_PACK_MAX_DATA) {
        SDLOG_ERROR("Data need to send is too long:%d, drop it!", length);
        return 0;
    }
    if (length < 0 || (data == nullptr && length > 0)) {
        SDLOG_ERROR("Data send with tcp channel failed!");
        return 0;
    }
    uint8_t pack[SD_TCP_PACK_HEADER + SD_TCP_PACK_MAX_DATA] = {};
    PutLe32(pack, TCP_PACK_HEAD);
    PutLe32(pack + kPackLengthOffset, static_cast<uint32_t>(length));
    if (length > 0) {
        memcpy(pack + SD_TCP_PACK_HEADER, data, static_cast<size_t>(length));
    }
    const int total = SD_TCP_PACK_HEADER + length;
    int error = 0;
    const int sent = SendFully(socket, pack, total, &error);
    if (sent == 0) {
        SDLOG_ERROR("Data send with tcp channel failed!");
        return 0;
    }
    if (sent != total) {
        SDLOG_ERROR("Data send:%d bytes != %d with tcp channel!", sent, total);
        return 0;
    }
    return 1;
}

int single_find_pack_head(const uint8_t* window) {
    if (window == nullptr) {
        return -1;
    }
    for (int offset = 0; offset <= SD_TCP_PACK_WINDOW - 4; ++offset) {
        if (GetLe32(window + offset) == TCP_PACK_HEAD) {
            return offset;
        }
    }
    return -1;
}

int single_recive_tcp_packs(int socket, char** data, int* lengths, int capacity) {
    if (data == nullptr || lengths == nullptr || capacity <= 0) {
        SDLOG_ERROR("single_recive_tcp_packs failed, data:%p lengths:%p capacity:%d!",
                    static_cast<void*>(data), static_cast<void*>(lengths), capacity);
        return -1;
    }
    return PackCollector(socket, data, lengths, capacity).Run();
}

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

int CSDSocket::ProcessReciveData(int /*length*/, T_MsgPackHead* pack) {
    if (pack == nullptr) {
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
