// quorvel-send: sends a media file to the client (see SendOptions.h for the
// command line). The input half lives in the library sdsend; this file picks
// the sink and wires signals, the logger, the console and the exit status.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "EngineSendSink.h"
#include "FileSendSink.h"
#include "SDLog.h"
#include "SendConsole.h"
#include "SendOptions.h"
#include "SendSession.h"
#include "TerminalSendSink.h"

namespace {

// Everything was sent, but the receiver never answered.
constexpr int kExitNoReports = 3;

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
        // One line that says what is wrong: the whole help would push it
        // off the screen.
        fprintf(stderr, "quorvel-send: %s (quorvel-send --help lists the options)\n",
                error.c_str());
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
    // The console shows the tool's own lines and the warnings (about the
    // input, the engine, the network); --verbose shows every line down to
    // debug, the logger's messages about itself included.
    Orlimar::alog::ShowSelfMessages(options.verbose);
    Orlimar::alog::ILogManager* logger = Orlimar::alog::ILogManager::Instance();
    logger->ConfigFromString(options.verbose ? "[Debug]\nlevel=debug\ndisplay=0\noutfile=0\n"
                                             : "[Debug]\nlevel=warn\ndisplay=0\noutfile=0\n");
    CSendConsole console(stdout, stderr);
    console.Start();
    Orlimar::alog::SetLogTap(&console);
    logger->Start();
    HandleStopSignals();

    CSendSession session(options, sink.get(), SD_RealClock(), SD_RealWaiter(), &g_stop,
                         options.quiet ? nullptr : console.Lines());
    session.SetNotices(console.Lines());
    const bool ok = session.Run(&error);
    logger->Stop();
    Orlimar::alog::SetLogTap(nullptr);
    console.Stop();  // every log line out before the closing words
    if (!ok) {
        fprintf(stderr, "quorvel-send: %s\n", error.c_str());
        return 1;
    }
    const SendSinkStats last = sink->Stats();
    if (last.network && last.reports == 0) {
        fprintf(stderr,
                "quorvel-send: no reports from the receiver at %s:%u in the whole run: is the "
                "client running there, and not receiving another sender (it takes one at a "
                "time), and can its datagrams come back to this machine?\n",
                options.peerAddress.c_str(), static_cast<unsigned>(options.peerPort));
        return kExitNoReports;
    }
    return 0;
}
