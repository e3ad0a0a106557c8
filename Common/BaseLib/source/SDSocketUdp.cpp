// The stoppable receive of one UDP datagram.
#include <cerrno>

#include <sys/socket.h>

#include "SDLog.h"
#include "SDSocket.h"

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
