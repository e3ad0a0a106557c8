// What the fuzz targets and the seed generator share besides the hub script:
// a quiet logger that still formats every line (so that format faults show),
// byte streams fed through a real socket, and files in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// Starts the process-wide logger at level trace with console and files off:
// every log call formats its line, and nothing is printed or written.
void StartQuietLogger();

// Reads every byte, so that the sanitizers check a buffer a callback was
// handed; the sum keeps the reads from being optimised away.
uint32_t TouchBytes(const uint8_t* data, size_t size);

// A connected stream socket that holds exactly these bytes and then reports
// the peer's close; the caller closes it. At most kMaxStreamBytes are fed.
constexpr size_t kMaxStreamBytes = 64 * 1024;
int StreamOf(const uint8_t* data, size_t size);

// A file in memory with these bytes; Path() opens it like a file on disk.
class MemFile {
public:
    MemFile(const uint8_t* data, size_t size);
    ~MemFile();
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    const char* Path() const { return m_path.c_str(); }
    int Fd() const { return m_fd; }
    // Makes these bytes the whole file.
    void Replace(const uint8_t* data, size_t size);

private:
    int m_fd = -1;
    std::string m_path;
};

// Stores v as four little-endian bytes; the four bytes at in as a number.
void PutLe32(uint8_t* out, uint32_t v);
uint32_t GetLe32(const uint8_t* in);

}  // namespace fuzzsupport
