// TCP set-up, options and plain sends and receives.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "SDLog.h"
#include "SDSocket.h"
#include "SDSocketInternal.h"

using sdsocket::CloseSocket;
using sdsocket::ErrorText;
using sdsocket::IsWouldBlock;
using sdsocket::SendFully;

namespace sdsocket {

std::string ErrorText(int error) {
    char buffer[128];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

void CloseSocket(int socket) {
    // The shutdown ends the connection in both directions even if another descriptor still refers
    // to it.
    shutdown(socket, SHUT_RDWR);
    close(socket);
}

bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Returns the bytes sent; *error stays 0 only if all length bytes went out, and is otherwise the
// errno that stopped the loop, ETIMEDOUT or EPIPE.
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
        // EAGAIN comes from a non-blocking socket or an expired SO_SNDTIMEO; the loop waits up to
        // kSendTimeoutMs for writability and, if that fails, reports ETIMEDOUT.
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

}  // namespace sdsocket

namespace {

constexpr int kDefaultReceiveTimeoutMs = 4000;
constexpr int kMinSocketBuffer = 262144;
constexpr int kLingerSeconds = 2;
constexpr int kRetryPauseMs = 10;
constexpr int kListenBacklog = 5;
constexpr int kMaxKeepAliveSeconds = 32767;  // the kernel's limit for idle and interval

// Converts milliseconds to a timeval: 2500 gives 2 s and 500000 µs. A 0 means the socket never
// times out, and a negative value sets errno to EINVAL for the caller's log.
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
    // A buffer that is already larger is never lowered.
    if (size < kMinSocketBuffer) {
        const int wanted = kMinSocketBuffer;
        setsockopt(socket, SOL_SOCKET, option, &wanted, sizeof(wanted));
    }
}

bool IsNonBlocking(int socket) {
    const int flags = fcntl(socket, F_GETFL, 0);
    // A failed fcntl counts as blocking.
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Waits up to the retry pause for data, so a retry comes as soon as bytes are
// there and never spins.
void PauseForData(int socket) {
    pollfd descriptor{socket, POLLIN, 0};
    // The poll result is ignored: the caller retries either way, after data or after 10 ms.
    poll(&descriptor, 1, kRetryPauseMs);
}

}  // namespace

// =============================================================================
// TCP set-up and options
// =============================================================================

namespace {

void RestoreBlocking(int socket) {
    // Undoes the ff_socket_nonblock(socket, 1) of single_connect_timeout; a failure is only
    // logged.
    if (ff_socket_nonblock(socket, 0) < 0) {
        SDLOG_ERROR("ff_socket_nonblock to 0 failed!");
    }
}

// The connection attempt is under way: wait for writability, then ask the
// socket how it ended.
int AwaitConnection(int socket, int timeoutMs, SDInterruptFunc stop, void* argument) {
    T_SDPollFd descriptor{socket, SD_POLL_WRITE, 0};
    const int ready = single_wait_socket(&descriptor, timeoutMs, stop, argument);
    // A negative result from the wait is passed on unchanged.
    if (ready < 0) {
        return ready;
    }
    int pending = 0;
    socklen_t length = sizeof(pending);
    // SO_ERROR holds the outcome of the non-blocking connect; 0 means it succeeded.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        return single_socket_error();
    }
    return pending == 0 ? 0 : single_map_socket_error(pending);
}

int TryConnect(int socket, const sockaddr_in* address, int timeoutMs, SDInterruptFunc stop,
               void* argument) {
    // Only EINTR loops, and the stop callback can end the loop with -1 between attempts.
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
    // A failure here is only logged, and the connect then goes ahead on the socket as it is.
    if (ff_socket_nonblock(socket, 1) < 0) {
        SDLOG_ERROR("ff_socket_nonblock failed!");
    }
    const int result = TryConnect(socket, address, timeoutMs, stop, argument);
    RestoreBlocking(socket);
    return result;
}

bool single_set_send_timeout(int socket) {
    return SetTimeoutOption(socket, SO_SNDTIMEO, sdsocket::kSendTimeoutMs);
}

bool single_set_recive_timeout(int socket, int timeoutMs) {
    return SetTimeoutOption(socket, SO_RCVTIMEO, timeoutMs);
}

// Returns 0, or the first failing setsockopt result; SO_KEEPALIVE is set before the times.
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
    // With linger on, closing the socket can wait up to 2 s for unsent data; a failure to set it
    // is ignored.
    const linger lingerOption{1, kLingerSeconds};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    // Only the time-out options can fail this call; the buffer sizes and TCP_NODELAY are best
    // effort.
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
    // The port is checked only after the address parses; both cases are logged the same way.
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
    // Returns the connected descriptor; every failure after the socket exists closes it first.
    if (single_connect_timeout(socket, &address, timeoutMs, stop, argument) < 0) {
        SDLOG_ERROR("connect ip:%s port:%d failed!", ip, port);
        CloseSocket(socket);
        return -1;
    }
    return socket;
}

// =============================================================================
// Plain TCP
// =============================================================================

int single_listen(int port) {
    // Returns the listening descriptor or -1; each failure closes the socket first.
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
    // The port is range-checked here so an invalid port skips bind, and EINVAL is reported in
    // place of errno.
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
    // Returns 1 or 0; an accepted socket whose default options cannot be set is closed and counts
    // as a failure.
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
    // A failure and a non-IPv4 socket both answer 0.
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
    // A length of 0 sends nothing and succeeds, because SendFully then reports 0 of 0 bytes.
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
    // The socket is left with a receive time-out of 0, meaning none, whatever it had before.
    single_set_recive_timeout(socket, 0);
    return result;
}

// Returns 1 only once all length bytes arrived; a peer close, bad arguments or a non-retried error
// return 0, and the bytes already received stay in buffer.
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
        // For example, an expired SO_RCVTIMEO on a blocking socket returns EAGAIN; stopOnTimeout 0
        // keeps waiting through it for as long as the peer stays open.
        const bool timedOut = !nonBlocking && (IsWouldBlock(error) || error == ETIMEDOUT);
        const bool retry = error == EINTR || (nonBlocking && IsWouldBlock(error)) ||
                           (timedOut && stopOnTimeout == 0);
        if (!retry) {
            return 0;
        }
        // The pause keeps an EAGAIN retry loop on a non-blocking socket from spinning.
        PauseForData(socket);
    }
    return 1;
}
