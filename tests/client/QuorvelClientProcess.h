// The real Quorvel binary as a child process for tests that start it: a
// private copy of it with its own ini file beside it (ClientDir), the running
// client whose console lines a thread of the test keeps reading, so that a
// chatty client never blocks on a full pipe (ClientProcess), its environment
// (ClientEnvironment), the base port it logs, and the check that SIGTERM
// ends it cleanly. The suite defines QUORVEL_BINARY_DIR, the build's folder
// of the client and its pictures.
//
//   ClientDir dir("[Config]\nCaptureDownStream=1\n");
//   ClientProcess client(dir.Binary(), ClientEnvironment(true));
//   ASSERT_TRUE(client.WaitForLine("Quorvel receives on", kClientPatience));
//   const int port = ReceivePort(client.Output());
//   ExpectCleanEndOnSigterm(client);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quorvel_client {

using Clock = std::chrono::steady_clock;
constexpr auto kClientPatience = std::chrono::seconds(30);  // a slow machine must not fail

inline void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(in.good() || in.eof()) << from;
    ASSERT_TRUE(out.good()) << to;
    chmod(to.c_str(), 0755);
}

// A private copy of the client with its own ini file beside it; removed with
// everything the client wrote there (logs, recordings) when the object ends.
class ClientDir {
public:
    explicit ClientDir(const std::string& ini) {
        char pattern[] = "/tmp/quorvel_app_XXXXXX";
        m_dir = mkdtemp(pattern);
        for (const char* file : {"Quorvel", "QuorvelBackground.png", "QuorvelIcon.png"}) {
            CopyFile(std::string(QUORVEL_BINARY_DIR) + "/" + file, m_dir + "/" + file);
        }
        std::ofstream(m_dir + "/Quorvel.ini") << ini;
    }
    ~ClientDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    ClientDir(const ClientDir&) = delete;
    ClientDir& operator=(const ClientDir&) = delete;

    std::string Binary() const { return m_dir + "/Quorvel"; }
    // The folder, ending with "/".
    std::string Path() const { return m_dir + "/"; }

private:
    std::string m_dir;
};

// The client as a child process whose console lines the test reads.
class ClientProcess {
public:
    ClientProcess(const std::string& binary, const std::vector<std::string>& environment)
        : ClientProcess(std::vector<std::string>{binary}, environment) {}
    // A command line (the client with arguments, or a wrapper that ends by
    // executing it, so that a signal to Pid() reaches the client), run in
    // workingDir when one is given (the logger's "./log/" lies below it).
    ClientProcess(const std::vector<std::string>& command,
                  const std::vector<std::string>& environment, const std::string& workingDir = "") {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        if (!workingDir.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
        }
        std::vector<char*> envp;
        for (const std::string& entry : environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& word : command) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        EXPECT_EQ(
            posix_spawn(&m_pid, command[0].c_str(), &actions, nullptr, argv.data(), envp.data()),
            0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_reader = std::thread([this, fd = out[0]] { Read(fd); });
    }
    ~ClientProcess() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        m_reader.join();
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t Pid() const { return m_pid; }

    // Waits until a console line contains text.
    bool WaitForLine(const std::string& text, Clock::duration timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] {
            return m_output.find(text) != std::string::npos || m_bEof;
        }) && m_output.find(text) != std::string::npos;
    }
    // Waits until console lines contain text at least `count` times.
    bool WaitForCount(const std::string& text, size_t count, Clock::duration timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] {
            return CountIn(m_output, text) >= count || m_bEof;
        }) && CountIn(m_output, text) >= count;
    }
    // How often console lines contain text so far.
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        return CountIn(m_output, text);
    }
    // Waits until the child closed its output (it has ended).
    bool WaitForEof(Clock::duration timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_bEof; });
    }
    int Wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_bReaped = true;
        return status;
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_output;
    }

private:
    static size_t CountIn(const std::string& output, const std::string& text) {
        size_t count = 0;
        for (size_t at = output.find(text); at != std::string::npos;
             at = output.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }
    void Read(int fd) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_output.append(buffer, n);
            m_changed.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> lock(m_lock);
        m_bEof = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    bool m_bReaped = false;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_output;  // guarded by m_lock
    bool m_bEof = false;   // guarded by m_lock
};

// This process's environment for the client: the display only when asked,
// SDL's dummy sound driver unless `extra` names another, plain X11 drawing,
// and the `extra` entries ("NAME=value").
inline std::vector<std::string> ClientEnvironment(bool withDisplay,
                                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            text.rfind("SDL_AUDIODRIVER=", 0) == 0) {
            continue;
        }
        environment.push_back(text);
    }
    if (withDisplay && getenv("DISPLAY") != nullptr) {
        environment.push_back(std::string("DISPLAY=") + getenv("DISPLAY"));
    }
    bool driverGiven = false;
    for (const std::string& entry : extra) {
        driverGiven = driverGiven || entry.rfind("SDL_AUDIODRIVER=", 0) == 0;
        environment.push_back(entry);
    }
    if (!driverGiven) {
        environment.push_back("SDL_AUDIODRIVER=dummy");
    }
    // Plain X11 drawing, no OpenGL: the virtual X server's OpenGL is a JIT
    // whose code the sanitizers can neither name nor see into.
    environment.push_back("SDL_RENDER_DRIVER=software");
    environment.push_back("SDL_FRAMEBUFFER_ACCELERATION=0");
    return environment;
}

// The base port from the client's line "Quorvel receives on <address>:<port>".
inline int ReceivePort(const std::string& output) {
    const std::string marker = "Quorvel receives on 127.0.0.1:";
    const size_t at = output.find(marker);
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + marker.size());
}

// SIGTERM closes the dialog through its whole shut-down order (engine,
// display threads, audio player, SDL); the process then ends with status 0.
// Every thread is stopped and joined within the stop bound: one that was
// not would be left running with a fatal line. The time-outs are hang
// guards; how fast a loaded machine runs the shut-down is no check.
inline void ExpectCleanEndOnSigterm(ClientProcess& client) {
    ASSERT_EQ(kill(client.Pid(), SIGTERM), 0);
    ASSERT_TRUE(client.WaitForLine("Main dialog closed", kClientPatience)) << client.Output();
    ASSERT_TRUE(client.WaitForEof(kClientPatience)) << client.Output();
    const int status = client.Wait();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << client.Output();

    const std::string log = client.Output();
    const size_t signal = log.find("Quit signal: closing the main dialog");
    const size_t closed = log.find("Main dialog closed");
    EXPECT_NE(signal, std::string::npos) << log;
    EXPECT_LT(signal, closed);
    EXPECT_EQ(log.find("IFace_OfflineUser failed"), std::string::npos) << log;
    // A thread that did not end in time would be detached with a fatal line.
    EXPECT_EQ(log.find("force close"), std::string::npos) << log;
    EXPECT_EQ(log.find("LOG_FATAL"), std::string::npos) << log;
}

}  // namespace quorvel_client
