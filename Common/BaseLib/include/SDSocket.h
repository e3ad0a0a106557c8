// Socket functions of the base library over POSIX sockets:
//
//  - error numbers, readiness waits in 100 ms slices (poll, so descriptors
//    above 1023 work), TCP connect with a time-out and the TCP options;
//  - the stoppable UDP receive of one datagram of at most 2048 bytes;
//  - IPv4 text checks, name resolution and the outward-address probe;
//  - framed TCP channels: fixed 1320-byte netblocks with a CRC-checked tag,
//    16-byte-header channel packs, and CSDSocket, the base of request and
//    reply exchanges over such a connection.
//
// Failures are logged (logger 0) and reported by the result; nothing throws.
// Every send passes MSG_NOSIGNAL, so a peer that went away never raises
// SIGPIPE.
//
// The running system uses the start-up, the UDP receive and the outward-
// address probe. Everything TCP (options, connect, plain TCP, netblocks,
// channel packs and CSDSocket), the IPv4 text checks and the keep-alive
// setter are offered for the system's TCP peers; nothing in this system
// calls them (the sections below say so again).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "SDCommon.h"
#include "SDLogEvery.h"
#include "SDMutex.h"

class CSDHostLookup;

// ---- process-wide start-up -------------------------------------------------
// Linux needs no socket-layer start-up; the calls only keep the start-up flag
// that callers may ask for. A process-wide object runs them around main().
int single_socket_startup();  // 1
void single_socket_cleanup();
bool single_socket_started();

// ---- error numbers -------------------------------------------------------------
// The socket error numbers that callers test for:
constexpr int SD_SOCKERR_INTERRUPTED = -4;   // EINTR
constexpr int SD_SOCKERR_WOULDBLOCK = -11;   // EAGAIN / EWOULDBLOCK
constexpr int SD_SOCKERR_REFUSED = -107;     // ECONNREFUSED
constexpr int SD_SOCKERR_INPROGRESS = -112;  // EINPROGRESS
constexpr int SD_SOCKERR_NOPROTOCOL = -135;  // EPROTONOSUPPORT
constexpr int SD_SOCKERR_TIMEDOUT = -138;    // ETIMEDOUT, and a wait that ran out
// Any other errno e maps to -e, except the two whose negation would read as
// one of the numbers above (ENOTCONN, EHOSTDOWN): those map to -(10000 + e).
int single_map_socket_error(int systemError);
// The calling thread's last socket error (errno), mapped as above.
int single_socket_error();

// ---- readiness -----------------------------------------------------------------
constexpr uint16_t SD_POLL_READ = 0x300;  // normal and priority data
constexpr uint16_t SD_POLL_WRITE = 0x10;
constexpr uint16_t SD_POLL_ERROR = 0x1;

struct T_SDPollFd {
    int32_t fd;        // -1 for none
    uint16_t events;   // SD_POLL_* bits asked for
    uint16_t revents;  // SD_POLL_* bits found ready
};

// Stop predicate: non-zero means stop. Called on the waiting thread; keep it
// cheap (a flag test).
typedef int (*SDInterruptFunc)(void* argument);

// 1 = O_NONBLOCK on, 0 = off; the fcntl result (negative on failure).
int ff_socket_nonblock(int socket, int on);
// Waits at most 100 ms. The number of ready classes (read, write, error),
// 0 when nothing is ready or the descriptor is -1, negative on failure (a
// descriptor that is not open fails with EBADF, as select would).
int single_poll(T_SDPollFd* descriptor);
// Polls in 100 ms slices: a time-out of t ms waits at most t / 100 + 1
// slices and then answers SD_SOCKERR_TIMEDOUT; t <= 0 waits without limit.
// A positive count when ready, -1 when the predicate said stop, a mapped
// socket error on failure.
int single_wait_socket(T_SDPollFd* descriptor, int timeoutMs, SDInterruptFunc stop, void* argument);

// ---- TCP set-up and options ---------------------------------------------------
// Offered; nothing in this system calls these.
// 0 connected, or a negative (mapped) error; -1 when the predicate said stop.
int single_connect_timeout(int socket, const sockaddr_in* address, int timeoutMs,
                           SDInterruptFunc stop, void* argument);
