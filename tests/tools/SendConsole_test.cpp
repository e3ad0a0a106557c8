// ctest-labels: threaded
// The sending tool's console: a log line never lands on the unfinished
// progress line; the logging thread only queues its line, a full queue
// drops lines and says so once, and the console's writer thread writes
// the lines of many logging threads whole.
#include "SendConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Log lines and the progress line into one text, as on a terminal.
class ConsoleText {
public:
    ConsoleText() : m_out(open_memstream(&m_text, &m_size)) {}
    ~ConsoleText() {
        fclose(m_out);
        free(m_text);
    }
    FILE* Stream() const { return m_out; }
    std::string Text() {
        fflush(m_out);
        return std::string(m_text, m_size);
    }

private:
    char* m_text = nullptr;
    size_t m_size = 0;
    FILE* m_out;
};

TEST(SendConsole, ALogLineStartsOnAFreshLine) {
    ConsoleText screen;
    {
        CSendConsole console(screen.Stream(), screen.Stream());
        ASSERT_NE(console.Lines(), nullptr);
        console.OnLogLine(3, "first\r\n", 7);
        fputs("\rsent 1", console.Lines());
        fflush(console.Lines());
        console.OnLogLine(3, "second\r\n", 8);
        fputs("\rsent 2", console.Lines());
        fputs("\rsent 3\n", console.Lines());
        fflush(console.Lines());
        console.OnLogLine(3, "third\r\n", 7);
    }
    EXPECT_EQ(screen.Text(), "first\n\rsent 1\nsecond\n\rsent 2\rsent 3\nthird\n");
}

// The tap runs on transport threads under the logger's lock: it writes
// nothing there, and a queue that is full drops the line, counted, with one
// word about it where the lines are missing.
TEST(SendConsole, TheTapOnlyQueuesAndAFullQueueDropsWithOneNotice) {
    ConsoleText screen;
    CSendConsole console(screen.Stream(), screen.Stream(), 2);
    console.OnLogLine(3, "one\r\n", 5);
    EXPECT_EQ(screen.Text(), "") << "written on the logging thread";
    for (const char* line : {"two\r\n", "three\r\n", "four\r\n"}) {
        console.OnLogLine(3, line, static_cast<int>(strlen(line)));
    }
    EXPECT_EQ(console.Dropped(), 2u);
    console.Flush();
    const std::string notice =
        "quorvel-send: 2 log lines dropped here: they came faster than the console could write "
        "them\n";
    EXPECT_EQ(screen.Text(), "one\ntwo\n" + notice);
    for (const char* line : {"five\r\n", "six\r\n", "seven\r\n"}) {
        console.OnLogLine(3, line, static_cast<int>(strlen(line)));
    }
    console.Flush();
    EXPECT_EQ(console.Dropped(), 3u);
    EXPECT_EQ(screen.Text(), "one\ntwo\n" + notice + "five\nsix\n") << "said once only";
}

// Many threads log while the progress line is redrawn: the writer thread
// writes every line whole, each on a line of its own.
TEST(SendConsole, TheWriterThreadKeepsLogLinesOffTheProgressLine) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    ConsoleText screen;
    uint64_t dropped = 0;
    {
        CSendConsole console(screen.Stream(), screen.Stream(), 64);
        console.Start();
        std::vector<std::thread> loggers;
        for (int t = 0; t < kThreads; ++t) {
            loggers.emplace_back([&console, t] {
                for (int i = 0; i < kLines; ++i) {
                    const std::string line =
                        "log " + std::to_string(t) + "." + std::to_string(i) + "\r\n";
                    console.OnLogLine(3, line.c_str(), static_cast<int>(line.size()));
                }
            });
        }
        for (int i = 0; i < kLines; ++i) {
            fprintf(console.Lines(), "\rsent %d", i);
            fflush(console.Lines());
        }
        for (std::thread& logger : loggers) {
            logger.join();
        }
        fputs("\rsent all\n", console.Lines());
        fflush(console.Lines());
        console.Stop();
        dropped = console.Dropped();
    }
    const std::string text = screen.Text();
    std::set<std::string> logged;
    size_t progressLines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "unfinished: " << text.substr(at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind("log ", 0) == 0) {
            EXPECT_TRUE(logged.insert(line).second) << line;
        } else if (line.rfind("quorvel-send: ", 0) != 0) {
            EXPECT_EQ(line.rfind("\rsent ", 0), 0u) << "mixed: " << line;
            EXPECT_EQ(line.find("log"), std::string::npos) << "mixed: " << line;
            ++progressLines;
        }
        at = end + 1;
    }
    EXPECT_EQ(logged.size() + dropped, static_cast<size_t>(kThreads * kLines));
    EXPECT_GT(progressLines, 0u);
}

}  // namespace
