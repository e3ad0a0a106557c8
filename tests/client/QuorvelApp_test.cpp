// ctest-needs: display own-network
// The real Quorvel binary on a virtual X server: it paints its address and
// port (checked on a screenshot, so that a blank window cannot pass), runs
// its display threads, shows the "Remote Video" window when a sender in
// this program streams to it, and ends cleanly on SIGTERM.
// Without a display it says so in one line and fails.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "AnnexB.h"
#include "H264BitWriter.h"
#include "H264Stream.h"
#include "TestPictures.h"
#include "MainDialogPaint.h"
#include "SDAVProcessTestSupport.h"
#include "AdtsFrames.h"
#include "FfmpegTools.h"
#include "MediaFiles.h"
#include "Tones.h"
#include "TsReader.h"
#include "SDTerminal.h"
#include "SDTerminalTestSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(30);  // a slow machine must not fail

void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(in.good() || in.eof()) << from;
    ASSERT_TRUE(out.good()) << to;
    chmod(to.c_str(), 0755);
}

// A private copy of the client with its own ini file beside it.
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
        for (const char* file :
             {"Quorvel", "QuorvelBackground.png", "QuorvelIcon.png", "Quorvel.ini"}) {
            unlink((m_dir + "/" + file).c_str());
        }
        rmdir(m_dir.c_str());
    }
    std::string Binary() const { return m_dir + "/Quorvel"; }

private:
    std::string m_dir;
};

// The client as a child process whose console lines the test reads.
class Client {
public:
    Client(const std::string& binary, const std::vector<std::string>& environment) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<char*> envp;
        for (const std::string& entry : environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_reader = std::thread([this, fd = out[0]] { Read(fd); });
    }
    ~Client() {
        if (m_pid > 0 && !m_bReaped) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        m_reader.join();
    }

    pid_t Pid() const { return m_pid; }

    // Waits until a console line contains text.
    bool WaitForLine(const std::string& text, Clock::duration timeout) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] {
            return m_output.find(text) != std::string::npos || m_bEof;
        }) && m_output.find(text) != std::string::npos;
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

std::vector<std::string> ClientEnvironment(bool withDisplay) {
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
    environment.push_back("SDL_AUDIODRIVER=dummy");
    // Plain X11 drawing, no OpenGL: the virtual X server's OpenGL is a JIT
    // whose code the sanitizers can neither name nor see into.
    environment.push_back("SDL_RENDER_DRIVER=software");
    environment.push_back("SDL_FRAMEBUFFER_ACCELERATION=0");
    return environment;
}

std::multiset<std::string> ThreadNames(pid_t pid) {
    std::multiset<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

struct Ink {
    int pixels = 0;
    int left = 1 << 30;
    int right = -1;
};

// Pixels of exactly the text colour in rows [top, bottom) of the screenshot.
Ink TextInk(GdkPixbuf* shot, int top, int bottom) {
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    Ink ink;
    for (int y = std::max(0, top); y < std::min(bottom, gdk_pixbuf_get_height(shot)); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] == kTextRed && p[1] == kTextGreen && p[2] == kTextBlue) {
                ++ink.pixels;
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
            }
        }
    }
    return ink;
}

GdkPixbuf* GrabScreen() {
    GdkWindow* root = gdk_get_default_root_window();
    gdk_display_sync(gdk_display_get_default());
    return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                      gdk_window_get_height(root));
}

// SIGTERM closes the dialog through its whole shut-down order (engine,
// display threads, audio player, SDL); the process then ends with status 0.
// Every thread is stopped and joined within the stop bound: one that was
// not would be left running with a fatal line. The time-outs are hang
// guards; how fast a loaded machine runs the shut-down is no check.
void ExpectCleanEndOnSigterm(Client& client) {
    ASSERT_EQ(kill(client.Pid(), SIGTERM), 0);
    ASSERT_TRUE(client.WaitForLine("Main dialog closed", kStartTimeout)) << client.Output();
    ASSERT_TRUE(client.WaitForEof(kStartTimeout)) << client.Output();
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

// The base port from the client's line "Quorvel receives on <address>:<port>".
int ReceivePort(const std::string& output) {
    const std::string marker = "Quorvel receives on 127.0.0.1:";
    const size_t at = output.find(marker);
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + marker.size());
}

