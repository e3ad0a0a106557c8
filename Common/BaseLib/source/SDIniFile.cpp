#include "SDIniFile.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>

#include "SDCommon.h"
#include "SDLog.h"

namespace {

const char kConfigSection[] = "Config";
const char kByteOrderMark[] = "\xEF\xBB\xBF";

enum class LineRead { kLine, kTooLong, kEnd };

// One line without its line feed and without one carriage return before it,
// as files written on Windows end their lines. At most SD_INI_LINE_MAX
// characters are kept; the rest of a longer line is consumed and dropped,
// so the next read starts on the next line.
LineRead ReadLine(FILE* file, std::string& line) {
    constexpr size_t kKeep = SD_INI_LINE_MAX + 1;  // room for the carriage return
    line.clear();
    bool sawAny = false;
    bool overflow = false;
    int c;
    while ((c = getc(file)) != EOF) {
        sawAny = true;
        if (c == '\n') {
            break;
        }
        if (line.size() < kKeep) {
            line.push_back(static_cast<char>(c));
        } else {
            overflow = true;
        }
    }
    if (!sawAny) {
        return LineRead::kEnd;
    }
    if (!overflow && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (overflow || line.size() > static_cast<size_t>(SD_INI_LINE_MAX)) {
        line.resize(SD_INI_LINE_MAX);
        return LineRead::kTooLong;
    }
    return LineRead::kLine;
}

// Blanks and tabs go from the start; blanks, tabs and line ends from the end,
// so a line of only blanks and carriage returns is empty.
std::string TrimLine(const std::string& line) {
    const size_t last = line.find_last_not_of(" \t\r\n");
    if (last == std::string::npos) {
        return std::string();
    }
    // Every character kept at the start is also kept at the end: first <= last.
    const size_t first = line.find_first_not_of(" \t");
    return line.substr(first, last - first + 1);
}

// As atoi reads it (leading white space, an optional sign, digits up to the
// first other character), but a number beyond the int range stays at the
// range's end instead of wrapping into a different setting.
int LeadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr int64_t kLimit = static_cast<int64_t>(INT_MAX) + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kLimit) {
            magnitude = kLimit;
        }
    }
    if (negative) {
        return static_cast<int>(-magnitude);  // INT_MIN at most
    }
    return static_cast<int>(magnitude > INT_MAX ? INT_MAX : magnitude);
}

bool HasLineBreak(const char* text) {
    return strpbrk(text, "\r\n") != nullptr;
}

// Text that a save could not write back so that a load reads the same.
bool IsStorable(const char* section, const char* key, const char* value) {
    return !HasLineBreak(section) && !HasLineBreak(key) && !HasLineBreak(value) &&
           strpbrk(section, "];") == nullptr && strchr(key, '=') == nullptr;
}

}  // namespace

CSDIniFile::CSDIniFile() = default;

CSDIniFile::~CSDIniFile() {
    Clear();
}

int CSDIniFile::LoadFile(const char* path) {
    if (path == nullptr) {
        SDLOG_ERROR("Point is NULL!");
        return 1;
    }
    // Refused before opening: a second load would otherwise leave its file open.
    if (!m_strFileName.empty()) {
        return 1;
    }
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        return 1;
    }
    // Only a regular file has an end: a directory cannot be read, and a
    // device such as /dev/zero would keep the load reading for ever.
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        SDLOG_ERROR("Load ini file:%s is not a regular file!", path);
        fclose(file);
        return 1;
    }
    const bool loaded = ReadSections(file, path);
    fclose(file);
    if (!loaded) {
        return 1;
    }
    m_strFileName = path;
    m_bDirty = false;
    return 0;
}

// Appends what the file holds; on failure the object is left as it was, so
// that changes made before the load are not lost with it.
bool CSDIniFile::ReadSections(FILE* file, const char* path) {
    const Section* lastBefore = m_vecSections.empty() ? nullptr : &m_vecSections.back();
    const size_t sections = m_vecSections.size();
    const size_t entries = lastBefore != nullptr ? lastBefore->entries.size() : 0;
    const size_t comments = lastBefore != nullptr ? lastBefore->comments.size() : 0;
    try {
        ReadLines(file);
        if (ferror(file) == 0) {
            return true;
        }
        SDLOG_ERROR("Load ini file:%s read failed!", path);
    } catch (const std::bad_alloc&) {
        SDLOG_ERROR("Load ini file:%s failed, out of memory!", path);
    }
    m_vecSections.resize(sections);
    if (sections > 0) {
        m_vecSections.back().entries.resize(entries);
        m_vecSections.back().comments.resize(comments);
    }
    return false;
}

