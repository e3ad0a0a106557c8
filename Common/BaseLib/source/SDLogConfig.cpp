// The logger's configuration: creating and finding loggers, the setters and
// their attribute records, and the ini-style configuration text (every section
// a logger), read once at start and again by the writer's hot update.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "SDLogManager.h"

namespace Orlimar {
namespace alog {

namespace {

// The configuration's own errors stand between two banner lines.
void PrintConfigError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Each of the three lines goes through LogSelfMessage or LogSelfMessageV, so
// ShowSelfMessages(false) silences the banners as well as the message between them.
void PrintConfigError(const char* format, ...) {
    LogSelfMessage(sdplat::kConsolePlain, " !!! !!! !!! !!!\r\n");
    va_list args;
    va_start(args, format);
    LogSelfMessageV(sdplat::kConsolePlain, format, args);
    va_end(args);
    LogSelfMessage(sdplat::kConsolePlain, " !!! !!! !!! !!!\r\n");
}

// Takes the text by value and lowers it in place; the cast to unsigned char keeps bytes above 0x7F
// from reaching std::tolower as negative values, which is undefined.
std::string ToLower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// "false" and "0" switch off; anything else, an empty value too, switches on.
bool ParseSwitch(const std::string& lowerValue) {
    return !(lowerValue == "false" || lowerValue == "0");
}

// Only an exact match of the whole lowered word counts. An unknown word returns false and leaves
// *level untouched, so a bad "level=" line keeps the level already in the config.
bool ParseLevel(const std::string& lowerValue, int32_t* level) {
    static const std::pair<const char*, int32_t> kWords[] = {
        {"trace", kLevelTrace}, {"all", kLevelTrace},   {"debug", kLevelDebug},
        {"info", kLevelInfo},   {"warn", kLevelWarn},   {"warning", kLevelWarn},
        {"error", kLevelError}, {"alarm", kLevelAlarm}, {"fatal", kLevelFatal},
    };
    for (const auto& [word, value] : kWords) {
        if (lowerValue == word) {
            *level = value;
            return true;
        }
    }
    return false;
}

// A leading decimal integer, read as far as it goes; 0 when there is none.
// Values beyond 32 bits are held at the nearest bound instead of wrapping.
int64_t ParseLeadingInteger(const std::string& text, int64_t low, int64_t high) {
    // Only the very first character may be a sign; a bare "-" or "+" reads no digits and gives 0.
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Unsigned, so that the step past the bound cannot overflow: value stays
    // at most high + 1 <= INT64_MAX / 10 + 1, and ten times that fits.
    const uint64_t cap = static_cast<uint64_t>(high) + 1;
    uint64_t value = 0;
    // Stops at the first non-digit, so "10mb" gives 10. With high = INT32_MAX the cap is
    // 2147483648: "99999999999" climbs past it, is held at the cap, and the clamp brings it to
    // 2147483647; "-99999999999" gives -2147483648, exactly INT32_MIN.
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[pos] - '0'), cap);
    }
    // The value is at most high + 1, so the cast to int64_t and the negation cannot overflow.
    const auto magnitude = static_cast<int64_t>(value);
    return std::clamp<int64_t>(negative ? -magnitude : magnitude, low, high);
}

// Path and name keep their case and spacing inside; every other value is lowered first, so "TRUE"
// or "Info" match. Values that do not parse leave the field as it was, except the switches, which
// turn on.
void ApplyConfigKey(const std::string& lowerKey, const std::string& value, LoggerConfig* config) {
    if (lowerKey == "path") {
        config->path = value;
        return;
    }
    if (lowerKey == "name") {
        config->name = value;
        return;
    }
    const std::string lowerValue = ToLower(value);
    if (lowerKey == "level") {
        ParseLevel(lowerValue, &config->level);
    } else if (lowerKey == "display") {
        config->display = ParseSwitch(lowerValue);
    } else if (lowerKey == "outfile") {
        config->outfile = ParseSwitch(lowerValue);
    } else if (lowerKey == "monthdir") {
        config->monthdir = ParseSwitch(lowerValue);
    } else if (lowerKey == "limitsize") {
        // Bounded to the int32_t range, so the narrowing cast keeps the value unchanged.
        config->limitsize =
            static_cast<int32_t>(ParseLeadingInteger(lowerValue, INT32_MIN, INT32_MAX));
    } else if (lowerKey == "fileline") {
        config->fileline = ParseSwitch(lowerValue);
    } else if (lowerKey == "enable") {
        config->enable = ParseSwitch(lowerValue);
    } else if (lowerKey == "reserve") {
        config->reserveTime = ParseLeadingInteger(lowerValue, INT64_MIN / 10, INT64_MAX / 10);
    }
    // Other keys are ignored.
}

