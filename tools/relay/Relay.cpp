/*
 * Relays UDP datagrams between a sender and a client for two media, audio and video, on one
 * thread. Each direction of each medium passes through its own CImpairmentPipe. Open creates a
 * self-pipe and, per medium, a socket that listens for the sender and a socket connected to the
 * client, and it must succeed before Run. Run polls the self-pipe and the four sockets with a
 * timeout taken from the pipes' next due times, drains readable sockets into the pipes, then sends
 * whatever is due. RequestStop and RequestStats reach the loop only as bytes on the self-pipe,
 * which HandleWake reads.
 */
#include "Relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "SDLogEvery.h"

namespace {

// A receive buffer of this size holds any UDP datagram whole, so recvfrom never cuts one short.
constexpr size_t kMaxDatagram = 65536;
// Datagrams read from one socket before the loop looks at its timers again.
constexpr int kReadsPerWake = 256;
// Room for bursts at video rates, so that the kernel drops nothing the relay
// would not count.
constexpr int kSocketBufferBytes = 4 << 20;
// Ports the system offers before a relay on "any free ports" gives up on
// finding one whose + 2 is free too.
constexpr int kPairAttempts = 64;

// Indexed by RelayMedium and RelayDirection; they name streams in error messages and build the
// StatsLine keys, such as "back.video".
const char* const kMediumNames[2] = {"audio", "video"};
const char* const kDirectionNames[2] = {"fwd", "back"};

// Shared by all four streams. A failed send or receive is printed only when Tick allows it, while
// failed sends are still counted in sendErrors either way.
CSDLogEvery g_sendErrorLog{1000};
CSDLogEvery g_receiveErrorLog{1000};

// The index is medium * 2 + direction (0 to 3); the user seed is mixed with it, and the first
// value of a CRelayRandom seeded with the mix becomes that pipe's seed.
uint64_t PipeSeed(uint64_t seed, int index) {
    // Each pipe its own stream, so that the order in which the four sockets
    // are served never changes what one pipe decides.
    CRelayRandom mix(seed ^ (0xA5A5A5A5ull * static_cast<uint64_t>(index + 1)));
    return mix.Next64();
}

// Port goes into network order; false when inet_pton does not accept host as dotted IPv4 text.
bool MakeAddress(const std::string& host, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// Nonblocking, so Drain can read until EAGAIN; both kernel buffers are asked for
// kSocketBufferBytes before the bind. On failure it returns -1 with *error naming the step and,
// for bind, the address and port.
int OpenSocket(const sockaddr_in& bindTo, std::string* error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) != 0) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &bindTo.sin_addr, text, sizeof(text));
        *error = std::string("bind ") + text + ":" + std::to_string(ntohs(bindTo.sin_port)) + ": " +
                 std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// For a socket bound to port 0 this is the port the kernel picked; 0 when getsockname fails.
uint16_t BoundPort(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

// The forward impairments with the datagrams chosen for this medium.
ImpairmentConfig ForwardConfig(const RelayOptions& options, int index) {
    ImpairmentConfig config = options.forward;
    // Only the forward pipe drops datagrams by arrival number; the back pipe uses options.back
    // unchanged.
    config.dropArrivals = index == kRelayVideo ? options.dropVideo : options.dropAudio;
    return config;
}

}  // namespace

// One medium's two sockets, its last sender and its two pipes indexed by RelayDirection:
// pipes[kRelayForward] carries sender to client, pipes[kRelayBack] client to sender. The
// destructor closes whichever sockets were opened, so a Medium discarded after a failed open
// leaves no descriptor behind.
struct CRelay::Medium {
    Medium(const RelayOptions& options, int index, ISDClock* clock)
        : pipes{CImpairmentPipe(ForwardConfig(options, index), PipeSeed(options.seed, index * 2),
                                clock),
                CImpairmentPipe(options.back, PipeSeed(options.seed, index * 2 + 1), clock)} {}
    ~Medium() {
        if (listenSocket >= 0) {
            close(listenSocket);
        }
        if (clientSocket >= 0) {
            close(clientSocket);
        }
    }

    int listenSocket = -1;  // faces the sender
    int clientSocket = -1;  // connected to the client
    uint16_t listenPort = 0;
    bool senderKnown = false;
    sockaddr_in sender{};  // where this medium's datagrams last came from
    CImpairmentPipe pipes[2];
    // Failed sends per direction, printed as send_errors; Flush does not retry the datagram.
    uint64_t sendErrors[2] = {0, 0};
    uint64_t noPeer = 0;  // back datagrams before the medium had a sender
};