bool single_set_send_timeout(int socket);  // 1000 ms
bool single_set_recive_timeout(int socket, int timeoutMs);
// Keep-alive on, with the idle time and the probe interval (ms, rounded up to
// whole seconds); 0 on success, the refusing call's result otherwise.
int single_set_keepalive(int socket, int intervalMs, int idleMs);
// Linger 2 s, send time-out 1 s, receive time-out 4 s, buffers of at least
// 256 KiB, no Nagle delay.
bool single_set_default_param(int socket);
// A connected TCP socket, or -1 (logged; the socket is closed).
int single_connect(const char* ip, int port, int timeoutMs, SDInterruptFunc stop, void* argument);

// ---- UDP receive ------------------------------------------------------------------
constexpr int SD_UDP_RECV_MAX = 2048;
constexpr int SD_UDP_RECV_FAILED = -5;
// Receives one datagram into buffer (at least SD_UDP_RECV_MAX bytes) and its
// source address (source may be null). Answers the datagram's length (0 for
// an empty one), 0 when the predicate said stop (the caller tells the two
// apart by asking its own predicate), SD_UDP_RECV_FAILED on a socket failure
// and for a datagram longer than SD_UDP_RECV_MAX, which is dropped whole
// rather than cut. The predicate is asked at least every 100 ms.
int single_recive_udp(int socket, char* buffer, sockaddr* source, socklen_t* sourceLength,
                      SDInterruptFunc stop, void* argument);

// ---- IPv4 addresses ------------------------------------------------------------
// single_IsAddress and single_IsPublicIP are offered; nothing in this system
// calls them.
// Exactly four decimal numbers 0..255 in their shortest form ("a.b.c.d").
bool single_IsAddress(const char* text);
// False for 10/8, 127/8, 172.16/12, 192.168/16 and 169.254/16; the text is
// not otherwise checked (numbers that cannot be read count as 0).
bool single_IsPublicIP(const char* text);
// The same over an address in host order (first number in the top byte).
bool single_IsPublicIP(uint32_t address);

// The host whose route the probe follows; any name that resolves to a
// routable IPv4 address will do. Tests replace it (null restores the default).
constexpr const char* SD_PROBE_HOST_DEFAULT = "www.example.com";
constexpr int SD_PROBE_PORT = 9990;
// How long the probe waits for its host's name: a name server that does not
// answer holds the resolver for 10 s and more.
constexpr uint32_t SD_PROBE_LOOKUP_MS = 1500;
// A public address whose route names the outward address when the probe
// host does not resolve: found in the routing table, with no name lookup.
constexpr const char* SD_PROBE_ROUTE_ADDRESS = "8.8.8.8";
void single_set_probe_host(const char* host);
const char* single_probe_host();
// The probe host's first IPv4 address as dotted text, or null (logged) when
// it has none or the lookup does not answer within SD_PROBE_LOOKUP_MS. The
// text lives in a per-thread buffer valid until the next call on the thread.
const char* single_ForUrlGetIp();
// The local IPv4 address of the route toward a dotted IPv4 address, found by
// connecting (sending nothing) a datagram socket to it: no name lookup. Null,
// without a log line, for a text that is no address, without a route, or for
// a route without a source address. Per-thread buffer as above.
const char* single_GetLocalIpToward(const char* address);
// single_GetLocalIpToward(SD_PROBE_ROUTE_ADDRESS): the default route's address.
const char* single_GetRoutedIp();
// The local IPv4 address the host uses toward the internet: the route toward
// the probe host when its name resolves within SD_PROBE_LOOKUP_MS, else
// single_GetRoutedIp (logged). Null (logged) without any route. Per-thread
// buffer as above.
const char* single_GetExportIp();
// The same from a lookup of the probe host that the caller ran itself (see
// SDHostLookup.h), so that a user interface need not wait for the name: a
// lookup that has not answered counts as a name that did not resolve.
const char* single_ExportIpFromLookup(const CSDHostLookup& lookup);