// currentKey carries the section across lines: a header sets it, and each key=value line after it
// goes into that section's config.
void ParseConfigLine(const std::string& line, int lineNumber, std::string* currentKey,
                     LoggerConfigMap* configs) {
    auto [key, value] = SplitKeyValue(line);
    // A line with no '=' comes back whole as the key. The key is empty only for an empty line or
    // one starting with '='; a blank line is caught after trimming.
    if (key.empty()) {
        return;
    }
    key = TrimConfigText(key);
    value = TrimConfigText(value);
    if (key.empty() || key[0] == '#') {
        return;
    }
    // A header has no '=' in the usual form and is seen through the key. "[a]=x" is also a header,
    // and its value is ignored.
    if (key[0] == '[') {
        // The extra "[]" strips brackets along with white space at both ends, so "[ Net ]" gives
        // "Net" and "[]" gives an empty key.
        std::string section = TrimConfigText(key, "[]");
        *currentKey = ToLower(section) == "debug" ? std::string("Debug") : section;
        auto found = configs->find(*currentKey);
        if (found == configs->end()) {
            LoggerConfig fresh;
            fresh.key = *currentKey;
            fresh.name = *currentKey;
            configs->emplace(*currentKey, fresh);
        } else {
            // The existing entry is kept, and currentKey still points at it, so the keys that
            // follow update it.
            LogSelfMessage(sdplat::kConsolePlain,
                           "logger configure warning: duplicate logger key:[%s] at line: %d \r\n",
                           currentKey->c_str(), lineNumber);
        }
        return;
    }
    // Before the first header currentKey is empty. The lookup then fails, and the line is reported
    // and skipped.
    auto found = configs->find(*currentKey);
    if (found == configs->end()) {
        LogSelfMessage(sdplat::kConsolePlain,
                       "logger configure warning: not found current logger name:[%s] at "
                       "line:%d, key=%s, value=%s \r\n",
                       currentKey->c_str(), lineNumber, key.c_str(), value.c_str());
        return;
    }
    // Only the key is lowered here, so "Level", "LEVEL" and "level" all match. ApplyConfigKey
    // decides whether the value is lowered.
    ApplyConfigKey(ToLower(key), value, &found->second);
}

}  // namespace

// Drops a UTF-8 byte order mark only at the start of the text, then trims white space plus any
// extra characters from both ends: "  x \r" gives "x".
std::string TrimConfigText(const std::string& text, const char* extra) {
    std::string drop = "\r\n\t ";
    drop += extra != nullptr ? extra : "";
    size_t begin = 0;
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        begin = 3;
    }
    const size_t first = text.find_first_not_of(drop, begin);
    // Text made only of dropped characters gives an empty string.
    if (first == std::string::npos) {
        return std::string();
    }
    // A kept character exists from first onward, so last >= first and the length cannot underflow.
    const size_t last = text.find_last_not_of(drop);
    return text.substr(first, last - first + 1);
}

// Splits at the first '=', so values may contain '=': "path=a=b" gives "path" and "a=b".
std::pair<std::string, std::string> SplitKeyValue(const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        return {line, std::string()};
    }
    return {line.substr(0, equals), line.substr(equals + 1)};
}