// Both media exist before Open, so OpenMedium only fills in their sockets; m_buffer is allocated
// once and reused by every Drain.
CRelay::CRelay(const RelayOptions& options, ISDClock* clock)
    : m_options(options), m_clock(clock), m_buffer(kMaxDatagram) {
    for (int m = 0; m < 2; ++m) {
        m_media[m] = std::make_unique<Medium>(m_options, m, m_clock);
    }
}

// Only the self-pipe is closed here; each Medium closes its own sockets when m_media is destroyed.
CRelay::~CRelay() {
    for (int fd : m_wake) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// The self-pipe is made first, so that RequestStop and RequestStats have somewhere to write once
// Open returns. If the video medium fails, Open returns false with the audio sockets still open
// until the relay is destroyed.
bool CRelay::Open(std::string* error) {
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // With a fixed base, audio listens on it and video on base + 2; ParseRelayOptions caps the
    // base at 65533, so the sum fits in 16 bits.
    if (m_options.listenBase != 0) {
        return OpenMedium(kRelayAudio, m_options.listenBase, error) &&
               OpenMedium(kRelayVideo, static_cast<uint16_t>(m_options.listenBase + 2), error);
    }
    return OpenFreePair(error);
}

// Senders send video to the audio port + 2, so a base the system chooses
// must come with that port free as well: the audio socket takes any port,
// and when its + 2 is taken (or beyond the range) both are let go and the
// next one is tried.
bool CRelay::OpenFreePair(std::string* error) {
    // Ports tried stay bound until the end, so that the system does not
    // offer the same one again.
    std::vector<std::unique_ptr<Medium>> tried;
    // Each attempt binds audio to a port the system picks; a failure there ends the search at once
    // with OpenSocket's error.
    for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
        if (!OpenMedium(kRelayAudio, 0, error)) {
            return false;
        }
        // Computed in 32 bits, so a picked port of 65534 gives 65536 and fails the range check
        // instead of wrapping to 0.
        const uint32_t video = uint32_t{m_media[kRelayAudio]->listenPort} + 2;
        std::string videoError;
        if (video <= UINT16_MAX &&
            OpenMedium(kRelayVideo, static_cast<uint16_t>(video), &videoError)) {
            return true;
        }
        // Fresh media, whose seeded pipes start over.
        for (int m = 0; m < 2; ++m) {
            // Both media move into tried with their sockets still bound, including a half-opened
            // video medium, and close only when OpenFreePair returns.
            tried.push_back(std::move(m_media[m]));
            m_media[m] = std::make_unique<Medium>(m_options, m, m_clock);
        }
        *error = videoError;
    }
    *error = "no free port pair (base and base + 2) after " + std::to_string(kPairAttempts) +
             " tries" + (error->empty() ? "" : ": " + *error);
    return false;
}

