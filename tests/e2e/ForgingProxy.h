// A forger on the sender's path: it forwards the sender's datagrams to the
// client (and the client's answers back to the sender) from sockets of its
// own, so that the client sees it as the sender, and mixes in datagrams
// forged with that same address and port, built from the sender's last
// media datagram of each medium:
//
//   kHourAhead        pairs numbered just ahead of the stream (the next two
//                     numbers and FEC positions), with the sender's clock,
//                     and media time stamps an hour ahead: a time line of
//                     their own that goes on from pair to pair
//   kTwentySecondsBack the same, 20 s back
//   kRandom           pairs of consecutive numbers, one FEC group, one clock
//                     and time stamp, all at random (someone who knows only
//                     the sender's address and port)
//   kRefusedBlock     pairs numbered just ahead whose framing block claims
//                     more data than the datagram holds (the channel refuses
//                     it)
//   kSecondLine       no pairs: a whole second line, what a second sender
//                     sends to SecondBase() (its own numbers, SSRC, sender
//                     clock and media time), goes to the client from the same
//                     sockets as the sender's
//
//   ForgingProxy proxy(clientPort, Forgery::kHourAhead, 10, seed);
//   ASSERT_TRUE(proxy.Open());
//   ... the sender sends to 127.0.0.1:proxy.Base() ...
//   proxy.Quiet();  // the sender has ended
//   proxy.Stop();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "SDAVProcessTestSupport.h"
#include "SeededRandom.h"

namespace watchfile {

enum class Forgery { kHourAhead, kTwentySecondsBack, kRandom, kRefusedBlock, kSecondLine };

class ForgingProxy {
public:
    ForgingProxy(int clientPort, Forgery forgery, int pairsPerSecond, uint64_t seed)
        : m_clientPort(clientPort),
          m_forgery(forgery),
          m_everyMs(pairsPerSecond > 0 ? 1000 / pairsPerSecond : 1000),
          m_rng(seed) {}
    ~ForgingProxy() { Stop(); }

    // Binds the pair the sender sends to and the client-facing sockets, and
    // starts forwarding.
    bool Open() {
        for (int attempt = 0; attempt < 20 && m_base == 0; ++attempt) {
            const uint16_t base = avprocess_test::FreeBasePort();
            int audio = avprocess_test::BindUdp(base);
            int video = avprocess_test::BindUdp(static_cast<uint16_t>(base + 2));
            if (audio >= 0 && video >= 0) {
                m_media[0].listenFd = audio;
                m_media[1].listenFd = video;
                m_base = base;
            } else {
                CloseFd(audio);
                CloseFd(video);
            }
        }
        for (int attempt = 0; attempt < 20 && m_secondBase == 0; ++attempt) {
            const uint16_t base = avprocess_test::FreeBasePort();
            int audio = avprocess_test::BindUdp(base);
            int video = avprocess_test::BindUdp(static_cast<uint16_t>(base + 2));
            if (audio >= 0 && video >= 0) {
                m_media[0].secondFd = audio;
                m_media[1].secondFd = video;
                m_secondBase = base;
            } else {
                CloseFd(audio);
                CloseFd(video);
            }
        }
        for (Medium& m : m_media) {
            m.clientFd = avprocess_test::BindUdp(0);
        }
        if (m_base == 0 || m_secondBase == 0 || m_media[0].clientFd < 0 ||
            m_media[1].clientFd < 0) {
            return false;
        }
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    int Base() const { return m_base; }
    // Where a second line goes in (kSecondLine).
    int SecondBase() const { return m_secondBase; }
    // Forges no more, and still forwards (the stream's end: a line that
    // goes on after it may well be followed).
    void Quiet() { m_quiet = true; }
    uint64_t Forged() const { return m_forged; }
    uint64_t Forwarded() const { return m_forwarded; }
    uint64_t SecondLine() const { return m_secondLine; }

    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        for (Medium& m : m_media) {
            CloseFd(m.listenFd);
            CloseFd(m.secondFd);
            CloseFd(m.clientFd);
        }
    }

private:
    using Bytes = std::vector<uint8_t>;
    static constexpr size_t kRtpHeader = 20;                 // with the FEC word at 16..19
    static constexpr size_t kMediaHeader = kRtpHeader + 16;  // behind the framing block's head
    static constexpr size_t kMinMedia = kMediaHeader + 36;

    struct Medium {
        int listenFd = -1;
        int secondFd = -1;  // a second line's way in
        int clientFd = -1;
        sockaddr_in sender{};
        bool hasSender = false;
        Bytes last;  // the sender's last media datagram
    };

