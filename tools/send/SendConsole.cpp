#include "SendConsole.h"

#include <sys/types.h>

#include <cstring>

CSendConsole::CSendConsole(FILE* logs, FILE* lines) : m_logs(logs), m_lines(lines) {
    cookie_io_functions_t functions{};
    functions.write = &CSendConsole::WriteLines;
    m_toolLines = fopencookie(this, "w", functions);
}

CSendConsole::~CSendConsole() {
    if (m_toolLines != nullptr) {
        fclose(m_toolLines);
    }
}

void CSendConsole::FreshLine() {
    if (m_midLine) {
        fputc('\n', m_lines);
        fflush(m_lines);
        m_midLine = false;
    }
}

void CSendConsole::OnLogLine(int /*level*/, const char* line, int len) {
    size_t length = len > 0 ? static_cast<size_t>(len) : 0;
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        --length;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    FreshLine();
    fwrite(line, 1, length, m_logs);
    fputc('\n', m_logs);
    fflush(m_logs);
}

ssize_t CSendConsole::WriteLines(void* console, const char* data, size_t size) {
    auto* self = static_cast<CSendConsole*>(console);
    if (size == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(self->m_lock);
    const size_t written = fwrite(data, 1, size, self->m_lines);
    fflush(self->m_lines);
    self->m_midLine = data[size - 1] != '\n';
    return static_cast<ssize_t>(written);
}
