// ctest-labels: threaded
// Socket functions over loopback: errors, waits, connect, the UDP receive,
// IPv4 texts, the outward-address probe and the CRC block check.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SDCrc32.h"
#include "SDSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The open descriptors with what each one refers to.
std::map<int, std::string> OpenFds() {
    std::map<int, std::string> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || fd == own) {
                continue;
            }
            char target[256] = {};
            const ssize_t n = readlinkat(own, entry->d_name, target, sizeof(target) - 1);
            fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        }
        closedir(dir);
    }
    return fds;
}

// Descriptors open now that were not open (or were something else) before:
// what a call leaked. One that another thread of the program closed meanwhile
// is none of the call's doing.
std::map<int, std::string> NewFds(const std::map<int, std::string>& before) {
    std::map<int, std::string> added;
    for (const auto& [fd, target] : OpenFds()) {
        const auto was = before.find(fd);
        if (was == before.end() || was->second != target) {
            added[fd] = target;
        }
    }
    return added;
}

std::string Describe(const std::map<int, std::string>& fds) {
    std::string text;
    for (const auto& [fd, target] : fds) {
        text += std::to_string(fd) + " -> " + target + "\n";
    }
    return text;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

uint16_t LocalPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A UDP socket bound to an ephemeral loopback port.
class UdpSocket {
public:
    UdpSocket() : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        const sockaddr_in address = Loopback(0);
        bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        // Room for the largest test datagram and a few more.
        const int size = 1 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~UdpSocket() { close(m_fd); }
    int fd() const { return m_fd; }
    uint16_t port() const { return LocalPort(m_fd); }
    void SendTo(const UdpSocket& peer, size_t length, uint8_t fill) const {
        const std::vector<uint8_t> data(length, fill);
        const sockaddr_in address = Loopback(peer.port());
        ASSERT_EQ(sendto(m_fd, data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                  static_cast<ssize_t>(length));
    }

private:
    int m_fd;
};

int NeverStop(void*) {
    return 0;
}

// Answers "stop" from its limit-th call on: bounds a wait that must never
// block for long even if the code under test were wrong.
struct StopAfter {
    int limit;
    std::atomic<int> calls{0};
    static int Ask(void* self) {
        auto* stop = static_cast<StopAfter*>(self);
        return stop->calls.fetch_add(1) + 1 >= stop->limit ? 1 : 0;
    }
};

// A descriptor number that was just closed. It is taken far above the
// lowest free number, which is where the kernel places new descriptors, so
// no other thread's open reuses it while the test runs.
int ClosedDescriptor() {
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
    close(fd);
    return fd;
}

int StopWhenSet(void* flag) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// ---- error numbers --------------------------------------------------------------

TEST(SDSocketErrorTest, MapsErrnoOntoTheSocketErrorNumbers) {
    const struct {
        int systemError;
        int expected;
    } rows[] = {
        {EINTR, -4},
        {EAGAIN, -11},
        {EWOULDBLOCK, -11},
        {EINPROGRESS, -112},
        {EPROTONOSUPPORT, -135},
        {ETIMEDOUT, -138},
        {ECONNREFUSED, -107},
        {ECONNRESET, -ECONNRESET},
        {EBADF, -EBADF},
        // Would read as "refused" and "in progress" if merely negated.
        {ENOTCONN, -(10000 + ENOTCONN)},
        {EHOSTDOWN, -(10000 + EHOSTDOWN)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(single_map_socket_error(row.systemError), row.expected) << row.systemError;
        errno = row.systemError;
        EXPECT_EQ(single_socket_error(), row.expected) << row.systemError;
    }
    EXPECT_TRUE(single_socket_started());
}

// ---- waits --------------------------------------------------------------------

TEST(SDSocketWaitTest, SilentSocketTimesOutAfterThreeSlicesFor250Ms) {
    UdpSocket silent;
    T_SDPollFd descriptor{silent.fd(), SD_POLL_READ, 0};
    const auto start = Clock::now();
    EXPECT_EQ(single_wait_socket(&descriptor, 250, nullptr, nullptr), SD_SOCKERR_TIMEDOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
}

TEST(SDSocketWaitTest, ReportsReadinessStopAndBadDescriptors) {
    LogCapture logs;
    UdpSocket receiver;
    UdpSocket sender;

    T_SDPollFd writable{receiver.fd(), SD_POLL_WRITE, 0};
    EXPECT_EQ(single_wait_socket(&writable, 1000, nullptr, nullptr), 1);
    EXPECT_EQ(writable.revents, SD_POLL_WRITE);

    sender.SendTo(receiver, 10, 0x11);
    T_SDPollFd readable{receiver.fd(), SD_POLL_READ | SD_POLL_WRITE, 0};
    EXPECT_EQ(single_wait_socket(&readable, 1000, nullptr, nullptr), 2);
    EXPECT_EQ(readable.revents, SD_POLL_READ | SD_POLL_WRITE);

    std::atomic<bool> stop{true};
    EXPECT_EQ(single_wait_socket(&readable, 1000, StopWhenSet, &stop), -1);

    T_SDPollFd none{-1, SD_POLL_READ, 0};
    EXPECT_EQ(single_poll(&none), 0);
    EXPECT_EQ(single_wait_socket(&none, 0, nullptr, nullptr), -EBADF);
    EXPECT_TRUE(logs.Contains("single_wait_socket failed, no socket!")) << logs.Dump();

    // A descriptor that is not open fails instead of looking idle for ever.
    T_SDPollFd stale{ClosedDescriptor(), SD_POLL_READ, 0};
    StopAfter bound{50};
    EXPECT_EQ(single_wait_socket(&stale, 0, StopAfter::Ask, &bound), -EBADF);
}

// ---- TCP connect ------------------------------------------------------------------

TEST(SDSocketConnectTest, ConnectsToAListenerAndReportsRefusal) {
    LogCapture logs;
    const int listener = single_listen(0);
    ASSERT_GE(listener, 0);
    const uint16_t port = LocalPort(listener);

    const int client = single_connect("127.0.0.1", port, 2000, NeverStop, nullptr);
    ASSERT_GE(client, 0) << logs.Dump();
    int accepted = -1;
    uint32_t peer = 0;
    ASSERT_EQ(single_accept(listener, &accepted, &peer), 1);
    EXPECT_EQ(peer, INADDR_LOOPBACK);
    EXPECT_EQ(single_GetLocalAddr(client), INADDR_LOOPBACK);
    single_close(accepted);
    single_close(client);
    single_close(listener);

    // The listener is gone: the port refuses.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(single_connect_timeout(socket, &address, 1000, nullptr, nullptr), SD_SOCKERR_REFUSED);
    close(socket);
    EXPECT_EQ(single_connect("127.0.0.1", port, 1000, nullptr, nullptr), -1);
    EXPECT_TRUE(logs.Contains("connect ip:127.0.0.1 port:" + std::to_string(port) + " failed!"))
        << logs.Dump();

    EXPECT_EQ(single_connect(nullptr, port, 1000, nullptr, nullptr), -1);
    EXPECT_TRUE(logs.Contains("single_connect failed because of point is null!"));
    EXPECT_EQ(single_connect("127.0.0.300", port, 1000, nullptr, nullptr), -1);
    EXPECT_TRUE(logs.Contains("connect ip:127.0.0.300 port:"));
}

TEST(SDSocketConnectTest, DefaultParametersApplyTheTcpOptions) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(single_set_default_param(socket));
    timeval tv{};
    socklen_t length = sizeof(tv);
    getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &length);
    EXPECT_EQ(tv.tv_sec, 4);
    getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, &length);
    EXPECT_EQ(tv.tv_sec, 1);
    int size = 0;
    length = sizeof(size);
    getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length);
    EXPECT_GE(size, 262144);
    EXPECT_EQ(single_set_keepalive(socket, 1000, 5000), 0);
    close(socket);
    const int closed = ClosedDescriptor();
    EXPECT_NE(single_set_keepalive(closed, 1000, 5000), 0);
    EXPECT_FALSE(single_set_default_param(closed));
}

