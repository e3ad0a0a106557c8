// Socket start-up, error numbers and readiness waits.
#include "SDSocket.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>

#include "SDLog.h"

namespace {

constexpr int kPollSliceMs = 100;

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
