// The free-port search: the search rules over table files the test writes
// (exact ports), and the kernel's own tables with sockets the test binds.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "PortMonitoring.h"

namespace {

using Orlimar::alog::kLevelError;
using Orlimar::alog::kLevelInfo;

// Both are prefixes. The invalid-port line is completed with the port number and "!!".
const char kInvalidPort[] = "CPortMonitoring FindUdpPortIsFree with invalid port:";
const char kSearchFailed[] = "CPortMonitoring GetPort failed!!";

// Writes tables in the kernel's layout with the given local ports in use.
class TableFiles {
public:
    explicit TableFiles(const std::vector<int>& ipv4Ports, const std::vector<int>& ipv6Ports = {}) {
        // Names are made unique per process with the pid and placed in gtest's temporary
        // directory.
        const std::string stem = ::testing::TempDir() + "quorvel_udp_" + std::to_string(getpid());
        m_ipv4 = stem + "_4";
        m_ipv6 = stem + "_6";
        Write(m_ipv4, ipv4Ports, "0100007F");
        Write(m_ipv6, ipv6Ports, "00000000000000000000000001000000");
        // The table paths are static state of CPortMonitoring, so they hold for every call until
        // the destructor hands back nullptr.
        CPortMonitoring::SetUdpTables(m_ipv4.c_str(), m_ipv6.c_str());
    }
    // The paths are reset before the files are removed, so no later search reads a deleted file.
    ~TableFiles() {
        CPortMonitoring::SetUdpTables(nullptr, nullptr);
        unlink(m_ipv4.c_str());
        unlink(m_ipv6.c_str());
    }
    const std::string& Ipv4() const { return m_ipv4; }
    const std::string& Ipv6() const { return m_ipv6; }

private:
    // Writes the header line, one line that is not a row, and then one row per port, numbered from
    // 0 with inode 1000 + row.
    static void Write(const std::string& path, const std::vector<int>& ports, const char* address) {
        std::ofstream out(path);
        out << "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid"
               "  timeout inode ref pointer drops\n";
        // A row that is not a table row is skipped, not trusted.
        out << "  garbage without the shape of a row\n";
        int row = 0;
        for (int port : ports) {
            char line[256];
            // The port goes into the row as four upper-case hex digits; for example, 4002 is
            // written 0FA2.
            snprintf(line, sizeof(line),
                     "  %d: %s:%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000"
                     "     0        0 %d 2 0000000000000000 0\n",
                     row, address, port, 1000 + row);
            out << line;
            ++row;
        }
    }

    std::string m_ipv4;
    std::string m_ipv6;
};

struct SearchRow {
    const char* name;
    std::vector<int> ipv4Used;
    std::vector<int> ipv6Used;
    // The base handed to GetPort; expectedBase is the value GetPort writes back into it.
    uint16_t base;
    int expectedBase;
};

TEST(PortMonitoringTest, SearchRulesOverTheTables) {
    // Candidates are the base, then base + 4, base + 8 and so on. A candidate is taken when its
    // own port, +2 or +3 is in use in either table. With 4000 and 4007 in use, 4000 fails on
    // itself and 4004 fails on 4007 (its +3), so 4008 is chosen.
    const SearchRow rows[] = {
        {"nothing bound", {}, {}, 4000, 4000},
        {"base + 2 taken", {4002}, {}, 4000, 4004},
        {"base + 1 is not looked at", {4001}, {}, 4000, 4000},
        {"base + 3 taken", {4003}, {}, 4000, 4004},
        {"base taken on IPv6", {}, {4000}, 4000, 4004},
        {"two candidates taken", {4000, 4007}, {}, 4000, 4008},
        {"a low base starts at 2000", {}, {}, 1500, 2000},
        {"another program's port elsewhere", {53, 4100}, {5353}, 4000, 4000},
    };
    for (const SearchRow& row : rows) {
        SCOPED_TRACE(row.name);
        TableFiles tables(row.ipv4Used, row.ipv6Used);
        uint16_t base = row.base;
        // GetPort answers 1 and writes the chosen candidate back through its argument.
        EXPECT_EQ(CPortMonitoring::GetPort(base), 1);
        EXPECT_EQ(base, row.expectedBase);
    }
}

TEST(PortMonitoringTest, PortsOutsideTheRangeAreRefusedWithALine) {
    TableFiles tables({});
    LogCapture logs;
    EXPECT_EQ(CPortMonitoring::FindUdpPortIsFree(65001), 0);
    // The accepted range is 1024 to 65000, both ends included; each refusal answers 0 and logs one
    // info line.
    EXPECT_EQ(CPortMonitoring::FindUdpPortIsFree(1023), 0);
    EXPECT_EQ(CPortMonitoring::FindUdpPortIsFree(1024), 1);
    EXPECT_EQ(CPortMonitoring::FindUdpPortIsFree(65000), 1);
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, std::string(kInvalidPort) + "65001!!"), 1);
    EXPECT_EQ(logs.CountAtLevel(kLevelInfo, std::string(kInvalidPort) + "1023!!"), 1);
}

