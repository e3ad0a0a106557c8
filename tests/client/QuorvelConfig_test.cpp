// The settings of section "Config" and the recording file's name and place.
#include <ctime>
#include <fstream>
#include <string>
#include <utility>

#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QuorvelConfig.h"
#include "RecordingPath.h"

namespace {

using Orlimar::alog::kLevelInfo;

// Writes the given text to a temporary ini file and deletes that file when the object ends. The
// name holds the process id, so tests running in separate processes do not write to the same path.
class IniFile {
public:
    explicit IniFile(const std::string& body)
        : m_path(::testing::TempDir() + "quorvel_cfg_" + std::to_string(getpid()) + ".ini") {
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // file is on disk before the reader opens it.
        std::ofstream(m_path) << body;
    }
    ~IniFile() { unlink(m_path.c_str()); }
    const char* path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

// Each row gives the Config lines and the values expected back. For example, "BufferTime=1001"
// lies outside 0..1000, so bufferTime stays 300 and one invalid line is logged. "BufferTime= 250",
// with a leading blank, is accepted as 250.
TEST(QuorvelConfigTest, SettingsTable) {
    struct Row {
        const char* name;
        const char* config;  // lines of section "Config"
        int bufferTime;
        int freeze;
        int nack;
        int capture;
        // The number of log lines that report a BufferTime value replaced by the default 300.
        int invalidLines;
    };
    const Row rows[] = {
        {"empty section gives the defaults", "", 300, 1, 0, 0, 0},
        {"upper bound", "BufferTime=1000\n", 1000, 1, 0, 0, 0},
        {"lower bound", "BufferTime=0\n", 0, 1, 0, 0, 0},
        {"negative", "BufferTime=-1\n", 300, 1, 0, 0, 1},
        {"above the bound", "BufferTime=1001\n", 300, 1, 0, 0, 1},
        // Read as atoi would, these were 0 and turned the jitter buffer off.
        {"not a number", "BufferTime=abc\n", 300, 1, 0, 0, 1},
        {"empty value", "BufferTime=\n", 300, 1, 0, 0, 1},
        {"number with a unit", "BufferTime=250ms\n", 300, 1, 0, 0, 1},
        {"blank before the number", "BufferTime= 250\n", 250, 1, 0, 0, 0},
        {"tab and sign before the number", "BufferTime=\t+250\n", 250, 1, 0, 0, 0},
        {"blank between sign and digits", "BufferTime=- 5\n", 300, 1, 0, 0, 1},
        {"beyond the int range", "BufferTime=99999999999\n", 300, 1, 0, 0, 1},
        {"above what the terminal takes", "BufferTime=800\n", 800, 1, 0, 0, 0},
        {"freeze-frame off", "UseFreezeFrameWhenLost=0\n", 300, 0, 0, 0, 0},
        {"any non-zero is on", "UseFreezeFrameWhenLost=7\nFecEnableNack=7\nCaptureDownStream=-2\n",
         300, 1, 1, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts with a Debug section at level info, the level at which the
        // invalid-value lines are counted below.
        IniFile ini(std::string("[Debug]\nlevel=info\n[Config]\n") + row.config);
        // The capture starts before the file is read, so it holds every line that
        // ReadQuorvelConfig logs.
        LogCapture logs;
        const T_QuorvelConfig config = ReadQuorvelConfig(ini.path());
        EXPECT_EQ(config.bufferTime, row.bufferTime);
        EXPECT_EQ(config.useFreezeFrame, row.freeze);
        EXPECT_EQ(config.fecEnableNack, row.nack);
        EXPECT_EQ(config.captureDownStream, row.capture);
        EXPECT_EQ(logs.CountAtLevel(kLevelInfo, "in ini file is invalid, use default:300!!!!!"),
                  row.invalidLines)
            << logs.Dump();
    }
}

TEST(QuorvelConfigTest, ANonNumberIsNamedInItsLine) {
    IniFile ini("[Config]\nBufferTime=abc\n");
    LogCapture logs;
    EXPECT_EQ(ReadQuorvelConfig(ini.path()).bufferTime, 300);
    EXPECT_EQ(logs.Count("BufferTime:abc in ini file is invalid, use default:300!!!!!"), 1)
        << logs.Dump();
}

// Values beyond the int range are named clamped: 99999999999 appears as 2147483647 and
// -99999999999 as -2147483648. In-range values outside 0..1000 appear as written.
TEST(QuorvelConfigTest, ANumberOutOfRangeIsNamedInItsLine) {
    for (const auto& [value, shown] : {std::pair<const char*, const char*>{"1001", "1001"},
                                       {"-7", "-7"},
                                       {"99999999999", "2147483647"},
                                       {"-99999999999", "-2147483648"}}) {
        IniFile ini(std::string("[Config]\nBufferTime=") + value + "\n");
        LogCapture logs;
        EXPECT_EQ(ReadQuorvelConfig(ini.path()).bufferTime, 300);
        EXPECT_EQ(logs.Count(std::string("BufferTime:") + shown +
                             " in ini file is invalid, use default:300!!!!!"),
                  1)
            << logs.Dump();
    }
}

// The file the build puts beside the executable: its comments are comments
// to the ini reader (no "entry is invalid" line) and it holds the defaults.
TEST(QuorvelConfigTest, TheShippedFileReadsCleanly) {
    LogCapture logs;
    const T_QuorvelConfig config = ReadQuorvelConfig(QUORVEL_SHIPPED_INI);
    // An empty capture means that not one line of the shipped file, comments included, produced a
    // log line.
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    EXPECT_EQ(config.bufferTime, 300);
    EXPECT_EQ(config.useFreezeFrame, 1);
    EXPECT_EQ(config.fecEnableNack, 0);
    EXPECT_EQ(config.captureDownStream, 0);
    EXPECT_TRUE(config.probeHost.empty());
}

TEST(QuorvelConfigTest, NoIniFileGivesTheDefaults) {
    // A path that cannot be opened yields the same defaults as an empty section, with no probe
    // host.
    const T_QuorvelConfig config = ReadQuorvelConfig("/nonexistent/Quorvel.ini");
    EXPECT_EQ(config.bufferTime, 300);
    EXPECT_EQ(config.useFreezeFrame, 1);
    EXPECT_EQ(config.fecEnableNack, 0);
    EXPECT_EQ(config.captureDownStream, 0);
    EXPECT_TRUE(config.probeHost.empty());
}

TEST(QuorvelConfigTest, ProbeHostIsReadWhenGiven) {
    IniFile ini("[Config]\nProbeHost=127.0.0.1\n");
    EXPECT_EQ(ReadQuorvelConfig(ini.path()).probeHost, "127.0.0.1");
}

TEST(RecordingPathTest, FileNamedByTheLocalTimeInTsBesideTheExecutable) {
    tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 3 - 1;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // With tm_isdst at -1, mktime decides daylight saving itself, so the seconds turn back into
    // 07:08:09 local time in any zone. The expected name therefore follows local time.
    local.tm_isdst = -1;
    const int64_t seconds = mktime(&local);

    EXPECT_EQ(RecordingFileName(seconds), "2024-03-05_07-08-09.ts");
    // The directory is the executable's folder, given with its trailing slash, followed by "ts/".
    const std::string directory = RecordingDirectory("/opt/quorvel/");
    EXPECT_EQ(directory, "/opt/quorvel/ts/");
    EXPECT_EQ(RecordingFilePath(directory, seconds), "/opt/quorvel/ts/2024-03-05_07-08-09.ts");
}

TEST(RecordingPathTest, PathLongerThanItsLimitIsRefusedNotCut) {
    LogCapture logs;
    // Every file name is 22 characters long, like "2024-03-05_07-08-09.ts". This directory plus
    // that name comes to the limit plus 2, so an empty path is returned instead of a shortened
    // one.
    const std::string directory(kMaxRecordingPath - 20, 'd');
    EXPECT_EQ(RecordingFilePath(directory, 0), "");
    EXPECT_TRUE(logs.Contains("Recording path too long"));
    // A directory of kMaxRecordingPath - 22 characters plus the 22-character name reaches exactly
    // the limit, and that length is still accepted.
    EXPECT_EQ(RecordingFilePath(std::string(kMaxRecordingPath - 22, 'd'), 0).size(),
              kMaxRecordingPath);
}

}  // namespace
