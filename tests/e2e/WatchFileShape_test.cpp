// ctest-needs: display own-network
// A file is shown as players show it, with the real programs only: clips
// made by the ffmpeg program, each a white square on dark grey, go through
// quorvel-send to the Quorvel client on a virtual X server, and screenshots
// of its "Remote Video" window must show the square square, the picture at
// the shape players give it and upright. The clips: 16:9 and portrait
// pictures in encode mode (fitted into the engine's 4:3 pictures between
// black bars), an anamorphic PAL picture (720x576 of 64:45 pixels, 16:9)
// with --copy, and a phone-style clip stored on its side with a display
// matrix of -90 degrees, in encode mode (turned upright) and with --copy
// (refused with an ffmpeg command; the command's file then goes with --copy).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FfmpegTools.h"
#include "QuorvelClientProcess.h"
#include "TempDir.h"

// Last: it brings Xlib's macros.
#include "RemoteVideoWindow.h"

namespace {

using quorvel_client::Box;
using quorvel_client::ClientDir;
using quorvel_client::ClientProcess;
using quorvel_client::RemoteVideoWindow;
using quorvel_client::Shot;
using Clock = quorvel_client::Clock;
constexpr auto kPatience = quorvel_client::kClientPatience;

// A clip as players show it: a square of half the shorter side on dark
// grey, its centre at (centreX, centreY) of the picture, in shares of the
// width and height.
struct ClipShape {
    int width;  // as shown
    int height;
    double centreX = 0.5;
    double centreY = 0.5;
};

enum class Storage {
    kPlain,       // square pixels, stored as shown
    kAnamorphic,  // squeezed into 720x576 with 64:45 pixels
    kTurned,      // stored turned a quarter counterclockwise, display matrix -90
};

struct Case {
    const char* name;
    ClipShape shape;
    Storage storage;
    bool copy;
    bool refusedFirst = false;  // --copy refuses it, naming the command that makes it fit
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Two seconds of the picture, 25 a second, a key picture every second, no
// B-frames; made in `dir`, named after the case.
std::string MakeClip(const TempDir& dir, const Case& c, std::string* error) {
    const ClipShape& s = c.shape;
    const int side = std::min(s.width, s.height) / 2;
    const int left = static_cast<int>(std::lround(s.centreX * s.width)) - side / 2;
    const int top = static_cast<int>(std::lround(s.centreY * s.height)) - side / 2;
    std::string filters = "drawbox=x=" + std::to_string(left) + ":y=" + std::to_string(top) +
                          ":w=" + std::to_string(side) + ":h=" + std::to_string(side) +
                          ":color=white:t=fill";
    if (c.storage == Storage::kAnamorphic) {
        filters += ",scale=720:576,setsar=64/45";
    } else if (c.storage == Storage::kTurned) {
        filters += ",transpose=cclock";
    }
    const std::string made =
        dir.Path() + c.name + (c.storage == Storage::kTurned ? "-stored" : "") + ".mp4";
    const std::string clip = dir.Path() + c.name + ".mp4";
    mediatest::CommandResult result = mediatest::RunCommand(
        "ffmpeg -nostdin -y -v error -f lavfi -i color=c=0x383838:s=" + std::to_string(s.width) +
        "x" + std::to_string(s.height) + ":r=25:d=2 -vf " + filters +
        " -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p '" + made + "'");
    if (result.status == 0 && c.storage == Storage::kTurned) {
        // The rotate tag is written on a stream copy: 270 (clockwise) is a
        // display matrix of -90 degrees, which turns the picture upright.
        result = mediatest::RunCommand("ffmpeg -nostdin -y -v error -i '" + made +
                                       "' -c copy -metadata:s:v:0 rotate=270 '" + clip + "'");
    }
    if (result.status != 0) {
        *error = result.output;
        return "";
    }
    return clip;
}

// What a screenshot must show: the picture (what is not a black bar) at
// the clip's shape, the square square and where the clip has it.
std::string ShapeFaults(const Shot& shot, const ClipShape& s) {
    if (shot.width == 0) {
        return "no window shown";
    }
    const Box picture = shot.Picture();
    const Box square = shot.White();
    if (picture.Empty() || square.Empty()) {
        return "no picture";
    }
    // The engine's pictures are small: an edge may be off by a few pixels
    // once scaled up, and the codec softens the square's edges.
    const double slack = std::max(4.0, 0.02 * std::max(picture.Width(), picture.Height()));
    std::string faults;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            faults += what + "; ";
        }
    };
    check(std::abs(picture.Width() - double(picture.Height()) * s.width / s.height) <= slack,
          "picture's shape lost");
    check(std::abs(square.Width() - square.Height()) <= slack, "square not square");
    const double cx = (square.left + square.right) / 2.0;
    const double cy = (square.top + square.bottom) / 2.0;
    check(std::abs(cx - (picture.left + s.centreX * picture.Width())) <= slack &&
              std::abs(cy - (picture.top + s.centreY * picture.Height())) <= slack,
          "square not where the clip has it (turned?)");
    if (faults.empty()) {
        return faults;
    }
    return faults + "window " + std::to_string(shot.width) + "x" + std::to_string(shot.height) +
           ", picture " + picture.Text() + ", square " + square.Text();
}

