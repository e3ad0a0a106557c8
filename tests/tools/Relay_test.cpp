// ctest-labels: threaded
//
// The relay on loopback: datagrams through the real sockets both ways, to
// the right peer of each medium, with seeded loss that repeats run to run;
// and the program itself with its ready line, its signals and its counters.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Relay.h"

namespace {

// Waits return as soon as their event happens, so this bound only limits how long a failing test
// hangs.
constexpr int kPatienceMs = 20000;  // a bound for waits on events, never a timing check

// One UDP socket on 127.0.0.1 that sends numbered datagrams and collects them.
class Endpoint {
public:
    // Port 0 lets the system pick a free port, and getsockname reads back the one it chose. A
    // failed bind, as on a port already taken, leaves Bound false.
    explicit Endpoint(uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = Loopback(port);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
        socklen_t length = sizeof(at);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &length);
        m_port = ntohs(at.sin_port);
    }
    ~Endpoint() { close(m_fd); }

    // The port and the address go in network byte order.
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    bool Bound() const { return m_bound; }
    uint16_t Port() const { return m_port; }

    // Every datagram is 64 bytes with its number in the first four, so the relay counts 64 bytes
    // each: 40 make 2560 and 10 make 640.
    void SendTo(const sockaddr_in& to, uint32_t number) {
        uint8_t bytes[64] = {};
        std::memcpy(bytes, &number, sizeof(number));
        sendto(m_fd, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // Receives one datagram: its number and its source; false after the time-out.
    bool Receive(int timeoutMs, uint32_t* number, sockaddr_in* from = nullptr) {
        // poll waits up to timeoutMs, and a time-out of 0 takes only what is already queued, as
        // Drain needs. A datagram under four bytes counts as failure.
        pollfd readable{m_fd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) != 1) {
            return false;
        }
        uint8_t bytes[2048];
        sockaddr_in source{};
        socklen_t length = sizeof(source);
        const ssize_t got =
            recvfrom(m_fd, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (got < 4) {
            return false;
        }
        std::memcpy(number, bytes, sizeof(*number));
        if (from != nullptr) {
            *from = source;
        }
        return true;
    }

    // Everything already waiting.
    std::vector<uint32_t> Drain() {
        std::vector<uint32_t> numbers;
        uint32_t number = 0;
        while (Receive(0, &number)) {
            numbers.push_back(number);
        }
        return numbers;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
    uint16_t m_port = 0;
};

// The client's two sockets on a base port and base + 2.
struct ClientPorts {
    std::unique_ptr<Endpoint> audio;
    std::unique_ptr<Endpoint> video;

    // The audio socket takes any free port and video must bind audio + 2. Audio ports above 65533
    // are skipped so that + 2 fits 16 bits, and a busy + 2 means another try, up to 100. On
    // failure both are null, which callers check through video.
    static ClientPorts Find() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            ClientPorts ports;
            ports.audio = std::make_unique<Endpoint>();
            if (ports.audio->Port() > 65533) {
                continue;
            }
            ports.video = std::make_unique<Endpoint>(ports.audio->Port() + 2);
            if (ports.video->Bound()) {
                return ports;
            }
        }
        return {};
    }
};

class RunningRelay {
public:
    // Open runs on the test's thread so its error reaches the test. Run then loops on its own
    // thread until Stop requests a stop and joins it. A second Stop finds nothing joinable and
    // does nothing, so the destructor after an explicit Stop is harmless.
    explicit RunningRelay(const RelayOptions& options) : m_relay(options) {
        std::string error;
        m_open = m_relay.Open(&error);
        EXPECT_TRUE(m_open) << error;
        if (m_open) {
            m_thread = std::thread([this] { m_relay.Run(); });
        }
    }
    ~RunningRelay() { Stop(); }
    void Stop() {
        if (m_thread.joinable()) {
            m_relay.RequestStop();
            m_thread.join();
        }
    }
    CRelay& Relay() { return m_relay; }
    // The relay's sender-facing port for one medium, on loopback.
    sockaddr_in Listen(RelayMedium medium) {
        return Endpoint::Loopback(m_relay.ListenPort(medium));
    }

private:
    CRelay m_relay;
    bool m_open = false;
    std::thread m_thread;
};

// Only the client's base goes in. The tests rely on the relay sending video to base + 2, where
// ClientPorts binds it.
RelayOptions OptionsFor(const ClientPorts& client) {
    RelayOptions options;
    options.clientAddress = "127.0.0.1";
    options.clientBase = client.audio->Port();
    return options;
}

// The tag in the high bits tells the media apart, and replies add 0x100 or 0x1000, so two streams
// never share a number.
constexpr uint32_t kAudioTag = 0x10000;
constexpr uint32_t kVideoTag = 0x20000;

TEST(Relay, CarriesBothMediaBothWaysToEachMediumsSender) {
    ClientPorts client = ClientPorts::Find();
    ASSERT_TRUE(client.video) << "no free port pair on loopback";
    RunningRelay relay(OptionsFor(client));
    Endpoint audioSender;
    Endpoint videoSender;
    constexpr uint32_t kCount = 40;
    // Both media are sent first, and the loops below read them from the sockets' queues.
    for (uint32_t i = 0; i < kCount; ++i) {
        audioSender.SendTo(relay.Listen(kRelayAudio), kAudioTag + i);
        videoSender.SendTo(relay.Listen(kRelayVideo), kVideoTag + i);
    }
    // The client answers every datagram to where it came from, as the real one does.
    struct Leg {
        Endpoint* client;
        Endpoint* sender;
        uint32_t tag;
    };
    for (const Leg& leg : {Leg{client.audio.get(), &audioSender, kAudioTag},
                           Leg{client.video.get(), &videoSender, kVideoTag}}) {
        for (uint32_t i = 0; i < kCount; ++i) {
            uint32_t number = 0;
            sockaddr_in from{};
            ASSERT_TRUE(leg.client->Receive(kPatienceMs, &number, &from));
            EXPECT_EQ(number, leg.tag + i) << "in order, on its own medium's port";
            // `from` is the relay's client-facing socket, so the answer goes back through the
            // relay, which must pass it to that medium's sender.
            leg.client->SendTo(from, number + 0x100);
        }
        for (uint32_t i = 0; i < kCount; ++i) {
            uint32_t number = 0;
            ASSERT_TRUE(leg.sender->Receive(kPatienceMs, &number));
            EXPECT_EQ(number, leg.tag + i + 0x100);
        }
    }
    // Stopping first makes the counters final before they are read.
    relay.Stop();
    for (RelayDirection d : {kRelayForward, kRelayBack}) {
        for (RelayMedium m : {kRelayAudio, kRelayVideo}) {
            const ImpairmentStats& s = relay.Relay().PipeStats(d, m);
            EXPECT_EQ(s.in, kCount);
            EXPECT_EQ(s.out, kCount);
            EXPECT_EQ(s.outBytes, kCount * 64);
        }
    }
    // No answer came in before the relay knew a sender, so none was dropped for want of a peer.
    EXPECT_EQ(relay.Relay().StatsLine().find("back.audio.nopeer=0") != std::string::npos, true);
}

TEST(Relay, DropsTheChosenDatagramsOfTheirMediumOnTheWayToTheClientOnly) {
    ClientPorts client = ClientPorts::Find();
    ASSERT_TRUE(client.video);
    RelayOptions options = OptionsFor(client);
    // Arrivals are counted from 0 per medium. Video loses its 1st and 4th and audio its 2nd, which
    // gives the expected lists below.
    options.dropVideo = {0, 3};
    options.dropAudio = {1};
    RunningRelay relay(options);
    Endpoint senders[2];
    Endpoint* clients[2] = {client.audio.get(), client.video.get()};
    const uint32_t tags[2] = {kAudioTag, kVideoTag};
    const std::vector<uint32_t> expected[2] = {{0, 2, 3, 4, 5}, {1, 2, 4, 5}};
    for (int m = 0; m < 2; ++m) {
        for (uint32_t i = 0; i < 6; ++i) {
            senders[m].SendTo(relay.Listen(static_cast<RelayMedium>(m)), tags[m] + i);
        }
        sockaddr_in from{};
        for (uint32_t i : expected[m]) {
            uint32_t number = 0;
            ASSERT_TRUE(clients[m]->Receive(kPatienceMs, &number, &from));
            EXPECT_EQ(number, tags[m] + i);
        }
        // The answers all come back: the numbers count the sender's datagrams.
        for (uint32_t i = 0; i < 4; ++i) {
            // The client answers to the last source it saw. All 4 answers come back because the
            // drop lists act only on the way to the client.
            clients[m]->SendTo(from, tags[m] + 0x100 + i);
        }
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t number = 0;
            ASSERT_TRUE(senders[m].Receive(kPatienceMs, &number));
            EXPECT_EQ(number, tags[m] + 0x100 + i);
        }
    }
    relay.Stop();
    const std::string stats = relay.Relay().StatsLine();
    // Video lost 2 on the way to the client, both of them chosen. The spaces on each side keep a
    // longer number or name from matching.
    EXPECT_NE(stats.find(" fwd.video.lost=2 "), std::string::npos) << stats;
    EXPECT_NE(stats.find(" fwd.video.lost_chosen=2 "), std::string::npos) << stats;
    EXPECT_NE(stats.find(" fwd.audio.lost_chosen=1 "), std::string::npos) << stats;
    EXPECT_NE(stats.find(" back.video.lost=0 "), std::string::npos) << stats;
    // Nothing beyond the expected video datagrams reached the client.
    EXPECT_EQ(client.video->Drain(), std::vector<uint32_t>{});
}