LoggerConfigMap ParseConfigText(const std::string& text) {
    LoggerConfigMap configs;
    std::string currentKey;
    int lineNumber = 1;
    size_t start = 0;
    // Every carriage return and every line feed ends a line, so "\r\n"
    // counts as two lines.
    for (size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '\r' || text[pos] == '\n') {
            ParseConfigLine(text.substr(start, pos - start), lineNumber, &currentKey, &configs);
            ++lineNumber;
            start = pos + 1;
        }
    }
    // Parses the text after the last line break, so a final line without a newline is still read;
    // a trailing newline leaves an empty piece, which is skipped.
    ParseConfigLine(text.substr(start), lineNumber, &currentKey, &configs);
    return configs;
}

// ---------------------------------------------------------------------------
// Loggers.

int LogManager::CreateLogger(const char* key) {
    if (key == nullptr) {
        return -1;
    }
    // The key is trimmed, so " Net " and "Net" name the same logger.
    const std::string trimmed = TrimConfigText(key);
    if (trimmed.empty()) {
        return -1;  // a logger needs a key to be found by
    }
    std::lock_guard<std::mutex> guard(m_configLock);
    // Creating an existing key returns its id, so repeated calls give one logger.
    auto found = m_keyMap.find(trimmed);
    if (found != m_keyMap.end()) {
        return found->second;
    }
    // Ids are handed out in order from m_lastId + 1, under m_configLock, so two creators cannot
    // take the same slot. The last id that can be used is LOGGER_MAX - 1.
    const int32_t id = m_lastId.load() + 1;
    if (id >= LOGGER_MAX) {
        LogSelfMessage(sdplat::kConsoleMagenta,
                       "logger: CreateLogger can not create|writeover, because loggerid need < "
                       "LOGGER_MAX! \r\n");
        return -1;
    }
    // The slot's fields are filled before m_lastId is stored.
    LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    logger.key = trimmed;
    logger.name = trimmed;
    logger.enable.store(true);
    m_keyMap[trimmed] = id;
    m_lastId.store(id, std::memory_order_release);  // publishes the slot to other threads
    return id;
}

// The key is looked up exactly as given, without the trimming CreateLogger applies.
int LogManager::FindLogger(const char* key) {
    if (key == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_configLock);
    auto found = m_keyMap.find(key);
    return found == m_keyMap.end() ? -1 : found->second;
}

// ---------------------------------------------------------------------------
// Setters.

bool LogManager::EnableLogger(int id, bool enable) {
    if (!ValidId(id)) {
        return false;
    }
    LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    // Turning on is applied at once only when no enable or level change is queued. Otherwise it is
    // queued behind the pending one, so the changes land in the order they were made. Turning off
    // is always queued.
    if (enable && logger.queuedEnableOrLevel.load() == 0) {
        logger.enable.store(true);  // lets more through: no line is disturbed
        return true;
    }
    return PushAttribute(id, kAttrEnable, enable ? 1 : 0, "", 0);
}

bool LogManager::SetLoggerName(int id, const char* name) {
    if (!ValidId(id) || name == nullptr || name[0] == '\0') {
        return false;
    }
    return PushAttribute(id, kAttrName, 0, name, strlen(name));
}

// A trailing separator is added when missing: "logs" becomes "logs/", while "logs\\" is kept as it
// is.
bool LogManager::SetLoggerPath(int id, const char* path) {
    if (!ValidId(id) || path == nullptr || path[0] == '\0') {
        return false;
    }
    std::string directory = path;
    if (directory.back() != '/' && directory.back() != '\\') {
        directory += '/';
    }
    return PushAttribute(id, kAttrPath, 0, directory.data(), directory.size());
}

bool LogManager::SetLoggerLevel(int id, int level) {
    if (!ValidId(id)) {
        return false;
    }
    LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    // Keeping or lowering the level is stored at once when nothing is queued. With the level at 3,
    // setting 1 applies directly, while setting 5 goes through the queue.
    if (logger.queuedEnableOrLevel.load() == 0 && level <= logger.level.load()) {
        logger.level.store(level);  // lowering lets more through: no line is disturbed
        return true;
    }
    return PushAttribute(id, kAttrLevel, level, "", 0);
}

bool LogManager::SetLoggerFileLine(int id, bool enable) {
    return ValidId(id) && PushAttribute(id, kAttrFileLine, enable ? 1 : 0, "", 0);
}

