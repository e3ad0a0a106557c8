// One name lookup (the host's first IPv4 address) that a caller can wait for
// with a bound, poll, or walk away from.
//
// getaddrinfo cannot be told to give up: with a name server that does not
// answer it takes the resolver's whole time-out (seconds). So a name is
// looked up on a thread of its own, which owns everything it touches and
// ends by itself when the resolver answers; the object only looks at the
// answer. A numeric address is answered at once, without a thread.
//
//   CSDHostLookup lookup("www.example.com");
//   if (lookup.Wait(SD_PROBE_LOOKUP_MS)) { ... lookup.Address() ... }
//   // or, from a main loop: if (lookup.IsAnswered()) ...
//
// The lookup thread never logs and never calls back, so it may outlive the
// object and everything else (a process may end while it still waits on
// the resolver). The object is for one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SDWaiter.h"

class CSDHostLookup {
public:
    // Starts the lookup. A null or empty host, or a thread that cannot be
    // started, answers at once with nothing found.
    explicit CSDHostLookup(const char* host);
    ~CSDHostLookup();  // walks away from a lookup that still runs
    CSDHostLookup(const CSDHostLookup&) = delete;
    CSDHostLookup& operator=(const CSDHostLookup&) = delete;

    // Waits at most ms for the answer; true once answered.
    bool Wait(uint32_t ms, ISDWaiter* waiter = SD_RealWaiter());
    bool IsAnswered() const;
    // The first IPv4 address in dotted form; empty when the name has none or
    // the lookup has not answered.
    std::string Address() const;
    const std::string& Host() const { return m_host; }

private:
    struct State;
    std::string m_host;
    std::shared_ptr<State> m_state;  // shared with the lookup thread
};
