// The logger's core: records and their pool, the log call's tests, the shared
// queue with its back-pressure, start and stop, and the writer thread.
#include "SDLogManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <system_error>

namespace Orlimar {
namespace alog {

namespace {

constexpr int kStartWaitMs = 3000;
constexpr int kIdleSleepMs = 50;
// A burst that queues this many records wakes the idle writer at once rather
// than letting it sleep on toward the back-pressure threshold.
constexpr size_t kWakeWriterAt = 100;

struct LevelInfo {
    const char* tag;
    size_t length;
    int colour;
};

// "LOG_INFO" and "LOG_WARN" print with no blank inside the brackets.
constexpr LevelInfo kLevels[] = {
    {"LOG_TRACE", 9, sdplat::kConsolePlain},   {"LOG_DEBUG", 9, sdplat::kConsolePlain},
    {"LOG_INFO", 8, sdplat::kConsoleCyan},     {"LOG_WARN", 8, sdplat::kConsoleYellow},
    {"LOG_ERROR", 9, sdplat::kConsoleRed},     {"LOG_ALARM", 9, sdplat::kConsoleGreen},
    {"LOG_FATAL", 9, sdplat::kConsoleMagenta},
};
constexpr int kLevelCount = static_cast<int>(sizeof(kLevels) / sizeof(kLevels[0]));

// Writes into a record's text area; nothing ever goes past `end`.
class TextCursor {
public:
    TextCursor(char* pos, char* end) : m_pos(pos), m_end(end) {}

    // Keeps one byte for a terminating zero.
    void PutChar(char c) {
        if (Room() >= 2) {
            *m_pos++ = c;
        }
    }
    void PutText(const char* text, size_t len) {
        len = std::min(len, Room());
        memcpy(m_pos, text, len);
        m_pos += len;
    }
    void PutText(const char* text) { PutText(text, strlen(text)); }
    // Decimal, zero-padded to minWidth; only with more than 64 bytes of room.
    void PutNumber(uint64_t value, size_t minWidth) {
        if (Room() <= 64) {
            return;
        }
        static const char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        char digits[24];
        char* first = digits + sizeof(digits);
        do {
            const size_t pair = static_cast<size_t>(value % 100) * 2;
            value /= 100;
            *--first = kPairs[pair + 1];
            *--first = kPairs[pair];
        } while (value != 0);
        if (*first == '0' && first + 1 < digits + sizeof(digits)) {
            ++first;  // a leading zero of the first pair
        }
        size_t count = static_cast<size_t>(digits + sizeof(digits) - first);
        for (; count < minWidth; ++count) {
            PutChar('0');
        }
        PutText(first, static_cast<size_t>(digits + sizeof(digits) - first));
    }
    char* Position() const { return m_pos; }

private:
    size_t Room() const { return static_cast<size_t>(m_end - m_pos); }
    char* m_pos;
    char* m_end;
};

// Room for a prefix part: PutNumber writes only while more than 64 bytes are
// left, so a part is formatted into a buffer far larger than itself.
constexpr size_t kPartRoom = 160;

// "[yyyy-mm-dd hh:mm:ss." for a second, in local time.
size_t FormatSecond(int64_t seconds, char* out) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        local = tm{};
    }
    TextCursor text(out, out + kPartRoom);
    auto number = [&text](int64_t value, size_t width) {
        text.PutNumber(static_cast<uint64_t>(value < 0 ? 0 : value), width);
    };
    text.PutChar('[');
    number(static_cast<int64_t>(local.tm_year) + 1900, 4);
    text.PutChar('-');
    number(local.tm_mon + 1, 2);
    text.PutChar('-');
    number(local.tm_mday, 2);
    text.PutChar(' ');
    number(local.tm_hour, 2);
    text.PutChar(':');
    number(local.tm_min, 2);
    text.PutChar(':');
    number(local.tm_sec, 2);
    text.PutChar('.');
    return static_cast<size_t>(text.Position() - out);
}

// "] [tid] [" for a thread id.
size_t FormatThread(uint32_t threadId, char* out) {
    TextCursor text(out, out + kPartRoom);
    text.PutText("] [");
    text.PutNumber(threadId, 4);
    text.PutText("] [");
    return static_cast<size_t>(text.Position() - out);
}

// The prefix parts of the calling thread's last record: a burst of lines
// shares its second and always its thread, so only the milliseconds and the
// level change from line to line. Each part is computed afresh for a new
// second, which keeps the date right across midnight and daylight-saving
// changes.
struct PrefixParts {
    int64_t second = INT64_MIN;
    size_t secondLength = 0;
    char secondText[kPartRoom];
    bool hasThread = false;
    uint32_t threadId = 0;
    size_t threadLength = 0;
    char threadText[kPartRoom];
};

PrefixParts& PartsFor(int64_t second, uint32_t threadId) {
    thread_local PrefixParts parts;
    if (parts.second != second) {
        parts.secondLength = FormatSecond(second, parts.secondText);
        parts.second = second;
    }
    if (!parts.hasThread || parts.threadId != threadId) {
        parts.threadLength = FormatThread(threadId, parts.threadText);
        parts.threadId = threadId;
        parts.hasThread = true;
    }
    return parts;
}

// The calling thread's system id, asked of the kernel once per thread.
uint32_t CallingThreadId() {
    thread_local const uint32_t id = sdplat::ThreadId();
    return id;
}

// The back-pressure draw: a small generator per thread, seeded from the thread.
uint32_t DrawPercent() {
    thread_local std::minstd_rand generator(sdplat::ThreadId() * 2654435761u ^
                                            sdplat::TickCountMs());
    return static_cast<uint32_t>(generator() % 100u);
}

}  // namespace