bool LogManager::SetLoggerDisplay(int id, bool enable) {
    return ValidId(id) && PushAttribute(id, kAttrDisplay, enable ? 1 : 0, "", 0);
}

bool LogManager::SetLoggerOutFile(int id, bool enable) {
    return ValidId(id) && PushAttribute(id, kAttrOutFile, enable ? 1 : 0, "", 0);
}

bool LogManager::SetLoggerLimitSize(int id, int32_t megabytes) {
    // A limit of 0 is sent as -1, so a config line "limitsize=0" also ends up as -1.
    return ValidId(id) && PushAttribute(id, kAttrLimitSize, megabytes == 0 ? -1 : megabytes, "", 0);
}

bool LogManager::SetLoggerMonthDir(int id, bool enable) {
    return ValidId(id) && PushAttribute(id, kAttrMonthDir, enable ? 1 : 0, "", 0);
}

bool LogManager::SetLoggerReserveTime(int id, int32_t seconds) {
    // A negative time is stored as 0 when the attribute is applied.
    return ValidId(id) && PushAttribute(id, kAttrReserveTime, seconds, "", 0);
}

bool LogManager::SetAutoUpdate(int32_t seconds) {
    // Only stores the period and always succeeds.
    m_autoUpdateSeconds.store(seconds);
    return true;
}

bool LogManager::PushAttribute(int id, int32_t code, int32_t value, const char* text, size_t len) {
    // Text must be shorter than LOG_TEXT_SIZE to fit in the record.
    if (!ValidId(id) || len >= static_cast<size_t>(LOG_TEXT_SIZE)) {
        return false;
    }
    // The attribute travels in an ordinary log record; type and typeValue carry the code and value
    // in place of a line.
    LogRecord* record = MakeLogRecord(id, kLevelDebug);
    if (record == nullptr) {
        return false;
    }
    record->type = code;
    record->typeValue = value;
    // The text is copied without a terminator; len gives its length.
    memcpy(record->text, text, len);
    record->len = static_cast<int32_t>(len);
    bool applied = false;
    {
        LockGuard guard(m_queueLock);
        if (m_writerAlive) {
            // Applied by the writer between the lines around it.
            if (code == kAttrEnable || code == kAttrLevel) {
                // Counted so that the direct paths in EnableLogger and SetLoggerLevel are skipped
                // while such a change is pending.
                m_loggers[static_cast<size_t>(id)].queuedEnableOrLevel.fetch_add(1);
            }
            m_sharedQueue.push_back(record);
            m_queueLength.store(m_sharedQueue.size(), std::memory_order_relaxed);
            // The queue now holds the record, and true means queued, not yet applied.
            return true;
        }
        // No writer: applied at once, under the lock that Start takes to
        // bring the writer up, so the two never overlap.
        applied = ApplyAttribute(id, code, value, std::string(text, len));
    }
    // The record is freed here only on the direct path, where the queue never took it.
    FreeLogRecord(record);
    return applied;
}

bool LogManager::ApplyAttribute(int id, int32_t code, int32_t value, const std::string& text) {
    if (!ValidId(id)) {
        return false;
    }
    LoggerState& logger = m_loggers[static_cast<size_t>(id)];
    // Returns true for any valid id, even when the code is unknown and nothing changes.
    switch (code) {
        case kAttrEnable:
            logger.enable.store(value != 0);
            break;
        case kAttrName:
            logger.name = text;
            break;
        case kAttrPath:
            logger.path = text;
            break;
        case kAttrLevel:
            logger.level.store(value);
            break;
        case kAttrFileLine:
            logger.fileline.store(value != 0);
            break;
        case kAttrDisplay:
            logger.display.store(value != 0);
            break;
        case kAttrOutFile:
            logger.outfile.store(value != 0);
            break;
        case kAttrLimitSize:
            logger.limitsize.store(value);
            break;
        case kAttrMonthDir:
            logger.monthdir.store(value != 0);
            break;
        case kAttrReserveTime:
            logger.reserveTime.store(value < 0 ? 0 : value);
            break;
        default:
            break;  // an unknown code changes nothing
    }
    return true;
}

