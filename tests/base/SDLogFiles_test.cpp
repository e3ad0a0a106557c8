// The logger's files: names, the daily roll-over in local time (across
// daylight-saving changes), the size roll-over with 64-bit sizes, the month
// directory, unwritable paths, attribute changes and the deletion of old files.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SDLogTestSupport.h"

using namespace Orlimar::alog;
using sdlogtest::FakeWallClock;
using sdlogtest::FilesIn;
using sdlogtest::Log;
using sdlogtest::LogFileName;
using sdlogtest::ReadWhole;
using sdlogtest::Utc;

namespace {

class LogFilesTest : public ::testing::Test {
protected:
    LogFilesTest() : manager(clock.Function()) {
        manager.SetLoggerDisplay(0, false);
        manager.SetLoggerLevel(0, kLevelTrace);
        manager.SetLoggerPath(0, dir.Path().c_str());
    }

    std::string Name(int64_t seconds, unsigned index, const std::string& logger = "Debug") {
        return LogFileName(manager, logger, seconds, index);
    }

    sdlogtest::ScopedTimeZone zone{"UTC"};
    sdlogtest::TempDir dir;
    FakeWallClock clock;
    LogManager manager;
};

TEST_F(LogFilesTest, FileIsNamedByProcessLoggerStartMinuteProcessIdAndIndex) {
    const int64_t start = Utc(2024, 5, 6, 7, 8, 9);
    clock.Set(start);
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(Log(manager, 0, kLevelInfo, "first"));
    clock.Set(start + 120);  // a later minute does not rename the open file
    ASSERT_TRUE(Log(manager, 0, kLevelDebug, "second"));
    ASSERT_TRUE(manager.Stop());

    EXPECT_EQ(manager.ProcessName(), "SDLogFiles_test");
    char pid[16];
    snprintf(pid, sizeof(pid), "%06u", static_cast<unsigned>(getpid()));
    EXPECT_EQ(manager.ProcessIdText(), pid);
    const std::string name = "SDLogFiles_test_Debug_202405060708_" + std::string(pid) + "_000.log";
    ASSERT_EQ(FilesIn(dir.Path()), std::vector<std::string>{name});
    const std::string text = ReadWhole(dir.Path() + name);
    EXPECT_EQ(sdlogtest::CountLines(text), 2);
    EXPECT_NE(text.find("] first [SDThing.cpp:7] [0]\r\n"), std::string::npos) << text;
    EXPECT_EQ(manager.GetWriteBytes(), text.size());
}

// Three lines: the first two on one local day, the third on the next.
struct DayCase {
    const char* label;
    int64_t first, sameDay, nextDay;
    const char* sameDayPrinted;  // local time printed in the second line
};

TEST(LogDailyRollTest, NewFileOnEachLocalDateAcrossDaylightSaving) {
    sdlogtest::ScopedTimeZone berlin("Europe/Berlin");
    const DayCase cases[] = {
        // 27 Oct 2024 lasts 25 hours in Berlin: 00:30 CEST, 23:30 CET, then 00:00:01 CET.
        {"autumn", Utc(2024, 10, 26, 22, 30, 0), Utc(2024, 10, 27, 22, 30, 0),
         Utc(2024, 10, 27, 23, 0, 1), "[2024-10-27 23:30:00.000]"},
        // 31 Mar 2024 lasts 23 hours: 00:30 CET, 03:00 CEST, then 1 Apr 00:30 CEST.
        {"spring", Utc(2024, 3, 30, 23, 30, 0), Utc(2024, 3, 31, 1, 0, 0),
         Utc(2024, 3, 31, 22, 30, 0), "[2024-03-31 03:00:00.000]"},
    };
    for (const DayCase& c : cases) {
        SCOPED_TRACE(c.label);
        sdlogtest::TempDir dir;
        FakeWallClock clock;
        LogManager manager(clock.Function());
        manager.SetLoggerDisplay(0, false);
        manager.SetLoggerPath(0, dir.Path().c_str());
        ASSERT_TRUE(manager.Start());
        for (const int64_t t : {c.first, c.sameDay, c.nextDay}) {
            clock.Set(t);
            ASSERT_TRUE(Log(manager, 0, kLevelInfo, "line"));
        }
        ASSERT_TRUE(manager.Stop());

        const std::string firstFile = LogFileName(manager, "Debug", c.first, 0);
        const std::string nextFile = LogFileName(manager, "Debug", c.nextDay, 0);
        ASSERT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{firstFile, nextFile}));
        const std::string firstText = ReadWhole(dir.Path() + firstFile);
        EXPECT_EQ(sdlogtest::CountLines(firstText), 2);
        EXPECT_NE(firstText.find(c.sameDayPrinted), std::string::npos) << firstText;
        EXPECT_EQ(sdlogtest::CountLines(ReadWhole(dir.Path() + nextFile)), 1);
    }
}

