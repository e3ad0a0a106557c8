/*
 * Turns the relay's command line into RelayOptions. Seed, bind and drop lists go straight into the
 * options. Impairment settings go into one draft per direction, optionally limited by a fwd- or
 * back- prefix, and are resolved only after every option is read. That way --burst-length applies
 * whatever its position, and --ge wins over --burst-loss. Then the two positional arguments give
 * the listen base and the client address.
 */
#include "RelayOptions.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "ToolArgs.h"

namespace {

// Every millisecond option (delay, jitter, reorder-delay) accepts 0 to 60000.
constexpr uint32_t kMaxMs = 60000;
constexpr double kDefaultBurstLength = 3.0;

// Settings of one direction that are resolved only once the whole line is read.
struct DirectionDraft {
    ImpairmentConfig config;
    // Also stays inactive at 0: Resolve turns on bursty only for a value above 0.
    double burstAverage = -1.0;  // --burst-loss, or -1
    double burstLength = kDefaultBurstLength;
    bool explicitModel = false;  // --ge
};

bool ParseMs(const std::string& text, uint32_t* out) {
    uint64_t value = 0;
    if (!ParseToolUnsigned(text, kMaxMs, &value)) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool ParsePercent(const std::string& text, double* out) {
    return ParseToolNumber(text, 0.0, 100.0, out);
}

// "G2B,B2G,LOSS_GOOD,LOSS_BAD", all per cent.
bool ParseModel(const std::string& text, GilbertElliott* out) {
    // "2,30,0,100" gives goodToBad 2, badToGood 30, lossGood 0 and lossBad 100; a field
    // ParsePercent rejects, or a count other than four, fails.
    std::vector<double> values;
    size_t start = 0;
    // The loop ends only once start passes the end, after the field with no comma, so "1," hands
    // an empty last field to the parser.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        double value = 0.0;
        if (!ParsePercent(text.substr(start, end - start), &value)) {
            return false;
        }
        values.push_back(value);
        start = end + 1;
    }
    if (values.size() != 4) {
        return false;
    }
    *out = GilbertElliott{values[0], values[1], values[2], values[3]};
    return true;
}

// "N[,N...]": datagram numbers, returned ascending without repeats.
bool ParseNumberList(const std::string& text, std::vector<uint64_t>* out) {
    // "40,0,40" becomes {0, 40}; Submit's binary_search needs that ascending order.
    std::vector<uint64_t> numbers;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        uint64_t number = 0;
        if (!ParseToolUnsigned(text.substr(start, end - start), UINT64_MAX, &number)) {
            return false;
        }
        numbers.push_back(number);
        start = end + 1;
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    *out = numbers;
    return true;
}

using Setter = std::function<bool(DirectionDraft*, const std::string&)>;

// Built once on first use and keyed by the unprefixed name; each setter writes one draft, so a
// later option overwrites an earlier one, for example --fwd-loss after --loss.
const std::map<std::string, Setter>& ImpairmentSetters() {
    static const std::map<std::string, Setter> setters = {
        {"loss", [](DirectionDraft* d,
                    const std::string& v) { return ParsePercent(v, &d->config.lossPercent); }},
        {"burst-loss",
         [](DirectionDraft* d, const std::string& v) { return ParsePercent(v, &d->burstAverage); }},
        {"burst-length",
         [](DirectionDraft* d, const std::string& v) {
             return ParseToolNumber(v, 1.0, 1000.0, &d->burstLength);
         }},
        {"ge",
         [](DirectionDraft* d, const std::string& v) {
             d->explicitModel = true;
             return ParseModel(v, &d->config.burst);
         }},
        {"delay",
         [](DirectionDraft* d, const std::string& v) { return ParseMs(v, &d->config.delayMs); }},
        {"jitter",
         [](DirectionDraft* d, const std::string& v) { return ParseMs(v, &d->config.jitterMs); }},
        {"reorder",
         [](DirectionDraft* d, const std::string& v) {
             return ParsePercent(v, &d->config.reorderPercent);
         }},
        {"reorder-delay",
         [](DirectionDraft* d, const std::string& v) { return ParseMs(v, &d->config.reorderMs); }},
        {"duplicate",
         [](DirectionDraft* d, const std::string& v) {
             return ParsePercent(v, &d->config.duplicatePercent);
         }},
    };
    return setters;
}

// --ge turns on the given model even alongside --burst-loss. Otherwise --burst-loss above 0 builds
// one from ForAverage with the draft's burst length, and --burst-length alone changes nothing.
ImpairmentConfig Resolve(const DirectionDraft& draft) {
    ImpairmentConfig config = draft.config;
    if (draft.explicitModel) {
        config.bursty = true;
    } else if (draft.burstAverage > 0.0) {
        config.bursty = true;
        config.burst = GilbertElliott::ForAverage(draft.burstAverage, draft.burstLength);
    }
    return config;
}

// Applies one impairment option, "[fwd-|back-]name", to its directions.
bool ApplyImpairment(const std::string& option, const std::string& value, DirectionDraft* forward,
                     DirectionDraft* back, bool* known) {
    // "fwd-loss" sets forward only and "loss" sets both; a prefixed general name such as
    // "fwd-seed" is unknown, since only impairment names are looked up here.
    std::string name = option;
    std::vector<DirectionDraft*> targets = {forward, back};
    if (name.rfind("fwd-", 0) == 0) {
        name = name.substr(4);
        targets = {forward};
    } else if (name.rfind("back-", 0) == 0) {
        name = name.substr(5);
        targets = {back};
    }
    const auto setter = ImpairmentSetters().find(name);
    *known = setter != ImpairmentSetters().end();
    if (!*known) {
        return false;
    }
    for (DirectionDraft* target : targets) {
        if (!setter->second(target, value)) {
            return false;
        }
    }
    return true;
}

// known stays true for a matched name even when its value fails, so the caller reports a bad value
// rather than an unknown option.
bool ApplyGeneral(const std::string& name, const std::string& value, RelayOptions* options,
                  bool* known) {
    *known = true;
    if (name == "seed") {
        return ParseToolUnsigned(value, UINT64_MAX, &options->seed);
    }
    if (name == "bind") {
        options->bindAddress = value;
        return IsIPv4Address(value);
    }
    if (name == "drop-audio") {
        return ParseNumberList(value, &options->dropAudio);
    }
    if (name == "drop-video") {
        return ParseNumberList(value, &options->dropVideo);
    }
    *known = false;
    return false;
}

}  // namespace

