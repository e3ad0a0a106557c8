// ctest-needs: display own-network
// The real Quorvel binary on a virtual X server keeps the shape of the
// pictures it shows: a sender in this program streams clips of a white
// square on a dark grey picture, of several shapes and sizes one after the
// other in one stream, and screenshots of the "Remote Video" window show the
// square square, the picture at its own aspect ratio (its pixels' shape,
// which the stream gives, included), as large as the window allows and
// centred between black bars, also after the window is resized.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "H264Stream.h"
#include "QuorvelClientProcess.h"
#include "SDAVProcessTestSupport.h"
#include "SDTerminal.h"
#include "VideoOutputPack.h"

// Last: it brings Xlib's macros.
#include "RemoteVideoWindow.h"

namespace {

using quorvel_client::Box;
using quorvel_client::ClientDir;
using quorvel_client::ClientEnvironment;
using quorvel_client::ExpectCleanEndOnSigterm;
using quorvel_client::ReceivePort;
using quorvel_client::RemoteVideoWindow;
using quorvel_client::Shot;
using Client = quorvel_client::ClientProcess;
using Clock = quorvel_client::Clock;
constexpr auto kPatience = quorvel_client::kClientPatience;
constexpr char kShown[] = "Remote video shown ts:";  // the display's line per picture

// Luma of the picture's background and of its square; chroma is neutral.
constexpr uint8_t kGreyY = 64;  // about RGB 56: neither black nor white
constexpr uint8_t kWhiteY = 235;

// Pixels off by at most this much from the ideal edge pass (rounding of the
// scale, and the codec's softening of the square's edges).
constexpr int kEdgeSlack = 3;

// The shape of the pixels of the clip being drawn (square when 0:0).
VideoPixelAspect g_drawPixel;

// A square of half the picture's shorter side as shown, centred, on dark
// grey: its width in pixels narrower by the pixels' width to height.
void DrawSquare(uint8_t* picture, int width, int height, int /*index*/) {
    const bool square = g_drawPixel.Square();
    const int shownWidth = square ? width : width * g_drawPixel.width / g_drawPixel.height;
    const int side = std::min(shownWidth, height) / 2;
    const int sideWidth = square ? side : side * g_drawPixel.height / g_drawPixel.width;
    const int left = (width - sideWidth) / 2;
    const int top = (height - side) / 2;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const bool inside =
                col >= left && col < left + sideWidth && row >= top && row < top + side;
            picture[static_cast<size_t>(row) * width + col] = inside ? kWhiteY : kGreyY;
        }
    }
    const size_t luma = static_cast<size_t>(width) * height;
    std::fill(picture + luma, picture + luma + luma / 2, 128);
}

mediatest::Stream SquareClip(int width, int height, VideoPixelAspect pixel) {
    g_drawPixel = pixel;
    mediatest::StreamOptions options;
    options.sarWidth = pixel.width;
    options.sarHeight = pixel.height;
    options.width = width;
    options.height = height;
    options.frames = 4;
    options.keyint = 1;  // each picture can start the new size
    options.qp = 10;     // flat areas come out flat
    options.preset = "ultrafast";
    options.draw = &DrawSquare;
    return mediatest::Encode(options);
}

// What a screenshot must show of a picture of pw x ph: touching two opposite
// sides of the window, the picture's own shape, centred, and the square
// square, at the picture's centre, half the picture's shorter side.
std::string ShapeFaults(const Shot& shot, int pw, int ph) {
    if (shot.width == 0) {
        return "no window shown";
    }
    const Box picture = shot.Picture();
    const Box white = shot.White();
    if (picture.Empty() || white.Empty()) {
        return "no picture";
    }
    std::string faults;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            faults += what + "; ";
        }
    };
    auto near = [](double a, double b) { return std::abs(a - b) <= kEdgeSlack; };
    const int W = shot.width;
    const int H = shot.height;
    const int w = picture.Width();
    const int h = picture.Height();
    check(std::abs(w - W) <= 1 || std::abs(h - H) <= 1, "picture touches no two sides");
    check(near(w, double(h) * pw / ph) || near(h, double(w) * ph / pw), "picture's shape lost");
    check(std::abs(picture.left - (W - picture.right)) <= 1, "not centred left to right");
    check(std::abs(picture.top - (H - picture.bottom)) <= 1, "not centred top to bottom");
    const double side = double(std::min(pw, ph) / 2) * w / pw;
    check(near(white.Width(), side) && near(white.Height(), side), "square not square");
    check(near(white.left + white.right, picture.left + picture.right) &&
              near(white.top + white.bottom, picture.top + picture.bottom),
          "square off the picture's centre");
    if (faults.empty()) {
        return faults;
    }
    return faults + "window " + std::to_string(W) + "x" + std::to_string(H) + ", picture " +
           std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(picture.left) +
           "," + std::to_string(picture.top) + ", square " + std::to_string(white.Width()) + "x" +
           std::to_string(white.Height()) + " at " + std::to_string(white.left) + "," +
           std::to_string(white.top);
}