void WriteRecordPrefix(LogRecord* record) {
    const PrefixParts& parts = PartsFor(record->time, record->threadId);
    size_t tagLength = 0;
    const char* tag = LevelTag(record->level, &tagLength);
    char* out = record->text;
    memcpy(out, parts.secondText, parts.secondLength);
    out += parts.secondLength;
    if (record->millis < 1000) {
        out[0] = static_cast<char>('0' + record->millis / 100);
        out[1] = static_cast<char>('0' + record->millis / 10 % 10);
        out[2] = static_cast<char>('0' + record->millis % 10);
        out += 3;
    } else {
        TextCursor wide(out, record->text + LOG_TEXT_SIZE);
        wide.PutNumber(record->millis, 3);
        out = wide.Position();
    }
    memcpy(out, parts.threadText, parts.threadLength);
    out += parts.threadLength;
    memcpy(out, tag, tagLength);
    out += tagLength;
    memcpy(out, "] ", 2);
    out += 2;
    record->len = static_cast<int32_t>(out - record->text);
}

namespace {

const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

// The base name of a source path and its length. Log sites pass the same
// literal again and again, so the last answer is kept per thread.
const char* BaseNameOf(const char* file, size_t* length) {
    thread_local const char* lastFile = nullptr;
    thread_local const char* lastBase = nullptr;
    thread_local size_t lastLength = 0;
    if (file != lastFile) {
        lastBase = BaseName(file);
        lastLength = strlen(lastBase);
        lastFile = file;
    }
    *length = lastLength;
    return lastBase;
}

// Appends " [file:line] [tag]" when all of it fits before the cut; a suffix
// that does not fit is left out whole rather than cut in the middle.
void AppendFileLine(LogRecord* record, const char* file, int line, uint32_t tag) {
    char numbers[128];
    TextCursor digits(numbers, numbers + sizeof(numbers));
    digits.PutChar(':');
    digits.PutNumber(static_cast<uint64_t>(static_cast<int64_t>(line)), 0);
    digits.PutText("] [");
    digits.PutNumber(tag, 0);
    digits.PutChar(']');
    size_t baseLength = 0;
    const char* base = BaseNameOf(file, &baseLength);
    const size_t numbersLength = static_cast<size_t>(digits.Position() - numbers);
    const size_t needed = 2 + baseLength + numbersLength;
    if (static_cast<size_t>(record->len) + needed > static_cast<size_t>(LOG_LINE_CUT)) {
        return;
    }
    char* out = record->text + record->len;
    memcpy(out, " [", 2);
    memcpy(out + 2, base, baseLength);
    memcpy(out + 2 + baseLength, numbers, numbersLength);
    record->len += static_cast<int32_t>(needed);
}

}  // namespace