void CSDIniFile::ReadLines(FILE* file) {
    std::string line;
    bool firstLine = true;
    for (LineRead read; (read = ReadLine(file, line)) != LineRead::kEnd;) {
        if (firstLine && line.compare(0, 3, kByteOrderMark) == 0) {
            line.erase(0, 3);
        }
        firstLine = false;
        if (read == LineRead::kTooLong) {
            SDLOG_WARN("entry is invalid:%s", line.c_str());
            continue;
        }
        ParseLine(line);
    }
}

void CSDIniFile::ParseLine(const std::string& line) {
    if (!line.empty() && line[0] == '[') {
        ParseSectionLine(line);
    } else {
        ParseBodyLine(line);
    }
}

// "[name]", optionally followed by a ";" comment; the name keeps its blanks.
void CSDIniFile::ParseSectionLine(const std::string& line) {
    const std::string text = line.substr(0, line.find(';'));
    const size_t close = text.find(']');
    if (close == std::string::npos) {
        return;
    }
    m_vecSections.push_back(Section{text.substr(1, close - 1), {}, {}});
}

void CSDIniFile::ParseBodyLine(const std::string& line) {
    const std::string text = TrimLine(line);
    if (text.empty()) {
        return;
    }
    const size_t equals = text.find('=');
    if (text[0] != ';' && equals == std::string::npos) {
        SDLOG_WARN("entry is invalid:%s", text.c_str());
        return;
    }
    if (m_vecSections.empty()) {
        return;  // comments and entries before the first section belong nowhere
    }
    Section& last = m_vecSections.back();
    if (text[0] == ';') {
        last.comments.push_back(text);
    } else {
        last.entries.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
}

const std::string* CSDIniFile::FindValue(const char* section, const char* key) const {
    if (section == nullptr || key == nullptr) {
        return nullptr;
    }
    for (const Section& candidate : m_vecSections) {
        if (candidate.name != section) {
            continue;
        }
        for (const auto& entry : candidate.entries) {
            if (entry.first == key) {
                return &entry.second;
            }
        }
    }
    return nullptr;
}

CSDIniFile::Section* CSDIniFile::FindSection(const char* section) {
    for (Section& candidate : m_vecSections) {
        if (candidate.name == section) {
            return &candidate;
        }
    }
    return nullptr;
}

int CSDIniFile::SDGetProfileString(const char* section, const char* key, char* out) {
    const std::string* value = FindValue(section, key);
    if (value == nullptr || value->empty() || out == nullptr) {
        return 0;
    }
    size_t length = value->size();
    if (length >= static_cast<size_t>(SD_INI_VALUE_SIZE)) {
        SDLOG_ERROR("buff is not long enough when call SDGetProfileString:%s!", value->c_str());
        length = SD_INI_VALUE_SIZE - 1;
    }
    memcpy(out, value->data(), length);
    out[length] = '\0';
    return static_cast<int>(strlen(out));  // a value may hold a zero byte
}

bool CSDIniFile::HasKey(const char* section, const char* key) const {
    return FindValue(section, key) != nullptr;
}

int CSDIniFile::SDGetProfileInt(const char* key, int def) {
    const std::string* value = FindValue(kConfigSection, key);
    return value != nullptr ? LeadingInt(*value) : def;
}

float CSDIniFile::SDGetProfileFloat(const char* section, const char* key, float def) {
    const std::string* value = FindValue(section, key);
    return value != nullptr ? strtof(value->c_str(), nullptr) : def;
}

int CSDIniFile::SetProfileString(const char* section, const char* key, const char* value) {
    if (section == nullptr || key == nullptr || value == nullptr) {
        SDLOG_ERROR("SetProfileString failed, Point is NULL!");
        return 0;
    }
    if (!IsStorable(section, key, value)) {
        SDLOG_ERROR("SetProfileString failed, [%s] %s cannot be stored!", section, key);
        return 0;
    }
    try {
        Section* target = FindSection(section);
        if (target == nullptr) {
            m_vecSections.push_back(Section{section, {{key, value}}, {}});
            m_bDirty = true;
            return 1;
        }
        for (auto& entry : target->entries) {
            if (entry.first == key) {
                if (entry.second != value) {
                    entry.second = value;
                    m_bDirty = true;
                }
                return 1;
            }
        }
        target->entries.emplace_back(key, value);
        m_bDirty = true;
        return 1;
    } catch (const std::bad_alloc&) {
        SDLOG_ERROR("SetProfileString failed, [%s] %s out of memory!", section, key);
        return 0;
    }
}

int CSDIniFile::SetProfileInt(const char* section, const char* key, int value) {
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return SetProfileString(section, key, text);
}

// "%f" of the largest float needs 46 characters.
int CSDIniFile::SetProfileFloat(const char* section, const char* key, float value) {
    char text[64];
    snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return SetProfileString(section, key, text);
}

void CSDIniFile::DeleteSection(const char* section) {
    if (section == nullptr) {
        return;
    }
    Section* target = FindSection(section);
    if (target != nullptr) {
        m_vecSections.erase(m_vecSections.begin() + (target - m_vecSections.data()));
        m_bDirty = true;
    }
}

void CSDIniFile::DeleteKey(const char* section, const char* key) {
    if (section == nullptr || key == nullptr) {
        return;
    }
    Section* target = FindSection(section);
    if (target == nullptr) {
        return;
    }
    for (auto entry = target->entries.begin(); entry != target->entries.end(); ++entry) {
        if (entry->first == key) {
            target->entries.erase(entry);
            m_bDirty = true;
            return;
        }
    }
}

int CSDIniFile::SaveFile(const char* path) {
    if (!m_bDirty) {
        return 0;
    }
    if (path == nullptr) {
        if (m_strFileName.empty()) {
            return 1;
        }
        path = m_strFileName.c_str();
    }
    if (!WriteTo(path)) {
        return 1;
    }
    m_bDirty = false;
    return 0;
}

// A write that fails part-way (disk full) is a failure too: the changes must
// stay marked unsaved.
bool CSDIniFile::WriteTo(const char* path) const {
    FILE* file = fopen(path, "w");
    if (file == nullptr) {
        SDLOG_ERROR("fIniFile:%s open failed!", path);
        return false;
    }
    for (const Section& section : m_vecSections) {
        fprintf(file, "[%s]\n", section.name.c_str());
        for (const auto& entry : section.entries) {
            fprintf(file, "%s=%s\n", entry.first.c_str(), entry.second.c_str());
        }
    }
    const bool written = ferror(file) == 0;
    const bool closed = fclose(file) == 0;
    if (!written || !closed) {
        SDLOG_ERROR("fIniFile:%s write failed!", path);
        return false;
    }
    return true;
}

void CSDIniFile::Clear() {
    m_vecSections.clear();
    m_strFileName.clear();
    m_bDirty = false;
}

const char* CSDIniFile::GetSectionName(int index) const {
    if (index < 0 || index >= GetSectionCount()) {
        return nullptr;
    }
    return m_vecSections[static_cast<size_t>(index)].name.c_str();
}

int CSDIniFile::GetEntryCount(int index) const {
    if (index < 0 || index >= GetSectionCount()) {
        return 0;
    }
    return static_cast<int>(m_vecSections[static_cast<size_t>(index)].entries.size());
}

int CSDIniFile::GetCommentCount(int index) const {
    if (index < 0 || index >= GetSectionCount()) {
        return 0;
    }
    return static_cast<int>(m_vecSections[static_cast<size_t>(index)].comments.size());
}

const char* CSDIniFile::GetComment(int index, int comment) const {
    if (comment < 0 || comment >= GetCommentCount(index)) {
        return nullptr;
    }
    return m_vecSections[static_cast<size_t>(index)].comments[static_cast<size_t>(comment)].c_str();
}

// ---------------------------------------------------------------------------
// The executable's own ini file

namespace {

std::string OwnIniPath() {
    char path[4096];
    SD_GetIniPath(path, sizeof(path));
    return path;
}

}  // namespace

int SDReadProfileString(const char* section, const char* key, char* out, const char* def) {
    if (out == nullptr) {
        SDLOG_ERROR("SDReadProfileString failed, Point is NULL!");
        return 0;
    }
    out[0] = '\0';
    CSDIniFile ini;
    ini.LoadFile(OwnIniPath().c_str());
    if (ini.SDGetProfileString(section, key, out) > 0) {
        return 1;
    }
    if (def != nullptr) {
        // The output holds SD_INI_VALUE_SIZE bytes, whatever the default's length.
        snprintf(out, SD_INI_VALUE_SIZE, "%s", def);
    }
    return 0;
}

int SDReadProfileInt(const char* section, const char* key, int* out, int def) {
    if (out == nullptr) {
        SDLOG_ERROR("SDReadProfileInt failed, Point is NULL!");
        return 0;
    }
    char value[SD_INI_VALUE_SIZE] = {};
    CSDIniFile ini;
    ini.LoadFile(OwnIniPath().c_str());
    if (ini.SDGetProfileString(section, key, value) == 0) {
        *out = def;
        return 0;
    }
    *out = LeadingInt(value);
    return 1;
}

int SDWriteProfileString(const char* section, const char* key, const char* value) {
    const std::string path = OwnIniPath();
    if (path.empty()) {
        return 1;
    }
    CSDIniFile ini;
    ini.LoadFile(path.c_str());
    if (ini.SetProfileString(section, key, value) != 1) {
        return 1;
    }
    return ini.SaveFile(path.c_str());
}

int SDWriteProfileInt(const char* section, const char* key, int value) {
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return SDWriteProfileString(section, key, text);
}
