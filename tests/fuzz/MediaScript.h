// The input layout of the media fuzz targets and the seed generator: a run
// of records, each a tag byte, a 16-bit little-endian length and that many
// bytes (the last record may end early: it then holds what is left). What a
// tag means is the target's own.
//
// The mutation helpers work on the records as units: one record's bytes
// mutated, a record copied, dropped or moved, a tag changed; each target adds
// its own field edits and then writes the records back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mediascript {

using Bytes = std::vector<uint8_t>;

constexpr size_t kRecordHead = 3;
constexpr size_t kMaxRecord = 0xFFFF;

struct Record {
    uint8_t tag = 0;
    Bytes bytes;
};

inline std::vector<Record> Read(const uint8_t* data, size_t size) {
    std::vector<Record> records;
    size_t at = 0;
    while (at < size) {
        Record record;
        record.tag = data[at];
        size_t length = 0;
        if (at + kRecordHead <= size) {
            length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
            at += kRecordHead;
        } else {
            at = size;
        }
        const size_t take = length < size - at ? length : size - at;
        record.bytes.assign(data + at, data + at + take);
        at += take;
        records.push_back(std::move(record));
    }
    return records;
}

inline void Append(Bytes* out, uint8_t tag, const uint8_t* data, size_t size) {
    size = size < kMaxRecord ? size : kMaxRecord;
    out->push_back(tag);
    out->push_back(static_cast<uint8_t>(size));
    out->push_back(static_cast<uint8_t>(size >> 8));
    out->insert(out->end(), data, data + size);
}

inline void Append(Bytes* out, uint8_t tag, const Bytes& bytes) {
    Append(out, tag, bytes.data(), bytes.size());
}

inline Bytes Write(const std::vector<Record>& records) {
    Bytes out;
    for (const Record& record : records) {
        Append(&out, record.tag, record.bytes);
    }
    return out;
}

inline uint32_t Le16(const Bytes& bytes, size_t at) {
    return at + 2 <= bytes.size() ? bytes[at] | static_cast<uint32_t>(bytes[at + 1]) << 8 : 0;
}

inline uint32_t Le32(const Bytes& bytes, size_t at) {
    return at + 4 <= bytes.size() ? Le16(bytes, at) | Le16(bytes, at + 2) << 16 : 0;
}

inline void PutLe16(Bytes* bytes, size_t at, uint32_t v) {
    if (at + 2 <= bytes->size()) {
        (*bytes)[at] = static_cast<uint8_t>(v);
        (*bytes)[at + 1] = static_cast<uint8_t>(v >> 8);
    }
}

inline void PutLe32(Bytes* bytes, size_t at, uint32_t v) {
    PutLe16(bytes, at, v);
    PutLe16(bytes, at + 2, v >> 16);
}

}  // namespace mediascript