namespace {

// A counter that only the writer thread changes needs no locked add.
void AddWriterCount(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

uint32_t BackPressureDelayMs(size_t queued) {
    if (queued <= kBackPressureStart) {
        return 0;
    }
    const uint64_t ms = (static_cast<uint64_t>(queued) - kBackPressureStart) * 100u / 20000u;
    return static_cast<uint32_t>(std::min<uint64_t>(ms, 100u));
}

uint64_t LimitSizeBytes(int32_t megabytes) {
    constexpr uint64_t kMegabyte = 1048576u;
    if (megabytes <= 0) {
        // What "no limit" (-1) has always meant: 4 GiB less one megabyte.
        return 4294967296u - kMegabyte;
    }
    return static_cast<uint64_t>(megabytes) * kMegabyte;
}

std::string ProcessNameFromPath(const std::string& path) {
    if (path.empty()) {
        return "process";
    }
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name.empty() ? std::string("process") : name;
}

const char* LevelTag(int level, size_t* length) {
    // A level outside the table prints as the nearest one rather than
    // reading past the table.
    const int index = std::clamp(level, 0, kLevelCount - 1);
    *length = kLevels[index].length;
    return kLevels[index].tag;
}

// ---------------------------------------------------------------------------
// Support classes.

ThreadHelper::~ThreadHelper() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool ThreadHelper::Start() {
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        LogSelfMessage(sdplat::kConsolePlain, "logger: create logger thread error! \r\n");
        return false;
    }
    return true;
}

bool ThreadHelper::Join() {
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) {
        return false;
    }
    m_thread.join();
    return true;
}

bool SemHelper::Wait() {
    return m_sem.try_acquire_for(std::chrono::milliseconds(kStartWaitMs));
}

// ---------------------------------------------------------------------------
// Construction, start and stop.

LogManager::LogManager(WallClock clock) : m_clock(std::move(clock)) {
    char pidText[16];
    snprintf(pidText, sizeof(pidText), "%06u", sdplat::ProcessId());
    m_processIdText = pidText;
    m_processName = ProcessNameFromPath(sdplat::ExecutablePath());
    m_loggers[0].key = "Debug";
    m_loggers[0].name = "Debug";
    m_loggers[0].enable.store(true);
    m_keyMap["Debug"] = 0;
}

LogManager::~LogManager() {
    Stop();
    // Nothing should be left once the writer drained; release whatever is.
    FreeQueued(m_sharedQueue, 0);
    FreeQueued(m_writerQueue, m_writerNext);
    for (LogRecord* record : m_writerDone) {
        delete record;
    }
    m_writerDone.clear();
    for (LoggerState& logger : m_loggers) {
        if (logger.file != nullptr) {
            fclose(logger.file);
            logger.file = nullptr;
        }
    }
    FreePool();
}

bool LogManager::Start() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (m_running.load() || Joinable()) {
        LogSelfMessage(sdplat::kConsoleMagenta, "logger already start \r\n");
        return false;
    }
    {
        LockGuard guard(m_queueLock);
        m_stopRequested.store(false);
        m_writerAlive = true;
    }
    if (!ThreadHelper::Start()) {
        LockGuard guard(m_queueLock);
        m_writerAlive = false;
        return false;
    }
    return m_startSem.Wait();
}

bool LogManager::Stop() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (!Joinable()) {
        return false;
    }
    LogSelfMessage(sdplat::kConsoleMagenta, "logger stopping \r\n");
    {
        // Under the queue lock, so that no push can slip in behind the
        // writer's last look at the queue.
        LockGuard guard(m_queueLock);
        m_running.store(false);
        m_stopRequested.store(true);
    }
    WakeWriter();
    Join();
    FreePool();
    return true;
}

void LogManager::FreePool() {
    std::vector<LogRecord*> pool;
    std::vector<LogRecord*> reserve;
    {
        LockGuard guard(m_poolLock);
        pool.swap(m_pool);
        reserve.swap(m_reserve);
    }
    for (LogRecord* record : pool) {
        delete record;
    }
    for (LogRecord* record : reserve) {
        delete record;
    }
}