// A listener that never accepts, with its queue filled, drops further
// connection requests: a connect to it hangs until its time-out or a stop.
TEST(SDSocketConnectTest, UnansweredConnectEndsByTimeOutOrStopAndRestoresBlocking) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    const sockaddr_in address = Loopback(LocalPort(listener));

    std::vector<int> sockets;
    int result = 0;
    // The first connections fill the accept queue; the next one hangs.
    for (int i = 0; i < 8 && result == 0; ++i) {
        sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        result = single_connect_timeout(sockets.back(), &address, 250, nullptr, nullptr);
    }
    EXPECT_EQ(result, SD_SOCKERR_TIMEDOUT);
    EXPECT_EQ(fcntl(sockets.back(), F_GETFL) & O_NONBLOCK, 0);

    sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    StopAfter stop{3};
    EXPECT_EQ(single_connect_timeout(sockets.back(), &address, 0, StopAfter::Ask, &stop), -1);
    EXPECT_EQ(fcntl(sockets.back(), F_GETFL) & O_NONBLOCK, 0);
    for (int socket : sockets) {
        close(socket);
    }
    close(listener);
}

// ---- UDP receive -------------------------------------------------------------------

struct ReceiveCase {
    const char* name;
    size_t length;
    int expected;
};

class SDSocketUdpReceiveTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(SDSocketUdpReceiveTest, ReceivesWholeDatagramsAndRefusesLongerOnes) {
    const ReceiveCase& c = GetParam();
    UdpSocket receiver;
    UdpSocket sender;
    sender.SendTo(receiver, c.length, 0x5A);
    sender.SendTo(receiver, 3, 0x33);  // the receive goes on after a refusal

