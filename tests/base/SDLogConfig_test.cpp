// The logger's configuration text, its loggers and setters, and the hot
// update of a configuration file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "SDLogTestSupport.h"

using namespace Orlimar::alog;
using sdlogtest::FakeWallClock;

namespace {

// The parser prints its warnings to stdout; capturing them keeps test output quiet and hands them
// to callers that check the text.
LoggerConfigMap ParseQuietly(const std::string& text, std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    LoggerConfigMap configs = ParseConfigText(text);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) {
        *printed = out;
    }
    return configs;
}

void WriteFile(const std::string& path, const std::string& text) {
    // binary and trunc put the exact text on disk, replacing whatever an earlier write left.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(LogConfigParseTest, SectionsAreLoggersWithTheirKeys) {
    // The text mixes a byte-order mark, CRLF, blanks around '=', upper-case key names, a '#' line,
    // an upper-case section name and doubled brackets.
    const LoggerConfigMap configs = ParseQuietly(
        "\xEF\xBB\xBF[Video]\r\nLEVEL = Warn\r\nPath= /Var/Log \r\nName=VidLog\r\n"
        "# level=fatal\r\n[DEBUG]\nlevel=trace\n[[Audio]]\nlimitsize=12abc\nreserve=30\n");
    // The three loggers are Video, Debug (from "[DEBUG]") and Audio (from "[[Audio]]", with both
    // bracket pairs trimmed); the '#' line leaves Video at Warn.
    ASSERT_EQ(configs.size(), 3u);
    const LoggerConfig& video = configs.at("Video");
    EXPECT_TRUE(video.enable);
    EXPECT_EQ(video.key, "Video");
    EXPECT_EQ(video.level, kLevelWarn);
    EXPECT_EQ(video.path, "/Var/Log");  // path and name keep their case
    EXPECT_EQ(video.name, "VidLog");
    EXPECT_EQ(configs.at("Debug").level, kLevelTrace);
    const LoggerConfig& audio = configs.at("Audio");
    // Without a name key the name is the key, the level defaults to debug, "12abc" reads its
    // leading digits as 12, and the path defaults to "./log/".
    EXPECT_EQ(audio.name, "Audio");
    EXPECT_EQ(audio.level, kLevelDebug);
    EXPECT_EQ(audio.limitsize, 12);
    EXPECT_EQ(audio.reserveTime, 30);
    EXPECT_EQ(audio.path, "./log/");
}