TEST(Relay, AnswersBeforeAnySenderAreDroppedAndCounted) {
    ClientPorts client = ClientPorts::Find();
    ASSERT_TRUE(client.video);
    RunningRelay relay(OptionsFor(client));
    // The client sends to the relay's client-facing video port before any sender has used the
    // relay, so there is nowhere to forward them.
    const auto relayFacing = Endpoint::Loopback(relay.Relay().ClientFacingPort(kRelayVideo));
    for (uint32_t i = 0; i < 3; ++i) {
        client.video->SendTo(relayFacing, i);
    }
    relay.Stop();  // reads what reached the relay first
    EXPECT_NE(relay.Relay().StatsLine().find("back.video.nopeer=3"), std::string::npos);
    // Such answers are counted apart and never enter the back pipe.
    EXPECT_EQ(relay.Relay().PipeStats(kRelayBack, kRelayVideo).in, 0u);
}

struct LossyRun {
    std::set<uint32_t> atClient;  // numbers that reached the client
    std::set<uint32_t> atSender;  // replies that came back
    // Indexed by direction and medium, as the 0 and 1 in the casts of RunLossy.
    uint64_t lost[2][2] = {};     // [direction][medium]
    uint64_t out[2][2] = {};
};

// Sends `count` datagrams per medium through 20 % loss each way; the client
// answers `count` datagrams per medium as soon as it knows where to. The stop
// reads everything that reached the relay first, so the totals are exact.
LossyRun RunLossy(uint64_t seed, uint32_t count) {
    LossyRun run;
    ClientPorts client = ClientPorts::Find();
    EXPECT_TRUE(client.video);
    if (!client.video) {
        return run;
    }
    RelayOptions options = OptionsFor(client);
    options.seed = seed;
    options.forward.lossPercent = 20;
    options.back.lossPercent = 20;
    RunningRelay relay(options);
    Endpoint senders[2];
    Endpoint* clients[2] = {client.audio.get(), client.video.get()};
    const uint32_t tags[2] = {kAudioTag, kVideoTag};
    for (uint32_t i = 0; i < count; ++i) {
        for (int m = 0; m < 2; ++m) {
            senders[m].SendTo(relay.Listen(static_cast<RelayMedium>(m)), tags[m] + i);
        }
    }
    for (int m = 0; m < 2; ++m) {
        uint32_t first = 0;
        sockaddr_in relayFacingClient{};
        // The first arrival's source is the relay's client-facing address, the only place the
        // client can answer to. The patience bound limits the wait should nothing pass the 20 %
        // loss.
        EXPECT_TRUE(clients[m]->Receive(kPatienceMs, &first, &relayFacingClient));
        run.atClient.insert(first);
        for (uint32_t i = 0; i < count; ++i) {
            // The client answers `count` times however many datagrams arrived, so each back pipe
            // also takes in exactly `count`.
            clients[m]->SendTo(relayFacingClient, tags[m] + 0x1000 + i);
        }
    }
    relay.Stop();
    for (int m = 0; m < 2; ++m) {
        for (uint32_t n : clients[m]->Drain()) {
            run.atClient.insert(n);
        }
        for (uint32_t n : senders[m].Drain()) {
            run.atSender.insert(n);
        }
        for (int d = 0; d < 2; ++d) {
            const ImpairmentStats& s = relay.Relay().PipeStats(static_cast<RelayDirection>(d),
                                                               static_cast<RelayMedium>(m));
            EXPECT_EQ(s.in, count);
            // Random loss is the only impairment here, so every datagram is either sent or lost at
            // random.
            EXPECT_EQ(s.in, s.out + s.lostRandom);
            run.lost[d][m] = s.lostRandom;
            run.out[d][m] = s.out;
        }
    }
    return run;
}

