/*
 * Opens, tunes, sends on and receives from the terminal's IPv4 UDP sockets. UdpSocketInit makes a
 * close-on-exec socket, enlarges its buffers, turns on address reuse, binds it to the address
 * UdpBindAddress chooses and makes it non-blocking. Any failure closes the socket and leaves the
 * handle UDP_SOCKET_NONE. UdpSendTo takes the peer address in network order and the port in host
 * order. UdpRecvFrom returns the sender's address in network order but its port in host order.
 */
#include "SDUdpSocket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "SDLog.h"

namespace {

// One entry for each buffer direction: its plain and forced options and its log formats.
struct BufferOption {
    int option;
    int forced;  // the privileged form, which is not capped by the system limit
    const char* setFailed;
    const char* readFailed;
    const char* tooSmall;
};

const BufferOption kReceiveBuffer{SO_RCVBUF, SO_RCVBUFFORCE,
                                  "setsockopt SO_RCVBUF set to:%d failed!!",
                                  "getsockopt SO_RCVBUF(set:%d) failed!",
                                  "Warining: Try to setsockopt SO_RCVBUF to:%d failed, real:%d!"};
const BufferOption kSendBuffer{SO_SNDBUF, SO_SNDBUFFORCE, "setsockopt SO_SNDBUF set to:%d failed!",
                               "getsockopt SO_SNDBUF(set:%d) failed!",
                               "Warining: Try to setsockopt SO_SNDBUF to:%d failed, real:%d!"};

int ReadBufferSize(int socket, int option, int* size) {
    socklen_t length = sizeof(*size);
    return getsockopt(socket, SOL_SOCKET, option, size, &length);
}

// A small buffer is worth a warning, never a refusal. The system caps the
// plain option at its limit; the forced one passes it when the process may.
void SetBufferSize(int socket, const BufferOption& o) {
    // The plain request is tried first and the real size read back. Only when that falls short is
    // the forced option tried and the size read again. A shortfall after that gets a warning with
    // both numbers.
    const int wanted = UDP_SOCKET_BUFFER;
    if (setsockopt(socket, SOL_SOCKET, o.option, &wanted, sizeof(wanted)) != 0) {
        SDLOG_WARN(o.setFailed, wanted);
        return;
    }
    int real = 0;
    if (ReadBufferSize(socket, o.option, &real) != 0) {
        SDLOG_WARN(o.readFailed, wanted);
        return;
    }
    if (real < wanted && setsockopt(socket, SOL_SOCKET, o.forced, &wanted, sizeof(wanted)) == 0) {
        ReadBufferSize(socket, o.option, &real);
    }
    if (real < wanted) {
        SDLOG_WARN(o.tooSmall, wanted, real);
    }
}

// Marks the handle UDP_SOCKET_NONE after closing it, so callers and UdpSocketClose see it as
// closed.
void Fail(int* handle) {
    close(*handle);
    *handle = UDP_SOCKET_NONE;
}

}  // namespace

bool UdpBindAddress(const char* localIp, uint32_t* address) {
    if (localIp == nullptr || localIp[0] == '\0') {
        *address = htonl(INADDR_ANY);
        return true;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, localIp, &parsed) != 1) {
        return false;
    }
    const bool multicast = (ntohl(parsed.s_addr) & 0xF0000000u) == 0xE0000000u;
    *address = multicast ? htonl(INADDR_ANY) : parsed.s_addr;
    return true;
}

int UdpSocketInit(int* handle, const char* localIp, uint16_t port) {
    *handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*handle < 0) {
        SDLOG_ERROR("create socket error, return %d", *handle);
        *handle = UDP_SOCKET_NONE;
        return -1;
    }
    // The buffers are sized before the bind; a buffer that stays small is only logged.
    SetBufferSize(*handle, kReceiveBuffer);
    SetBufferSize(*handle, kSendBuffer);
    const int on = 1;
    if (setsockopt(*handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        Fail(handle);
        SDLOG_ERROR("setsockopt SO_REUSEADDR failed");
        return -1;
    }
    // An unconnected UDP socket on Linux does not fail its receives on ICMP
    // port-unreachable reports: nothing to switch off.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    int error = 0;
    // Unparseable address text is reported through the same log line as a failed bind, with EINVAL
    // as the error.
    if (!UdpBindAddress(localIp, &local.sin_addr.s_addr)) {
        error = EINVAL;
    } else if (bind(*handle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        error = errno;
    }
    if (error != 0) {
        Fail(handle);
        SDLOG_ERROR("bind error = %d, with port:%d", error, port);
        return -1;
    }
    const int flags = fcntl(*handle, F_GETFL, 0);
    if (flags < 0 || fcntl(*handle, F_SETFL, flags | O_NONBLOCK) != 0) {
        // errno is saved before Fail, since close may overwrite it.
        const int error = errno;
        Fail(handle);
        SDLOG_ERROR("Set socket to unblock failed!! errno=%d", error);
        return -1;
    }
    return 0;
}

int UdpSendTo(uint32_t address, uint16_t port, int socket, const uint8_t* data, int32_t length,
              int32_t* failed) {
    *failed = 0;
    // Nothing is sent in this case; the call returns 0 and leaves *failed at 0.
    if (data == nullptr || length <= 0) {
        SDLOG_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<const void*>(data), length);
        return 0;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(port);
    const ssize_t sent = sendto(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    // A failed send sets *failed to 1 and returns the negative result.
    if (sent < 0) {
        *failed = 1;
        SDLOG_DEBUG("rtp SOCKET send err, ErrNo=%d", errno);
    }
    return static_cast<int>(sent);
}

int UdpRecvFrom(int socket, char* buffer, SDInterruptFunc stop, void* owner, sockaddr_in* source) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const int result = single_recive_udp(socket, buffer, reinterpret_cast<sockaddr*>(&from),
                                         &fromLength, stop, owner);
    if (result > 0 && source != nullptr) {
        *source = from;
        // A short or non-IPv4 source keeps its port but gets address 0.
        if (fromLength < sizeof(from) || from.sin_family != AF_INET) {
            source->sin_addr.s_addr = 0;  // not an IPv4 source: no peer to learn
        }
        source->sin_port = ntohs(from.sin_port);
    }
    return result;
}

void UdpSocketClose(int* handle) {
    // Closing an already closed handle does nothing, so repeated calls do no harm.
    if (*handle != UDP_SOCKET_NONE) {
        close(*handle);
        *handle = UDP_SOCKET_NONE;
    }
}

bool UdpBoundAddress(int socket, sockaddr_in* out) {
    socklen_t length = sizeof(*out);
    // A closed handle yields false without calling getsockname.
    return socket != UDP_SOCKET_NONE &&
           getsockname(socket, reinterpret_cast<sockaddr*>(out), &length) == 0;
}
