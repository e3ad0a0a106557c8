// Finds a free UDP base port for the client: the audio socket binds the base,
// the video socket base + 2 (base + 3 is kept free as well; base + 1 is not
// looked at).
//
// A port counts as used when any UDP endpoint of the machine's network
// namespace has it as its local port, IPv4 or IPv6 (a dual-stack IPv6 socket
// holds the IPv4 port too). The answer is a snapshot: another program may
// take the port before the terminal binds it.
#pragma once

#include <cstdint>

class CPortMonitoring {
public:
    virtual ~CPortMonitoring() = default;

    static constexpr int kMinPort = 1024;
    static constexpr int kMaxPort = 65000;
    static constexpr uint16_t kLowestBase = 2000;
    static constexpr int kAttempts = 21;  // candidate bases, 4 apart

    // 1 with basePort set to the first free base from basePort (raised to
    // 2000) upwards; 0 (logged) when none of the 21 candidates is free.
    static int GetPort(uint16_t& basePort);
    // 1 when no UDP endpoint uses the port; 0 when one does, when the port
    // lies outside 1024..65000, or when a table cannot be read.
    static int FindUdpPortIsFree(int port);

    // The tables read, /proc/net/udp and /proc/net/udp6 unless a test points
    // them elsewhere; null restores the default.
    static void SetUdpTables(const char* ipv4Table, const char* ipv6Table);
};