TEST(Relay, SeededLossRepeatsAndTheCountsMatchWhatArrived) {
    constexpr uint32_t kCount = 100;
    const LossyRun first = RunLossy(11, kCount);
    const LossyRun second = RunLossy(11, kCount);

    // Every datagram that passed carries a distinct number, so the set sizes equal the forward and
    // back out counts.
    EXPECT_EQ(first.atClient.size(),
              first.out[kRelayForward][kRelayAudio] + first.out[kRelayForward][kRelayVideo]);
    EXPECT_EQ(first.atSender.size(),
              first.out[kRelayBack][kRelayAudio] + first.out[kRelayBack][kRelayVideo]);
    for (int d = 0; d < 2; ++d) {
        for (int m = 0; m < 2; ++m) {
            // About 20 of 100 are expected lost. The range 5 to 40 only catches a loss that is
            // absent or far off.
            EXPECT_GE(first.lost[d][m], 5u);
            EXPECT_LE(first.lost[d][m], 40u);
        }
    }
    // A second relay on new ports with the same seed must let exactly the same numbers through in
    // both directions.
    EXPECT_EQ(first.atClient, second.atClient);
    EXPECT_EQ(first.atSender, second.atSender);
}

// Senders send video to the audio port + 2: a relay told to take any free
// ports takes such a pair, however many run side by side.
TEST(Relay, ListenPortZeroTakesAPairTwoApart) {
    ClientPorts client = ClientPorts::Find();
    ASSERT_TRUE(client.video);
    std::vector<std::unique_ptr<RunningRelay>> relays;
    // Eight relays, each told to take listen port 0, run at once, and each must still find a free
    // pair two apart.
    for (int i = 0; i < 8; ++i) {
        relays.push_back(std::make_unique<RunningRelay>(OptionsFor(client)));
        CRelay& relay = relays.back()->Relay();
        ASSERT_NE(relay.ListenPort(kRelayAudio), 0);
        EXPECT_EQ(relay.ListenPort(kRelayVideo), relay.ListenPort(kRelayAudio) + 2);
    }
    // What a sender sends to the audio port + 2 reaches the client's video port.
    Endpoint sender;
    RunningRelay& relay = *relays.front();
    sender.SendTo(
        Endpoint::Loopback(static_cast<uint16_t>(relay.Relay().ListenPort(kRelayAudio) + 2)),
        kVideoTag);
    uint32_t number = 0;
    ASSERT_TRUE(client.video->Receive(kPatienceMs, &number));
    EXPECT_EQ(number, kVideoTag);
}

