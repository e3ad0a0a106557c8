/*
 * Keeps a global stack of captures, linked through m_outer. Each new capture becomes the log tap
 * and remembers the one it replaced, and its destructor puts that one back. A line that reaches
 * the innermost tap is recorded by it and by every capture it nests in, each under its own lock,
 * so the test thread can read with Count, WaitFor and Lines while other threads are logging.
 */
#include "LogCapture.h"

namespace {

// The innermost live capture; captures live in scopes, so they end in the
// reverse order of their start.
LogCapture* g_innermost = nullptr;
std::mutex g_innermostLock;

LogCapture* EnterCapture(LogCapture* capture) {
    std::lock_guard<std::mutex> guard(g_innermostLock);
    LogCapture* outer = g_innermost;
    g_innermost = capture;
    return outer;
}

}  // namespace

// m_outer is set before SetLogTap, so a line that arrives right after the tap changes already
// finds the chain to pass it on.
LogCapture::LogCapture() : m_outer(EnterCapture(this)) {
    Orlimar::alog::SetLogTap(this);
}

LogCapture::~LogCapture() {
    // Holding g_innermostLock across the tap change keeps a capture that starts on another thread
    // from reading g_innermost between the two steps.
    std::lock_guard<std::mutex> guard(g_innermostLock);
    // Returns only when no call into this capture is running any more.
    Orlimar::alog::SetLogTap(m_outer);
    g_innermost = m_outer;
}

void LogCapture::OnLogLine(int level, const char* line, int len) {
    for (LogCapture* capture = this; capture != nullptr; capture = capture->m_outer) {
        capture->Record(level, line, len);
    }
}

void LogCapture::Record(int level, const char* line, int len) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The length is taken as given, so a line with zero bytes inside it is kept whole; notify_all
    // wakes any WaitFor.
    m_entries.push_back(Entry{level, std::string(line, static_cast<size_t>(len))});
    m_changed.notify_all();
}

bool LogCapture::Contains(const std::string& text) const {
    return Count(text) > 0;
}

int LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return CountLocked(text);
}

bool LogCapture::WaitFor(const std::string& text, int count,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return CountLocked(text) >= count; });
}

int LogCapture::CountLocked(const std::string& text) const {
    int n = 0;
    for (const Entry& e : m_entries) {
        // Counts lines, not occurrences: a line that holds the text twice adds one.
        n += e.line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

int LogCapture::CountAtLevel(int level, const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (const Entry& e : m_entries) {
        n += e.level == level && e.line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> lines;
    lines.reserve(m_entries.size());
    for (const Entry& e : m_entries) {
        lines.push_back(e.line);
    }
    return lines;
}

std::string LogCapture::Dump() const {
    std::string all;
    for (const std::string& line : Lines()) {
        all += line;
    }
    return all;
}

// Gives the memory back too: a long test counts its lines in rounds.
void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Entry>().swap(m_entries);
}