// ---- TCP netblocks -------------------------------------------------------------------
// Offered; nothing in this system calls these.
// One netblock on the wire, 1320 bytes, every word little-endian:
//
//   0  CRC        CRC-32 of the 4 bytes at offset 1316
//   4  kind       SD_BLOCK_* below
//   8  total      message length; read only from a first block
//  12  index|len  bits 0..10 payload bytes in this block, bits 11..31 index
//  16  payload    1300 bytes, the first `len` carry data
// 1316 random     0..10000, the same in every block of one message
constexpr int SD_NETBLOCK_SIZE = 1320;
constexpr int SD_NETBLOCK_PAYLOAD = 1300;
constexpr uint32_t SD_BLOCK_SINGLE = 0x9AC97DFDu;
constexpr uint32_t SD_BLOCK_FIRST = 0x8BC67DF3u;
constexpr uint32_t SD_BLOCK_MIDDLE = 0xDAC97CFDu;
constexpr uint32_t SD_BLOCK_LAST = 0x8AC67DFDu;
constexpr uint32_t SD_BLOCK_CLOSE = 0xDAB97CFEu;
// The largest message a receiver accepts; a first block announcing more
// breaks the protocol (a length from the wire is never trusted blindly).
constexpr uint32_t SD_NETBLOCK_MAX_MESSAGE = 64u * 1024u * 1024u;

// The block in memory; the wire form is written and read byte by byte.
struct T_SendBlock {
    uint32_t unCrc;
    uint32_t unHeadFlags;
    uint32_t unPackLen;
    uint32_t nIndex;  // 21 bits on the wire
    uint32_t nLen;    // 11 bits on the wire
    uint8_t payload[SD_NETBLOCK_PAYLOAD];
    uint32_t unRandom;
};
void SD_EncodeSendBlock(const T_SendBlock& block, uint8_t (&wire)[SD_NETBLOCK_SIZE]);
void SD_DecodeSendBlock(const uint8_t (&wire)[SD_NETBLOCK_SIZE], T_SendBlock* block);

// Over a block in wire form: store / check the CRC word (1 ok, 0 mismatch).
int single_pack_netblock_crc(uint8_t* block);
int single_check_netblock_crc(const uint8_t* block);

// ---- plain TCP -----------------------------------------------------------------------
// Offered; nothing in this system calls these.
int single_listen(int port);  // listening socket or -1
// 1 and the new socket with its peer (host order), or 0.
int single_accept(int listenSocket, int* socketOut, uint32_t* peerAddress);
void single_close(int socket);             // negative: nothing
uint32_t single_GetLocalAddr(int socket);  // host order, 0 on failure
// Sends every byte (waiting for room up to 1 s per stall); 1, or 0 (logged).
int single_send(int socket, const void* data, int length);
// 1 when exactly length bytes arrived before a failure, time-out or close.
int single_recive_raw(int socket, void* buffer, int length);
int single_recive_with_timeout(int socket, void* buffer, int length, int timeoutMs);
// Reads exactly length bytes; would-block and interrupted receives are
// retried every 10 ms, receive time-outs too unless stopOnTimeout. 1, or 0
// on failure or when the peer closed.
int single_recive_all(int socket, void* buffer, int length, int stopOnTimeout);

// ---- netblock messages -------------------------------------------------------------
// Offered; nothing in this system calls these.
bool single_send_one_netblock(int socket, const void* data, int length);
int single_send_netblocks(int socket, const void* data, int length);
int single_send_close_netblock(int socket);
// Copies the payload of one block into buffer (at least SD_NETBLOCK_SIZE).
int single_recive_one_netblock(void* buffer, int socket, int bufferLength);

enum {
    SD_NETBLOCK_MESSAGE = 0,  // *message (free()) and *length are set
    SD_NETBLOCK_CLOSED = 1,   // orderly close
    SD_NETBLOCK_INVALID = 2,  // a block broke the protocol; message dropped
    SD_NETBLOCK_FAILED = -1,  // receive failed, or a first block with a bad index
};
int single_recive_netblocks(int socket, char** message, int* length);

// ---- channel packs ---------------------------------------------------------------
// Offered; nothing in this system calls these.
// 16-byte header (mark, 0, data length, 0; little-endian), then the data.
constexpr uint32_t TCP_PACK_HEAD = 0xFA12C3B7u;
constexpr int SD_TCP_PACK_HEADER = 16;
constexpr int SD_TCP_PACK_MAX_DATA = 1300;
constexpr int SD_TCP_PACK_WINDOW = 1600;