TEST(LogConfigParseTest, ValuesOfEveryKey) {
    struct Case {
        const char* line;
        std::function<bool(const LoggerConfig&)> holds;
    };
    // Unknown level words give debug; a flag with an empty value or no '=' counts as true, while
    // "0" and "false" in any case count as false; limitsize without digits reads 0 and saturates
    // at INT32_MAX; reserve saturates at INT64_MAX / 10 or INT64_MIN / 10; an unknown key leaves
    // every default.
    const Case cases[] = {
        {"level=warning", [](const LoggerConfig& c) { return c.level == kLevelWarn; }},
        {"level=warn", [](const LoggerConfig& c) { return c.level == kLevelWarn; }},
        {"level=ALL", [](const LoggerConfig& c) { return c.level == kLevelTrace; }},
        {"level=fatal", [](const LoggerConfig& c) { return c.level == kLevelFatal; }},
        {"level=loud", [](const LoggerConfig& c) { return c.level == kLevelDebug; }},
        {"display=", [](const LoggerConfig& c) { return c.display; }},
        {"display", [](const LoggerConfig& c) { return c.display; }},
        {"display=yes", [](const LoggerConfig& c) { return c.display; }},
        {"display=1", [](const LoggerConfig& c) { return c.display; }},
        {"display=0", [](const LoggerConfig& c) { return !c.display; }},
        {"display=FALSE", [](const LoggerConfig& c) { return !c.display; }},
        {"outfile=false", [](const LoggerConfig& c) { return !c.outfile; }},
        {"monthdir=1", [](const LoggerConfig& c) { return c.monthdir; }},
        {"fileline=0", [](const LoggerConfig& c) { return !c.fileline; }},
        {"enable=0", [](const LoggerConfig& c) { return !c.enable; }},
        {"limitsize=0", [](const LoggerConfig& c) { return c.limitsize == 0; }},
        {"limitsize=mb", [](const LoggerConfig& c) { return c.limitsize == 0; }},
        {"limitsize=-1", [](const LoggerConfig& c) { return c.limitsize == -1; }},
        {"limitsize=99999999999", [](const LoggerConfig& c) { return c.limitsize == INT32_MAX; }},
        // Twenty digits: the reading must stop at its bound, not multiply past it.
        {"reserve=99999999999999999999",
         [](const LoggerConfig& c) { return c.reserveTime == INT64_MAX / 10; }},
        // Nineteen digits parse as a 64-bit value; multiplying it would overflow.
        {"reserve=5555555555555555555",
         [](const LoggerConfig& c) { return c.reserveTime == INT64_MAX / 10; }},
        {"reserve=-99999999999999999999",
         [](const LoggerConfig& c) { return c.reserveTime == INT64_MIN / 10; }},
        {"colour=red", [](const LoggerConfig& c) { return c.level == kLevelDebug && c.display; }},
    };
    for (const Case& c : cases) {
        // Each row is parsed alone inside section [L], so the predicate sees only that line's
        // effect.
        const LoggerConfigMap configs = ParseQuietly(std::string("[L]\n") + c.line + "\n");
        ASSERT_EQ(configs.count("L"), 1u) << c.line;
        EXPECT_TRUE(c.holds(configs.at("L"))) << c.line;
    }
}

TEST(LogConfigParseTest, WarningsNameTheLineCountingEveryLineBreak) {
    std::string printed;
    ParseQuietly("level=info\r\n[A]\r\n[a]\r\n[A]\r\nx=1", &printed);
    EXPECT_NE(printed.find("logger configure warning: not found current logger name:[] at "
                           "line:1, key=level, value=info \r\n"),
              std::string::npos)
        << printed;
    // "\r\n" ends two lines, so the third [A] is on line 7.
    EXPECT_NE(printed.find("logger configure warning: duplicate logger key:[A] at line: 7 \r\n"),
              std::string::npos)
        << printed;
    // [a] is not reported as a duplicate of [A]; only the third, exact [A] is.
    EXPECT_EQ(printed.find("duplicate logger key:[a]"), std::string::npos);
}

// The client's own Quorvel.ini, as the build puts it beside the executable:
// every comment line stands where the logger takes it for an unknown key
// of a section and passes over it without a word.
TEST(LogConfigParseTest, TheShippedClientSettingsParseWithoutWarnings) {
    // The path comes from a build-provided macro; binary mode hands any CRLF and byte-order-mark
    // bytes to the parser unchanged.
    std::ifstream file(QUORVEL_SHIPPED_INI, std::ios::binary);
    ASSERT_TRUE(file.good()) << QUORVEL_SHIPPED_INI;
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::string printed;
    const LoggerConfigMap configs = ParseQuietly(text, &printed);
    // Not a single warning may be printed; [Config] also appears as a logger entry.
    EXPECT_EQ(printed, "");
    ASSERT_EQ(configs.count("Debug"), 1u);
    EXPECT_EQ(configs.at("Debug").level, kLevelInfo);
    EXPECT_EQ(configs.at("Debug").path, "./log/");
    EXPECT_EQ(configs.count("Config"), 1u);
}