// Splits a status line on whitespace into key=value pairs. Words without '=', such as the line's
// leading tag, are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> Fields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) {
            fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return fields;
}

TEST(RelayProgram, ReportsOnSignalsAndStopsCleanlyOnTerm) {
    ClientPorts client = ClientPorts::Find();
    ASSERT_TRUE(client.video);
    ChildProcess relay;
    // The relay runs as its own process with listen port 0, the client's base port and a 1 ms
    // delay.
    ASSERT_TRUE(relay.Start({QUORVEL_RELAY_PROGRAM, "--seed", "5", "--delay", "1", "0",
                             "127.0.0.1:" + std::to_string(client.audio->Port())}));
    std::string line;
    ASSERT_TRUE(relay.WaitForLine(ChildProcess::kOut, "relay-ready", &line))
        << relay.ReadRest(ChildProcess::kErr);
    // The ready line reports the seed, the chosen listen ports and the client's video port, base +
    // 2.
    auto ready = Fields(line);
    EXPECT_EQ(ready["seed"], "5");
    EXPECT_EQ(ready["client_video"], std::to_string(client.video->Port()));
    // Listen port 0: a pair that senders can use, video at audio + 2.
    EXPECT_EQ(std::stoi(ready["video"]), std::stoi(ready["audio"]) + 2) << line;

    Endpoint sender;
    const auto video = Endpoint::Loopback(static_cast<uint16_t>(std::stoi(ready["video"])));
    for (uint32_t i = 0; i < 10; ++i) {
        sender.SendTo(video, i);
    }
    for (uint32_t i = 0; i < 10; ++i) {
        uint32_t number = 0;
        ASSERT_TRUE(client.video->Receive(kPatienceMs, &number));
    }
    // SIGUSR1 prints a stats line and the relay keeps running. By then only 10 video datagrams and
    // no audio ones have passed.
    relay.Signal(SIGUSR1);
    ASSERT_TRUE(relay.WaitForLine(ChildProcess::kOut, "relay-stats", &line));
    EXPECT_EQ(Fields(line)["fwd.video.out"], "10");
    EXPECT_EQ(Fields(line)["fwd.audio.in"], "0");

    // SIGTERM prints the final stats and exits with status 0; 10 datagrams of 64 bytes make the
    // 640 bytes in.
    relay.Signal(SIGTERM);
    ASSERT_TRUE(relay.WaitForLine(ChildProcess::kOut, "relay-stats", &line));
    auto stats = Fields(line);
    EXPECT_EQ(stats["fwd.video.in"], "10");
    EXPECT_EQ(stats["fwd.video.in_bytes"], "640");
    EXPECT_EQ(stats["back.video.nopeer"], "0");
    EXPECT_EQ(relay.Wait(), 0);
}