TEST_F(LogFilesTest, FileRollsToTheNextIndexOncePastTheSizeLimit) {
    const int64_t start = Utc(2024, 5, 6, 7, 8, 9);
    clock.Set(start);
    manager.SetLoggerLimitSize(0, 1);
    ASSERT_TRUE(manager.Start());
    const std::string message(8000, 'y');
    constexpr int kLines = 140;  // about 1.07 MiB
    for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(Log(manager, 0, kLevelInfo, message));
    }
    ASSERT_TRUE(manager.Stop());

    ASSERT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{Name(start, 0), Name(start, 1)}));
    const std::string first = ReadWhole(dir.Path() + Name(start, 0));
    const std::string second = ReadWhole(dir.Path() + Name(start, 1));
    const size_t lineSize = first.size() / static_cast<size_t>(sdlogtest::CountLines(first));
    EXPECT_GT(first.size(), 1048576u);
    EXPECT_LE(first.size(), 1048576u + lineSize);
    EXPECT_EQ(sdlogtest::CountLines(first) + sdlogtest::CountLines(second), kLines);
}

TEST(LogLimitTest, LimitsAreComputedIn64Bits) {
    const std::pair<int32_t, uint64_t> cases[] = {
        {100, 104857600u}, {1, 1048576u},     {4096, 4294967296u}, {5000, 5242880000u},
        {0, 4293918720u},  {-1, 4293918720u}, {-7, 4293918720u},   {INT32_MAX, 2251799812636672u},
    };
    for (const auto& [megabytes, bytes] : cases) {
        EXPECT_EQ(LimitSizeBytes(megabytes), bytes) << megabytes;
    }
}

// An existing (sparse) file of the given size is appended to by the first
// line (under 100 bytes); the second line rolls only when the file is then
// past the limit.
TEST_F(LogFilesTest, SizesBeyond4GiBAreCountedWithoutWrapping) {
    struct Case {
        int32_t limitMegabytes;
        uint64_t existingBytes;
        bool rolls;
    };
    const Case cases[] = {
        {4097, 2u << 20, false},         // a 32-bit limit would have been 1 MiB
        {2, (4ull << 30) + 100u, true},  // a 32-bit count would have been 100 bytes
        {0, 4293918720u - 200u, false},  // below the threshold without a limit
        {-1, 4293918721u, true},
    };
    int64_t start = Utc(2024, 5, 6, 7, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existingBytes);
        start += 86400;  // a new day, so a new file at index 0
        clock.Set(start);
        manager.SetLoggerLimitSize(0, c.limitMegabytes);
        const std::string existing = dir.Path() + Name(start, 0);
        ASSERT_EQ(truncate(existing.c_str(), 0), -1);  // not there yet
        FILE* made = fopen(existing.c_str(), "wb");
        ASSERT_NE(made, nullptr);
        fclose(made);
        ASSERT_EQ(truncate(existing.c_str(), static_cast<off_t>(c.existingBytes)), 0);

        ASSERT_TRUE(manager.Start());
        ASSERT_TRUE(Log(manager, 0, kLevelInfo, "one"));
        ASSERT_TRUE(Log(manager, 0, kLevelInfo, "two"));
        ASSERT_TRUE(manager.Stop());
        EXPECT_EQ(std::filesystem::exists(dir.Path() + Name(start, 1)), c.rolls);
        std::filesystem::remove(existing);  // sparse, but keep the directory small
        std::filesystem::remove(dir.Path() + Name(start, 1));
    }
}

TEST_F(LogFilesTest, MonthDirectoryHoldsTheMonthsFiles) {
    const int64_t start = Utc(2024, 10, 6, 7, 8, 9);
    clock.Set(start);
    manager.SetLoggerMonthDir(0, true);
    manager.SetLoggerPath(0, (dir.Path() + "a/b").c_str());  // parents made as needed
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(Log(manager, 0, kLevelInfo, "filed"));
    ASSERT_TRUE(manager.Stop());
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"a/b/2024_10/" + Name(start, 0)});
}

