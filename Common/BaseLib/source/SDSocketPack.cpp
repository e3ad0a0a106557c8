// Channel packs: a 16-byte header and up to 1300 bytes of data over a TCP
// connection, with a search for the header mark when the stream is out of
// step.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "SDByteReader.h"
#include "SDByteWriter.h"
#include "SDLog.h"
#include "SDSocket.h"
#include "SDSocketInternal.h"

using sdsocket::SendFully;

namespace {

// ---- channel packs -----------------------------------------------------------

constexpr int kPackLengthOffset = 8;

// Compares the first four header bytes, read little-endian, with TCP_PACK_HEAD; the pack's length
// sits at bytes 8 to 11 of the same header.
bool HasPackMark(const uint8_t* header) {
    return SDByteReader::Le32At(header) == TCP_PACK_HEAD;
}

// Stores the packs of one receive call; on failure frees what it stored.
class PackCollector {
public:
    // Every slot is nulled up front, so FreeAll can free all capacity slots, whether or not they
    // were filled.
    PackCollector(int socket, char** data, int* lengths, int capacity)
        : m_socket(socket), m_data(data), m_lengths(lengths), m_capacity(capacity) {
        for (int i = 0; i < capacity; ++i) {
            data[i] = nullptr;
            lengths[i] = 0;
        }
    }

    // A negative result frees every pack stored so far, so the caller gets either whole packs or
    // none; otherwise the result is the number of packs stored.
    int Run() {
        const int result = Collect();
        if (result < 0) {
            FreeAll();
        }
        return result;
    }

private:
    // A stream in step costs only one header read and yields exactly one pack; only a header
    // without the mark pays for reading and searching a full window.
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
        // Offset 0 has already failed, so any mark found here lies later in the window; the bytes
        // before it are dropped.
        const int mark = single_find_pack_head(window);
        if (mark < 0) {
            SDLOG_WARN("cannot found tcp pack head in a MTU!");
            return -1;
        }
        return CollectFromWindow(window, mark);
    }

    // Packs are expected back to back from pos: with the mark at 4 and a length of 100, the body
    // is bytes 20 to 119 and the next header must start at 120.
    int CollectFromWindow(const uint8_t* window, int pos) {
        // The walk stops when the slots are full or fewer than a header's bytes remain.
        while (m_count < m_capacity && SD_TCP_PACK_WINDOW - pos >= SD_TCP_PACK_HEADER) {
            // A pack that does not follow its predecessor directly aborts the whole call, and Run
            // discards the packs already stored.
            if (!HasPackMark(window + pos)) {
                SDLOG_ERROR("Head is invalid! pos:%d", pos);
                return -1;
            }
            const uint8_t* body = window + pos + SD_TCP_PACK_HEADER;
            const int inWindow = SD_TCP_PACK_WINDOW - pos - SD_TCP_PACK_HEADER;
            const uint32_t length = SDByteReader::Le32At(window + pos + kPackLengthOffset);
            // A pack that does not fit the window is the last one of the call; an oversized length
            // also comes this way, and StorePack refuses it there.
            if (length > static_cast<uint32_t>(inWindow)) {
                // The pack runs past the window: the rest comes from the socket.
                return ReadPackBody(window + pos, body, inWindow) ? m_count : -1;
            }
            if (!StorePack(length, body, static_cast<int>(length))) {
                return -1;
            }
            pos += SD_TCP_PACK_HEADER + static_cast<int>(length);
        }
        // Zero means the window ended exactly on a pack boundary.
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
        // The loop ended with free slots, so 1 to 15 header bytes remain.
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
        // Nothing of the body is in hand, so the whole body comes from the socket.
        return ReadPackBody(header, nullptr, 0) ? m_count : -1;
    }

    // Stores the pack behind header: `have` bytes already at `body`, the rest
    // from the socket.
    bool ReadPackBody(const uint8_t* header, const uint8_t* body, int have) {
        // Callers pass have as 0 or as fewer bytes than the length, so missing is positive or
        // zero.
        const uint32_t length = SDByteReader::Le32At(header + kPackLengthOffset);
        if (!StorePack(length, body, have)) {
            return false;
        }
        const int missing = static_cast<int>(length) - have;
        // The rest is written into the copy just stored; if the receive fails, Run frees that copy
        // together with the others.
        return ReceiveExactly(reinterpret_cast<uint8_t*>(m_data[m_count - 1]) + have, missing);
    }

    bool StorePack(uint32_t length, const uint8_t* body, int have) {
        if (length > static_cast<uint32_t>(SD_TCP_PACK_MAX_DATA)) {
            SDLOG_ERROR("TCP pack length is invalid:%u!", length);
            return false;
        }
        // Allocating at least one byte gives a zero-length pack a non-null pointer, so a null can
        // only mean malloc failed.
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
        // With stopOnTimeout 0, single_recive_all keeps retrying through receive time-outs and
        // gives up only on close or a hard error.
        return length == 0 || single_recive_all(m_socket, buffer, length, 0) == 1;
    }

    // This walks all capacity slots, not just m_count, which relies on the constructor's nulling.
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
// Channel packs
// =============================================================================

int single_send_tcp_pack(int socket, const void* data, int length) {
    // Oversized and malformed requests are both reported as 0, the same result as a failed send.
    if (length > SD_TCP_PACK_MAX_DATA) {
        SDLOG_ERROR("Data need to send is too long:%d, drop it!", length);
        return 0;
    }
    if (length < 0 || (data == nullptr && length > 0)) {
        SDLOG_ERROR("Data send with tcp channel failed!");
        return 0;
    }
    // Zero-initialising the buffer leaves header bytes 12 to 15 zero, since only three words are
    // written.
    uint8_t pack[SD_TCP_PACK_HEADER + SD_TCP_PACK_MAX_DATA] = {};
    SDByteWriter header(pack, SD_TCP_PACK_HEADER);
    header.Le32(TCP_PACK_HEAD);
    header.Le32(0);
    header.Le32(static_cast<uint32_t>(length));
    if (length > 0) {
        memcpy(pack + SD_TCP_PACK_HEADER, data, static_cast<size_t>(length));
    }
    const int total = SD_TCP_PACK_HEADER + length;
    int error = 0;
    // The whole pack goes out in one call; a partial send is logged apart from a send that made no
    // progress.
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
    // The last offset is SD_TCP_PACK_WINDOW - 4, so the four-byte read never leaves the window;
    // the first match wins.
    for (int offset = 0; offset <= SD_TCP_PACK_WINDOW - 4; ++offset) {
        if (SDByteReader::Le32At(window + offset) == TCP_PACK_HEAD) {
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
    // The result is -1 or the count of packs stored in the first slots; the slots after them stay
    // null with length 0.
    return PackCollector(socket, data, lengths, capacity).Run();
}
