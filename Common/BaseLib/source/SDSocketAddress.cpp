// IPv4 texts, name resolution and the outward-address probe.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <unistd.h>

#include "SDHostLookup.h"
#include "SDLog.h"
#include "SDSocket.h"
#include "SDSocketInternal.h"

using sdsocket::CloseSocket;
using sdsocket::ErrorText;

namespace {

// ---- IPv4 text scanning ----------------------------------------------------------

// Reads one decimal number as "%d" would (leading blanks, a sign), saturating
// instead of overflowing. False when no digit stands there.
bool ScanDecimal(const char*& cursor, int* value) {
    const char* p = cursor;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = std::min<long long>(magnitude * 10 + (*p - '0'), 1LL << 32);
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    *value = static_cast<int>(std::clamp<long long>(signedValue, INT_MIN, INT_MAX));
    cursor = p;
    return true;
}

// "%d.%d.%d.%d": the count of numbers read; unread ones are left untouched.
int ScanDottedNumbers(const char* text, int (&numbers)[4]) {
    const char* cursor = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*cursor != '.') {
                return i;
            }
            ++cursor;
        }
        if (!ScanDecimal(cursor, &numbers[i])) {
            return i;
        }
    }
    return 4;
}

bool IsPrivateOrLocal(int first, int second) {
    return first == 10 || first == 127 || (first == 192 && second == 168) ||
           (first == 172 && second >= 16 && second <= 31) || (first == 169 && second == 254);
}

// ---- probe host ----------------------------------------------------------------

std::mutex g_probeHostLock;
char g_probeHost[256] = "www.example.com";  // guarded by g_probeHostLock

std::string ProbeHost() {
    std::lock_guard<std::mutex> guard(g_probeHostLock);
    return g_probeHost;
}

thread_local char t_resolvedAddress[INET_ADDRSTRLEN];
thread_local char t_exportAddress[INET_ADDRSTRLEN];
}  // namespace

// =============================================================================
// Addresses
// =============================================================================

bool single_IsAddress(const char* text) {
    if (text == nullptr) {
        SDLOG_ERROR("single_IsAddress failed point is NULL!");
        return false;
    }
    if (strlen(text) < 7) {
        return false;
    }
    int numbers[4] = {};
    bool valid = ScanDottedNumbers(text, numbers) == 4;
    for (int number : numbers) {
        valid = valid && number >= 0 && number <= 255;
    }
    if (valid) {
        // Printing the numbers again must give the text back: no leading
        // zeros, blanks, signs or trailing characters.
        char again[16];
        snprintf(again, sizeof(again), "%d.%d.%d.%d", numbers[0], numbers[1], numbers[2],
                 numbers[3]);
        valid = strcmp(again, text) == 0;
    }
    if (!valid) {
        SDLOG_ERROR("IP:%s is invalid!!", text);
    }
    return valid;
}

bool single_IsPublicIP(const char* text) {
    if (text == nullptr) {
        SDLOG_ERROR("Param is invalid when call single_IsPublicIP!");
        return false;
    }
    int numbers[4] = {};
    ScanDottedNumbers(text, numbers);
    return !IsPrivateOrLocal(numbers[0], numbers[1]);
}

bool single_IsPublicIP(uint32_t address) {
    return !IsPrivateOrLocal(static_cast<int>(address >> 24),
                             static_cast<int>((address >> 16) & 0xFF));
}

void single_set_probe_host(const char* host) {
    std::lock_guard<std::mutex> guard(g_probeHostLock);
    snprintf(g_probeHost, sizeof(g_probeHost), "%s",
             host != nullptr ? host : SD_PROBE_HOST_DEFAULT);
}

const char* single_probe_host() {
    thread_local std::string copy;
    copy = ProbeHost();
    return copy.c_str();
}

const char* single_ForUrlGetIp() {
    const std::string host = ProbeHost();
    CSDHostLookup lookup(host.c_str());
    // A name server that does not answer would hold the caller for the
    // resolver's whole time-out; the lookup is left to end by itself.
    const std::string address = lookup.Wait(SD_PROBE_LOOKUP_MS) ? lookup.Address() : "";
    if (address.empty()) {
        SDLOG_ERROR("single_ForUrlGetIp failed for url:%s!", host.c_str());
        return nullptr;
    }
    snprintf(t_resolvedAddress, sizeof(t_resolvedAddress), "%s", address.c_str());
    return t_resolvedAddress;
}

const char* single_GetLocalIpToward(const char* address) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(SD_PROBE_PORT);
    if (address == nullptr || inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
        return nullptr;
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        SDLOG_ERROR("socket create error:%s", ErrorText(errno).c_str());
        return nullptr;
    }
    // Connecting a datagram socket sends nothing: it only makes the system
    // choose the route, and with it the local address, toward the peer. A
    // route without a source address leaves the socket on 0.0.0.0, which
    // names no address.
    sockaddr_in local{};
    socklen_t localLength = sizeof(local);
    const bool found =
        connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0 &&
        getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        local.sin_family == AF_INET && local.sin_addr.s_addr != htonl(INADDR_ANY);
    CloseSocket(socket);
    if (!found) {
        return nullptr;
    }
    return inet_ntop(AF_INET, &local.sin_addr, t_exportAddress, sizeof(t_exportAddress));
}

const char* single_GetRoutedIp() {
    return single_GetLocalIpToward(SD_PROBE_ROUTE_ADDRESS);
}

const char* single_ExportIpFromLookup(const CSDHostLookup& lookup) {
    const std::string remote = lookup.Address();
    if (remote.empty()) {
        SDLOG_ERROR("single_ForUrlGetIp failed for url:%s!", lookup.Host().c_str());
    }
    // The probe host's route when its name answered, else the route that a
    // public address takes, which needs no name at all.
    const char* local = remote.empty() ? nullptr : single_GetLocalIpToward(remote.c_str());
    if (local == nullptr) {
        local = single_GetRoutedIp();
        if (local != nullptr) {
            SDLOG_INFO("Export IP %s taken from the routing table", local);
        }
    }
    if (local == nullptr) {
        SDLOG_ERROR("Get Export IP address failed!");
    }
    return local;
}

const char* single_GetExportIp() {
    CSDHostLookup lookup(ProbeHost().c_str());
    lookup.Wait(SD_PROBE_LOOKUP_MS);
    return single_ExportIpFromLookup(lookup);
}