// Binds the listening socket to the bind address and listenPort, then binds a socket on any local
// address and a free port and connects it to clientBase, plus 2 for video. If a step fails after
// the listening socket opened, its descriptor stays in the Medium for the destructor to close.
bool CRelay::OpenMedium(RelayMedium medium, uint16_t listenPort, std::string* error) {
    Medium& m = *m_media[medium];
    const int offset = medium == kRelayVideo ? 2 : 0;
    sockaddr_in listenAt{};
    sockaddr_in local{};
    sockaddr_in client{};
    if (!MakeAddress(m_options.bindAddress, listenPort, &listenAt) ||
        !MakeAddress("0.0.0.0", 0, &local) ||
        !MakeAddress(m_options.clientAddress, static_cast<uint16_t>(m_options.clientBase + offset),
                     &client)) {
        *error = "bad address " + m_options.bindAddress + " or " + m_options.clientAddress;
        return false;
    }
    m.listenSocket = OpenSocket(listenAt, error);
    if (m.listenSocket < 0) {
        return false;
    }
    // Read back because listenPort may be 0; ListenPort, ReadyLine and OpenFreePair need the port
    // actually chosen.
    m.listenPort = BoundPort(m.listenSocket);
    m.clientSocket = OpenSocket(local, error);
    if (m.clientSocket < 0) {
        return false;
    }
    // Connected, so the kernel passes on only the client's datagrams.
    if (connect(m.clientSocket, reinterpret_cast<const sockaddr*>(&client), sizeof(client)) != 0) {
        *error = std::string("connect to the client: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The descriptors are copied into the pollfd table once here, so Open must have succeeded and the
// sockets must not change while the loop runs.
void CRelay::Run() {
    assert(m_wake[0] >= 0 && "Open first");
    // Slot 0 is the self-pipe; medium m uses slot 1 + 2m for its listening socket (forward) and 2
    // + 2m for its client socket (back), so video back is slot 4.
    pollfd fds[5] = {
        {m_wake[0], POLLIN, 0},
        {m_media[kRelayAudio]->listenSocket, POLLIN, 0},
        {m_media[kRelayAudio]->clientSocket, POLLIN, 0},
        {m_media[kRelayVideo]->listenSocket, POLLIN, 0},
        {m_media[kRelayVideo]->clientSocket, POLLIN, 0},
    };
    for (;;) {
        // A timeout of -1 blocks until a socket or the self-pipe is ready; that happens when no
        // pipe holds a datagram.
        const int ready = poll(fds, 5, PollTimeoutMs());
        // EINTR, as after a signal handler runs, just goes round again, and the ready > 0 tests
        // below keep revents from being read after a failed poll.
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "quorvel-relay: poll: %s\n", std::strerror(errno));
            return;
        }
        // On a stop request, every kernel queue is read once more before the last flush, so
        // datagrams that had already arrived still get submitted.
        if (ready > 0 && (fds[0].revents & POLLIN) != 0 && !HandleWake()) {
            DrainAll();
            FlushAll();
            return;
        }
        for (int m = 0; m < 2; ++m) {
            // Any revents, POLLERR included, leads to a Drain, where a pending socket error
            // surfaces through recvfrom.
            if (ready > 0 && fds[1 + 2 * m].revents != 0) {
                Drain(static_cast<RelayMedium>(m), kRelayForward);
            }
            if (ready > 0 && fds[2 + 2 * m].revents != 0) {
                Drain(static_cast<RelayMedium>(m), kRelayBack);
            }
        }
        // Runs on every pass, including timeouts with nothing ready, which is how delayed
        // datagrams leave at their due time.
        FlushAll();
    }
}

// Repeats rounds over all four sockets until a round in which no Drain stopped at kReadsPerWake,
// meaning each one ended on EAGAIN or an error.
void CRelay::DrainAll() {
    bool more = true;
    while (more) {
        more = false;
        for (int m = 0; m < 2; ++m) {
            more |= Drain(static_cast<RelayMedium>(m), kRelayForward);
            more |= Drain(static_cast<RelayMedium>(m), kRelayBack);
        }
    }
}

void CRelay::FlushAll() {
    for (int m = 0; m < 2; ++m) {
        Flush(static_cast<RelayMedium>(m), kRelayForward);
        Flush(static_cast<RelayMedium>(m), kRelayBack);
    }
}

// The smallest non-negative wait over the four pipes, or -1 when all are empty; waits of 30, -1, 0
// and -1 give 0, so poll returns at once.
int32_t CRelay::PollTimeoutMs() {
    int32_t soonest = -1;
    for (const auto& medium : m_media) {
        for (CImpairmentPipe& pipe : medium->pipes) {
            const int32_t wait = pipe.MsUntilNextDue();
            if (wait >= 0 && (soonest < 0 || wait < soonest)) {
                soonest = wait;
            }
        }
    }
    return soonest;
}

// Reads the nonblocking pipe 64 bytes at a time until it is empty, so several requests are served
// in one wake. Every 's' prints a line, even in a batch that also holds a 'q'; other bytes are
// ignored.
bool CRelay::HandleWake() {
    char commands[64];
    ssize_t got;
    bool keepRunning = true;
    while ((got = read(m_wake[0], commands, sizeof(commands))) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (commands[i] == 'q') {
                keepRunning = false;
            } else if (commands[i] == 's') {
                printf("%s\n", StatsLine().c_str());
                fflush(stdout);
            }
        }
    }
    return keepRunning;
}