TEST(LogConfigParseTest, TrimAndSplit) {
    // Trimming removes blanks, CR, LF and a leading byte-order mark; the second argument adds
    // characters to strip, so "[[x]]" becomes "x".
    EXPECT_EQ(TrimConfigText(" \t key \r\n"), "key");
    EXPECT_EQ(TrimConfigText("\xEF\xBB\xBF  k"), "k");
    EXPECT_EQ(TrimConfigText("[[x]]", "[]"), "x");
    EXPECT_EQ(TrimConfigText(" \r\n"), "");
    // The text is split at the first '=' only; without an '=', the value is empty.
    EXPECT_EQ(SplitKeyValue("a=b=c"), std::make_pair(std::string("a"), std::string("b=c")));
    EXPECT_EQ(SplitKeyValue("alone"), std::make_pair(std::string("alone"), std::string()));
}

class LogConfigTest : public ::testing::Test {
protected:
    // clock is declared before manager and is therefore built first, so the manager receives a
    // valid fake clock and the test controls time.
    LogConfigTest() : manager(clock.Function()) {}

    bool ConfigQuietly(const std::string& text) {
        testing::internal::CaptureStdout();
        const bool ok = manager.ConfigFromString(text.c_str());
        printed = testing::internal::GetCapturedStdout();
        return ok;
    }

    FakeWallClock clock;
    LogManager manager;
    sdlogtest::TempDir dir;
    std::string printed;
};

TEST_F(LogConfigTest, FirstConfigurationCreatesLoggersInKeyOrderWithAllSettings) {
    ASSERT_TRUE(ConfigQuietly(
        "[Zeta]\nlevel=error\ndisplay=0\noutfile=0\nmonthdir=1\nfileline=0\nlimitsize=0\n"
        "name=Z\npath=/tmp/zeta\n[Alpha]\nenable=false\n[debug]\n"));
    // Debug holds id 0; the other loggers follow in key order, so Alpha gets 1 and Zeta 2 even
    // though Zeta comes first in the text.
    EXPECT_EQ(manager.FindLogger("Alpha"), 1);
    EXPECT_EQ(manager.FindLogger("Zeta"), 2);
    EXPECT_EQ(manager.FindLogger("Debug"), 0);
    // Alpha is disabled, so only Debug and Zeta count as active.
    EXPECT_EQ(manager.GetActiveLoggerCount(), 2);  // Debug and Zeta
    EXPECT_FALSE(manager.IsLoggerEnabled(1));

    const LoggerState& zeta = manager.Logger(2);
    EXPECT_EQ(zeta.key, "Zeta");
    EXPECT_EQ(zeta.name, "Z");
    // The configured path gains a trailing slash.
    EXPECT_EQ(zeta.path, "/tmp/zeta/");
    EXPECT_EQ(zeta.level.load(), kLevelError);
    EXPECT_FALSE(zeta.display.load());
    EXPECT_FALSE(zeta.outfile.load());
    EXPECT_TRUE(zeta.monthdir.load());
    EXPECT_FALSE(zeta.fileline.load());
    EXPECT_EQ(zeta.limitsize.load(), -1);  // 0 means no practical limit
    // A section without "level" gives the default, debug.
    EXPECT_EQ(manager.Logger(0).level.load(), kLevelDebug);
}

TEST_F(LogConfigTest, ChangedTextIsAppliedEvenWithTheSameByteSum) {
    const std::string path = dir.Path() + "Quorvel.ini";
    WriteFile(path, "[Video]\nlimitsize=12\n");
    ASSERT_TRUE(manager.Config(path.c_str()));
    const int video = manager.FindLogger("Video");
    ASSERT_EQ(video, 1);
    EXPECT_EQ(manager.Logger(video).limitsize.load(), 12);

    WriteFile(path, "[Video]\nlimitsize=21\n");  // same bytes, other order
    // "12" and "21" have the same bytes, so a check on a byte sum alone would miss this change;
    // the update must still apply 21.
    ASSERT_TRUE(manager.UpdateConfig());
    EXPECT_EQ(manager.Logger(video).limitsize.load(), 21);

    // The same text again changes nothing, so a setter's value stays.
    manager.SetLoggerLimitSize(video, 5);
    // Unchanged text is not applied again, so the setter's 5 is not overwritten.
    ASSERT_TRUE(manager.UpdateConfig());
    EXPECT_EQ(manager.Logger(video).limitsize.load(), 5);
}

