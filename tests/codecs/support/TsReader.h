// Our own reader of the transport streams that the recorder writes, sharing
// nothing with it:
//
//   CheckTs         every packet's sync byte, adaptation field, continuity
//                   counter per PID and the PCR order, with counts per PID
//   CollectTsUnits  the table sections and PES packets, PID by PID
//   PesPts          the PTS of a PES header
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MediaFiles.h"

namespace mediatest {

constexpr size_t kTsPacket = 188;

struct TsReport {
    size_t packets = 0;
    std::map<int, size_t> packetsPerPid;
    std::map<int, size_t> unitStartsPerPid;  // packets with the unit start indicator
    size_t pcrCount = 0;
    std::vector<std::string> errors;  // empty when every check passed
};

// Checks every packet: the sync byte, a sane adaptation field, the
// continuity counter of its PID (+1 modulo 16 from one packet with payload
// to the next) and that the PCRs rise.
inline TsReport CheckTs(const Bytes& ts) {
    TsReport report;
    if (ts.size() % kTsPacket != 0) {
        report.errors.push_back("size " + std::to_string(ts.size()) + " is no multiple of 188");
    }
    std::map<int, int> lastCounter;
    bool havePcr = false;
    uint64_t lastPcr = 0;
    for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
        const uint8_t* p = &ts[at];
        const std::string where = "packet " + std::to_string(at / kTsPacket) + ": ";
        ++report.packets;
        if (p[0] != 0x47) {
            report.errors.push_back(where + "no sync byte");
            continue;
        }
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int control = (p[3] >> 4) & 0x3;
        const int counter = p[3] & 0x0F;
        ++report.packetsPerPid[pid];
        if (p[1] & 0x40) {
            ++report.unitStartsPerPid[pid];
        }
        if (control == 0) {
            report.errors.push_back(where + "adaptation field control 00");
            continue;
        }
        if (control & 0x1) {
            const auto last = lastCounter.find(pid);
            if (last != lastCounter.end() && counter != ((last->second + 1) & 0x0F)) {
                report.errors.push_back(where + "PID " + std::to_string(pid) + " counter " +
                                        std::to_string(counter) + " after " +
                                        std::to_string(last->second));
            }
            lastCounter[pid] = counter;
        }
        if (control & 0x2) {
            const int length = p[4];
            if (length > 183 || (control == 3 && length > 182)) {
                report.errors.push_back(where + "adaptation field length " +
                                        std::to_string(length));
                continue;
            }
            if (length > 0 && (p[5] & 0x10)) {
                const uint64_t base = uint64_t{p[6]} << 25 | uint64_t{p[7]} << 17 |
                                      uint64_t{p[8]} << 9 | uint64_t{p[9]} << 1 | p[10] >> 7;
                const uint64_t pcr = base * 300 + ((p[10] & 0x1) << 8 | p[11]);
                if (havePcr && pcr <= lastPcr) {
                    report.errors.push_back(where + "PCR " + std::to_string(pcr) + " not after " +
                                            std::to_string(lastPcr));
                }
                havePcr = true;
                lastPcr = pcr;
                ++report.pcrCount;
            }
        }
    }
    return report;
}

// One table section or PES packet as the packets of its PID carry it, from a
// packet with the unit start indicator up to the next one (a table keeps its
// pointer field in front).
struct TsUnit {
    int pid;
    Bytes bytes;
};

inline std::vector<TsUnit> CollectTsUnits(const Bytes& ts) {
    std::vector<TsUnit> units;
    std::map<int, size_t> open;  // PID -> its unit being collected
    for (size_t at = 0; at + kTsPacket <= ts.size(); at += kTsPacket) {
        const uint8_t* p = &ts[at];
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int control = (p[3] >> 4) & 0x3;
        const size_t start = 4 + ((control & 0x2) ? 1 + p[4] : 0);
        if (p[0] != 0x47 || !(control & 0x1) || start > kTsPacket) {
            continue;
        }
        if (p[1] & 0x40) {
            units.push_back(TsUnit{pid, {}});
            open[pid] = units.size() - 1;
        }
        const auto unit = open.find(pid);
        if (unit != open.end()) {
            Bytes& bytes = units[unit->second].bytes;
            bytes.insert(bytes.end(), p + start, p + kTsPacket);
        }
    }
    return units;
}

// The PTS of a PES header (33 bits), or -1 when the header carries none.
inline int64_t PesPts(const Bytes& pes) {
    if (pes.size() < 14 || (pes[7] & 0x80) == 0) {
        return -1;
    }
    return int64_t{(pes[9] >> 1) & 0x07} << 30 | int64_t{pes[10]} << 22 |
           int64_t{pes[11] >> 1} << 15 | int64_t{pes[12]} << 7 | pes[13] >> 1;
}

}  // namespace mediatest
