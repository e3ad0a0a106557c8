// ctest-needs: display
// ctest-labels: threaded
// The display thread and its ticker on a virtual X server: the hidden window
// appears with the first picture, a new size gets a new texture, a closed
// window comes back with the next picture, and both threads end when told.
#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "LogCapture.h"
#include "RemoteVideoDisplay.h"

namespace {

constexpr uint32_t kWaitMs = 20000;  // generous: a slow machine must not fail

std::vector<uint8_t> Picture(uint32_t width, uint32_t height) {
    std::vector<uint8_t> picture(width * height * 3 / 2, 128);
    for (uint32_t i = 0; i < width * height; ++i) {
        picture[i] = static_cast<uint8_t>(i % width);  // a horizontal ramp
    }
    return picture;
}

// The kernel's names of this process's threads.
std::multiset<std::string> OsThreadNames() {
    std::multiset<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return names;
}

class RemoteVideoDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // Plain X11 drawing, no OpenGL: the virtual X server's OpenGL is a
        // JIT whose code the sanitizers can neither name nor see into.
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        // GTK beside SDL, as in the client: GTK keeps the X extension
        // libraries loaded that SDL would otherwise load and unload per test.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void TearDown() override { SDL_Quit(); }
};

TEST_F(RemoteVideoDisplayTest, FirstPictureShowsTheWindowAndNewSizesGetNewTextures) {
    LogCapture logs;
    CRemoteVideoDisplay display;
    ASSERT_EQ(display.Start(640, 360), 1);
    EXPECT_FALSE(display.WindowShown());

    const std::vector<uint8_t> small = Picture(320, 240);
    display.DisplayRemoteVideo(small.data(), 320, 240, 1);
    ASSERT_TRUE(display.WaitPicturesShown(1, kWaitMs));
    EXPECT_TRUE(display.WindowShown());
    display.DisplayRemoteVideo(small.data(), 320, 240, 2);
    ASSERT_TRUE(display.WaitPicturesShown(2, kWaitMs));
    EXPECT_EQ(display.TexturesCreated(), 1u);

    const std::vector<uint8_t> large = Picture(1280, 720);
    display.DisplayRemoteVideo(large.data(), 1280, 720, 3);
    ASSERT_TRUE(display.WaitPicturesShown(3, kWaitMs));
    EXPECT_EQ(display.TexturesCreated(), 2u);
    // Every pack went back to the pool.
    EXPECT_EQ(FullQueueSize(display.Queue()), 0);

    display.Stop();
    EXPECT_FALSE(logs.Contains("force close")) << logs.Dump();
}

TEST_F(RemoteVideoDisplayTest, ClosedWindowHidesAndTheNextPictureShowsItAgain) {
    CRemoteVideoDisplay display;
    ASSERT_EQ(display.Start(640, 360), 1);
    const std::vector<uint8_t> picture = Picture(160, 120);
    display.DisplayRemoteVideo(picture.data(), 160, 120, 1);
    ASSERT_TRUE(display.WaitPicturesShown(1, kWaitMs));

    SDL_Event quit{};
    quit.type = SDL_QUIT;  // what SDL makes of the user closing the window
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    ASSERT_TRUE(display.WaitWindowShown(false, kWaitMs));
    display.DisplayRemoteVideo(picture.data(), 160, 120, 2);
    ASSERT_TRUE(display.WaitPicturesShown(2, kWaitMs));
    EXPECT_TRUE(display.WindowShown());
    display.Stop();
}

TEST_F(RemoteVideoDisplayTest, BothThreadsHaveDistinctOsNamesAndEndOnStop) {
    LogCapture logs;
    CRemoteVideoDisplay display;
    ASSERT_EQ(display.Start(320, 240), 1);
    const std::vector<uint8_t> picture = Picture(64, 64);
    display.DisplayRemoteVideo(picture.data(), 64, 64, 1);
    ASSERT_TRUE(display.WaitPicturesShown(1, kWaitMs));  // the ticker is running by now

    // The kernel keeps 15 characters of a name: the two must still differ.
    // (Threads that a graphics driver starts from the display thread inherit
    // its name, so that one may appear more than once.)
    const std::multiset<std::string> names = OsThreadNames();
    EXPECT_GE(names.count("RemoteVideoDisp"), 1u);
    EXPECT_EQ(names.count("RemoteVideoRefr"), 1u);

    display.Stop();  // no pictures arriving: both end and are joined
    EXPECT_EQ(OsThreadNames().count("RemoteVideoRefr"), 0u);
    EXPECT_FALSE(logs.Contains("force close")) << logs.Dump();
}

}  // namespace
