/*
 * Serialises log lines from any thread with the tool's own output. OnLogLine copies each line
 * under m_queueLock into a fixed set of slots and wakes the writer on the first; FlushLocked swaps
 * those slots with the batch being written and writes them out. The tool's stream made by
 * fopencookie routes every write through WriteLines, which first writes the queued log lines and
 * ends an unfinished progress line before log lines follow it. m_writeLock is always taken before
 * m_queueLock.
 */
#include "SendConsole.h"

#include <sys/types.h>

#include <cassert>
#include <cinttypes>
#include <cstring>

CSendConsole::CSendConsole(FILE* logs, FILE* lines, size_t queuedLines)
    : m_pending(queuedLines), m_writing(queuedLines), m_logs(logs), m_lines(lines) {
    // With no slots every log line would be dropped.
    assert(queuedLines > 0);
    // Room for a usual line in every slot from the start.
    for (std::vector<std::string>* slots : {&m_pending, &m_writing}) {
        for (std::string& slot : *slots) {
            slot.reserve(256);
        }
    }
    cookie_io_functions_t functions{};
    functions.write = &CSendConsole::WriteLines;
    // Writes to this stream arrive in WriteLines with this console as the cookie; on failure
    // Lines() stays null.
    m_toolLines = fopencookie(this, "w", functions);
}

CSendConsole::~CSendConsole() {
    // The writer is joined before the tool stream is closed, since closing it writes its buffered
    // lines through WriteLines.
    Stop();
    if (m_toolLines != nullptr) {
        fclose(m_toolLines);
    }
}

void CSendConsole::Start() {
    if (!m_writer.joinable()) {
        m_writer = std::thread(&CSendConsole::WriterLoop, this);
    }
}

void CSendConsole::Stop() {
    if (m_writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            // Set under the queue lock so the writer's wait predicate cannot miss it.
            m_stopWriter = true;
        }
        m_queued.notify_one();
        m_writer.join();
    }
    // Lines queued after the writer's last pass are written here.
    Flush();
}

void CSendConsole::Flush() {
    std::lock_guard<std::mutex> lock(m_writeLock);
    FlushLocked();
}

uint64_t CSendConsole::Dropped() const {
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_dropped;
}

void CSendConsole::OnLogLine(int /*level*/, const char* line, int len) {
    size_t length = len > 0 ? static_cast<size_t>(len) : 0;
    // The line's own "\r\n" is dropped; FlushLocked adds a newline.
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        --length;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // A full queue drops the line and counts it instead of blocking the logging thread.
        if (m_pendingCount == m_pending.size()) {
            ++m_dropped;
            return;
        }
        // assign reuses the slot's capacity, so a line that fits needs no allocation.
        m_pending[m_pendingCount++].assign(line, length);
        // A writer that found the queue empty waits; one that is writing
        // looks again before it does.
        wake = m_pendingCount == 1;
    }
    if (wake) {
        m_queued.notify_one();
    }
}

void CSendConsole::WriterLoop() {
    std::unique_lock<std::mutex> lock(m_queueLock);
    for (;;) {
        m_queued.wait(lock, [this] { return m_pendingCount > 0 || m_stopWriter; });
        if (m_stopWriter) {
            // Returns even with lines pending; Stop flushes them.
            return;  // Stop writes the rest
        }
        // The queue lock is released before Flush, which takes m_writeLock and then m_queueLock in
        // that order.
        lock.unlock();
        Flush();
        lock.lock();
    }
}

void CSendConsole::FreshLine() {
    if (m_midLine) {
        fputc('\n', m_lines);
        fflush(m_lines);
        m_midLine = false;
    }
}

void CSendConsole::FlushLocked() {
    size_t count = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // The swap hands the written batch's strings back as free slots and holds the queue lock
        // only for the swap itself.
        m_pending.swap(m_writing);
        count = m_pendingCount;
        m_pendingCount = 0;
        dropped = m_dropped;
    }
    // m_dropped only grows, so the notice is written once, the first time any drop is seen.
    const bool sayDropped = dropped > 0 && !m_droppedSaid;
    if (count == 0 && !sayDropped) {
        return;
    }
    // An unfinished progress line is ended on the tool stream before log lines go out on the
    // other.
    FreshLine();
    for (size_t i = 0; i < count; ++i) {
        fwrite(m_writing[i].data(), 1, m_writing[i].size(), m_logs);
        fputc('\n', m_logs);
    }
    // The lines were dropped after the last one queued: they are missing here.
    if (sayDropped) {
        fprintf(m_logs,
                "quorvel-send: %" PRIu64
                " log lines dropped here: they came faster than the console could write them\n",
                dropped);
        m_droppedSaid = true;
    }
    fflush(m_logs);
}

ssize_t CSendConsole::WriteLines(void* console, const char* data, size_t size) {
    auto* self = static_cast<CSendConsole*>(console);
    if (size == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(self->m_writeLock);
    self->FlushLocked();  // the log lines that came before these
    const size_t written = fwrite(data, 1, size, self->m_lines);
    fflush(self->m_lines);
    // A write not ending in a newline, such as a progress redraw, leaves the line unfinished for
    // the next log line to break.
    self->m_midLine = data[size - 1] != '\n';
    return static_cast<ssize_t>(written);
}