TEST_F(LogConfigTest, UpdateChangesOnlyLoggersThatExist) {
    const std::string path = dir.Path() + "Quorvel.ini";
    WriteFile(path, "[Video]\nlevel=info\n");
    ASSERT_TRUE(manager.Config(path.c_str()));
    WriteFile(path, "[Video]\nlevel=error\n[Audio]\nlevel=info\n");
    ASSERT_TRUE(manager.UpdateConfig());
    // An update changes loggers that already exist but creates no new ones, so Audio stays unknown
    // while Video takes error.
    EXPECT_EQ(manager.FindLogger("Audio"), -1);
    EXPECT_EQ(manager.Logger(1).level.load(), kLevelError);
}

TEST_F(LogConfigTest, ConfigIsTakenOnceAndAnUnreadableFileIsReported) {
    const std::string missing = dir.Path() + "missing.ini";
    testing::internal::CaptureStdout();
    // A missing file fails and is reported; a second Config call is refused even though the first
    // failed, and UpdateConfig has no file to read.
    EXPECT_FALSE(manager.Config(missing.c_str()));
    EXPECT_FALSE(manager.Config("/other.ini"));
    EXPECT_FALSE(manager.UpdateConfig());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find(" !!! !!! logger load config file error. filename=" + missing + "  !!! !!! \r\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(" !!! !!! logger configure error: too many calls to Config. the old config "
                       "file=" +
                       missing + ",  the new config file=/other.ini !!! !!! \r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" !!! !!! !!! !!!\r\n"), std::string::npos);
}

TEST(LogHotUpdateTest, FileIsReadAgainOnceTheIntervalHasPassed) {
    // The wall clock may also have been set back before the interval passes.
    for (const int64_t setBack : {int64_t{0}, int64_t{86400}}) {
        SCOPED_TRACE(setBack);
        sdlogtest::TempDir dir;
        FakeWallClock clock;
        LogManager manager(clock.Function());
        const std::string path = dir.Path() + "Quorvel.ini";
        WriteFile(path, "[Debug]\nlevel=debug\ndisplay=0\noutfile=0\n");
        ASSERT_TRUE(manager.Config(path.c_str()));
        // The interval of 10 is counted on the fake clock; Start runs the writer that does the
        // re-reading.
        manager.SetAutoUpdate(10);
        ASSERT_TRUE(manager.Start());
        EXPECT_TRUE(manager.CanLog(0, kLevelDebug));

        WriteFile(path, "[Debug]\nlevel=warn\ndisplay=0\noutfile=0\n");
        clock.Advance(-setBack);
        // The clock runs on, a second per look, until the writer re-read the
        // file: soon after 10 s, not only after the day it was set back.
        EXPECT_TRUE(sdlogtest::WaitUntil([&] {
            clock.Advance(1);
            // Once warn is applied, info can no longer be logged; the loop advances the clock one
            // second per look until then.
            return !manager.CanLog(0, kLevelInfo);
        }));
        EXPECT_TRUE(manager.CanLog(0, kLevelWarn));
        manager.Stop();
    }
}

TEST_F(LogConfigTest, TheLastCallWinsWhileAnEarlierChangeIsQueued) {
    // Display and file output are off, so the writer prints nothing and creates no file.
    manager.SetLoggerDisplay(0, false);
    manager.SetLoggerOutFile(0, false);
    ASSERT_TRUE(manager.Start());
    // The raise and the disabling wait in the queue for the writer; the
    // lowering and the enabling that follow must not be undone by them.
    EXPECT_TRUE(manager.SetLoggerLevel(0, kLevelError));
    EXPECT_TRUE(manager.SetLoggerLevel(0, kLevelDebug));
    EXPECT_TRUE(manager.EnableLogger(0, false));
    EXPECT_TRUE(manager.EnableLogger(0, true));
    // After Stop the queue is done, and the state must match the last calls, debug and enabled.
    ASSERT_TRUE(manager.Stop());
    EXPECT_EQ(manager.Logger(0).level.load(), kLevelDebug);
    EXPECT_TRUE(manager.IsLoggerEnabled(0));
}

TEST_F(LogConfigTest, LoggersAreCreatedUpToTwentyAndFoundByTheirExactKey) {
    // A null or blank key is refused; " Video " is trimmed and stored as "Video", and creating it
    // again returns the same id.
    EXPECT_EQ(manager.CreateLogger(nullptr), -1);
    EXPECT_EQ(manager.CreateLogger(" \t"), -1);
    EXPECT_EQ(manager.CreateLogger(" Video "), 1);
    EXPECT_EQ(manager.CreateLogger("Video"), 1);
    EXPECT_EQ(manager.FindLogger(" Video "), -1);  // found only as stored
    EXPECT_EQ(manager.Logger(1).name, "Video");
    // Ids 2 up to LOGGER_MAX - 1, together with Debug at 0 and Video at 1, fill every slot, so the
    // next create is refused with a printed message.
    for (int id = 2; id < LOGGER_MAX; ++id) {
        EXPECT_EQ(manager.CreateLogger(("L" + std::to_string(id)).c_str()), id);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager.CreateLogger("OneTooMany"), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("logger: CreateLogger can not create|writeover, because loggerid need < "
                       "LOGGER_MAX! \r\n"),
              std::string::npos);
    EXPECT_EQ(manager.GetActiveLoggerCount(), LOGGER_MAX);
}

TEST_F(LogConfigTest, SettersRefuseBadArguments) {
    const int id = manager.CreateLogger("Video");
    // id + 1 names no logger, and -1 is out of range; empty or null names and empty paths are
    // refused, as is an attribute of length LOG_TEXT_SIZE.
    EXPECT_FALSE(manager.SetLoggerLevel(id + 1, kLevelInfo));
    EXPECT_FALSE(manager.EnableLogger(-1, true));
    EXPECT_FALSE(manager.SetLoggerName(id, ""));
    EXPECT_FALSE(manager.SetLoggerName(id, nullptr));
    EXPECT_FALSE(manager.SetLoggerPath(id, ""));
    EXPECT_FALSE(manager.PushAttribute(id, kAttrName, 0, "x", LOG_TEXT_SIZE));
    // A path ending in a backslash is kept as given; one without a trailing separator gets '/'.
    EXPECT_TRUE(manager.SetLoggerPath(id, "logs\\sub\\"));
    EXPECT_EQ(manager.Logger(id).path, "logs\\sub\\");
    EXPECT_TRUE(manager.SetLoggerPath(id, "logs"));
    EXPECT_EQ(manager.Logger(id).path, "logs/");
    // A negative reserve time is accepted but clamped to 0.
    EXPECT_TRUE(manager.SetLoggerReserveTime(id, -5));
    EXPECT_EQ(manager.Logger(id).reserveTime.load(), 0);
    EXPECT_TRUE(manager.SetAutoUpdate(10));
}

TEST_F(LogConfigTest, DisablingWhileRunningTravelsThroughTheQueue) {
    manager.SetLoggerDisplay(0, false);
    manager.SetLoggerOutFile(0, false);
    ASSERT_TRUE(manager.Start());
    // While running, disabling travels through the writer's queue, so the test waits until it is
    // applied; after that, even fatal is refused.
    EXPECT_TRUE(manager.EnableLogger(0, false));
    EXPECT_TRUE(sdlogtest::WaitUntil([&] { return !manager.IsLoggerEnabled(0); }));
    EXPECT_FALSE(manager.CanLog(0, kLevelFatal));
    EXPECT_TRUE(manager.EnableLogger(0, true));  // at once
    EXPECT_TRUE(manager.CanLog(0, kLevelFatal));
    manager.Stop();
}

}  // namespace