// Grabs the window until it shows a pw x ph picture in shape in a window of
// the given size (the pixels reach the screen some time after the picture
// was handed to the renderer), then keeps the last screenshot for a look.
// The deadline is only a hang guard.
void ExpectShape(RemoteVideoWindow& window, Client& client, int pw, int ph, int windowWidth,
                 int windowHeight, const std::string& name) {
    SCOPED_TRACE(name);
    Shot shot;
    std::string faults = "no screenshot";
    for (auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
        shot = window.Grab();
        faults = shot.width != windowWidth || shot.height != windowHeight
                     ? "window " + std::to_string(shot.width) + "x" + std::to_string(shot.height)
                     : ShapeFaults(shot, pw, ph);
        if (faults.empty()) {
            break;
        }
        client.WaitForLine("never printed", std::chrono::milliseconds(50));
    }
    const std::string path = std::string(QUORVEL_SHOT_DIR) + "/RemoteVideoShape-" + name + ".png";
    shot.Save(path);
    EXPECT_EQ(faults, "") << "screenshot: " << path;
}

// Sends a clip's pictures with the time stamps of a live camera.
void SendClip(CSDTerminal& sender, FakeClock& clock, const mediatest::Stream& clip) {
    for (const mediatest::Bytes& unit : clip.units) {
        clock.Advance(40);
        sender.IFace_SendVideoStream(unit.data(), static_cast<uint32_t>(unit.size()));
    }
}

TEST(RemoteVideoShapeTest, PicturesKeepTheirShapeInAnyWindow) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    ClientDir dir(
        "[Config]\nBufferTime=100\nProbeHost=127.0.0.1\n"
        "[Debug]\nlevel=debug\noutfile=0\n");
    Client client(dir.Binary(), ClientEnvironment(true));
    RemoteVideoWindow window(client.Pid());
    ASSERT_TRUE(window.Connected());
    ASSERT_TRUE(client.WaitForLine("Quorvel receives on", kPatience)) << client.Output();
    const int port = ReceivePort(client.Output());
    ASSERT_GT(port, 0) << client.Output();

    FakeClock clock;
    CSDTerminal sender(nullptr, &clock);
    sender.IFace_SetTransParams(300, 0);
    ASSERT_EQ(sender.IFace_OnlineUser("127.0.0.1", avprocess_test::FreeBasePort()), 0);
    ASSERT_EQ(
        sender.SetPeer("127.0.0.1", static_cast<uint16_t>(port + 2), static_cast<uint16_t>(port)),
        1);

    // The window covers the screen (the virtual X server's, 16:9). One
    // stream changes its picture size on key pictures. Each stage waits
    // until every picture sent so far has been shown (a debug line each).
    const int screenWidth = window.ScreenWidth();
    const int screenHeight = window.ScreenHeight();
    size_t sent = 0;
    auto stage = [&](int width, int height, int windowWidth, int windowHeight, const char* name,
                     VideoPixelAspect pixel = {}) {
        const mediatest::Stream clip = SquareClip(width, height, pixel);
        ASSERT_FALSE(clip.units.empty());
        SendClip(sender, clock, clip);
        sent += clip.units.size();
        ASSERT_TRUE(client.WaitForCount(kShown, sent, kPatience)) << client.Output();
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        EXPECT_EQ(client.Count("Remote video picture size " + size), 1u);
        const int shownWidth = pixel.Square() ? width : width * pixel.width / pixel.height;
        ExpectShape(window, client, shownWidth, height, windowWidth, windowHeight, name);
    };
    stage(640, 480, screenWidth, screenHeight, "4x3");    // pillarbox, scaled up
    stage(1280, 720, screenWidth, screenHeight, "16x9");  // fills the window
    // The largest picture a display pack holds, stood on end: pillarbox,
    // scaled down.
    static_assert(1080 * 1920 * 3 / 2 <= VIDEO_OUTPUT_PICTURE_MAX);
    stage(1080, 1920, screenWidth, screenHeight, "portrait");

    // A smaller window of another shape: the picture shown last is laid out
    // again at once, with no new picture; the next one follows the new size.
    ASSERT_TRUE(window.Resize(700, 600));
    ExpectShape(window, client, 1080, 1920, 700, 600, "portrait-resized");
    EXPECT_EQ(client.Count(kShown), sent);
    stage(640, 360, 700, 600, "16x9-resized");  // letterbox
    // PAL's 720x576 with the pixels of 16:9 (letterbox), then of 4:3: the
    // shape changes without the size.
    stage(720, 576, 700, 600, "pal-16x9", {64, 45});
    stage(720, 576, 700, 600, "pal-4x3", {16, 15});

    ExpectCleanEndOnSigterm(client);
    sender.IFace_OfflineUser();
}

}  // namespace
