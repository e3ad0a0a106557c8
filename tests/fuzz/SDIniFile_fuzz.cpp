// Fuzz target: the ini file reader (CSDIniFile). The input is the file; it
// is loaded from memory, its entries are looked up with each getter, one
// entry is changed, and the document is saved and loaded again.
// A lookup must answer the length of what it wrote, at most 63 characters,
// terminated.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "SDIniFile.h"

namespace {

void CheckLookup(CSDIniFile& ini, const char* section, const char* key) {
    char out[SD_INI_VALUE_SIZE + 1];
    memset(out, 0, sizeof(out));
    out[SD_INI_VALUE_SIZE] = 0x5A;  // a guard behind the documented size
    const int length = ini.SDGetProfileString(section, key, out);
    if (length < 0 || length >= SD_INI_VALUE_SIZE || out[SD_INI_VALUE_SIZE] != 0x5A ||
        (length > 0 && strlen(out) != static_cast<size_t>(length))) {
        fprintf(stderr, "ini: lookup of [%s] %s answered %d for \"%s\"\n", section, key, length,
                out);
        abort();
    }
    ini.SDGetProfileInt(key, -1);
    ini.SDGetProfileFloat(section, key, -1.0f);
}

// The interface lists no keys, so the lookups ask for the words in front of
// the first "=" of the input's lines (as a loader would take them), some
// fixed ones, and each section's own name.
std::vector<std::string> CandidateKeys(const uint8_t* data, size_t size) {
    constexpr size_t kMaxKeys = 64;
    std::vector<std::string> keys = {"BufferTime", "FecEnableNack", ""};
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start < text.size() && keys.size() < kMaxKeys;) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        const size_t first = line.find_first_not_of(" \t");
        if (equals != std::string::npos && first != std::string::npos && first <= equals) {
            keys.push_back(line.substr(first, equals - first));
        }
        start = end + 1;
    }
    return keys;
}

void LookUpEverything(CSDIniFile& ini, const std::vector<std::string>& keys) {
    for (int i = 0; i < ini.GetSectionCount(); ++i) {
        const char* section = ini.GetSectionName(i);
        for (const std::string& key : keys) {
            CheckLookup(ini, section, key.c_str());
        }
        CheckLookup(ini, section, section);
        for (int c = 0; c < ini.GetCommentCount(i); ++c) {
            fuzzsupport::TouchBytes(reinterpret_cast<const uint8_t*>(ini.GetComment(i, c)),
                                    strlen(ini.GetComment(i, c)));
        }
        ini.GetEntryCount(i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::StartQuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::MemFile file(data, size);
    CSDIniFile ini;
    if (ini.LoadFile(file.Path()) != 0) {
        fprintf(stderr, "ini: a readable file was refused\n");
        abort();
    }
    const std::vector<std::string> keys = CandidateKeys(data, size);
    LookUpEverything(ini, keys);

    // A change makes the document dirty, so that the save writes it.
    const std::string section = ini.GetSectionCount() > 0 ? ini.GetSectionName(0) : "Config";
    ini.SetProfileInt(section.c_str(), "BufferTime", static_cast<int>(size));
    ini.DeleteKey(section.c_str(), "key");
    fuzzsupport::MemFile saved(nullptr, 0);
    if (ini.SaveFile(saved.Path()) != 0) {
        fprintf(stderr, "ini: the save failed\n");
        abort();
    }
    CSDIniFile again;
    if (again.LoadFile(saved.Path()) != 0) {
        fprintf(stderr, "ini: the saved file was refused\n");
        abort();
    }
    LookUpEverything(again, keys);
    return 0;
}