TEST(PortMonitoringTest, SearchRunningOffTheRangeEndsAfterTwentyOneCandidates) {
    TableFiles tables({});
    LogCapture logs;
    // 64998 and 65000 are free, 65001 is out of range; every later base is too.
    uint16_t base = 64998;
    EXPECT_EQ(CPortMonitoring::GetPort(base), 0);
    EXPECT_EQ(logs.Count(std::string(kInvalidPort) + "65001!!"), 1);
    // Each candidate stops at its first out-of-range port and logs one line, so 21 lines mean 21
    // candidates tried before the search gives up.
    EXPECT_EQ(logs.Count(kInvalidPort), 21);
    EXPECT_EQ(logs.CountAtLevel(kLevelError, kSearchFailed), 1);
    // The base is left at the last candidate tried (offset 80), not restored.
    EXPECT_EQ(base, 64998 + 20 * 4);
}

TEST(PortMonitoringTest, TableThatCannotBeReadCountsAsInUse) {
    LogCapture logs;
    TableFiles tables({});
    // Overrides the paths just set; the destructor still resets them.
    CPortMonitoring::SetUdpTables((tables.Ipv4() + ".missing").c_str(), tables.Ipv6().c_str());
    // An unreadable IPv4 table makes every port count as in use, so the search below tries every
    // candidate and fails.
    EXPECT_EQ(CPortMonitoring::FindUdpPortIsFree(4000), 0);
    EXPECT_TRUE(logs.Contains("CPortMonitoring GetExtendedUdpTable failed!!"));

    uint16_t base = 4000;
    EXPECT_EQ(CPortMonitoring::GetPort(base), 0);
    EXPECT_EQ(logs.Count(kSearchFailed), 1);
}

TEST(PortMonitoringTest, KernelWithoutIpv6HasNoIpv6Table) {
    TableFiles tables({4000});
    // A missing IPv6 table is treated as no IPv6 sockets at all, not as busy. Only the IPv4 row
    // for 4000 moves the base to 4004.
    CPortMonitoring::SetUdpTables(tables.Ipv4().c_str(), (tables.Ipv6() + ".missing").c_str());
    uint16_t base = 4000;
    EXPECT_EQ(CPortMonitoring::GetPort(base), 1);
    EXPECT_EQ(base, 4004);
}

// ---- the kernel's tables, with sockets bound here ----

class BoundSocket {
public:
    // family AF_INET binds 127.0.0.1; AF_INET6 binds ::1, or :: accepting
    // IPv4 too when dualStack.
    BoundSocket(int family, int port, bool dualStack = false) {
        // SOCK_CLOEXEC keeps the descriptor out of any child process.
        m_fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return;
        }
        int bound = -1;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        } else {
            // With IPV6_V6ONLY at 0, the socket on :: also takes IPv4 on the same port; its result
            // is not checked.
            const int v6only = dualStack ? 0 : 1;
            setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            address.sin6_addr = dualStack ? in6addr_any : in6addr_loopback;
            bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        // On a failed bind, the descriptor is closed and marked -1, so ok() reports false and the
        // destructor does not close it again.
        if (bound != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~BoundSocket() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A base whose whole search window is free now (others share this machine).
int FreeWindow() {
    // Tries bases 40000 to 59900 in steps of 100 and needs 12 free ports from each base. That
    // covers every port a candidate up to offset 8 checks (8, 10 and 11), and the answer is -1
    // when none is found.
    for (int base = 40000; base < 60000; base += 100) {
        bool free = true;
        for (int port = base; port < base + 12 && free; ++port) {
            // The loop condition stops at the first busy port.
            free = CPortMonitoring::FindUdpPortIsFree(port) == 1;
        }
        if (free) {
            return base;
        }
    }
    return -1;
}

TEST(PortMonitoringTest, SocketsBoundOnLoopbackAreSeen) {
    const int b = FreeWindow();
    ASSERT_GT(b, 0);
    struct Row {
        const char* name;
        int family;
        int offset;
        bool dualStack;
        int expectedOffset;
    };
    const Row rows[] = {
        {"nothing bound", 0, 0, false, 0},
        {"IPv4 base + 2", AF_INET, 2, false, 4},
        {"IPv4 base + 1 only", AF_INET, 1, false, 0},
        {"IPv4 base + 3", AF_INET, 3, false, 4},
        {"IPv6 base", AF_INET6, 0, false, 4},
        {"dual-stack IPv6 base + 2", AF_INET6, 2, true, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<BoundSocket> sockets;
        // The reserve keeps the one emplace from reallocating, so no BoundSocket is copied and no
        // copy closes its descriptor.
        sockets.reserve(1);
        if (row.family != 0) {
            sockets.emplace_back(row.family, b + row.offset, row.dualStack);
            if (!sockets.back().ok()) {
                // A failed IPv6 bind only skips the row; a failed IPv4 bind fails the test.
                if (row.family == AF_INET6) {
                    continue;  // no IPv6 on this machine
                }
                FAIL() << "cannot bind " << b + row.offset;
            }
        }
        uint16_t base = static_cast<uint16_t>(b);
        EXPECT_EQ(CPortMonitoring::GetPort(base), 1);
        // The expected offsets follow the same candidate rules as the table-file rows above, now
        // checked against the kernel's real tables.
        EXPECT_EQ(base, b + row.expectedOffset);
    }
}

}  // namespace
