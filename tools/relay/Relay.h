// The relay's socket loop: four impairment pipes (two directions, two media)
// between the sender and the client, on one thread.
//
// Per medium the relay has two sockets: one that listens for the sender
// (audio on the listen base, video on base + 2, on the bind address; a base
// of 0 takes a free pair of that shape) and one
// on a free port connected to the client's port of that medium (its base,
// base + 2). A datagram on the
// listening socket goes forward to the client and makes its source that
// medium's sender; a datagram from the client goes back to the medium's
// sender (the client answers each medium to where its datagrams came from,
// here the relay's client-facing socket). Back datagrams that arrive before
// the medium has a sender are counted as "nopeer" and dropped.
//
//   CRelay relay(options);
//   if (!relay.Open(&error)) ...
//   relay.Run();                 // until RequestStop()
//   puts(relay.StatsLine().c_str());
//
// RequestStop and RequestStats only write to a pipe, so signal handlers may
// call them; everything else belongs to the thread that runs the loop.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RelayImpairment.h"
#include "RelayOptions.h"
#include "SDClock.h"

enum RelayMedium { kRelayAudio = 0, kRelayVideo = 1 };
enum RelayDirection { kRelayForward = 0, kRelayBack = 1 };

class CRelay {
public:
    explicit CRelay(const RelayOptions& options, ISDClock* clock = SD_RealClock());
    ~CRelay();
    CRelay(const CRelay&) = delete;
    CRelay& operator=(const CRelay&) = delete;

    // Binds and connects the sockets; false with *error set on failure.
    bool Open(std::string* error);
    // Relays until RequestStop; prints the stats line to standard output on
    // each RequestStats. At the stop it first reads every datagram that has
    // reached its sockets and sends what is due; what still waits for its
    // delay is left (counted as pending).
    void Run();
    void RequestStop();
    void RequestStats();

    uint16_t ListenPort(RelayMedium medium) const;
    // The port of the socket that faces the client (where its answers go).
    uint16_t ClientFacingPort(RelayMedium medium) const;
    const ImpairmentStats& PipeStats(RelayDirection direction, RelayMedium medium) const;
    // "relay-ready bind=.. audio=.. video=.. client=.. client_audio=.. client_video=.."
    std::string ReadyLine() const;
    // "relay-stats seed=N fwd.audio.in=N ... back.video.nopeer=N", one line.
    std::string StatsLine() const;

private:
    struct Medium;
    bool OpenMedium(RelayMedium medium, uint16_t listenPort, std::string* error);
    bool OpenFreePair(std::string* error);
    // Reads what waits on one socket, at most a bounded number, into its
    // pipe; true when it stopped at the bound (more may wait).
    bool Drain(RelayMedium medium, RelayDirection direction);
    void Flush(RelayMedium medium, RelayDirection direction);
    void DrainAll();
    void FlushAll();
    int32_t PollTimeoutMs();
    bool HandleWake();  // false when asked to stop

    RelayOptions m_options;
    ISDClock* m_clock;
    std::unique_ptr<Medium> m_media[2];
    int m_wake[2] = {-1, -1};       // self-pipe: 'q' stop, 's' stats
    std::vector<uint8_t> m_buffer;  // one received datagram
};