// Ends with false on EAGAIN, the normal end once the socket is empty, or on any other error; it
// returns true only after kReadsPerWake reads, which tells DrainAll to go round again.
bool CRelay::Drain(RelayMedium medium, RelayDirection direction) {
    Medium& m = *m_media[medium];
    for (int i = 0; i < kReadsPerWake; ++i) {
        sockaddr_in source{};
        socklen_t sourceLength = sizeof(source);
        // The client socket is connected, so back reads see only the client's datagrams.
        const int fd = direction == kRelayForward ? m.listenSocket : m.clientSocket;
        const ssize_t got = recvfrom(fd, m_buffer.data(), m_buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (got < 0) {
            // A refused earlier send (the client not up yet) reports here; read on.
            if (errno == ECONNREFUSED || errno == EINTR) {
                continue;
            }
            // EAGAIN and EWOULDBLOCK are not printed.
            if (errno != EAGAIN && errno != EWOULDBLOCK && g_receiveErrorLog.Tick()) {
                fprintf(stderr, "quorvel-relay: receive %s %s: %s\n", kDirectionNames[direction],
                        kMediumNames[medium], std::strerror(errno));
            }
            return false;
        }
        if (direction == kRelayForward) {
            // The latest forward source always wins, so answers follow a sender that changes its
            // port from its next datagram on.
            m.sender = source;
            m.senderKnown = true;
        } else if (!m.senderKnown) {
            // Counted and not submitted, so the back pipe's arrival numbers and random draws start
            // with the first answer that can be delivered.
            ++m.noPeer;
            continue;
        }
        m.pipes[direction].Submit(m_buffer.data(), static_cast<size_t>(got));
    }
    return true;
}

// Forward uses send on the connected client socket. Back uses sendto from the listening socket, so
// the sender gets answers from the port it sent to. A failed send is counted and logged, and that
// datagram is gone.
void CRelay::Flush(RelayMedium medium, RelayDirection direction) {
    Medium& m = *m_media[medium];
    std::vector<RelayDatagram> due;
    m.pipes[direction].TakeDue(&due);
    for (const RelayDatagram& datagram : due) {
        ssize_t sent;
        if (direction == kRelayForward) {
            sent = send(m.clientSocket, datagram.bytes.data(), datagram.bytes.size(), 0);
        } else {
            // m.sender is always set here, because Drain submits to the back pipe only after
            // senderKnown.
            sent = sendto(m.listenSocket, datagram.bytes.data(), datagram.bytes.size(), 0,
                          reinterpret_cast<const sockaddr*>(&m.sender), sizeof(m.sender));
        }
        if (sent < 0) {
            ++m.sendErrors[direction];
            if (g_sendErrorLog.Tick()) {
                fprintf(stderr, "quorvel-relay: send %s %s: %s\n", kDirectionNames[direction],
                        kMediumNames[medium], std::strerror(errno));
            }
        }
    }
}

// Only queues the command; HandleWake acts on it in the loop's thread once poll sees the byte.
void CRelay::RequestStop() {
    const char command = 'q';
    (void)!write(m_wake[1], &command, 1);
}

void CRelay::RequestStats() {
    const char command = 's';
    (void)!write(m_wake[1], &command, 1);
}

uint16_t CRelay::ListenPort(RelayMedium medium) const {
    return m_media[medium]->listenPort;
}

// Asks the kernel each time, since OpenMedium bound this socket to port 0 and the system chose the
// port.
uint16_t CRelay::ClientFacingPort(RelayMedium medium) const {
    return BoundPort(m_media[medium]->clientSocket);
}

// Takes direction before medium, the reverse of the other accessors.
const ImpairmentStats& CRelay::PipeStats(RelayDirection direction, RelayMedium medium) const {
    return m_media[medium]->pipes[direction].Stats();
}

// client_video is not read from a socket; it is clientBase + 2, the port OpenMedium connected
// video to.
std::string CRelay::ReadyLine() const {
    std::ostringstream line;
    line << "relay-ready bind=" << m_options.bindAddress
         << " audio=" << m_media[kRelayAudio]->listenPort
         << " video=" << m_media[kRelayVideo]->listenPort << " client=" << m_options.clientAddress
         << " client_audio=" << m_options.clientBase << " client_video=" << m_options.clientBase + 2
         << " seed=" << m_options.seed;
    return line.str();
}

// Keys run fwd.audio, fwd.video, back.audio, back.video. lost is the sum of the three loss
// counters, and overflow is printed on its own, outside that sum. nopeer appears only under back
// keys, since only answers can arrive without a sender.
std::string CRelay::StatsLine() const {
    std::ostringstream line;
    line << "relay-stats seed=" << m_options.seed;
    for (int d = 0; d < 2; ++d) {
        for (int m = 0; m < 2; ++m) {
            const Medium& medium = *m_media[m];
            const ImpairmentStats& s = medium.pipes[d].Stats();
            const std::string key = std::string(" ") + kDirectionNames[d] + "." + kMediumNames[m];
            line << key << ".in=" << s.in << key << ".in_bytes=" << s.inBytes << key
                 << ".out=" << s.out << key << ".out_bytes=" << s.outBytes << key
                 << ".lost=" << s.lostRandom + s.lostBurst + s.lostChosen << key
                 << ".lost_random=" << s.lostRandom << key << ".lost_burst=" << s.lostBurst << key
                 << ".lost_chosen=" << s.lostChosen << key << ".duplicated=" << s.duplicated << key
                 << ".reordered=" << s.reordered << key << ".overflow=" << s.overflow << key
                 << ".pending=" << s.pending << key << ".send_errors=" << medium.sendErrors[d];
            if (d == kRelayBack) {
                line << key << ".nopeer=" << medium.noPeer;
            }
        }
    }
    return line.str();
}
