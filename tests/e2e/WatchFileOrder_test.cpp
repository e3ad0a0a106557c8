// ctest-needs: display own-network
// A stream through the real programs must start whole and come through
// reordering: with only the first video datagram lost, with datagrams that
// overtake each other but none lost, and (NACK on) with loss in bursts on a
// link that reorders at once, every picture of the clip must reach the
// recording as it was sent; at loss, with NACK on and off, the clip's last
// picture must reach it too. A stream whose access units begin with a
// delimiter must reach it whole.
#include "WatchFileScenario.h"

namespace {

using namespace watchfile;

// A stream taken up whole and kept in order: the first video datagram lost
// (its group's parity rebuilds it), and each datagram 5 to 15 ms late both
// ways, so that close ones overtake each other, with nothing lost (also with
// NACK on, and for a stream whose access units begin with a delimiter).
const Network kFirstVideoLost{"FirstVideoDatagramLost",
                              {"--seed", "1", "--delay", "10", "--drop-video", "0"},
                              1.0,
                              true,
                              true};
const Network kJitterNoLoss{
    "Jitter5msNoLoss", {"--seed", "1", "--delay", "5", "--jitter", "10"}, 1.0, false, true};

// Loss in bursts (about 2 %, four datagrams a burst on average, often more
// than a group's parity) on a link that reorders at once: 20 ms plus up to
// 5 ms both ways. With NACK the client asks for what the parity cannot
// rebuild, waits for the copies, and every picture arrives as sent.
const Network kBurstsJitter{
    "Bursts2PercentJitter5ms",
    {"--seed", "5", "--ge", "0.5,25,0,100", "--delay", "20", "--jitter", "5"},
    1.0,
    true,
    true};

INSTANTIATE_TEST_SUITE_P(
    StartAndOrder, WatchFileTest,
    ::testing::Values(
        Scenario{SendMode::kCopy, kFirstVideoLost, ClipKind::kShort},
        Scenario{SendMode::kCopy, kJitterNoLoss, ClipKind::kShort},
        Scenario{SendMode::kCopy, kJitterNoLoss, ClipKind::kShort, Stranger::kNone, 1},
        Scenario{SendMode::kCopy, kJitterNoLoss, ClipKind::kDelimited},
        Scenario{SendMode::kCopy, kBurstsJitter, ClipKind::kBusy, Stranger::kNone, 1}),
    ScenarioName);

// The end of a lossy stream, with NACK on and off: the clip's last picture
// must be recorded as sent. The stream ends inside an FEC group; the sender
// finishes that group with parity over what it sent, which rebuilds what the
// group lost (or, with NACK, the sender still answers the requests for it).
INSTANTIATE_TEST_SUITE_P(StreamEnd, WatchFileTest,
                         ::testing::Values(Scenario{SendMode::kCopy, kLossy, ClipKind::kShort,
                                                    Stranger::kNone, 1, true},
                                           Scenario{SendMode::kCopy, kLossy, ClipKind::kShort,
                                                    Stranger::kNone, 0, true}),
                         ScenarioName);

}  // namespace
