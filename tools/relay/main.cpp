// quorvel-relay: a seeded lossy UDP relay for tests and benchmarks (see
// RelayOptions.h for the command line).
#include <csignal>
#include <cstdio>
#include <string>

#include "Relay.h"
#include "RelayOptions.h"

namespace {

CRelay* g_relay = nullptr;

void OnStopSignal(int) {
    g_relay->RequestStop();
}

void OnStatsSignal(int) {
    g_relay->RequestStats();
}

void Handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    RelayOptions options;
    std::string error;
    if (!ParseRelayOptions(argc, argv, &options, &error)) {
        // One line that says what is wrong: the whole help would push it
        // off the screen.
        fprintf(stderr, "quorvel-relay: %s (quorvel-relay --help lists the options)\n",
                error.c_str());
        return 2;
    }
    if (options.help) {
        fputs(RelayUsage(), stdout);
        return 0;
    }
    CRelay relay(options);
    if (!relay.Open(&error)) {
        fprintf(stderr, "quorvel-relay: %s\n", error.c_str());
        return 1;
    }
    g_relay = &relay;
    Handle(SIGINT, OnStopSignal);
    Handle(SIGTERM, OnStopSignal);
    Handle(SIGUSR1, OnStatsSignal);
    printf("%s\n", relay.ReadyLine().c_str());
    fflush(stdout);
    relay.Run();
    printf("%s\n", relay.StatsLine().c_str());
    fflush(stdout);
    return 0;
}
