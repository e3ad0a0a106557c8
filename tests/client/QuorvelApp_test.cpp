// ctest-needs: display own-network
// The real Quorvel binary on a virtual X server: it paints its address and
// port (checked on a screenshot, so that a blank window cannot pass), runs
// its display threads, shows the "Remote Video" window when a sender in
// this program streams to it, and ends cleanly on SIGTERM.
// Without a display it says so in one line and fails.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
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
#include "QuorvelClientProcess.h"
#include "SDTerminal.h"
#include "SDTerminalTestSupport.h"

namespace {

using quorvel_client::ClientDir;
using quorvel_client::ClientEnvironment;
using quorvel_client::ExpectCleanEndOnSigterm;
using quorvel_client::ReceivePort;
using Client = quorvel_client::ClientProcess;
using Clock = quorvel_client::Clock;
constexpr auto kStartTimeout = quorvel_client::kClientPatience;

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
    // The window covers the dialog with the pattern: the painted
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

// Runs the client through tools/with-silent-name-server; false (the test
// skips) where that tool cannot make its namespaces.
bool SilentNameServerAvailable() {
    const std::string probe = std::string(QUORVEL_SILENT_NAME_SERVER) + " true 2>/dev/null";
    return std::system(probe.c_str()) == 0;
}

// A name server that never answers (the resolver would wait a minute): the
// window paints the default route's address at once, the engine goes online
// on it once the probe host's lookup has had its 1.5 s, and SIGTERM ends the
// client while that lookup still waits on the resolver.
TEST(QuorvelAppTest, ASilentNameServerHoldsUpNeitherThePaintNorTheEnd) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    if (!SilentNameServerAvailable()) {
        GTEST_SKIP() << "no network and mount namespaces here";
    }
    // No ProbeHost: the default name, which only the silent server could answer.
    ClientDir dir("[Config]\nBufferTime=300\n[Debug]\nlevel=info\noutfile=0\n");
    const auto started = Clock::now();
    Client client({QUORVEL_SILENT_NAME_SERVER, dir.Binary()}, ClientEnvironment(true));
    ASSERT_TRUE(client.WaitForLine("Main dialog painted 10.77.0.2:", kStartTimeout))
        << client.Output();
    const double paintedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    // Painted before the lookup was even given up on: the window never waits for it.
    std::string output = client.Output();
    EXPECT_EQ(output.find("single_ForUrlGetIp failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("Quorvel receives on"), std::string::npos) << output;
    printf("painted %.2f s after the start\n", paintedAfter);

    ASSERT_TRUE(client.WaitForLine("Quorvel receives on 10.77.0.2:", kStartTimeout))
        << client.Output();
    output = client.Output();
    EXPECT_NE(output.find("single_ForUrlGetIp failed for url:www.example.com!"), std::string::npos)
        << output;
    EXPECT_NE(output.find("Export IP 10.77.0.2 taken from the routing table"), std::string::npos);
    EXPECT_NE(output.find("IFace_OnlineUser success"), std::string::npos);

    // The resolver still waits (a minute in all); the process ends at once.
    const auto signalled = Clock::now();
    ExpectCleanEndOnSigterm(client);
    printf("ended %.2f s after SIGTERM\n",
           std::chrono::duration<double>(Clock::now() - signalled).count());
}

// SIGTERM while the lookup still runs and the engine has not started.
TEST(QuorvelAppTest, ACloseDuringTheLookupEndsAtOnce) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    if (!SilentNameServerAvailable()) {
        GTEST_SKIP() << "no network and mount namespaces here";
    }
    ClientDir dir("[Config]\n[Debug]\nlevel=info\noutfile=0\n");
    Client client({QUORVEL_SILENT_NAME_SERVER, dir.Binary()}, ClientEnvironment(true));
    ASSERT_TRUE(client.WaitForLine("Remote video display ready", kStartTimeout)) << client.Output();
    ExpectCleanEndOnSigterm(client);
    // Closed before (or while) the engine went online: either way nothing hung.
    EXPECT_EQ(client.Output().find("IFace_OnlineUser failed"), std::string::npos);
}

// No route and no name: the window says that it knows no address and gives
// the port, instead of a bare ":4000" that a sender would refuse.
TEST(QuorvelAppTest, WithoutAnyAddressItSaysSoRatherThanPaintABarePort) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    if (!SilentNameServerAvailable()) {
        GTEST_SKIP() << "no network and mount namespaces here";
    }
    ClientDir dir("[Config]\n[Debug]\nlevel=info\noutfile=0\n");
    Client client({QUORVEL_SILENT_NAME_SERVER, "--no-route", dir.Binary()},
                  ClientEnvironment(true));
    ASSERT_TRUE(client.WaitForLine("Quorvel receives on every local address, port", kStartTimeout))
        << client.Output();
    ASSERT_TRUE(client.WaitForLine("Main dialog painted 地址未知，端口 ", kStartTimeout))
        << client.Output();
    const std::string output = client.Output();
    EXPECT_EQ(output.find("Main dialog painted :"), std::string::npos) << output;
    EXPECT_NE(output.find("Get Export IP address failed!"), std::string::npos) << output;
    ExpectCleanEndOnSigterm(client);
}

