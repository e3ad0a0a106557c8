// quorvel-send: sends a media file to the client (see SendOptions.h for the
// command line). The input half lives in the library sdsend; this file picks
// the sink and wires signals, the logger and the progress line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "EngineSendSink.h"
#include "FileSendSink.h"
#include "SDLog.h"
#include "SendOptions.h"
#include "SendSession.h"
#include "TerminalSendSink.h"

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

void OnStopSignal(int) {
    g_stop.store(true, std::memory_order_relaxed);
}

void HandleStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The sink for this run, or null with *error set. The network sinks belong
// here: in encode mode one over the media engine's send side, with --copy one
// over the terminal's send calls.
std::unique_ptr<ISendSink> MakeSink(const SendOptions& options, std::string* /*error*/) {
    if (!options.dumpDir.empty()) {
        return std::make_unique<CFileSendSink>(options.dumpDir);
    }
    if (options.copy) {
        return std::make_unique<CTerminalSendSink>();
    }
    return std::make_unique<CEngineSendSink>();
}

}  // namespace

int main(int argc, char** argv) {
    SendOptions options;
    std::string error;
    if (!ParseSendOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "quorvel-send: %s\n%s", error.c_str(), SendUsage());
        return 2;
    }
    if (options.help) {
        fputs(SendUsage(), stdout);
        return 0;
    }
    std::unique_ptr<ISendSink> sink = MakeSink(options, &error);
    if (!sink) {
        fprintf(stderr, "quorvel-send: %s\n", error.c_str());
        return 2;
    }
    // Warnings about the input (and the engine's lines) on the console.
    Orlimar::alog::ILogManager* logger = Orlimar::alog::ILogManager::Instance();
    logger->ConfigFromString(options.verbose ? "[Debug]\nlevel=debug\ndisplay=1\noutfile=0\n"
                                             : "[Debug]\nlevel=info\ndisplay=1\noutfile=0\n");
    logger->Start();
    HandleStopSignals();

    CSendSession session(options, sink.get(), SD_RealClock(), SD_RealWaiter(), &g_stop,
                         options.quiet ? nullptr : stderr);
    session.SetNotices(stderr);
    const bool ok = session.Run(&error);
    logger->Stop();
    if (!ok) {
        fprintf(stderr, "quorvel-send: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