TEST(RelayProgram, HelpAndBadLines) {
    ChildProcess help;
    ASSERT_TRUE(help.Start({QUORVEL_RELAY_PROGRAM, "--help"}));
    // Help goes to standard output and ends with status 0.
    EXPECT_NE(help.ReadRest(ChildProcess::kOut).find("usage: quorvel-relay"), std::string::npos);
    EXPECT_EQ(help.Wait(), 0);

    // A bad or missing argument: one line that says what, with a pointer to
    // the help, and status 2.
    struct Bad {
        std::vector<std::string> args;
        const char* text;
    };
    for (const Bad& c : {Bad{{"--loss", "x", "0", "127.0.0.1:4000"}, "bad value 'x' for --loss"},
                         Bad{{"0"}, "expected LISTEN_PORT and CLIENT_ADDRESS:PORT"}}) {
        std::vector<std::string> argv = {QUORVEL_RELAY_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess bad;
        ASSERT_TRUE(bad.Start(argv));
        // The whole of standard error must be that one line.
        const std::string said = bad.ReadRest(ChildProcess::kErr);
        EXPECT_EQ(said, std::string("quorvel-relay: ") + c.text +
                            " (quorvel-relay --help lists the options)\n");
        EXPECT_EQ(bad.Wait(), 2);
    }
}

}  // namespace