// --help returns at once, before any option or positional argument is checked.
bool ParseRelayOptions(int argc, const char* const* argv, RelayOptions* options,
                       std::string* error) {
    const ToolCommandLine line =
        SplitCommandLine(argc, argv, [](const std::string&) { return false; });
    if (line.help) {
        options->help = true;
        return true;
    }
    DirectionDraft forward;
    DirectionDraft back;
    for (const ToolOption& option : line.options) {
        if (!option.hasValue) {
            *error = "option --" + option.name + " needs a value";
            return false;
        }
        bool known = false;
        // A matched general name keeps known true, so its failure short-circuits past
        // ApplyImpairment; only names ApplyGeneral does not know are offered as impairments.
        const bool ok =
            ApplyGeneral(option.name, option.value, options, &known) ||
            (!known && ApplyImpairment(option.name, option.value, &forward, &back, &known));
        if (!known) {
            *error = "unknown option --" + option.name;
            return false;
        }
        if (!ok) {
            *error = "bad value '" + option.value + "' for --" + option.name;
            return false;
        }
    }
    if (line.positional.size() != 2) {
        *error = "expected LISTEN_PORT and CLIENT_ADDRESS:PORT";
        return false;
    }
    uint64_t listen = 0;
    // The limit leaves room for video at base + 2; 0 asks Open for a free pair.
    if (!ParseToolUnsigned(line.positional[0], 65533, &listen)) {
        *error = "bad listen port '" + line.positional[0] + "' (0 to 65533)";
        return false;
    }
    options->listenBase = static_cast<uint16_t>(listen);
    // The video port is the base + 2, so the base must leave room for it.
    if (!ParseToolAddress(line.positional[1], 65533, &options->clientAddress,
                          &options->clientBase)) {
        *error = "bad client address '" + line.positional[1] + "' (IPv4:PORT, port 1 to 65533)";
        return false;
    }
    // Drafts are resolved only here, after every option has been seen.
    options->forward = Resolve(forward);
    options->back = Resolve(back);
    return true;
}

// Lists the same option names that ApplyGeneral and ImpairmentSetters accept.
const char* RelayUsage() {
    return "usage: quorvel-relay [options] LISTEN_PORT CLIENT_ADDRESS:PORT\n"
           "\n"
           "A seeded lossy UDP relay between a sender and the client. The sender sends\n"
           "audio to LISTEN_PORT and video to LISTEN_PORT + 2; the relay forwards them to\n"
           "the client's PORT and PORT + 2 and carries the client's answers back to the\n"
           "address each medium came from. LISTEN_PORT 0 takes a free pair of that shape\n"
           "(a port and that port + 2), named on the relay-ready line.\n"
           "\n"
           "  --bind ADDRESS        address to listen on (default 127.0.0.1)\n"
           "  --seed N              random seed (default 1): same seed, same decisions\n"
           "  --drop-audio LIST     drop the sender's audio datagrams with these numbers\n"
           "  --drop-video LIST     ... video datagrams (0 is the first the relay gets,\n"
           "                        LIST e.g. 0,40), on top of the impairments below,\n"
           "                        which decide the same for every other datagram\n"
           "\n"
           "Impairments, for both directions, or one with the prefix fwd- (sender to\n"
           "client) or back- (client to sender), e.g. --fwd-loss 5:\n"
           "  --loss P              drop each datagram with P % chance\n"
           "  --burst-loss P        drop about P % on average, in bursts\n"
           "  --burst-length N      mean burst length for --burst-loss (default 3)\n"
           "  --ge G2B,B2G,LG,LB    two-state loss: per-cent chances of good->bad and\n"
           "                        bad->good before each datagram, and of loss in the\n"
           "                        good and the bad state\n"
           "  --delay MS            one-way delay\n"
           "  --jitter MS           plus 0..MS at random (reorders close datagrams)\n"
           "  --reorder P           hold P % of the datagrams back ...\n"
           "  --reorder-delay MS    ... this much longer (default 20)\n"
           "  --duplicate P         send P % of the datagrams twice\n"
           "\n"
           "Prints \"relay-ready ...\" once listening and \"relay-stats ...\" (counters per\n"
           "direction and medium, key=value) at the end and on SIGUSR1. SIGINT and SIGTERM\n"
           "stop it.\n";
}