    std::vector<char> buffer(SD_UDP_RECV_MAX + 64, 0);
    sockaddr_in source{};
    socklen_t sourceLength = sizeof(source);
    EXPECT_EQ(single_recive_udp(receiver.fd(), buffer.data(), reinterpret_cast<sockaddr*>(&source),
                                &sourceLength, NeverStop, nullptr),
              c.expected);
    if (c.expected > 0) {
        EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + c.expected),
                  std::vector<char>(c.expected, 0x5A));
        EXPECT_EQ(ntohs(source.sin_port), sender.port());
    }
    // Nothing beyond the 2048-byte limit is ever written.
    EXPECT_EQ(buffer[SD_UDP_RECV_MAX], 0);
    EXPECT_EQ(single_recive_udp(receiver.fd(), buffer.data(), nullptr, nullptr, NeverStop, nullptr),
              3);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SDSocketUdpReceiveTest,
                         ::testing::Values(ReceiveCase{"Empty", 0, 0}, ReceiveCase{"One", 1, 1},
                                           ReceiveCase{"Limit", 2048, 2048},
                                           ReceiveCase{"OneTooLong", 2049, SD_UDP_RECV_FAILED},
                                           ReceiveCase{"FarTooLong", 9000, SD_UDP_RECV_FAILED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SDSocketUdpStopTest, StopPredicateEndsAWaitingReceive) {
    UdpSocket receiver;
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    struct Probe {
        std::atomic<bool>* stop;
        std::atomic<int>* asked;
    } probe{&stop, &asked};
    auto predicate = [](void* argument) -> int {
        auto* p = static_cast<Probe*>(argument);
        p->asked->fetch_add(1);
        return p->stop->load() ? 1 : 0;
    };
    std::thread stopper([&] {
        // Stop once the receive has been seen waiting through a slice.
        while (asked.load() < 2) {
            std::this_thread::yield();
        }
        stop.store(true);
    });
    char buffer[SD_UDP_RECV_MAX];
    EXPECT_EQ(single_recive_udp(receiver.fd(), buffer, nullptr, nullptr, predicate, &probe), 0);
    stopper.join();
    EXPECT_TRUE(stop.load());
}

TEST(SDSocketUdpStopTest, StopAtOnceReadsNothingAndHighDescriptorsWork) {
    UdpSocket receiver;
    UdpSocket sender;
    sender.SendTo(receiver, 5, 0x01);
    std::atomic<bool> stop{true};
    char buffer[SD_UDP_RECV_MAX];
    EXPECT_EQ(single_recive_udp(receiver.fd(), buffer, nullptr, nullptr, StopWhenSet, &stop), 0);

    // Above 1023 a select set would overrun; the receive must still work.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur <= 1500) {
        GTEST_SKIP() << "descriptor limit too low for the high-descriptor case";
    }
    const int high = fcntl(receiver.fd(), F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    StopAfter bound{50};
    EXPECT_EQ(single_recive_udp(high, buffer, nullptr, nullptr, StopAfter::Ask, &bound), 5);
    close(high);
}

TEST(SDSocketUdpStopTest, ClosedSocketFailsInsteadOfSpinning) {
    char buffer[SD_UDP_RECV_MAX];
    const int fd = ClosedDescriptor();
    StopAfter bound{50};
    EXPECT_EQ(single_recive_udp(fd, buffer, nullptr, nullptr, StopAfter::Ask, &bound),
              SD_UDP_RECV_FAILED);
    LogCapture logs;
    EXPECT_EQ(single_recive_udp(fd, nullptr, nullptr, nullptr, NeverStop, nullptr),
              SD_UDP_RECV_FAILED);
    EXPECT_TRUE(logs.Contains("single_recive_udp failed, buffer is null!"));
}

// ---- IPv4 texts ----------------------------------------------------------------------

TEST(SDSocketAddressTest, IsAddressAcceptsOnlyTheShortestDottedForm) {
    LogCapture logs;
    const struct {
        const char* text;
        bool valid;
        bool logged;
    } rows[] = {
        {"0.0.0.0", true, false},         {"192.168.1.10", true, false},
        {"255.255.255.255", true, false}, {"1.2.3", false, false},  // too short, quiet
        {"01.2.3.4", false, true},        {"1.2.3.4 ", false, true},
        {"1.2.3.256", false, true},       {"1.2.3.4.5", false, true},
        {" 1.2.3.4", false, true},        {"+1.2.3.4", false, true},
        {"1.2.3.-4", false, true},        {"99999999999.1.1.1", false, true},
        {"a.b.c.d.e", false, true},
    };
    for (const auto& row : rows) {
        logs.Clear();
        EXPECT_EQ(single_IsAddress(row.text), row.valid) << row.text;
        EXPECT_EQ(logs.Contains(std::string("IP:") + row.text + " is invalid!!"), row.logged)
            << row.text;
    }
    EXPECT_FALSE(single_IsAddress(nullptr));
    EXPECT_TRUE(logs.Contains("single_IsAddress failed point is NULL!"));
}

TEST(SDSocketAddressTest, PublicAddressTablesAgreeForTextAndNumber) {
    const struct {
        const char* text;
        bool isPublic;
    } rows[] = {
        {"10.1.2.3", false},       {"127.0.0.1", false},   {"172.16.0.1", false},
        {"172.31.255.255", false}, {"192.168.1.1", false}, {"169.254.0.1", false},
        {"172.32.0.1", true},      {"172.15.0.1", true},   {"203.0.113.5", true},
        {"11.0.0.1", true},        {"192.169.0.1", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(single_IsPublicIP(row.text), row.isPublic) << row.text;
        in_addr address{};
        ASSERT_EQ(inet_pton(AF_INET, row.text, &address), 1);
        EXPECT_EQ(single_IsPublicIP(static_cast<uint32_t>(ntohl(address.s_addr))), row.isPublic)
            << row.text;
    }
    // The text is not checked beyond its numbers: missing ones count as 0.
    EXPECT_FALSE(single_IsPublicIP("10"));
    EXPECT_TRUE(single_IsPublicIP("x"));
    LogCapture logs;
    EXPECT_FALSE(single_IsPublicIP(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(logs.Contains("Param is invalid when call single_IsPublicIP!"));
}

// ---- outward-address probe -------------------------------------------------------

class SDSocketProbeTest : public ::testing::Test {
protected:
    ~SDSocketProbeTest() override { single_set_probe_host(nullptr); }
};

// The default route's address as this machine has it (empty without one).
std::string RoutedAddress() {
    const char* routed = single_GetRoutedIp();
    return routed != nullptr ? routed : "";
}

// The probe host gives no address (a name that does not resolve, or one the
// system cannot route to): the answer is the default route's address, found
// with no name lookup, and one line says so; without a route, null and the
// failure line. Never a leaked socket.
TEST_F(SDSocketProbeTest, WithoutTheProbeHostsRouteTheDefaultRouteAnswers) {
    const std::string routed = RoutedAddress();
    struct Row {
        const char* host;
        const char* firstLine;  // null: none before the answer's line
    };
    const Row rows[] = {
        {"", "single_ForUrlGetIp failed for url:!"},  // fails in the resolver, no network
        {"255.255.255.255", nullptr},                 // connecting to broadcast is refused
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        single_set_probe_host(row.host);
        LogCapture logs;
        const std::map<int, std::string> before = OpenFds();
        const char* answer = single_GetExportIp();
        EXPECT_TRUE(NewFds(before).empty()) << Describe(NewFds(before));
        const size_t expectedLines = row.firstLine != nullptr ? 2 : 1;
        EXPECT_EQ(logs.Lines().size(), expectedLines) << logs.Dump();
        if (row.firstLine != nullptr) {
            EXPECT_TRUE(logs.Contains(row.firstLine)) << logs.Dump();
        }
        if (routed.empty()) {
            EXPECT_EQ(answer, nullptr);
            EXPECT_TRUE(logs.Contains("Get Export IP address failed!")) << logs.Dump();
        } else {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(std::string(answer), routed);
            EXPECT_TRUE(logs.Contains("Export IP " + routed + " taken from the routing table"))
                << logs.Dump();
        }
    }
}

// The routing-table probe: numeric addresses only, no log line, no socket
// left open; no answer where the system picks no local address.
TEST(SDSocketRouteTest, LocalAddressTowardANumericAddress) {
    LogCapture logs;
    const std::map<int, std::string> before = OpenFds();
    const char* loopback = single_GetLocalIpToward("127.0.0.1");
    ASSERT_NE(loopback, nullptr);
    EXPECT_STREQ(loopback, "127.0.0.1");
    EXPECT_EQ(single_GetLocalIpToward("255.255.255.255"), nullptr);
    EXPECT_EQ(single_GetLocalIpToward("www.example.com"), nullptr);  // never looked up
    EXPECT_EQ(single_GetLocalIpToward(""), nullptr);
    EXPECT_EQ(single_GetLocalIpToward(nullptr), nullptr);
    EXPECT_TRUE(NewFds(before).empty()) << Describe(NewFds(before));
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST_F(SDSocketProbeTest, LoopbackPeerGivesTheLoopbackAddress) {
    EXPECT_STREQ(single_probe_host(), SD_PROBE_HOST_DEFAULT);
    single_set_probe_host("127.0.0.1");
    const std::map<int, std::string> before = OpenFds();
    const char* resolved = single_ForUrlGetIp();
    ASSERT_NE(resolved, nullptr);
    EXPECT_STREQ(resolved, "127.0.0.1");
    const char* local = single_GetExportIp();
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local, "127.0.0.1");
    EXPECT_TRUE(NewFds(before).empty()) << Describe(NewFds(before));
}

// ---- CRC-32 and the block check ------------------------------------------------------

TEST(SDSocketCrcTest, StandardCheckValues) {
    constexpr uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    static_assert(SD_Crc32(digits, sizeof(digits)) == 0xCBF43926u);
    EXPECT_EQ(SD_Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(SD_Crc32("", 0), 0u);
    constexpr uint8_t zeros[4] = {};
    static_assert(SD_Crc32(zeros, 4) == 0x2144DF1Cu);
}

TEST(SDSocketCrcTest, BlockCheckComparesTheFirstWordWithTheTagCrc) {
    LogCapture logs;
    uint8_t block[SD_NETBLOCK_SIZE] = {};
    // Zero tag: its CRC is 0x2144DF1C, stored little-endian.
    const uint8_t zeroTagCrc[4] = {0x1C, 0xDF, 0x44, 0x21};
    memcpy(block, zeroTagCrc, 4);
    EXPECT_EQ(single_check_netblock_crc(block), 1);
    block[0] ^= 1;
    EXPECT_EQ(single_check_netblock_crc(block), 0);
    EXPECT_TRUE(logs.Contains("check error. block crc=558161693, computer crc=558161692!!!"))
        << logs.Dump();

    const uint8_t tag[4] = {0x10, 0x27, 0x00, 0x00};  // 10000, the largest random value
    memcpy(block + 1316, tag, 4);
    EXPECT_EQ(single_pack_netblock_crc(block), 1);
    EXPECT_EQ(single_check_netblock_crc(block), 1);
    uint32_t stored = 0;
    memcpy(&stored, block, 4);
    EXPECT_EQ(stored, SD_Crc32(tag, 4));
}

}  // namespace
