/*
 * Checks the common helpers: the version number, IPv4 texts, the tick clock, local-time texts,
 * paths of the executable, directory creation, the seeded additive generator, per-thread rand,
 * message packs and CSDLogEvery. Fixtures undo what they change so tests stay independent.
 * LocalTimeTest puts TZ back. DirectoryTest works in a fresh temporary directory that it deletes
 * afterwards. RandomTest installs its own state array and hands the previous one back. Log output
 * is checked by its text through LogCapture, so each expected message must match what the code
 * logs.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "SDClock.h"
#include "SDCommon.h"
#include "SDLogEvery.h"

namespace {

// ---------------------------------------------------------------------------
// Version, IPv4 texts, clock
// ---------------------------------------------------------------------------

TEST(SDCommonTest, VersionNumber) {
    EXPECT_EQ(SD_GetVersion(), 2020033101);
}

TEST(SDCommonTest, IpToStringWritesDottedQuadsWithinTheOutput) {
    struct Case {
        uint32_t address;
        size_t outSize;
        const char* text;
        int written;
    };
    const Case cases[] = {
        {0xC0A80001u, 32, "192.168.0.1", 11},
        {0x00000000u, 32, "0.0.0.0", 7},
        {0xFFFFFFFFu, 16, "255.255.255.255", 15},
        {0xC0A80001u, 8, "192.168", 7},  // cut to the output, still terminated
    };
    for (const Case& c : cases) {
        char out[40];
        // Filling with 'x' makes any byte written at index outSize, one past the allowed output,
        // show up as a changed marker.
        memset(out, 'x', sizeof(out));
        // The result counts the characters kept: in the 8-byte case that is 7 for "192.168", not
        // the 11 the full text would need.
        EXPECT_EQ(SD_IpToString(c.address, out, c.outSize), c.written) << c.text;
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[c.outSize], 'x') << "wrote past the output";
    }
}

TEST(SDCommonTest, StringToIpReadsUpToFourNumbersCutTo8Bits) {
    struct Case {
        const char* text;
        uint32_t address;
    };
    const Case cases[] = {
        {"192.168.0.1", 0xC0A80001u},
        {"10.1", 0x0A010000u},  // missing numbers are 0
        {"", 0u},
        {"abc", 0u},
        {"300.1.2.3", 0x2C010203u},                   // 300 keeps its low 8 bits
        {"99999999999999999999.1.1.1", 0xFF010101u},  // no overflow, clamped
        {"1.2.3.4.5", 0x01020304u},
    };
    for (const Case& c : cases) {
        // Starting from a nonzero marker shows that the empty and non-numeric texts write 0 rather
        // than leaving the output alone; "300" keeps 300 & 0xFF = 0x2C.
        uint32_t address = 0xDEADBEEFu;
        SD_StringToIp(c.text, &address);
        EXPECT_EQ(address, c.address) << c.text;
    }
}

TEST(SDCommonTest, ClockAndSleep) {
    const uint32_t before = SD_GetTickCount();
    SD_Sleep(5);
    const uint32_t clockNow = SD_RealClock()->NowMs();
    const uint32_t after = SD_GetTickCount();
    // The clock is read after a 5 ms sleep, so it must be at least 5 ms past the first tick count.
    EXPECT_GE(clockNow - before, 5u);
    EXPECT_LE(clockNow - before, after - before);  // unsigned: also right across the wrap
    // Every call of SD_RealClock must hand out the same clock object.
    EXPECT_EQ(SD_RealClock(), SD_RealClock());
}

// ---------------------------------------------------------------------------
// Local time
// ---------------------------------------------------------------------------

// Runs a test in a given time zone and restores the previous one.
class LocalTimeTest : public ::testing::Test {
protected:
    // Puts back the TZ value saved by the first UseZone, or removes TZ when none was saved or it
    // was unset. tzset makes the C library reread it, so later tests see the old zone.
    void TearDown() override {
        if (m_hadZone) {
            setenv("TZ", m_oldZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Only the first call saves the old value, so two UseZone calls in one test still restore the
    // zone from before the test, not the one in between.
    void UseZone(const char* zone) {
        if (!m_saved) {
            const char* old = getenv("TZ");
            m_hadZone = old != nullptr;
            m_oldZone = m_hadZone ? old : "";
            m_saved = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }

    // Looks for the zone's file in the system zone database, so a test can skip on machines
    // without that data instead of failing.
    static bool ZoneInstalled(const char* zone) {
        struct stat info {};
        return stat((std::string("/usr/share/zoneinfo/") + zone).c_str(), &info) == 0;
    }

private:
    bool m_saved = false;
    bool m_hadZone = false;
    std::string m_oldZone;
};

TEST_F(LocalTimeTest, TextsOfAGivenMomentAndMilliseconds) {
    UseZone("UTC");
    struct Case {
        uint32_t seconds;
        uint32_t millis;
        const char* text;
    };
    // Milliseconds are printed with at least two digits, not always three: 7 gives "07", 0 gives
    // "00" and 123 stays "123".
    const Case cases[] = {
        {0, 7, "1970-01-01 00:00:00:07"},
        {29000589, 123, "1970-12-02 15:43:09:123"},
        {1625140800, 0, "2021-07-01 12:00:00:00"},
    };
    for (const Case& c : cases) {
        // The longest text, "1970-12-02 15:43:09:123", is 23 characters, so 24 bytes hold it with
        // its terminator.
        char out[24];
        SD_TimeToString(c.seconds, c.millis, out, sizeof(out));
        EXPECT_STREQ(out, c.text);
    }
    char date[11];
    SD_TimeToDateString(1625140800, date, sizeof(date));
    EXPECT_STREQ(date, "2021-07-01");
}

TEST_F(LocalTimeTest, SummerTimeInBerlinIsNotAnHourOff) {
    if (!ZoneInstalled("Europe/Berlin")) {
        GTEST_SKIP() << "no zone data for Europe/Berlin";
    }
    UseZone("Europe/Berlin");
    // 2021-07-01 12:00:00 UTC is 14:00 summer time; 2021-01-15 12:00 UTC is 13:00.
    char out[24];
    SD_TimeToString(1625140800, 5, out, sizeof(out));
    EXPECT_STREQ(out, "2021-07-01 14:00:00:05");
    // In January Berlin is one hour ahead of UTC, so 12:00 UTC reads 13:00; this checks that
    // standard time is not shifted as well.
    SD_TimeToString(1610712000, 999, out, sizeof(out));
    EXPECT_STREQ(out, "2021-01-15 13:00:00:999");

    struct Case {
        const char* text;
        uint32_t seconds;
        uint32_t millis;
    };
    // A millisecond field of "1" reads as 1, not as 100. A date alone is 2021-07-01 00:00 in
    // Berlin, which is 1625140800 − 14 × 3600 = 1625090400.
    const Case cases[] = {
        {"2021-07-01 14:00:00:250", 1625140800, 250},
        {"2021-01-15 13:00:00:1", 1610712000, 1},
        {"2021-07-01", 1625090400, 0},  // missing fields count as 0: local midnight
    };
    for (const Case& c : cases) {
        uint32_t seconds = 0;
        // millis starts at 77 so the date-only case shows that a missing millisecond field is
        // written as 0.
        uint32_t millis = 77;
        SD_StringToTime(c.text, &seconds, &millis);
        EXPECT_EQ(seconds, c.seconds) << c.text;
        EXPECT_EQ(millis, c.millis) << c.text;
    }

    const SD_SystemTime summer{2021, 7, 4, 1, 14, 0, 0, 0};
    // 14:00 Berlin summer time must convert back to the same UTC second as the text case above.
    EXPECT_EQ(SD_SystemTimeToTime(&summer), 1625140800);

    SD_TimeZone zone{};
    EXPECT_EQ(SD_GetTimeOfDay(nullptr, &zone), 0);
    // Minutes west is negative east of UTC, so Berlin's one-hour standard offset gives −60. The
    // daylight flag is expected to be 1 whatever today's date is.
    EXPECT_EQ(zone.tz_minuteswest, -60);
    EXPECT_EQ(zone.tz_dsttime, 1);
}

TEST_F(LocalTimeTest, NowReadingsAgreeWithTheSystemClock) {
    UseZone("Europe/Berlin");
    // Not time(): it reads a coarse clock that may still show the last
    // second when the fine one has passed into the next.
    const auto wallSeconds = [] {
        // Reads the realtime clock to whole seconds, so before and after bracket the second the
        // calls between them report.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    const time_t before = wallSeconds();
    uint32_t seconds = 0;
    // 1000 is out of range, so the later check proves the function wrote a value below 1000.
    uint32_t millis = 1000;
    SD_GetCurrentTime(&seconds, &millis);
    SD_TimeValue tv{};
    EXPECT_EQ(SD_GetTimeOfDay(&tv, nullptr), 0);
    const time_t after = wallSeconds();

    EXPECT_GE(static_cast<time_t>(seconds), before);
    EXPECT_LE(static_cast<time_t>(seconds), after);
    EXPECT_LT(millis, 1000u);
    EXPECT_GE(static_cast<time_t>(tv.tv_sec), before);
    EXPECT_LE(static_cast<time_t>(tv.tv_sec), after);
    EXPECT_LT(tv.tv_usec, 1000000);

    char dateBefore[11];
    SD_GetLocalDateString(dateBefore, sizeof(dateBefore));
    char text[24];
    SD_GetLocalTimeString(text, sizeof(text));
    char dateAfter[11];
    SD_GetLocalDateString(dateAfter, sizeof(dateAfter));
    int y, mo, d, h, mi, s, ms;
    // The time text must parse as seven numbers in the date-time layout. Milliseconds are read
    // with %d because their width ranges from two digits upward.
    EXPECT_EQ(sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d:%d", &y, &mo, &d, &h, &mi, &s, &ms), 7) << text;
    EXPECT_EQ(strlen(dateBefore), 10u);
    const std::string datePart(text, 10);
    EXPECT_TRUE(datePart == dateBefore || datePart == dateAfter) << text;  // midnight may pass
}

TEST_F(LocalTimeTest, WritersNeverPassTheirOutput) {
    LogCapture logs;
    UseZone("UTC");
    char out[16];
    memset(out, 'x', sizeof(out));
    // Room for 10 bytes keeps 9 characters and a terminator; out[10] must still hold the fill
    // byte.
    SD_TimeToString(0, 7, out, 10);
    EXPECT_STREQ(out, "1970-01-0");
    EXPECT_EQ(out[10], 'x');
    SD_TimeToDateString(0, out, 5);
    EXPECT_STREQ(out, "1970");
    // With room for one byte only the terminator fits.
    SD_GetLocalTimeString(out, 1);
    EXPECT_STREQ(out, "");
    // A null output with a nonzero size is refused with a log line and nothing is written.
    SD_GetLocalDateString(nullptr, 11);
    EXPECT_TRUE(logs.Contains("SD_GetLocalDateString failed, no room for the output!"))
        << logs.Dump();
}

// ---------------------------------------------------------------------------
// Paths and directories
// ---------------------------------------------------------------------------

TEST(SDCommonTest, IniPathAndModuleDirectoryOfAnExecutable) {
    struct Case {
        const char* executable;
        const char* ini;
        const char* directory;
    };
    const Case cases[] = {
        {"/home/u/.local/bin/client", "/home/u/.local/bin/client.ini", "/home/u/.local/bin/"},
        {"/opt/app/client.exe", "/opt/app/client.ini", "/opt/app/"},
        {"C:\\app\\client.exe", "C:\\app\\client.ini", "C:\\app\\"},
        {"/opt/app.d/client", "/opt/app.d/client.ini", "/opt/app.d/"},
        {"/opt/app/.client", "/opt/app/.client.ini", "/opt/app/"},
        {"client.v2.bin", "client.v2.ini", ""},
        {"", "", ""},
    };
    // Only the part after the last dot of the final name is replaced. "app.d" is a directory, and
    // a name starting with a dot has no extension, so ".ini" is appended in those cases. Both '/'
    // and '\' separate directories. The module directory keeps its trailing separator and is empty
    // when there is none.
    for (const Case& c : cases) {
        EXPECT_EQ(SD_IniPathOf(c.executable), c.ini) << c.executable;
        EXPECT_EQ(SD_ModuleDirOf(c.executable), c.directory) << c.executable;
    }
}

TEST(SDCommonTest, PathsOfTheRunningExecutable) {
    char self[4096] = {};
    // Reading one byte less than the zero-filled buffer keeps the link text terminated.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    char ini[SD_MAX_PATH];
    SD_GetIniPath(ini, sizeof(ini));
    char directory[SD_MAX_PATH];
    EXPECT_EQ(SD_GetModuleDir(directory, sizeof(directory)), directory);
    // The checks below need the path plus ".ini" to fit SD_MAX_PATH, so longer build paths skip
    // them.
    if (strlen(self) + 4 >= SD_MAX_PATH) {
        GTEST_SKIP() << "build directory path too long for a 260-byte buffer";
    }
    EXPECT_EQ(std::string(ini), std::string(self) + ".ini");
    EXPECT_EQ(std::string(directory), SD_ModuleDirOf(self));
    EXPECT_EQ(directory[strlen(directory) - 1], '/');

    LogCapture logs;
    char tiny[4] = {'x', 'x', 'x', 'x'};
    SD_GetIniPath(tiny, sizeof(tiny));  // a cut path would name another file
    // The output is emptied and the failure logged, so a caller never opens a wrong, shortened
    // name.
    EXPECT_STREQ(tiny, "");
    EXPECT_TRUE(logs.Contains("SD_GetIniPath failed, path of")) << logs.Dump();
}

// A fresh directory under the test's temporary directory, removed afterwards.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's
        // name.
        std::string pattern = ::testing::TempDir() + "sdcommon_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    // Removes the whole tree, including anything a failed case left behind.
    void TearDown() override { std::system(("rm -rf '" + m_root + "'").c_str()); }

    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    void MakeFile(const std::string& relative) const { std::ofstream(Path(relative)) << "x"; }

    std::string m_root;
};

// One call of a directory function: its path, result and log line.
struct DirCase {
    std::string path;
    int result;
    std::string log;  // empty: no log line
};

void ExpectDirCases(const std::vector<DirCase>& cases, int (*function)(const char*)) {
    for (const DirCase& c : cases) {
        // A fresh capture for each call counts that call's log lines alone. An empty expected log
        // then means the call logged nothing at all.
        LogCapture logs;
        EXPECT_EQ(function(c.path.c_str()), c.result) << c.path;
        if (c.log.empty()) {
            EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
        } else {
            EXPECT_EQ(logs.Count(c.log), 1) << logs.Dump();
        }
    }
}

TEST_F(DirectoryTest, CreateDirCases) {
    MakeFile("file");
    // An existing directory counts as success, as the first and third cases show. The errors are
    // errno values: 2 (ENOENT) for a missing parent, and 20 (ENOTDIR) both for an existing file
    // and for a file standing in the path.
    ExpectDirCases(
        {
            {m_root, 1, ""},
            {Path("new"), 1, ""},
            {Path("new"), 1, ""},  // now it exists
            {Path("missing/child"), 0,
             "Create Dir:" + Path("missing/child") + " failed, error:2!!!"},
            {Path("file"), 0, "Create Dir:" + Path("file") + " failed, error:20!!!"},
            {Path("file/child"), 0, "Create Dir:" + Path("file/child") + " failed, error:20!!!"},
        },
        &SD_CreateDir);
    EXPECT_TRUE(SD_IsDirectory(Path("new")));
    EXPECT_FALSE(SD_IsDirectory(Path("file")));
    EXPECT_FALSE(SD_IsDirectory(Path("missing")));
    EXPECT_EQ(SD_CreateDir(nullptr), 0);
}

TEST_F(DirectoryTest, CreateRecursionDirCases) {
    MakeFile("file");
    LogCapture nullLogs;
    EXPECT_EQ(SD_CreateRecursionDir(nullptr), 0);
    // A null path is refused with its own message, not the one for an empty path.
    EXPECT_EQ(nullLogs.Count("SD_CreateRecursionDir failed point null!"), 1) << nullLogs.Dump();

    ExpectDirCases(
        {
            {"", 0, "SD_CreateRecursionDir failed path invalid!"},
            // Backslashes become slashes; the empty text before the leading slash is skipped.
            {m_root + "\\x\\y\\z", 1, ""},
            {Path("p/q/"), 1, ""},
            {Path("x/y/z"), 1, ""},  // exists already
            {Path("file/sub"), 0, "SD_CreateRecursionDir:" + Path("file") + " failed error:17!"},
        },
        &SD_CreateRecursionDir);
    EXPECT_TRUE(SD_IsDirectory(Path("x/y/z")));
    EXPECT_TRUE(SD_IsDirectory(Path("p/q")));
}

TEST_F(DirectoryTest, CreateRecursionDirOnARelativeWindowsStylePath) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    const int result = SD_CreateRecursionDir("a\\b\\c");
    const bool made = SD_IsDirectory("a/b/c");
    // The old working directory is restored before any expectation, so a failed check cannot leave
    // the process inside the temporary directory that TearDown deletes.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(made);
}

// ---------------------------------------------------------------------------
// The additive generator. Expected values come from an independent model
// of the algorithm, not from this implementation.
// ---------------------------------------------------------------------------

// Gives each test its own state array and hands the previous one back after.
class RandomTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switching the generator to this fixture's array keeps each test's draws apart from other
        // tests and from the process's own state. SetUp saves the previous array for TearDown to
        // hand back.
        m_previous = SD_InitState(1, m_state, sizeof(m_state));  // 128 bytes: type 3
        ASSERT_NE(m_previous, nullptr);
    }
    void TearDown() override { SD_SetState(m_previous); }

    static std::vector<int32_t> Draw(int count) {
        std::vector<int32_t> values;
        for (int i = 0; i < count; ++i) {
            values.push_back(SD_Random());
        }
        return values;
    }

    int32_t m_state[32] = {};
    int32_t* m_previous = nullptr;
};

TEST_F(RandomTest, SequencesForGivenSeeds) {
    struct Case {
        uint32_t seed;
        std::vector<int32_t> values;
    };
    const Case cases[] = {
        {1, {2078917053, 143302914, 1027100827, 1953210302, 755253631}},
        {12345, {1720401481, 2096901210, 1997223871, 1743202534, 376205223}},
        {0xDEADBEEFu, {1158115344, 1532975928, 1358585332, 292641960, 2003729321}},
    };
    for (const Case& c : cases) {
        SD_SRandom(c.seed);
        // Draws five values from the seeded state; the second run checks that reseeding restarts
        // the same sequence.
        EXPECT_EQ(Draw(5), c.values) << "seed " << c.seed;
        SD_SRandom(c.seed);  // the same seed gives the same sequence again
        EXPECT_EQ(Draw(5), c.values) << "seed " << c.seed;
    }
}

TEST_F(RandomTest, Random32JoinsBits8To23OfTwoDraws) {
    SD_SRandom(2020);
    // Each 32-bit value is made from two draws, taking 16 bits from each.
    EXPECT_EQ(SD_Random32(), 0xC29716BAu);
    EXPECT_EQ(SD_Random32(), 0x0BE65DD6u);
    EXPECT_EQ(SD_Random32(), 0xA687054Cu);
}

TEST_F(RandomTest, InitStateChoosesTheTypeBySize) {
    struct Case {
        size_t bytes;
        uint32_t seed;
        int32_t typeWord;  // after seeding the rear is back at word 0
        std::vector<int32_t> values;
    };
    const Case cases[] = {
        {8, 7, 0, {1282168116, 642666333, 712265938, 1486001571, 2131988640}},
        {32, 42, 1, {1019031053, 1167348158, 1486792347, 717175363, 328731417}},
        {64, 42, 2, {771460226, 579176559, 1170907459, 739682845, 200554920}},
        {256, 42, 4, {1108736646, 1985160973, 2102917612, 1207504927, 698891578}},
    };
    // The array's size picks the type: 8 bytes gives 0, 32 gives 1, 64 gives 2, 128 (the fixture)
    // gives 3 and 256 gives 4. Word 0 therefore holds only the type.
    for (const Case& c : cases) {
        std::vector<int32_t> array(c.bytes / sizeof(int32_t), 0);
        int32_t* previous = SD_InitState(c.seed, array.data(), c.bytes);
        ASSERT_NE(previous, nullptr);
        EXPECT_EQ(array[0], c.typeWord) << c.bytes << " bytes";
        EXPECT_EQ(Draw(5), c.values) << c.bytes << " bytes";
        SD_SetState(previous);
    }
}

TEST_F(RandomTest, TooSmallStateIsRefusedAndChangesNothing) {
    SD_SRandom(1);
    EXPECT_EQ(Draw(2), (std::vector<int32_t>{2078917053, 143302914}));
    int32_t tiny[2] = {99, 99};
    // 7 bytes is under the smallest size of 8. The call returns null, leaves the array untouched
    // and keeps the current state, so the next draws are the third and fourth values for seed 1.
    EXPECT_EQ(SD_InitState(5, tiny, 7), nullptr);
    EXPECT_EQ(tiny[0], 99);
    EXPECT_EQ(Draw(2), (std::vector<int32_t>{1027100827, 1953210302}));
}

TEST_F(RandomTest, SetStateSwitchesBetweenArraysAndResumes) {
    SD_SRandom(1);
    EXPECT_EQ(Draw(2), (std::vector<int32_t>{2078917053, 143302914}));
    int32_t other[8] = {};
    // Switching hands back the array being left, here the fixture's. Its first word stores type
    // plus 5 × rear position, so drawing can resume there later.
    EXPECT_EQ(SD_InitState(42, other, sizeof(other)), m_state);
    EXPECT_EQ(m_state[0], 3 + 5 * 2);  // type 3, rear two words on
    // The 32-byte array is type 1, so seed 42 gives the same first value as in the type test.
    EXPECT_EQ(Draw(1), (std::vector<int32_t>{1019031053}));

    EXPECT_EQ(SD_SetState(m_state), other);
    // After one draw the rear in the type-1 array has moved one word, so its word is 1 + 5 × 1 =
    // 6. Returning to the fixture's array then resumes with seed 1's third and fourth values.
    EXPECT_EQ(other[0], 1 + 5 * 1);
    EXPECT_EQ(Draw(2), (std::vector<int32_t>{1027100827, 1953210302}));
    EXPECT_EQ(SD_SetState(other), m_state);
    // Back in the type-1 array, the next value is seed 42's second type-1 value.
    EXPECT_EQ(Draw(1), (std::vector<int32_t>{1167348158}));
    EXPECT_EQ(SD_SetState(m_state), other);
}

TEST_F(RandomTest, SetStateRefusesATypeWordOutsideItsState) {
    SD_SRandom(1);
    Draw(2);
    struct Case {
        int32_t typeWord;
        const char* log;
    };
    const Case cases[] = {
        {-1, "SD_SetState failed, invalid state word:-1!"},
        {3 + 5 * 31,
         "SD_SetState failed, invalid state word:158!"},  // degree 31: rear 31 is past it
        {1 + 5 * 7, "SD_SetState failed, invalid state word:36!"},
        {5, "SD_SetState failed, invalid state word:5!"},  // type 0 has no rear
    };
    for (const Case& c : cases) {
        LogCapture logs;
        // The array is 64 words, so only the type word, never the array's size, can cause the
        // refusal.
        int32_t bad[64] = {c.typeWord};
        EXPECT_EQ(SD_SetState(bad), nullptr);
        EXPECT_EQ(logs.Count(c.log), 1) << logs.Dump();
    }
    EXPECT_EQ(SD_SetState(nullptr), nullptr);
    // Still drawing from the same array, where it left off.
    EXPECT_EQ(Draw(2), (std::vector<int32_t>{1027100827, 1953210302}));
}

TEST(SDCommonTest, ThreadRandHasOneStatePerThreadStartingAtOne) {
    const std::vector<int> fromOne = {41, 18467, 6334, 26500, 19169};
    std::vector<int> other;
    // A fresh thread that never seeds must draw the same values as a thread seeded with 1. This
    // shows that each thread's state starts seeded with 1.
    std::thread([&other] {
        for (int i = 0; i < 5; ++i) {
            other.push_back(SD_ThreadRand());
        }
    }).join();
    EXPECT_EQ(other, fromOne);
    SD_ThreadSRand(1);
    std::vector<int> mine;
    for (int i = 0; i < 5; ++i) {
        mine.push_back(SD_ThreadRand());
    }
    EXPECT_EQ(mine, fromOne);
}

// ---------------------------------------------------------------------------
// Message packs
// ---------------------------------------------------------------------------

uint32_t Le32At(const T_MsgPackHead* pack, size_t offset) {
    // Assembles the bytes in little-endian order, so the checks do not depend on the host's byte
    // order.
    const auto* bytes = reinterpret_cast<const uint8_t*>(pack);
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
           uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

TEST(SDCommonTest, MessagePacksCarryIdPriorityAndLengthAtTheirOffsets) {
    struct Case {
        T_MsgPackHead* pack;
        uint32_t id;
        uint32_t length;
        uint32_t room;
    };
    const Case cases[] = {
        {SD_AllocMsgPack(7, 100), 7, 100, 100},
        {SD_AllocRequestPack(7, 0), 10007, 0, 0},
        {SD_AllocMsgPackMax(9), 9, 0, SD_MSGPACK_MAX_PAYLOAD},
        {SD_AllocRequestPackMax(9), 10009, 0, SD_MSGPACK_MAX_PAYLOAD},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.pack, nullptr);
        // Only the low 16 bits of the word at offset 8 carry the id. Request packs add 10000 to
        // it.
        EXPECT_EQ(Le32At(c.pack, 8) & 0xFFFFu, c.id);
        // Every pack in these cases has priority 2 in the word at offset 12.
        EXPECT_EQ(Le32At(c.pack, 12), 2u);
        EXPECT_EQ(Le32At(c.pack, 16), c.length);
        // The payload starts right after the header, and the room allocated is zero-filled.
        auto* payload = reinterpret_cast<uint8_t*>(c.pack + 1);
        if (c.room > 0) {
            EXPECT_EQ(payload[0], 0);
            EXPECT_EQ(payload[c.room - 1], 0);
            payload[c.room - 1] = 1;  // the whole room is there (AddressSanitizer checks)
        }
        SD_FreeMsgPack(c.pack);
    }
    // Freeing null is accepted.
    SD_FreeMsgPack(nullptr);
}

TEST(SDCommonTest, CopyMsgPackCopiesHeaderAndPayload) {
    T_MsgPackHead* pack = SD_AllocMsgPack(3, 5);
    ASSERT_NE(pack, nullptr);
    // Setting a reserved header byte lets the compare show that the copy takes the whole header,
    // not just the named fields.
    pack->reserved0[0] = 0xAB;
    memcpy(pack + 1, "hello", 5);
    T_MsgPackHead* copy = SD_CopyMsgPack(pack);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, pack);
    EXPECT_EQ(memcmp(copy, pack, sizeof(T_MsgPackHead) + 5), 0);
    SD_FreeMsgPack(pack);
    SD_FreeMsgPack(copy);
}

TEST(SDCommonTest, MessagePacksRefuseWhatTheyCannotHold) {
    LogCapture logs;
    EXPECT_EQ(SD_AllocMsgPack(1, SD_MSGPACK_MAX_PAYLOAD + 1), nullptr);
    // 1048577 is SD_MSGPACK_MAX_PAYLOAD + 1, so the limit itself is 1048576 bytes.
    EXPECT_TRUE(logs.Contains("SD_AllocMsgPack failed, length:1048577 too large!")) << logs.Dump();
    // 60000 + 10000 does not fit the 16-bit id field.
    EXPECT_EQ(SD_AllocRequestPack(60000, 0), nullptr);
    EXPECT_TRUE(logs.Contains("SD_AllocRequestPack failed, msgid:70000 out of range!"))
        << logs.Dump();
    EXPECT_EQ(SD_AllocRequestPackMax(60000), nullptr);

    // A length field beyond the largest pack is not trusted.
    T_MsgPackHead* pack = SD_AllocMsgPack(1, 4);
    ASSERT_NE(pack, nullptr);
    // A forged length like this would make a copy read far past the pack, so the copy is refused.
    pack->length = 0xFFFFFFF0u;
    EXPECT_EQ(SD_CopyMsgPack(pack), nullptr);
    EXPECT_TRUE(logs.Contains("SD_CopyMsgPack failed, length:4294967280 too large!"))
        << logs.Dump();
    SD_FreeMsgPack(pack);
    EXPECT_EQ(SD_CopyMsgPack(nullptr), nullptr);
}

}  // namespace

TEST(SDLogEvery, LogsTheFirstThenEveryNth) {
    CSDLogEvery every(100);
    int logged = 0;
    for (int i = 0; i < 1000; ++i) {
        logged += every.Tick() ? 1 : 0;
    }
    // The first occurrence logs, then every 100th: occurrences 1, 101, …, 901 make 10 logged out
    // of 1000, while Count still counts all 1000.
    EXPECT_EQ(logged, 10);
    EXPECT_EQ(every.Count(), 1000u);
    every.Reset();
    // Reset restarts the count, so the next occurrence logs again.
    EXPECT_TRUE(every.Tick());
}

// On a clock, however fast the occurrences come, at most two lines a second
// pass; the count still picks which occurrences may be logged.
TEST(SDLogEvery, OnAClockKeepsToTwoLinesASecond) {
    // The clock starts 1024 ms before the 32-bit wrap, so the windows below cross it.
    FakeClock clock(0xFFFFFC00);  // the windows cross the clock's wrap
    CSDLogEvery every(1, &clock);
    int logged = 0;
    for (int i = 0; i < 100000; ++i) {
        logged += every.Tick() ? 1 : 0;
    }
    EXPECT_EQ(logged, 2);
    // At 999 ms the first window is still open and already has its two lines.
    clock.Advance(999);
    EXPECT_FALSE(every.Tick());
    clock.Advance(1);
    // At 1000 ms a new window allows two more lines.
    EXPECT_TRUE(every.Tick());
    EXPECT_TRUE(every.Tick());
    EXPECT_FALSE(every.Tick());

    CSDLogEvery hundredth(100, &clock);
    clock.Advance(5000);
    logged = 0;
    for (int second = 0; second < 10; ++second) {
        for (int i = 0; i < 150; ++i) {
            // At 150 occurrences a second, the picks fall as 1 and 101 in the first second, 201 in
            // the next, then 301 and 401, so the rate limit never refuses a pick.
            logged += hundredth.Tick() ? 1 : 0;
        }
        clock.Advance(1000);
    }
    EXPECT_EQ(logged, 15) << "occurrences 1, 101, 201, ...: 15 of them, at most 2 a second";
}