void LogManager::ReleaseReserve() {
    std::vector<LogRecord*> reserve;
    {
        LockGuard guard(m_poolLock);
        if (m_reserve.empty()) {
            return;
        }
        reserve.swap(m_reserve);
    }
    for (LogRecord* record : reserve) {
        delete record;
    }
}

void LogManager::FreeQueued(std::vector<LogRecord*>& queue, size_t from) {
    for (size_t i = from; i < queue.size(); ++i) {
        delete queue[i];
    }
    queue.clear();
    m_queueLength.store(m_sharedQueue.size());
}

size_t LogManager::PoolSize() {
    LockGuard guard(m_poolLock);
    return m_pool.size();
}

// ---------------------------------------------------------------------------
// The log call.

bool LogManager::ValidId(int id) const {
    return id >= 0 && id <= m_lastId.load(std::memory_order_acquire);
}

bool LogManager::Accepts(int id, int level) const {
    if (!ValidId(id) || !m_running.load(std::memory_order_relaxed)) {
        return false;
    }
    const LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    return logger.enable.load(std::memory_order_relaxed) &&
           level >= logger.level.load(std::memory_order_relaxed);
}

bool LogManager::CanLog(int id, int level) {
    if (!Accepts(id, level)) {
        return false;
    }
    const uint32_t delayMs = BackPressureDelayMs(m_queueLength.load(std::memory_order_relaxed));
    if (delayMs == 0 || DrawPercent() >= delayMs) {
        return true;
    }
    if (delayMs > 50) {
        LockGuard guard(m_queueLock);
        if (m_sharedQueue.size() <= kBackPressureStart) {
            return true;
        }
    }
    // Slow the caller so that the writer catches up; the line is never refused.
    sdplat::SleepMs(delayMs);
    return true;
}

// The most recently returned record of the pool, else one of the reserve,
// else null.
LogRecord* LogManager::TakePooledRecord() {
    LockGuard guard(m_poolLock);
    std::vector<LogRecord*>& from = !m_pool.empty() ? m_pool : m_reserve;
    if (from.empty()) {
        return nullptr;
    }
    LogRecord* record = from.back();
    from.pop_back();
    return record;
}

LogRecord* LogManager::MakeLogRecord(int id, int level) {
    LogRecord* record = TakePooledRecord();
    if (record == nullptr) {
        record = new (std::nothrow) LogRecord;
        if (record == nullptr) {
            return nullptr;  // the line is dropped
        }
    }
    record->id = id;
    record->level = level;
    record->type = 0;
    record->typeValue = 0;
    record->len = 0;
    const sdplat::WallTime now = m_clock();
    record->time = now.seconds;
    record->millis = now.millis % 1000u;
    record->threadId = CallingThreadId();
    WriteRecordPrefix(record);
    return record;
}

void LogManager::FreeLogRecord(LogRecord* record) {
    if (record != nullptr) {
        ReturnRecords(&record, 1);
    }
}

// The pool takes records up to its 200; the reserve takes the rest until the
// writer's next quiet pause. Records the reserve cannot take are freed.
void LogManager::ReturnRecords(LogRecord* const* records, size_t count) {
    size_t kept = 0;
    {
        LockGuard guard(m_poolLock);
        for (; kept < count && m_pool.size() < kRecordPoolMax; ++kept) {
            m_pool.push_back(records[kept]);
        }
        try {
            m_reserve.insert(m_reserve.end(), records + kept, records + count);
            kept = count;
        } catch (const std::bad_alloc&) {
        }
    }
    for (; kept < count; ++kept) {
        delete records[kept];
    }
}

