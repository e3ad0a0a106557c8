// ctest-needs: display own-network
// A file watched end to end with the real programs only: a clip made by the
// ffmpeg program goes through quorvel-send and the lossy quorvel-relay on
// loopback into the Quorvel client on a virtual X server, which records
// what it receives and plays the sound into a file (SDL's disk driver).
// After SIGTERM the recording must decode without a word from ffmpeg and
// hold nearly all of the clip's frames, the sound must be the clip's tone
// (at its own pitch) for about the clip's length, and with loss the log must
// show the FEC at work. The send mode, the network and the clip are
// parameters; one clip has its sound at 48 kHz, beginning late, which --copy
// must encode again and keep in its place beside the pictures. One run has
// a stranger flood the client's ports beside the stream, from before it
// starts to after it ends, another a stranger's fast flood (random media
// fields among it) that ends as the stream begins: the recording must hold
// every picture, and the stranger must get nothing.
#include "WatchFileScenario.h"

namespace {

using namespace watchfile;

INSTANTIATE_TEST_SUITE_P(
    Networks, WatchFileTest,
    ::testing::Values(Scenario{SendMode::kEncode, kClean}, Scenario{SendMode::kEncode, kLossy},
                      Scenario{SendMode::kCopy, kClean}, Scenario{SendMode::kCopy, kLossy},
                      Scenario{SendMode::kCopy, kClean, ClipKind::kLateSound48k},
                      Scenario{SendMode::kCopy, kClean, ClipKind::kPlain, Stranger::kBeside},
                      Scenario{SendMode::kCopy, kClean, ClipKind::kShort, Stranger::kBefore}),
    ScenarioName);

}  // namespace