// Distinct colours in the middle of the screenshot: a picture of the test
// pattern has many, a blank window one.
size_t DistinctColours(GdkPixbuf* shot) {
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int width = gdk_pixbuf_get_width(shot);
    const int height = gdk_pixbuf_get_height(shot);
    std::set<uint32_t> colours;
    for (int y = height / 4; y < height * 3 / 4; y += 3) {
        for (int x = width / 4; x < width * 3 / 4; x += 3) {
            const guchar* p = pixels + y * stride + x * channels;
            colours.insert(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
        }
    }
    return colours.size();
}

TEST(QuorvelAppTest, PaintsItsAddressAndEndsCleanlyOnSigterm) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ClientDir dir(
        "[Config]\nBufferTime=300\nProbeHost=127.0.0.1\n"
        "[Debug]\nlevel=info\noutfile=0\n");
    Client client(dir.Binary(), ClientEnvironment(true));

    ASSERT_TRUE(client.WaitForLine("Main dialog painted", kStartTimeout)) << client.Output();
    const std::string output = client.Output();
    EXPECT_NE(output.find("Main dialog painted 127.0.0.1:"), std::string::npos) << output;

    // The painted line is logged while the frame is drawn; the pixels reach
    // the screen when the frame ends. Grab until they are there.
    const int width = gdk_window_get_width(gdk_get_default_root_window());
    const int height = gdk_window_get_height(gdk_get_default_root_window());
    GdkPixbuf* shot = nullptr;
    Ink address;
    Ink label;
    for (auto deadline = Clock::now() + kStartTimeout; Clock::now() < deadline;) {
        if (shot != nullptr) {
            g_object_unref(shot);
        }
        shot = GrabScreen();
        ASSERT_NE(shot, nullptr);
        // Each text's band, below the menu bar: the address's top is at
        // H / 3 of the drawing area, the label's at H / 4.
        address = TextInk(shot, height / 3, height / 3 + 140);
        label = TextInk(shot, height / 4, height / 3);
        if (address.pixels > 500 && label.pixels > 300) {
            break;
        }
        client.WaitForLine("never printed", std::chrono::milliseconds(50));
    }
    gdk_pixbuf_save(shot, QUORVEL_SCREENSHOT, "png", nullptr, nullptr);
    g_object_unref(shot);
    EXPECT_GT(address.pixels, 500) << "no address painted; screenshot: " << QUORVEL_SCREENSHOT;
    EXPECT_GT(label.pixels, 300) << "no label painted; screenshot: " << QUORVEL_SCREENSHOT;
    EXPECT_NEAR((address.left + address.right) / 2.0, width / 2.0, 6.0);

    ASSERT_TRUE(client.WaitForLine("Remote video display ready", kStartTimeout));
    const std::multiset<std::string> threads = ThreadNames(client.Pid());
    EXPECT_GE(threads.count("RemoteVideoDisp"), 1u);
    EXPECT_EQ(threads.count("RemoteVideoRefr"), 1u);

    ExpectCleanEndOnSigterm(client);
}

// A sender in this program streams a generated clip to the client: the
// "Remote Video" window appears with the clip's pictures, the sound plays,
// and SIGTERM still ends everything cleanly while the stream runs.
TEST(QuorvelAppTest, ShowsRemoteVideoWhenPicturesArrive) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ClientDir dir(
        "[Config]\nBufferTime=100\nProbeHost=127.0.0.1\n"
        "[Debug]\nlevel=info\noutfile=0\n");
    Client client(dir.Binary(), ClientEnvironment(true));
    ASSERT_TRUE(client.WaitForLine("Remote video display ready", kStartTimeout)) << client.Output();
    ASSERT_TRUE(client.WaitForLine("Quorvel receives on", kStartTimeout)) << client.Output();
    const int port = ReceivePort(client.Output());
    ASSERT_GT(port, 0) << client.Output();
    EXPECT_NE(client.Output().find("IFace_OnlineUser success"), std::string::npos);

    mediatest::StreamOptions options;
    options.frames = 25;
    options.keyint = 25;
    options.qp = 0;
    options.kbps = 400;
    const mediatest::Stream clip = mediatest::Encode(options);
    CSDAudioFdkAac coder;
    ASSERT_EQ(coder.Open(), 1);
    const std::vector<std::vector<uint8_t>> adts =
        mediatest::EncodeAdtsFrames(coder, mediatest::MakeStereoTone(440, 1.0, 8000));

    // One second of media fits every pool on the way: it goes out at once.
    FakeClock senderClock;
    CSDTerminal sender(nullptr, &senderClock);
    sender.IFace_SetTransParams(300, 0);
    ASSERT_EQ(sender.IFace_OnlineUser("127.0.0.1", avprocess_test::FreeBasePort()), 0);
    ASSERT_EQ(
        sender.SetPeer("127.0.0.1", static_cast<uint16_t>(port + 2), static_cast<uint16_t>(port)),
        1);
    terminal_test::LiveSource source(sender, senderClock, adts);
    for (size_t k = 0; k < clip.units.size(); ++k) {
        source.SendPicture(k, clip.units[k]);
    }

    ASSERT_TRUE(
        client.WaitForLine("Remote video window shown with a 320x240 picture", kStartTimeout))
        << client.Output();
    // The window covers the dialog with the stretched pattern: the painted
    // address is gone, and what is there is no blank window.
    const int height = gdk_window_get_height(gdk_get_default_root_window());
    size_t colours = 0;
    Ink address;
    for (auto deadline = Clock::now() + kStartTimeout; Clock::now() < deadline;) {
        GdkPixbuf* shot = GrabScreen();
        ASSERT_NE(shot, nullptr);
        colours = DistinctColours(shot);
        address = TextInk(shot, height / 3, height / 3 + 140);
        if (getenv("QUORVEL_VIDEO_SCREENSHOT") != nullptr) {
            gdk_pixbuf_save(shot, getenv("QUORVEL_VIDEO_SCREENSHOT"), "png", nullptr, nullptr);
        }
        g_object_unref(shot);
        if (colours >= 200 && address.pixels < 50) {
            break;
        }
        client.WaitForLine("never printed", std::chrono::milliseconds(50));
    }
    EXPECT_GE(colours, 200u);
    EXPECT_LT(address.pixels, 50);

    ExpectCleanEndOnSigterm(client);
    sender.IFace_OfflineUser();
}

TEST(QuorvelAppTest, WithoutADisplayItSaysSoAndFails) {
    ClientDir dir("[Debug]\nlevel=info\noutfile=0\n");
    Client client(dir.Binary(), ClientEnvironment(false));
    ASSERT_TRUE(client.WaitForEof(kStartTimeout));
    const int status = client.Wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    const std::string output = client.Output();
    EXPECT_NE(output.find("Quorvel: no display"), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

}  // namespace
