// An ini document held in memory: sections in file order, each with its
// key=value entries (a key may repeat) and its comment lines.
//
// Load once, look up, change, save. Names, keys and values compare byte by
// byte and case-sensitively; the first matching entry decides a lookup.
// Files written on Windows read the same (a CR before each line feed and a
// UTF-8 byte-order mark are accepted). One thread at a time: no lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// Output of SDGetProfileString: 63 characters and the terminator.
constexpr int SD_INI_VALUE_SIZE = 64;
// Longest line that is read; a longer one is reported and skipped.
constexpr int SD_INI_LINE_MAX = 259;

class CSDIniFile {
public:
    CSDIniFile();
    ~CSDIniFile();
    CSDIniFile(const CSDIniFile&) = delete;
    CSDIniFile& operator=(const CSDIniFile&) = delete;

    // 0 on success; 1 for a null path, a file that cannot be opened or read,
    // a path that names no regular file, or an object that already holds a
    // loaded file (Clear it first).
    int LoadFile(const char* path);

    // Copies the value into out (SD_INI_VALUE_SIZE bytes, cut to 63
    // characters) and returns its length; 0 with out untouched when the key
    // is absent or its value is empty.
    int SDGetProfileString(const char* section, const char* key, char* out);
    // True when the section holds the key, also with an empty value.
    bool HasKey(const char* section, const char* key) const;
    // The leading decimal integer of the value in section "Config", clamped
    // to the int range; def when the key is absent.
    int SDGetProfileInt(const char* key, int def);
    float SDGetProfileFloat(const char* section, const char* key, float def);

    // Offered; nothing in this system calls the setters, the deletes, the
    // save and the inspection below (the client only loads and reads).
    // Changes the first entry of the first section of that name, appending
    // the entry or the section when absent. Text that the file format could
    // not store back (line breaks, "=" in a key, "]" or ";" in a section
    // name) is refused with a log line. 1 when stored, 0 when refused.
    int SetProfileString(const char* section, const char* key, const char* value);
    int SetProfileInt(const char* section, const char* key, int value);
    int SetProfileFloat(const char* section, const char* key, float value);
    void DeleteSection(const char* section);
    void DeleteKey(const char* section, const char* key);

    // Writes sections and entries (not comments) when something changed;
    // null means the loaded file. 0 when written or nothing to write, else 1.
    int SaveFile(const char* path);
    void Clear();

    bool IsDirty() const { return m_bDirty; }
    const char* GetFileName() const { return m_strFileName.c_str(); }
    int GetSectionCount() const { return static_cast<int>(m_vecSections.size()); }
    const char* GetSectionName(int index) const;
    int GetEntryCount(int index) const;
    int GetCommentCount(int index) const;
    const char* GetComment(int index, int comment) const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> comments;  // each begins with ";"
    };

    bool ReadSections(FILE* file, const char* path);
    void ReadLines(FILE* file);
    void ParseLine(const std::string& line);
    void ParseSectionLine(const std::string& line);
    void ParseBodyLine(const std::string& line);
    const std::string* FindValue(const char* section, const char* key) const;
    Section* FindSection(const char* section);
    bool WriteTo(const char* path) const;

    std::vector<Section> m_vecSections;
    std::string m_strFileName;  // empty until a load succeeds
    bool m_bDirty = false;
};

// Over the executable's own ini file (its path with ".ini" as extension);
// each call loads the file afresh, a missing file reading as empty.
// Offered; nothing in this system calls these.
int SDReadProfileString(const char* section, const char* key, char* out, const char* def);
int SDReadProfileInt(const char* section, const char* key, int* out, int def);
int SDWriteProfileString(const char* section, const char* key, const char* value);
int SDWriteProfileInt(const char* section, const char* key, int value);
