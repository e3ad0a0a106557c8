/*
 * Helpers shared by the fuzz targets: a logger set to format every line while printing nothing, a
 * loop that reads a whole buffer, a socket pair that delivers given bytes and then end of stream,
 * and a file in memory reachable by a procfs path. StreamOf, the MemFile constructor and
 * MemFile::Replace all feed bytes through WriteAll and abort the process when it fails, so a
 * target never runs on partial input.
 */
#include "FuzzSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SDByteReader.h"
#include "SDLog.h"

namespace fuzzsupport {

void StartQuietLogger() {
    Orlimar::alog::ILogManager* logger = Orlimar::alog::ILogManager::Instance();
    logger->ConfigFromString("[Debug]\nlevel=trace\ndisplay=0\noutfile=0\n");
    // A failed start is only reported on stderr; the run goes on.
    if (!logger->Start()) {
        fprintf(stderr, "fuzz: the logger did not start; log lines go unformatted\n");
    }
}

uint32_t TouchBytes(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += data[i];
    }
    return sum;
}

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        // A write cut short by a signal is retried; zero or any other error returns false.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // Partial writes advance the pointer: 10 of 30 bytes written leaves 20 for the next call.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int StreamOf(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        perror("fuzz: socketpair");
        abort();
    }
    // The whole stream waits in the socket before the reader starts, so the
    // buffer must hold it.
    const int room = static_cast<int>(kMaxStreamBytes) * 4;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    // Input longer than kMaxStreamBytes is cut to its first 65536 bytes.
    if (!WriteAll(fds[0], data, size < kMaxStreamBytes ? size : kMaxStreamBytes)) {
        perror("fuzz: feeding the stream");
        abort();
    }
    // Closing the writing end is what lets the reader see end of stream after the last byte.
    close(fds[0]);
    return fds[1];
}

MemFile::MemFile(const uint8_t* data, size_t size) {
    m_fd = memfd_create("fuzz-input", 0);
    if (m_fd < 0 || !WriteAll(m_fd, data, size)) {
        perror("fuzz: memfd");
        abort();
    }
    // The path opens a new descriptor on the same memory file, and is usable only while m_fd stays
    // open.
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
}

MemFile::~MemFile() {
    close(m_fd);
}

void MemFile::Replace(const uint8_t* data, size_t size) {
    // Truncating and rewinding first means no bytes of a longer earlier content survive;
    // afterwards the offset of m_fd sits at the end of the new bytes.
    if (ftruncate(m_fd, 0) != 0 || lseek(m_fd, 0, SEEK_SET) != 0 || !WriteAll(m_fd, data, size)) {
        perror("fuzz: memfd");
        abort();
    }
}

void PutLe32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // Byte i takes bits 8i to 8i+7: 0x11223344 is stored as 44 33 22 11.
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t GetLe32(const uint8_t* in) {
    return SDByteReader(in, 4).Le32();
}

}  // namespace fuzzsupport