bool LogManager::PushLog(LogRecord* record, const char* file, int line, uint32_t tag) {
    if (record == nullptr) {
        return false;
    }
    if (!Accepts(record->id, record->level)) {
        FreeLogRecord(record);
        return false;
    }
    // A record that came back from a caller is trusted no further than its
    // area, and is a text line whatever its type field says.
    record->len = std::clamp(record->len, 0, LOG_TEXT_SIZE);
    record->type = 0;
    record->typeValue = 0;
    if (file != nullptr &&
        m_loggers[static_cast<size_t>(record->id)].fileline.load(std::memory_order_relaxed)) {
        AppendFileLine(record, file, line, tag);
    }
    if (record->len + 3 > LOG_TEXT_SIZE) {
        record->len = LOG_LINE_CUT;
    }
    memcpy(record->text + record->len, "\r\n", 3);
    record->len += 2;
    NotifyLogTap(record->level, record->text, record->len);
    size_t queued = 0;
    {
        LockGuard guard(m_queueLock);
        if (m_running.load(std::memory_order_relaxed)) {
            m_sharedQueue.push_back(record);
            queued = m_sharedQueue.size();
            m_queueLength.store(queued, std::memory_order_relaxed);
            // Only pushes under this lock change it.
            m_pushCount.store(m_pushCount.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
        }
    }
    if (queued == 0) {
        FreeLogRecord(record);  // the logger stopped meanwhile
        return false;
    }
    if (queued % kWakeWriterAt == 0) {
        WakeWriter();
        // Give the writer its turn now rather than at the end of this
        // thread's time slice, and again each time as many lines more wait:
        // on a busy or single processor the lines would otherwise pile up by
        // the thousand, each in a record of its own.
        std::this_thread::yield();
    }
    return true;
}

bool LogManager::IsLoggerEnabled(int id) {
    return ValidId(id) && m_loggers[static_cast<size_t>(id)].enable.load();
}

int32_t LogManager::GetActiveLoggerCount() {
    const int32_t last = m_lastId.load(std::memory_order_acquire);
    int32_t count = 0;
    for (int32_t id = 0; id <= last; ++id) {
        count += m_loggers[static_cast<size_t>(id)].enable.load() ? 1 : 0;
    }
    return count;
}

// ---------------------------------------------------------------------------
// The writer thread.

void LogManager::Run() {
    {
        LockGuard guard(m_queueLock);
        if (!m_stopRequested.load()) {
            m_running.store(true);
        }
    }
    m_startSem.Post();
    m_pendingFlush.fill(0);
    int64_t lastUpdateCheck = m_clock().seconds;
    for (;;) {
        LogRecord* record = TakeNextRecord();
        if (record != nullptr) {
            WriteRecord(record);
            continue;
        }
        ReturnHandled();
        IdlePass();
        if (SleepWhileIdle()) {
            ReleaseReserve();  // the burst is over
        }
        if (m_stopRequested.load() && FinishIfDrained()) {
            return;
        }
        const int32_t interval = m_autoUpdateSeconds.load();
        const int64_t now = m_clock().seconds;
        if (now < lastUpdateCheck) {
            lastUpdateCheck = now;  // the wall clock was set back: count from here
        }
        if (interval != 0 && now - lastUpdateCheck > interval) {
            UpdateConfig();
            lastUpdateCheck = now;
        }
    }
}

void LogManager::Handled(LogRecord* record) {
    try {
        m_writerDone.push_back(record);
    } catch (const std::bad_alloc&) {
        FreeLogRecord(record);
    }
}

// Handled records go back to the pool in batches, one lock for many.
void LogManager::ReturnHandled() {
    if (!m_writerDone.empty()) {
        ReturnRecords(m_writerDone.data(), m_writerDone.size());
        m_writerDone.clear();
    }
}

LogRecord* LogManager::TakeNextRecord() {
    constexpr size_t kReturnBatch = 64;
    if (m_writerNext == m_writerQueue.size()) {
        m_writerQueue.clear();
        m_writerNext = 0;
    }
    if (m_writerDone.size() >= kReturnBatch || m_writerQueue.empty()) {
        ReturnHandled();
    }
    if (m_writerQueue.empty() && m_queueLength.load(std::memory_order_relaxed) != 0) {
        // One lock per batch: the whole shared queue moves over at once.
        LockGuard guard(m_queueLock);
        m_writerQueue.swap(m_sharedQueue);
        m_queueLength.store(0, std::memory_order_relaxed);
    }
    if (m_writerNext == m_writerQueue.size()) {
        return nullptr;
    }
    return m_writerQueue[m_writerNext++];
}

void LogManager::WriteRecord(LogRecord* record) {
    const int id = record->id;
    if (!ValidId(id)) {
        Handled(record);
        return;
    }
    LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    const int32_t len = std::clamp(record->len, 0, LOG_TEXT_SIZE);
    if (record->type != 0) {
        ApplyAttribute(id, record->type, record->typeValue,
                       std::string(record->text, static_cast<size_t>(len)));
        if (record->type == kAttrEnable || record->type == kAttrLevel) {
            logger.queuedEnableOrLevel.fetch_sub(1);  // after the new value is in place
        }
        if (logger.file != nullptr) {
            // The next line opens a file under the new settings.
            fclose(logger.file);
            logger.file = nullptr;
        }
        Handled(record);
        return;
    }
    AddWriterCount(m_popCount, 1);
    if (!logger.enable.load() || record->level < logger.level.load()) {
        Handled(record);
        return;
    }
    WriteLine(id, logger, record);
    Handled(record);
}

void LogManager::WriteLine(int id, LoggerState& logger, LogRecord* record) {
    const size_t len = static_cast<size_t>(std::clamp(record->len, 0, LOG_TEXT_SIZE));
    if (logger.display.load()) {
        ShowOnConsole(record->level, record->text, len);
    }
    sdplat::DebuggerOutput(record->text, len);
    if (logger.outfile.load()) {
        if (!openLogger(record)) {
            return;  // shown, but not filed: not counted
        }
        if (logger.file != nullptr && len != 0) {
            // The file is the writer's alone: no stream lock is needed.
            if (fwrite_unlocked(record->text, 1, len, logger.file) < len) {
                fclose(logger.file);  // the next line opens it again
                logger.file = nullptr;
            }
        }
        logger.bytesWritten += len;
        ++m_pendingFlush[static_cast<size_t>(id)];
    }
    AddWriterCount(m_writeCount, 1);
    AddWriterCount(m_writeBytes, len);
}

void LogManager::ShowOnConsole(int level, const char* text, size_t len) {
    if (level >= kLevelInfo && level <= kLevelFatal) {
        // Coloured lines go out whole, one at a time; with no console at all
        // they are not printed.
        LockGuard guard(m_colourLock);
        if (sdplat::ConsoleAvailable()) {
            sdplat::ConsoleWrite(kLevels[level].colour, text, len);
        }
        return;
    }
    sdplat::ConsoleWrite(sdplat::kConsolePlain, text, len);
}

void LogManager::IdlePass() {
    const int32_t last = m_lastId.load(std::memory_order_acquire);
    for (int32_t id = 0; id <= last; ++id) {
        LoggerState& logger = m_loggers[static_cast<size_t>(id)];
        if (logger.enable.load()) {
            if (m_pendingFlush[static_cast<size_t>(id)] > 0) {
                if (logger.file != nullptr) {
                    fflush(logger.file);
                }
                m_pendingFlush[static_cast<size_t>(id)] = 0;
            }
        } else if (logger.file != nullptr) {
            closeLogger(id);
        }
    }
}

bool LogManager::SleepWhileIdle() {
    std::unique_lock<std::mutex> idle(m_idleLock);
    m_idleWake.wait_for(idle, std::chrono::milliseconds(kIdleSleepMs), [this] {
        return m_stopRequested.load() ||
               m_queueLength.load(std::memory_order_relaxed) >= kWakeWriterAt;
    });
    return m_queueLength.load(std::memory_order_relaxed) == 0;
}

void LogManager::WakeWriter() {
    std::lock_guard<std::mutex> idle(m_idleLock);
    m_idleWake.notify_all();
}

bool LogManager::FinishIfDrained() {
    {
        LockGuard guard(m_queueLock);
        if (!m_sharedQueue.empty()) {
            return false;
        }
    }
    // The enable switches stay as they are, so that a later Start logs again.
    const int32_t last = m_lastId.load(std::memory_order_acquire);
    for (int32_t id = 0; id <= last; ++id) {
        if (m_loggers[static_cast<size_t>(id)].file != nullptr) {
            closeLogger(id);
        }
    }
    LockGuard guard(m_queueLock);
    if (!m_sharedQueue.empty()) {
        return false;  // a setting arrived meanwhile: apply it first
    }
    m_writerAlive = false;
    return true;
}

}  // namespace alog
}  // namespace Orlimar