int single_send_tcp_pack(int socket, const void* data, int length);
// First offset 0..1596 of the mark in a 1600-byte window (every place where
// the whole mark fits), or -1.
int single_find_pack_head(const uint8_t* window);
// Receives up to capacity packs; each data[i] is malloc'ed (caller frees).
// The number stored, or -1 with every entry cleared and freed.
int single_recive_tcp_packs(int socket, char** data, int* lengths, int capacity);

// ---- request and reply over a connection -----------------------------------------
// Offered; nothing in this system calls these.
class CSDEventGroup;
class CSDThreadProcessData;

// Message ids up to 10000 are requests; the reply to the request sent with
// index i carries id 10000 + i, so indexes run 1 .. 65535 - 10000.
constexpr int SD_REPLY_ID_BASE = 10000;
constexpr int SD_REQUEST_INDEX_MAX = 65535 - SD_REPLY_ID_BASE;

// A derived class owns the connection: it sends packs (SendPack), reads
// incoming packs and hands them to ProcessReciveData, and posts the replies
// it wants to be waited for with PostToThread.
class CSDSocket {
public:
    explicit CSDSocket(uint32_t logTag);
    virtual ~CSDSocket();
    CSDSocket(const CSDSocket&) = delete;
    CSDSocket& operator=(const CSDSocket&) = delete;

    // Sends one pack of `length` bytes (header included); non-zero on success.
    virtual int SendPack(int length, T_MsgPackHead* pack) = 0;
    virtual int OnRequest(T_MsgPackHead* pack) = 0;   // a received request (id <= 10000)
    virtual int OnResponse(T_MsgPackHead* pack) = 0;  // a received reply (id > 10000)
    // The connection's life, kept by the derived class; this class never
    // calls them.
    virtual int Open() = 0;
    virtual void Close() = 0;
    virtual int IsOpen() = 0;
    virtual void OnClosed() = 0;

    // Sends pack and waits up to timeoutMs for the reply to `index`, copied
    // into pack when it fits in capacity bytes. 0 replied, -2 not sent (or a
    // bad index), -3 no fitting reply in time (pack cleared on time-out).
    virtual int SendAndWait(int index, T_MsgPackHead* pack, uint32_t capacity, int timeoutMs);
    // Posts a copy of a reply to the message thread, which stores it.
    virtual int PostToThread(T_MsgPackHead* pack);
    // Routes a received pack of `length` bytes (header included) to
    // OnResponse (id > 10000) or OnRequest; -1 when the pack is null, when its
    // header claims more payload than arrived (logged; the handlers, and a
    // PostToThread of the pack, only ever see what arrived) or when the
    // handler threw (logged).
    virtual int ProcessReciveData(int length, T_MsgPackHead* pack);
    virtual void OnIdle() {}

    static int MessageProc(T_MsgPackHead* pack, void* owner);
    void OnReply(T_MsgPackHead* pack);
    void WakeWaiter();

    int AddRef();  // 1, or 0 once destruction has begun
    void Release();
    int GetRefCount();

private:
    struct ReplySlot {
        T_MsgPackHead* reply = nullptr;  // malloc'ed copy
        bool awaited = false;            // a request waits for this slot
    };

    void ArmSlot(int index, int replyId);  // takes the reply lock
    T_MsgPackHead* TakeReply(int index);   // takes the reply lock
    int AwaitReply(int index, T_MsgPackHead* pack, uint32_t capacity, int timeoutMs);
    void FreeAllReplies();  // takes the reply lock
    int CopyReply(T_MsgPackHead* reply, int replyId, T_MsgPackHead* pack, uint32_t capacity);

    std::unique_ptr<CSDEventGroup> m_pEventGroup;
    std::vector<ReplySlot> m_vecReplies;  // guarded by *m_pReplyLock; grows by 1024
    std::unique_ptr<SDCriticalSection> m_pReplyLock;
    std::unique_ptr<CSDThreadProcessData> m_pMsgThread;
    std::atomic<int32_t> m_nWaitMsgId{-1};
    CSDMutexX m_refLock;
    int32_t m_nRefCount = 0;  // guarded by m_refLock
    int32_t m_nClosing = 0;   // guarded by m_refLock
    uint32_t m_nLogTag;
    CSDLogEvery m_badPackLog;
};