// The settings file the build puts beside the executable, as it ships, in a
// folder of its own (its logger writes ./log/ there): the console shows the
// client's own lines, with no word from the logger about the file's
// comments and none from FFmpeg's or x264's insides during the hardware
// probes of a client that only receives.
TEST(QuorvelAppTest, TheShippedSettingsStartWithoutNoise) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    std::ifstream shipped(QUORVEL_SHIPPED_INI);
    const std::string ini((std::istreambuf_iterator<char>(shipped)),
                          std::istreambuf_iterator<char>());
    ASSERT_FALSE(ini.empty());
    ClientDir dir(ini);
    Client client({dir.Binary()}, ClientEnvironment(true), dir.Path());
    ASSERT_TRUE(client.WaitForLine("Quorvel receives on", kStartTimeout)) << client.Output();
    ASSERT_TRUE(client.WaitForLine("Remote video display ready", kStartTimeout));
    const std::string output = client.Output();
    EXPECT_NE(output.find("Hardware Encode is Not support by this machine"), std::string::npos)
        << "the probes ran";
    for (const char* noise :
         {"logger configure warning", "entry is invalid", "MFX session", "libcuda",
          "max bitrate less than average bitrate", "[h264_", "x264 ["}) {
        EXPECT_EQ(output.find(noise), std::string::npos) << noise << "\n" << output;
    }
    ExpectCleanEndOnSigterm(client);
}

// --help answers without a window or a display; any other argument is
// refused with the same text before a window opens.
TEST(QuorvelAppTest, HelpAndUnknownArguments) {
    ClientDir dir("[Debug]\nlevel=info\noutfile=0\n");
    struct Row {
        const char* argument;
        bool withDisplay;
        int status;
        const char* first;
    };
    const Row rows[] = {
        {"--help", false, 0, "usage: Quorvel [--help]"},
        {"-h", true, 0, "usage: Quorvel [--help]"},
        {"--bogus", true, 2, "Quorvel: unknown argument '--bogus'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        Client client({dir.Binary(), row.argument}, ClientEnvironment(row.withDisplay));
        ASSERT_TRUE(client.WaitForEof(kStartTimeout)) << client.Output();
        const int status = client.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.status);
        const std::string output = client.Output();
        EXPECT_EQ(output.rfind(row.first, 0), 0u) << output;
        // Where its settings, logs and recordings are.
        EXPECT_NE(output.find(dir.Path() + "Quorvel.ini"), std::string::npos) << output;
        EXPECT_NE(output.find("./log/"), std::string::npos) << output;
        EXPECT_NE(output.find(dir.Path() + "ts/"), std::string::npos) << output;
        EXPECT_EQ(output.find("Main dialog"), std::string::npos) << output;
    }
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