// ---------------------------------------------------------------------------
// Configuration text.

bool LogManager::Config(const char* path) {
    if (path == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_configLock);
        // Only the first call with a non-null path is taken; every later call fails, even if the
        // first file could not be read.
        if (!m_configPath.empty()) {
            PrintConfigError(
                " !!! !!! logger configure error: too many calls to Config. the old config "
                "file=%s,  the new config file=%s !!! !!! \r\n",
                m_configPath.c_str(), path);
            return false;
        }
        // Kept even when the file cannot be read: the hot update keeps trying.
        m_configPath = path;
    }
    std::string text;
    if (!ReadConfigFile(path, &text)) {
        return false;
    }
    // firstConfig is true, so sections without a logger create one.
    return ApplyConfigText(text, true);
}

bool LogManager::ConfigFromString(const char* text) {
    // The path is not recorded, so a later Config call is still accepted, and UpdateConfig does
    // not reread this text.
    return text != nullptr && ApplyConfigText(text, true);
}

bool LogManager::UpdateConfig() {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(m_configLock);
        // The path is copied under the lock; the file is then read without holding it.
        path = m_configPath;
    }
    if (path.empty()) {
        return false;
    }
    std::string text;
    if (!ReadConfigFile(path, &text)) {
        return false;
    }
    // An update only changes loggers that exist.
    return ApplyConfigText(text, false);
}

bool LogManager::ReadConfigFile(const std::string& path, std::string* text) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        PrintConfigError(" !!! !!! logger load config file error. filename=%s  !!! !!! \r\n",
                         path.c_str());
        return false;
    }
    char chunk[512];
    size_t got = 0;
    text->clear();
    // Reads 512-byte chunks until a short read, which means end of file or an error; in both cases
    // the text read so far is kept.
    do {
        got = fread(chunk, 1, sizeof(chunk), file);
        text->append(chunk, got);
    } while (got == sizeof(chunk));
    fclose(file);
    text->resize(strnlen(text->c_str(), text->size()));  // up to the first zero byte
    return true;
}

bool LogManager::ApplyConfigText(const std::string& text, bool firstConfig) {
    {
        // The whole text is compared: any real change is applied, and an
        // empty text (equal to the initial one) never is.
        std::lock_guard<std::mutex> guard(m_configLock);
        // m_lastConfigText is shared by Config, ConfigFromString and UpdateConfig. Text equal to
        // the last applied text, from any of them, is not parsed again.
        if (text == m_lastConfigText) {
            return true;
        }
        m_lastConfigText = text;
    }
    // Parsed outside m_configLock, which FindLogger and CreateLogger take for themselves.
    const LoggerConfigMap configs = ParseConfigText(text);
    for (const auto& [key, config] : configs) {
        int id = FindLogger(key.c_str());
        if (id == -1) {
            if (!firstConfig) {
                continue;  // an update changes only loggers that exist
            }
            // If another thread created the key after FindLogger, CreateLogger returns that same
            // id.
            id = CreateLogger(key.c_str());
            // Fails for an empty key, such as from "[]", or once LOGGER_MAX is reached; that
            // section is then skipped.
            if (id == -1) {
                continue;
            }
        }
        ApplyLoggerConfig(id, config);
    }
    return true;
}

void LogManager::ApplyLoggerConfig(int id, const LoggerConfig& config) {
    // Each setter either applies at once or queues. A section without a path makes SetLoggerPath
    // fail and leaves the old path in place, and the name is never empty because it starts as the
    // section key.
    EnableLogger(id, config.enable);
    SetLoggerName(id, config.name.c_str());
    SetLoggerPath(id, config.path.c_str());
    SetLoggerLevel(id, config.level);
    SetLoggerFileLine(id, config.fileline);
    SetLoggerDisplay(id, config.display);
    SetLoggerOutFile(id, config.outfile);
    SetLoggerLimitSize(id, config.limitsize);
    SetLoggerMonthDir(id, config.monthdir);
}

}  // namespace alog
}  // namespace Orlimar
