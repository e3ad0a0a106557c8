/*
 * Tests the ini-file reader and writer on files written into a fresh temporary directory for each
 * test. Each case writes text, loads it into a CSDIniFile, and checks the lookups, counts, log
 * lines or the exact bytes a save leaves on disk. SetUp creates the directory and TearDown removes
 * the settings file, the copy and the directory, so tests share nothing on disk. LogCapture
 * collects the component's log lines so a test can count or match them. The last test uses the
 * free functions on the executable's own ini path instead of the fixture.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "LogCapture.h"
#include "SDCommon.h"
#include "SDIniFile.h"

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six trailing X's in place, so the pattern must be a writable array;
        // a null result means there is no directory, and the fixture stops the test.
        char pattern[] = "/tmp/sdini_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/Quorvel.ini";
    }
    void TearDown() override {
        // Only the two file names the tests write are unlinked; rmdir then succeeds only if
        // nothing else was left in the directory.
        unlink(path_.c_str());
        unlink((dir_ + "/copy.ini").c_str());
        rmdir(dir_.c_str());
    }
    void Write(const std::string& content) {
        // trunc makes each row of a table replace the previous content completely; binary keeps
        // "\r\n" and byte-order-mark bytes exactly as given.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        // Reads the whole file byte for byte, so save output can be compared exactly, line ends
        // included.
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
    std::string path_;
};

// One row of the integer table; an expected -7 means the key was not found, because -7 is the
// lookup's default and no row's file holds it.
struct IntCase {
    const char* name;
    std::string content;
    int expected;  // SDGetProfileInt("BufferTime", -7)
};

// The settings lookup over files as people and editors write them.
TEST_F(IniFileTest, ConfigIntegerLookupTable) {
    // "Comment=" plus 300 characters is 308 characters, longer than the 259-character row that
    // still fits, so the loader must skip this line and keep reading.
    const std::string longLine = "Comment=" + std::string(300, 'x');
    // "BufferTime=6" is 12 characters, and 247 blanks bring the line to 259; the trailing blanks
    // and CR are trimmed, so the value still reads as 6. In the duplicate-section row, the first
    // [Config] lacks the key, so the later [Config] supplies 77 and [Net] is ignored.
    const IntCase cases[] = {
        {"plain", "[Config]\nBufferTime=300\n;note\n", 300},
        {"absent key gives the default", "[Config]\nOther=1\n", -7},
        {"blanks around = belong to key and value", "[Config]\nBufferTime = 250\n", -7},
        {"indented entry line is trimmed", "[Config]\n \t BufferTime=250 \t\n", 250},
        {"leading blank of the value is skipped like atoi", "[Config]\nBufferTime= 42ms\n", 42},
        {"keys are case-sensitive", "[Config]\nbuffertime=250\n", -7},
        {"section names are case-sensitive", "[config]\nBufferTime=250\n", -7},
        {"blanks inside the brackets are part of the name", "[ Config ]\nBufferTime=1\n", -7},
        {"entry before any section is dropped", "BufferTime=1\n[Config]\n", -7},
        {"first section of the name without the key",
         "[Config]\nA=1\n[Net]\nBufferTime=5\n[Config]\nBufferTime=77\n", 77},
        {"first of duplicate keys decides", "[Config]\nBufferTime=1\nBufferTime=2\n", 1},
        {"section line with a comment",
         "[Net] ; remark\nBufferTime=3\n[Config] ; main\nBufferTime=4\n", 4},
        {"indented section line is no section", "[Config]\nBufferTime=8\n  [Net]\nBufferTime=9\n",
         8},
        {"section line without ] is ignored", "[Config]\nBufferTime=8\n[Net\nBufferTime=9\n", 8},
        {"CRLF line ends", "[Config]\r\nBufferTime=300\r\n", 300},
        {"last line without line feed", "[Config]\r\nBufferTime=301", 301},
        {"byte-order mark before the first section", "\xEF\xBB\xBF[Config]\r\nBufferTime=302\r\n",
         302},
        {"overflow saturates high", "[Config]\nBufferTime=99999999999\n", INT_MAX},
        {"overflow saturates low", "[Config]\nBufferTime=-99999999999\n", INT_MIN},
        {"int range ends are exact", "[Config]\nBufferTime=-2147483648\n", INT_MIN},
        {"empty value reads as 0", "[Config]\nBufferTime=\n", 0},
        {"value without digits reads as 0", "[Config]\nBufferTime=abc\n", 0},
        {"over-long line is skipped, loading goes on", "[Config]\n" + longLine + "\nBufferTime=5\n",
         5},
        {"259 characters and CR still fit",
         "[Config]\nBufferTime=6" + std::string(247, ' ') + "\r\n", 6},
    };
    // A fresh object for each row keeps one row's load from leaking into the next; the
    // two-argument SDGetProfileInt looks only in [Config], as the [Net] rows show.
    for (const IntCase& c : cases) {
        Write(c.content);
        CSDIniFile ini;
        ASSERT_EQ(ini.LoadFile(path_.c_str()), 0) << c.name;
        EXPECT_EQ(ini.SDGetProfileInt("BufferTime", -7), c.expected) << c.name;
    }
}

TEST_F(IniFileTest, KeepsSectionsEntriesAndCommentsAndReportsInvalidLines) {
    // The blank line ends in two carriage returns: trimmed, it is empty.
    Write(";orphan comment\n[Config]\nBufferTime=300\n \t\r\r\n;note\nnonsense line\n[Net]\n");
    LogCapture logs;
    CSDIniFile ini;
    // The orphan comment before any section is dropped, the trimmed blank line passes silently,
    // and "nonsense line" has no '=', so it is reported once at warning level.
    ASSERT_EQ(ini.LoadFile(path_.c_str()), 0);
    ASSERT_EQ(ini.GetSectionCount(), 2);
    EXPECT_STREQ(ini.GetSectionName(0), "Config");
    // [Config] keeps one entry and one comment; the invalid line that follows ";note" counts as
    // neither.
    EXPECT_EQ(ini.GetEntryCount(0), 1);
    ASSERT_EQ(ini.GetCommentCount(0), 1);
    EXPECT_STREQ(ini.GetComment(0, 0), ";note");
    EXPECT_EQ(ini.GetEntryCount(1), 0);
    EXPECT_EQ(logs.CountAtLevel(Orlimar::alog::kLevelWarn, "entry is invalid:nonsense line"), 1);
    EXPECT_EQ(logs.Count("entry is invalid"), 1) << logs.Dump();
    EXPECT_STREQ(ini.GetFileName(), path_.c_str());
    // Loading alone does not mark the object changed, so a save right after it would write
    // nothing.
    EXPECT_FALSE(ini.IsDirty());
}

TEST_F(IniFileTest, OverLongLineIsReportedAndSkipped) {
    // The 300-character line has no '=' and exceeds the line limit; A before it and B after it
    // must both survive.
    Write("[Config]\nA=1\n" + std::string(300, 'y') + "\nB=2\n");
    LogCapture logs;
    CSDIniFile ini;
    ASSERT_EQ(ini.LoadFile(path_.c_str()), 0);
    EXPECT_EQ(ini.SDGetProfileInt("A", 0), 1);
    EXPECT_EQ(ini.SDGetProfileInt("B", 0), 2);
    // The warning carries only the first SD_INI_LINE_MAX characters of the line, so its text is
    // bounded by the line buffer.
    EXPECT_TRUE(logs.Contains("entry is invalid:" + std::string(SD_INI_LINE_MAX, 'y')))
        << logs.Dump();
}

TEST_F(IniFileTest, StringLookupRespectsTheOutputLimit) {
    const std::string seventy(70, 'v');
    Write("[S]\nLong=" + seventy + "\nExact=" + std::string(63, 'e') + "\nEmpty=\nName=abc\n");
    CSDIniFile ini;
    ASSERT_EQ(ini.LoadFile(path_.c_str()), 0);
    // Eight spare bytes beyond SD_INI_VALUE_SIZE are filled with '#', so any write past the limit
    // shows up as a changed guard byte.
    char out[SD_INI_VALUE_SIZE + 8];

    LogCapture logs;
    memset(out, '#', sizeof(out));
    // The 70-character value is cut to 63 characters plus the terminator; the return value is the
    // count copied, and the warning quotes the full value.
    EXPECT_EQ(ini.SDGetProfileString("S", "Long", out), 63);
    EXPECT_EQ(std::string(out), std::string(63, 'v'));
    EXPECT_EQ(out[SD_INI_VALUE_SIZE], '#') << "nothing written past the 64-byte output";
    EXPECT_TRUE(
        logs.Contains("buff is not long enough when call SDGetProfileString:" + seventy + "!"));

    logs.Clear();
    // 63 characters plus the terminator fit exactly, so no warning appears.
    EXPECT_EQ(ini.SDGetProfileString("S", "Exact", out), 63);
    EXPECT_FALSE(logs.Contains("buff is not long enough"));

    // Absent key and empty value leave the caller's output as it was.
    strcpy(out, "kept");
    EXPECT_EQ(ini.SDGetProfileString("S", "Empty", out), 0);
    EXPECT_EQ(ini.SDGetProfileString("S", "Missing", out), 0);
    EXPECT_EQ(ini.SDGetProfileString("Nope", "Name", out), 0);
    EXPECT_STREQ(out, "kept");
    // The return value is the copied length, 3 for "abc".
    EXPECT_EQ(ini.SDGetProfileString("S", "Name", out), 3);
    EXPECT_STREQ(out, "abc");
    // HasKey tells the two apart.
    EXPECT_TRUE(ini.HasKey("S", "Empty"));
    EXPECT_TRUE(ini.HasKey("S", "Name"));
    EXPECT_FALSE(ini.HasKey("S", "Missing"));
    EXPECT_FALSE(ini.HasKey("Nope", "Name"));
}

TEST_F(IniFileTest, FloatLookup) {
    Write("[Fec]\nRatio=0.25\nBad=x\n");
    CSDIniFile ini;
    ASSERT_EQ(ini.LoadFile(path_.c_str()), 0);
    EXPECT_FLOAT_EQ(ini.SDGetProfileFloat("Fec", "Ratio", 9.0f), 0.25f);
    EXPECT_FLOAT_EQ(ini.SDGetProfileFloat("Fec", "Bad", 9.0f), 0.0f);
    // An unparsable value reads as 0, not the default; only a missing key gives 9.0.
    EXPECT_FLOAT_EQ(ini.SDGetProfileFloat("Fec", "Missing", 9.0f), 9.0f);
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory stream's own
// descriptor; callers compare two counts, so those constants cancel.
int OpenDescriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (readdir(fds) != nullptr) {
        ++count;
    }
    closedir(fds);
    return count;
}

TEST_F(IniFileTest, LoadRefusals) {
    LogCapture logs;
    CSDIniFile ini;
    // A null path, a missing file, a directory and a device are each refused with 1.
    EXPECT_EQ(ini.LoadFile(nullptr), 1);
    EXPECT_TRUE(logs.Contains("Point is NULL!"));
    EXPECT_EQ(ini.LoadFile((dir_ + "/missing.ini").c_str()), 1);
    EXPECT_EQ(ini.LoadFile(dir_.c_str()), 1) << "a directory is no settings file";
    // A device never ends: reading it would never return.
    EXPECT_EQ(ini.LoadFile("/dev/zero"), 1);
    EXPECT_TRUE(logs.Contains("Load ini file:/dev/zero is not a regular file!")) << logs.Dump();

    Write("[Config]\nBufferTime=1\n");
    ASSERT_EQ(ini.LoadFile(path_.c_str()), 0);
    Write("[Config]\nBufferTime=2\n");
    const int before = OpenDescriptors();
    // A second load into an object that already holds a file is refused with 1, the earlier value
    // 1 stays, and the descriptor count shows the file was closed again.
    EXPECT_EQ(ini.LoadFile(path_.c_str()), 1);
    EXPECT_EQ(OpenDescriptors(), before) << "a refused load must not leave the file open";
    EXPECT_EQ(ini.SDGetProfileInt("BufferTime", 0), 1);

    // Clear empties the object, so the next load succeeds and sees the new value 2.
    ini.Clear();
    EXPECT_EQ(ini.GetSectionCount(), 0);
    EXPECT_EQ(ini.LoadFile(path_.c_str()), 0);
    EXPECT_EQ(ini.SDGetProfileInt("BufferTime", 0), 2);
}

TEST_F(IniFileTest, SaveWritesOnlyAfterChanges) {
    const std::string original = "[Config]\r\n;comment\r\nBufferTime=300\r\n";
    Write(original);
    CSDIniFile ini;
    ASSERT_EQ(ini.LoadFile(path_.c_str()), 0);
    // A null path saves to the loaded file; because nothing changed, the CRLF bytes on disk stay
    // untouched.
    EXPECT_EQ(ini.SaveFile(nullptr), 0);
    EXPECT_EQ(Read(path_), original) << "nothing changed, nothing written";

    // Storing the value already held returns 1 without marking a change.
    EXPECT_EQ(ini.SetProfileString("Config", "BufferTime", "300"), 1);
    EXPECT_FALSE(ini.IsDirty()) << "same value is no change";
    EXPECT_EQ(ini.SetProfileInt("Net", "Port", 4000), 1);
    EXPECT_EQ(ini.SetProfileInt("Config", "BufferTime", 250), 1);
    EXPECT_EQ(ini.SetProfileFloat("Config", "Ratio", 0.5f), 1);
    EXPECT_TRUE(ini.IsDirty());
    EXPECT_EQ(ini.SaveFile(nullptr), 0);
    EXPECT_FALSE(ini.IsDirty());
    // The rewrite uses LF line ends and drops the comment; the changed value stays in place, the
    // new key joins its section, the new section goes to the end, and the float is written with
    // six decimals.
    EXPECT_EQ(Read(path_), "[Config]\nBufferTime=250\nRatio=0.500000\n[Net]\nPort=4000\n");

    CSDIniFile reread;
    ASSERT_EQ(reread.LoadFile(path_.c_str()), 0);
    EXPECT_EQ(reread.SDGetProfileInt("BufferTime", 0), 250);
}

TEST_F(IniFileTest, DeletesAndSaveFailures) {
    // The file holds duplicate keys and sections, and both are kept as loaded.
    Write("[Config]\nA=1\nB=2\nA=3\n[Config]\nC=4\n[Net]\nX=1\n");
    CSDIniFile ini;
    ASSERT_EQ(ini.LoadFile(path_.c_str()), 0);
    ini.DeleteKey("Config", "A");
    // DeleteKey removes only the first A of the first [Config], so the later A=3 is now found; the
    // deletes of absent names change nothing.
    EXPECT_EQ(ini.SDGetProfileInt("A", 0), 3) << "only the first entry goes";
    ini.DeleteSection("Net");
    ini.DeleteSection("Absent");
    ini.DeleteKey("Absent", "A");
    const std::string copy = dir_ + "/copy.ini";
    EXPECT_EQ(ini.SaveFile(copy.c_str()), 0);
    EXPECT_EQ(Read(copy), "[Config]\nB=2\nA=3\n[Config]\nC=4\n");

    LogCapture logs;
    ini.SetProfileInt("Config", "B", 5);
    // The parent directories do not exist, so the open fails and is logged.
    const std::string unwritable = dir_ + "/no/such/dir.ini";
    EXPECT_EQ(ini.SaveFile(unwritable.c_str()), 1);
    EXPECT_TRUE(logs.Contains("fIniFile:" + unwritable + " open failed!"));
    EXPECT_TRUE(ini.IsDirty()) << "a failed save keeps the changes marked";

    CSDIniFile fresh;
    fresh.SetProfileInt("Config", "B", 5);
    EXPECT_EQ(fresh.SaveFile(nullptr), 1) << "no file loaded and no path given";
}

// Text that would read back differently after a save is refused.
TEST_F(IniFileTest, RefusesTextTheFileCannotHold) {
    // Each row holds a line break, a CR, an '=' in a key, a ']' or ';' in a section, or a null
    // argument.
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"Config", "Key", "two\nlines"}, {"Config", "Key", "cr\r"}, {"Config", "a=b", "1"},
        {"Con]fig", "Key", "1"},         {"Con;fig", "Key", "1"},   {"Config", "Ke\ny", "1"},
        {nullptr, "Key", "1"},           {"Config", nullptr, "1"},  {"Config", "Key", nullptr}};
    for (const auto& c : cases) {
        CSDIniFile ini;
        LogCapture logs;
        // A refused set returns 0, adds no section, leaves the object unchanged and logs a
        // failure.
        EXPECT_EQ(ini.SetProfileString(c.section, c.key, c.value), 0);
        EXPECT_FALSE(ini.IsDirty());
        EXPECT_EQ(ini.GetSectionCount(), 0);
        EXPECT_TRUE(logs.Contains("SetProfileString failed")) << logs.Dump();
    }
}

// The free functions work on the test program's own ini file.
TEST(IniFileOwn, ReadAndWriteTheExecutablesIniFile) {
    char path[SD_MAX_PATH * 4];
    // The buffer is four times SD_MAX_PATH; the file is removed first, so reads start from the
    // defaults.
    SD_GetIniPath(path, sizeof(path));
    ASSERT_NE(path[0], '\0');
    unlink(path);

    char out[SD_INI_VALUE_SIZE];
    int value = 0;
    // An absent key returns 0 and copies the default; a 100-character default is cut to
    // SD_INI_VALUE_SIZE - 1.
    EXPECT_EQ(SDReadProfileString("Config", "Name", out, "fallback"), 0);
    EXPECT_STREQ(out, "fallback");
    const std::string longDefault(100, 'd');
    EXPECT_EQ(SDReadProfileString("Config", "Name", out, longDefault.c_str()), 0);
    EXPECT_EQ(std::string(out), std::string(SD_INI_VALUE_SIZE - 1, 'd'))
        << "default bounded to the output";
    EXPECT_EQ(SDReadProfileInt("Config", "Port", &value, 9090), 0);
    EXPECT_EQ(value, 9090);

    // These free functions return 0 after a write and 1 after a read that found the key, the
    // opposite of CSDIniFile's setters.
    EXPECT_EQ(SDWriteProfileInt("Config", "Port", 4000), 0);
    EXPECT_EQ(SDWriteProfileString("Config", "Name", "client"), 0);
    EXPECT_EQ(SDReadProfileInt("Config", "Port", &value, 9090), 1);
    EXPECT_EQ(value, 4000);
    EXPECT_EQ(SDReadProfileString("Config", "Name", out, nullptr), 1);
    EXPECT_STREQ(out, "client");
    // A value with a line break is refused with 1, so the stored "client" stays.
    EXPECT_EQ(SDWriteProfileString("Config", "Name", "bad\nvalue"), 1);
    unlink(path);
}

}  // namespace
