// The set-up a new user meets: `make run` builds the client and its tools
// and nothing else, and a build writes Quorvel.ini beside the client only
// when there is none, so that the user's edits stay.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

// This environment without what a make that runs the suite hands down.
std::vector<std::string> PlainEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("MAKEFLAGS=", 0) != 0 && text.rfind("MFLAGS=", 0) != 0 &&
            text.rfind("MAKELEVEL=", 0) != 0) {
            environment.push_back(text);
        }
    }
    return environment;
}

// Standard output of a program that must succeed.
std::string OutputOf(const std::vector<std::string>& argv) {
    ChildProcess child;
    const std::vector<std::string> environment = PlainEnvironment();
    if (!child.Start(argv, &environment)) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return "";
    }
    const std::string out = child.ReadRest(ChildProcess::kOut);
    const std::string err = child.ReadRest(ChildProcess::kErr);
    EXPECT_EQ(child.Wait(), 0) << argv[0] << ": " << err;
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsNinjaBuild() {
    return std::filesystem::exists(std::string(QUORVEL_BUILD_DIR) + "/build.ninja");
}

// The rule `make run` follows: its build step names the apps' target.
TEST(BuildSetup, MakeRunBuildsTheAppsTargetOnly) {
    const std::vector<std::string> commands = Lines(OutputOf(
        {"/usr/bin/env", "make", "-n", "--no-print-directory", "-C", QUORVEL_SOURCE_DIR, "run"}));
    int builds = 0;
    for (const std::string& command : commands) {
        if (command.find("cmake --build") != std::string::npos) {
            ++builds;
            EXPECT_NE(command.find("--target quorvel-apps"), std::string::npos) << command;
        }
    }
    EXPECT_EQ(builds, 1);
    EXPECT_NE(commands.back().find("src/Quorvel"), std::string::npos) << commands.back();
}

// Everything the apps' target is made from: the client's and the tools'
// sources and libraries, and no test program, benchmark or test library.
TEST(BuildSetup, TheAppsTargetHoldsNoTestOrBenchmark) {
    if (!IsNinjaBuild()) {
        GTEST_SKIP() << "the build's inputs are read from Ninja";
    }
    const std::vector<std::string> inputs =
        Lines(OutputOf({QUORVEL_NINJA, "-C", QUORVEL_BUILD_DIR, "-t", "inputs", "quorvel-apps"}));
    ASSERT_FALSE(inputs.empty());
    const std::string source = std::string(QUORVEL_SOURCE_DIR) + "/";
    bool client = false;
    bool relay = false;
    bool sender = false;
    for (std::string input : inputs) {
        if (input.rfind(source, 0) == 0) {
            input = input.substr(source.size());
        }
        client = client || input == "src/QuorvelApp.cpp";
        relay = relay || input == "tools/relay/main.cpp";
        sender = sender || input == "tools/send/main.cpp";
        EXPECT_NE(input.rfind("tests/", 0), 0u) << input;
        EXPECT_NE(input.rfind("bench/", 0), 0u) << input;
        EXPECT_EQ(input.find("gtest"), std::string::npos) << input;
        EXPECT_EQ(input.find("benchmark"), std::string::npos) << input;
    }
    EXPECT_TRUE(client);
    EXPECT_TRUE(relay);
    EXPECT_TRUE(sender);
}

// The step that puts Quorvel.ini beside the client, run as the build runs
// it: it writes the file when there is none (also after the user removed
// it) and leaves an edited one alone, even when the shipped file is newer.
TEST(BuildSetup, TheSettingsFileIsWrittenOnlyWhenThereIsNone) {
    TempDir dir("build-ini");
    const std::string shipped = dir.Path() + "shipped.ini";
    const std::string beside = dir.Path() + "Quorvel.ini";
    std::ofstream(shipped) << "[Config]\nCaptureDownStream=0\n";
    const std::vector<std::string> step = {QUORVEL_CMAKE, "-DFROM=" + shipped, "-DTO=" + beside,
                                           "-P", QUORVEL_COPY_IF_ABSENT};

    OutputOf(step);
    EXPECT_EQ(ReadFile(beside), "[Config]\nCaptureDownStream=0\n");

    std::ofstream(beside) << "[Config]\nCaptureDownStream=1\n";
    std::ofstream(shipped) << "[Config]\nCaptureDownStream=0\nBufferTime=300\n";
    OutputOf(step);
    EXPECT_EQ(ReadFile(beside), "[Config]\nCaptureDownStream=1\n");

    std::filesystem::remove(beside);
    OutputOf(step);
    EXPECT_EQ(ReadFile(beside), "[Config]\nCaptureDownStream=0\nBufferTime=300\n");
}

// ... and that step is the one the build runs for the client's file.
TEST(BuildSetup, TheBuildPutsTheSettingsFileThroughThatStep) {
    if (!IsNinjaBuild()) {
        GTEST_SKIP() << "the build's commands are read from Ninja";
    }
    const std::string commands =
        OutputOf({QUORVEL_NINJA, "-C", QUORVEL_BUILD_DIR, "-t", "commands", "quorvel-ini"});
    EXPECT_NE(commands.find(QUORVEL_COPY_IF_ABSENT), std::string::npos) << commands;
    EXPECT_NE(commands.find("/src/Quorvel.ini"), std::string::npos) << commands;
    // No step of the client's build copies the file unconditionally.
    const std::string all =
        OutputOf({QUORVEL_NINJA, "-C", QUORVEL_BUILD_DIR, "-t", "commands", "quorvel-apps"});
    for (const std::string& command : Lines(all)) {
        if (command.find("Quorvel.ini") != std::string::npos) {
            EXPECT_NE(command.find(QUORVEL_COPY_IF_ABSENT), std::string::npos) << command;
        }
    }
}

}  // namespace
