// Runs one of our programs as a child process for a test: its standard output
// and standard error come back through pipes, read line by line with a
// time-out (a generous bound for event-driven waits, not a timing check);
// the test may signal it and wait for its exit. A child still running when
// the object ends is killed.
//
//   ChildProcess relay;
//   ASSERT_TRUE(relay.Start({QUORVEL_RELAY_PROGRAM, "0", "127.0.0.1:4000"}));
//   std::string ready;
//   ASSERT_TRUE(relay.WaitForLine(ChildProcess::kOut, "relay-ready", &ready));
//   relay.Signal(SIGTERM);
//   EXPECT_EQ(relay.Wait(), 0);
//
// A line ends at "\n" or "\r", so progress lines that redraw themselves with
// "\r" arrive one by one.
//
// A child may read its standard input from a descriptor, or write its
// standard output into one (a pipe between two children), instead:
//
//   int feed[2]; pipe2(feed, O_CLOEXEC);
//   writer.Start({"/usr/bin/ffmpeg", ..., "-"}, nullptr, {-1, feed[1]});
//   reader.Start({QUORVEL_SEND_PROGRAM, "--copy", "-", ...}, nullptr, {feed[0], -1});
//   close(feed[0]); close(feed[1]);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    enum Stream { kOut = 0, kErr = 1 };
    // Descriptors to take the child's standard input from and give its
    // standard output to; -1: none (no input) and the pipe read here.
    struct Redirect {
        int in;
        int out;
    };
    static constexpr std::chrono::milliseconds kPatience{30000};

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (m_pid > 0 && m_status == kRunning) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        for (int fd : {m_fd[0], m_fd[1], m_pidFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Starts argv[0] (a path) with the arguments, in this process's
    // environment or the one given ("NAME=value" entries); false when it
    // could not start.
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::string>* environment = nullptr,
               Redirect redirect = {-1, -1}) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, redirect.out >= 0 ? redirect.out : out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (redirect.in >= 0) {
            posix_spawn_file_actions_adddup2(&actions, redirect.in, 0);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> env;
        if (environment != nullptr) {
            for (const std::string& entry : *environment) {
                env.push_back(const_cast<char*>(entry.c_str()));
            }
            env.push_back(nullptr);
        }
        const int result = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(),
                                       environment != nullptr ? env.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        if (redirect.out >= 0) {
            close(out[0]);
            out[0] = -1;
        }
        m_fd[kOut] = out[0];
        m_fd[kErr] = err[0];
        if (result != 0) {
            m_pid = -1;
            return false;
        }
        m_pidFd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        m_status = kRunning;
        return true;
    }

    pid_t Pid() const { return m_pid; }
    void Signal(int signal) {
        if (m_pid > 0 && m_status == kRunning) {
            kill(m_pid, signal);
        }
    }

    // The next whole line of a stream (without its end); false at the end of
    // the stream or after the time-out.
    bool ReadLine(Stream stream, std::string* line, std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_lines[stream].empty()) {
            if (!ReadSome(stream, deadline)) {
                return false;
            }
        }
        *line = m_lines[stream].front();
        m_lines[stream].pop_front();
        return true;
    }

    // Reads lines until one contains `text`; false at the end of the stream
    // or after the time-out.
    bool WaitForLine(Stream stream, const std::string& text, std::string* line = nullptr,
                     std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string next;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!ReadLine(stream, &next, left)) {
                return false;
            }
            if (next.find(text) != std::string::npos) {
                if (line != nullptr) {
                    *line = next;
                }
                return true;
            }
        }
        return false;
    }

    // Everything a stream still holds, up to its end (the child closes it
    // when it exits); lines already read are not repeated.
    std::string ReadRest(Stream stream, std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ReadSome(stream, deadline)) {
        }
        std::string rest;
        for (const std::string& line : m_lines[stream]) {
            rest += line + "\n";
        }
        m_lines[stream].clear();
        return rest + m_partial[stream];
    }

    // The exit status once the child has ended, 128 + the signal when a
    // signal ended it, or -1 after the time-out (the child is then killed).
    int Wait(std::chrono::milliseconds timeout = kPatience) {
        if (m_pid <= 0) {
            return -1;
        }
        if (m_status != kRunning) {
            return m_status;
        }
        pollfd exited{m_pidFd, POLLIN, 0};
        if (m_pidFd >= 0 && poll(&exited, 1, static_cast<int>(timeout.count())) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_status = -1;
            return m_status;
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

private:
    static constexpr int kRunning = -2;

    // Reads one chunk of a stream into lines; false at its end or the deadline.
    bool ReadSome(Stream stream, std::chrono::steady_clock::time_point deadline) {
        if (m_fd[stream] < 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{m_fd[stream], POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(m_fd[stream], buffer, sizeof(buffer));
        if (got <= 0) {
            close(m_fd[stream]);
            m_fd[stream] = -1;
            return false;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n' || buffer[i] == '\r') {
                if (!m_partial[stream].empty()) {
                    m_lines[stream].push_back(m_partial[stream]);
                }
                m_partial[stream].clear();
            } else {
                m_partial[stream] += buffer[i];
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_fd[2] = {-1, -1};
    int m_status = kRunning;
    std::deque<std::string> m_lines[2];
    std::string m_partial[2];
};