// Grabs the window until it shows the clip in shape (the last picture stays
// shown after the sender ends); the deadline is only a hang guard. Keeps
// the last screenshot for a look, and says the square's size.
void ExpectShape(RemoteVideoWindow& window, ClientProcess& client, const ClipShape& s,
                 const std::string& name) {
    Shot shot;
    std::string faults = "no screenshot";
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
        shot = window.Grab();
        faults = ShapeFaults(shot, s);
        if (faults.empty()) {
            break;
        }
        client.WaitForLine("never printed", std::chrono::milliseconds(50));
    }
    const std::string path = std::string(QUORVEL_SHOT_DIR) + "/WatchFileShape-" + name + ".png";
    shot.Save(path);
    EXPECT_EQ(faults, "") << "screenshot: " << path;
    const Box square = shot.White();
    const Box picture = shot.Picture();
    ::testing::Test::RecordProperty("square", square.Text());
    printf("%s: square %s in picture %s\n", name.c_str(), square.Text().c_str(),
           picture.Text().c_str());
}

// quorvel-send's run of a clip to the client; its exit status, with what it
// said on standard error.
int Send(const std::string& clip, bool copy, int port, std::string* said) {
    ChildProcess send;
    std::vector<std::string> args = {QUORVEL_SEND_PROGRAM, "--quiet"};
    if (copy) {
        args.push_back("--copy");
    }
    args.push_back(clip);
    args.push_back("127.0.0.1:" + std::to_string(port));
    if (!send.Start(args)) {
        return -1;
    }
    send.ReadRest(ChildProcess::kOut, std::chrono::seconds(60));
    *said = send.ReadRest(ChildProcess::kErr, std::chrono::seconds(60));
    return send.Wait();
}

class WatchFileShapeTest : public ::testing::TestWithParam<Case> {};

TEST_P(WatchFileShapeTest, ShowsTheClipAsPlayersDo) {
    const Case& c = GetParam();
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    TempDir dir("watchshape");
    std::string error;
    std::string clip = MakeClip(dir, c, &error);
    ASSERT_FALSE(clip.empty()) << error;

    ClientDir clientDir(
        "[Config]\nBufferTime=100\nProbeHost=127.0.0.1\n[Debug]\nlevel=info\noutfile=0\n");
    ClientProcess client(clientDir.Binary(), quorvel_client::ClientEnvironment(true));
    RemoteVideoWindow window(client.Pid());
    ASSERT_TRUE(window.Connected());
    ASSERT_TRUE(client.WaitForLine("Quorvel receives on", kPatience)) << client.Output();
    const int port = quorvel_client::ReceivePort(client.Output());
    ASSERT_GT(port, 0) << client.Output();

    std::string said;
    if (c.refusedFirst) {
        // One line, which names a command that makes a file --copy sends.
        EXPECT_EQ(Send(clip, c.copy, port, &said), 1) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        const size_t command = said.find("ffmpeg -i ");
        ASSERT_NE(command, std::string::npos) << said;
        const std::string ready = dir.Path() + c.name + "-ready.mp4";
        ASSERT_NE(said.find(ready), std::string::npos) << said;
        const mediatest::CommandResult made = mediatest::RunCommand(
            "ffmpeg -nostdin -v error" + said.substr(command + 6, said.find('\n') - command - 6));
        ASSERT_EQ(made.status, 0) << made.output;
        clip = ready;
    }
    EXPECT_EQ(Send(clip, c.copy, port, &said), 0) << said;
    ExpectShape(window, client, c.shape, c.name);
    quorvel_client::ExpectCleanEndOnSigterm(client);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, WatchFileShapeTest,
    ::testing::Values(Case{"Wide16x9Encode", {640, 360}, Storage::kPlain, false},
                      Case{"PortraitEncode", {360, 640}, Storage::kPlain, false},
                      Case{"AnamorphicCopy", {1024, 576}, Storage::kAnamorphic, true},
                      Case{"TurnedEncode", {360, 640, 0.5, 0.2}, Storage::kTurned, false},
                      Case{"TurnedCopy", {360, 640, 0.5, 0.2}, Storage::kTurned, true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
