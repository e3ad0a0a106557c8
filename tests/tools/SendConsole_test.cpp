// The sending tool's console: a log line never lands on the unfinished
// progress line.
#include "SendConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace
