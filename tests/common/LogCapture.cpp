#include "LogCapture.h"

LogCapture::LogCapture() { Orlimar::alog::SetLogTap(this); }

LogCapture::~LogCapture() { Orlimar::alog::SetLogTap(nullptr); }

void LogCapture::OnLogLine(int level, const char* line, int len) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back(Entry{level, std::string(line, static_cast<size_t>(len))});
}

bool LogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

int LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (const Entry& e : m_entries) {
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

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.clear();
}
