// A file's bytes on a pipe, for the sending tool's tests of live inputs.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "../codecs/support/MediaFiles.h"

// A file's bytes on a pipe, as a live feed gives them: the input is
// "pipe:N". The writer ends when the bytes are out or the pipe is closed.
class PipeFeed {
public:
    explicit PipeFeed(const std::string& path) : m_bytes(mediatest::ReadFileBytes(path)) {
        int fds[2] = {-1, -1};
        if (pipe(fds) != 0) {
            return;
        }
        m_read = fds[0];
        m_writer = std::thread([this, fd = fds[1]] {
            // A reader that stops early closes the pipe: EPIPE, no signal.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            for (size_t at = 0; at < m_bytes.size();) {
                const ssize_t n = write(fd, m_bytes.data() + at, m_bytes.size() - at);
                if (n <= 0) {
                    break;
                }
                at += static_cast<size_t>(n);
            }
            close(fd);
        });
    }
    // The pipe protocol leaves its descriptor open: closed here.
    ~PipeFeed() {
        if (m_read >= 0) {
            close(m_read);
        }
        if (m_writer.joinable()) {
            m_writer.join();
        }
    }
    std::string Input() const { return "pipe:" + std::to_string(m_read); }

private:
    mediatest::Bytes m_bytes;
    int m_read = -1;
    std::thread m_writer;
};