    static void CloseFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    void Run() {
        auto next = std::chrono::steady_clock::now();
        uint8_t buffer[4096];
        while (!m_stop) {
            pollfd fds[6] = {{m_media[0].listenFd, POLLIN, 0}, {m_media[1].listenFd, POLLIN, 0},
                             {m_media[0].clientFd, POLLIN, 0}, {m_media[1].clientFd, POLLIN, 0},
                             {m_media[0].secondFd, POLLIN, 0}, {m_media[1].secondFd, POLLIN, 0}};
            poll(fds, 6, 1);
            for (int i = 0; i < 2; ++i) {
                Medium& m = m_media[i];
                socklen_t len = sizeof(m.sender);
                ssize_t n = 0;
                while ((n = recvfrom(m.listenFd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&m.sender), &len)) > 0) {
                    m.hasSender = true;
                    Forward(i, buffer, static_cast<size_t>(n));
                }
                while ((n = recv(m.secondFd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
                    Send(i, buffer, static_cast<size_t>(n));
                    ++m_secondLine;
                }
                while ((n = recv(m.clientFd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
                    if (m.hasSender) {
                        sendto(m.listenFd, buffer, static_cast<size_t>(n), 0,
                               reinterpret_cast<const sockaddr*>(&m.sender), sizeof(m.sender));
                    }
                }
            }
            // Beside a live stream only: from a second after the sender's
            // first datagram (the stream is taken in and runs), and not once
            // the sender has said nothing for a while (a forged line may
            // then well be followed).
            const auto now = std::chrono::steady_clock::now();
            const bool live = m_forwarded > 0 && now - m_firstForward >= std::chrono::seconds(1) &&
                              now - m_lastForward < std::chrono::milliseconds(100);
            if (!m_quiet && live && now >= next && m_forgery != Forgery::kSecondLine) {
                next = now + std::chrono::milliseconds(m_everyMs);
                for (int i = 0; i < 2; ++i) {
                    if (!m_media[i].last.empty()) {
                        for (int k = 1; k <= 2; ++k) {
                            const Bytes forged = Forge(m_media[i].last, k);
                            Send(i, forged.data(), forged.size());
                            ++m_forged;
                        }
                    }
                }
            }
        }
    }

    void Forward(int medium, const uint8_t* data, size_t len) {
        Send(medium, data, len);
        ++m_forwarded;
        m_lastForward = std::chrono::steady_clock::now();
        if (m_forwarded == 1) {
            m_firstForward = m_lastForward;
        }
        const int payloadType = len > 1 ? (data[1] & 0x7F) : 0;
        if (len >= kMinMedia && (payloadType == 12 || payloadType == 14)) {
            m_media[medium].last.assign(data, data + len);
        }
    }

    void Send(int medium, const uint8_t* data, size_t len) {
        avprocess_test::SendTo(m_media[medium].clientFd,
                               static_cast<uint16_t>(m_clientPort + (medium == 1 ? 2 : 0)), data,
                               len);
    }

    static void PutBe32(Bytes& d, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        }
    }
    static uint32_t Le32(const Bytes& d, size_t at) {
        return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
    }
    static void PutLe32(Bytes& d, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            d[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }

    // The k-th datagram (1 or 2) of a pair, from the sender's last one.
    Bytes Forge(const Bytes& last, int k) {
        Bytes d = last;
        if (m_forgery == Forgery::kRandom) {
            if (k == 1) {
                m_randomSeq = static_cast<uint16_t>(m_rng.Next32());
                m_randomClock = m_rng.Next32();
                m_randomPts = m_rng.Next32();
                m_rng.Fill(m_randomFec, 4);
            }
            SetSeq(d, static_cast<uint16_t>(m_randomSeq + k - 1));
            PutBe32(d, 4, m_randomClock);
            d[16] = m_randomFec[0];
            d[17] = m_randomFec[1];
            d[18] = static_cast<uint8_t>(m_randomFec[2] + k - 1);
            d[19] = m_randomFec[3];
            SetPts(d, m_randomPts + static_cast<uint32_t>(k - 1) * 20);
            return d;
        }
        SetSeq(d, static_cast<uint16_t>(((last[2] << 8) | last[3]) + k));
        const uint8_t size = last[17] != 0 ? last[17] : 1;
        unsigned pos = last[18] + static_cast<unsigned>(k);
        if (pos >= size) {
            pos -= size;
            d[16] = static_cast<uint8_t>(last[16] + 1 == 256 ? 1 : last[16] + 1);
        }
        d[18] = static_cast<uint8_t>(pos);
        if (m_forgery == Forgery::kRefusedBlock) {
            PutLe32(d, kRtpHeader + 8, 60000);  // far more than the datagram holds
            return d;
        }
        const int64_t offset = m_forgery == Forgery::kHourAhead ? 3600000 : -20000;
        SetPts(d, static_cast<uint32_t>(Le32(last, kMediaHeader + 16) + offset));
        return d;
    }
    static void SetSeq(Bytes& d, uint16_t seq) {
        d[2] = static_cast<uint8_t>(seq >> 8);
        d[3] = static_cast<uint8_t>(seq);
    }
    static void SetPts(Bytes& d, uint32_t pts) {
        PutLe32(d, kMediaHeader + 12, pts);
        PutLe32(d, kMediaHeader + 16, pts);
    }

    const int m_clientPort;
    const Forgery m_forgery;
    const int m_everyMs;
    SeededRandom m_rng;
    Medium m_media[2];
    int m_base = 0;
    int m_secondBase = 0;
    uint16_t m_randomSeq = 0;
    uint32_t m_randomClock = 0;
    uint32_t m_randomPts = 0;
    uint8_t m_randomFec[4] = {};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_quiet{false};
    std::chrono::steady_clock::time_point m_firstForward;  // the proxy thread's
    std::chrono::steady_clock::time_point m_lastForward;
    std::atomic<uint64_t> m_forged{0};
    std::atomic<uint64_t> m_forwarded{0};
    std::atomic<uint64_t> m_secondLine{0};
    std::thread m_thread;
};

}  // namespace watchfile
