// A directory of its own for one test, removed with everything in it when
// the object ends. Path() ends with "/"; it is empty when none could be made.
//
//   TempDir dir("tsmux");
//   const std::string file = dir.Path() + "out.ts";
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quorvel") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX"));
        const char* made = mkdtemp(pattern.data());
        m_path = made != nullptr ? std::string(made) + "/" : std::string();
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