TEST_F(LogFilesTest, UnwritablePathSwitchesFileOutputOffButKeepsTheLines) {
    const std::string blocker = dir.Path() + "plainfile";
    FILE* made = fopen(blocker.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    fclose(made);
    const std::string path = blocker + "/sub/";
    manager.SetLoggerPath(0, path.c_str());
    clock.Set(Utc(2024, 5, 6, 7, 8, 9));
    ASSERT_TRUE(manager.Start());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Log(manager, 0, kLevelInfo, "not filed"));
    ASSERT_TRUE(Log(manager, 0, kLevelInfo, "shown only"));
    ASSERT_TRUE(manager.Stop());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("!!!!!!!!!!!!!!!!!!!!!!!!!! \r\nlogger: can not open log file " + path +
                       Name(clock.Now().seconds, 0) + ". \r\n!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(manager.Logger(0).outfile.load());
    EXPECT_EQ(manager.GetPopCount(), 2u);
    EXPECT_EQ(manager.GetWriteCount(), 1u);  // the first line could not be filed
}

TEST_F(LogFilesTest, ChangedNameTakesEffectOnTheNextLineInANewFile) {
    const int64_t start = Utc(2024, 5, 6, 10, 0, 0);
    clock.Set(start);
    ASSERT_TRUE(manager.Start());
    ASSERT_TRUE(Log(manager, 0, kLevelInfo, "before"));
    ASSERT_TRUE(manager.SetLoggerName(0, "Renamed"));
    clock.Set(start + 300);
    ASSERT_TRUE(Log(manager, 0, kLevelInfo, "after"));
    ASSERT_TRUE(manager.Stop());
    const std::string renamed = Name(start + 300, 0, "Renamed");
    ASSERT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{Name(start, 0), renamed}));
    EXPECT_NE(ReadWhole(dir.Path() + renamed).find("after"), std::string::npos);
}

TEST_F(LogFilesTest, ReserveTimeDeletesOldFilesButNeverTheOneReopened) {
    const int64_t start = Utc(2024, 5, 6, 10, 0, 0);
    manager.SetLoggerReserveTime(0, 30);
    const char* const names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "A"};
    ASSERT_TRUE(manager.Start());
    int64_t t = start;
    for (const char* name : names) {
        ASSERT_TRUE(manager.SetLoggerName(0, name));  // closes the file: the next line opens one
        clock.Set(t);
        ASSERT_TRUE(Log(manager, 0, kLevelInfo, name));
        t += 6;  // all within one minute, so "A" is the same file again
    }
    ASSERT_TRUE(manager.Stop());
    // The ninth open (A again, at +48 s) finds eight files in its history;
    // B and C, older than 30 s, go; A, just reopened, stays whole.
    std::vector<std::string> expected;
    for (const char* name : {"A", "D", "E", "F", "G", "H"}) {
        expected.push_back(Name(start, 0, name));
    }
    EXPECT_EQ(FilesIn(dir.Path()), expected);
    EXPECT_EQ(sdlogtest::CountLines(ReadWhole(dir.Path() + Name(start, 0, "A"))), 2);
}

TEST(LogProcessNameTest, OnlyADotInsideTheFileNameCuts) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/Quorvel", "Quorvel"},
        {"/opt/my.app/Quorvel", "Quorvel"},
        {"C:\\Program Files\\Quorvel.exe", "Quorvel"},
        {"/usr/bin/tool.v2.bin", "tool.v2"},
        {"/usr/bin/.hidden", ".hidden"},
        {"", "process"},
        {"/usr/bin/", "process"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(ProcessNameFromPath(path), name) << path;
    }
}

TEST(LogDirectoryTest, CreateDirPathMakesEveryParent) {
    sdlogtest::TempDir dir;
    EXPECT_TRUE(CreateDirPath(""));
    EXPECT_TRUE(CreateDirPath(dir.Path() + "x\\y/z"));
    EXPECT_TRUE(sdplat::IsDirectory((dir.Path() + "x/y/z").c_str()));
    EXPECT_TRUE(CreateDirPath(dir.Path() + "x/y/z/"));  // already there
    FILE* made = fopen((dir.Path() + "f").c_str(), "wb");
    ASSERT_NE(made, nullptr);
    fclose(made);
    EXPECT_FALSE(CreateDirPath(dir.Path() + "f/g"));
}

}  // namespace
