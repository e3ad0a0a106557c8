#include "PortMonitoring.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "SDLog.h"

namespace {

constexpr const char* kDefaultIpv4Table = "/proc/net/udp";
constexpr const char* kDefaultIpv6Table = "/proc/net/udp6";

std::mutex g_tablesLock;
std::string g_ipv4Table = kDefaultIpv4Table;  // guarded by g_tablesLock
std::string g_ipv6Table = kDefaultIpv6Table;  // guarded by g_tablesLock

enum class PortUse { kFree, kUsed, kAbsent, kUnreadable };

// One row of the kernel's table:
//
//   "  12: 0100007F:0FA0 00000000:0000 07 ..."   (IPv6: 32 hex digits of address)
//
// The local port is the four hex digits after the first address. A row that
// does not have this shape is skipped (rows come from the kernel, not a peer).
bool ReadLocalPort(const char* row, int* port) {
    const char* p = row;
    while (*p == ' ') {
        ++p;
    }
    while (isdigit(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p++ != ':') {
        return false;
    }
    while (*p == ' ') {
        ++p;
    }
    const char* address = p;
    while (isxdigit(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (p == address || *p++ != ':') {
        return false;
    }
    char* end = nullptr;
    const long value = strtol(p, &end, 16);
    if (end != p + 4 || value < 0 || value > 0xFFFF) {
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

PortUse TableUse(const std::string& path, int port) {
    FILE* table = fopen(path.c_str(), "re");
    if (table == nullptr) {
        return errno == ENOENT ? PortUse::kAbsent : PortUse::kUnreadable;
    }
    char row[512];
    bool header = true;
    PortUse use = PortUse::kFree;
    while (use == PortUse::kFree && fgets(row, sizeof(row), table) != nullptr) {
        int local = -1;
        if (!header && ReadLocalPort(row, &local) && local == port) {
            use = PortUse::kUsed;
        }
        header = false;
    }
    if (use == PortUse::kFree && ferror(table)) {
        use = PortUse::kUnreadable;
    }
    fclose(table);
    return use;
}

}  // namespace

void CPortMonitoring::SetUdpTables(const char* ipv4Table, const char* ipv6Table) {
    std::lock_guard<std::mutex> guard(g_tablesLock);
    g_ipv4Table = ipv4Table != nullptr ? ipv4Table : kDefaultIpv4Table;
    g_ipv6Table = ipv6Table != nullptr ? ipv6Table : kDefaultIpv6Table;
}

int CPortMonitoring::FindUdpPortIsFree(int port) {
    if (port < kMinPort || port > kMaxPort) {
        SDLOG_INFO("CPortMonitoring FindUdpPortIsFree with invalid port:%d!!", port);
        return 0;
    }
    std::string tables[2];
    {
        std::lock_guard<std::mutex> guard(g_tablesLock);
        tables[0] = g_ipv4Table;
        tables[1] = g_ipv6Table;
    }
    for (int family = 0; family < 2; ++family) {
        switch (TableUse(tables[family], port)) {
            case PortUse::kUsed:
                return 0;
            case PortUse::kAbsent:
                if (family == 1) {
                    break;  // a kernel without IPv6 has no IPv6 table and no IPv6 endpoints
                }
                [[fallthrough]];
            case PortUse::kUnreadable:
                // A port whose use cannot be known counts as taken.
                SDLOG_INFO("CPortMonitoring GetExtendedUdpTable failed!!");
                return 0;
            case PortUse::kFree:
                break;
        }
    }
    return 1;
}

int CPortMonitoring::GetPort(uint16_t& basePort) {
    if (basePort < kLowestBase) {
        basePort = kLowestBase;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (FindUdpPortIsFree(basePort) == 1 && FindUdpPortIsFree(basePort + 2) == 1 &&
            FindUdpPortIsFree(basePort + 3) == 1) {
            return 1;
        }
        if (attempt + 1 < kAttempts) {
            basePort = static_cast<uint16_t>(basePort + 4);
        }
    }
    SDLOG_ERROR("CPortMonitoring GetPort failed!!");
    return 0;
}
