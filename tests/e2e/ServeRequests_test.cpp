// ctest-needs: display own-network
// The sender serves the client's requests, with the real programs only: a
// clip goes through quorvel-send in encode mode and quorvel-relay, which
// drops 30 % of the datagrams on their way to the client and 160 video
// datagrams in a row, into the Quorvel client with FecEnableNack=1. The client asks again for the
// packets its parity cannot rebuild and, when a group stays lost, for a key picture; the sender's
// log must show the packets sent again and the key pictures made on request, and the client's log
// the requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FfmpegTools.h"
#include "QuorvelClientProcess.h"
#include "SDAVProcessTestSupport.h"
#include "TempDir.h"

namespace {

using quorvel_client::kClientPatience;

int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The video datagrams numbered 300 to 459: a gap too long to be asked for
// again (more than 64 numbers, also with the copies that the client's
// requests for the other losses interleave with the stream's datagrams), so
// that its groups stay lost and the client asks for a key picture whatever
// the copies of the other losses repair.
std::string LongGap() {
    std::string list;
    for (int n = 300; n < 460; ++n) {
        list += (list.empty() ? "" : ",") + std::to_string(n);
    }
    return list;
}

TEST(ServeRequestsTest, EncodeModeServesTheClientsNacksAndKeyFrameRequests) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    TempDir dir("serverequests");
    const std::string clip = dir.Path() + "clip.mp4";
    const mediatest::CommandResult made = mediatest::RunCommand(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 4 -vf noise=alls=60:allf=t -c:v libx264 "
        "-preset veryfast -bf 0 -g 12 -pix_fmt yuv420p -c:a aac -ac 2 '" +
        clip + "'");
    ASSERT_EQ(made.status, 0) << made.output;

    // Two clients that start at once may pick the same base port: the one
    // that cannot go online is ended and started again.
    quorvel_client::ClientDir client(
        "[Config]\nFecEnableNack=1\nProbeHost=127.0.0.1\n[Debug]\nlevel=info\noutfile=0\n");
    std::unique_ptr<quorvel_client::ClientProcess> process;
    int clientPort = 0;
    for (int attempt = 0; attempt < 5 && clientPort == 0; ++attempt) {
        process = std::make_unique<quorvel_client::ClientProcess>(
            client.Binary(), quorvel_client::ClientEnvironment(true));
        ASSERT_TRUE(process->WaitForLine("Quorvel receives on", kClientPatience))
            << process->Output();
        if (process->Output().find("IFace_OnlineUser success") != std::string::npos) {
            clientPort = quorvel_client::ReceivePort(process->Output());
        } else {
            kill(process->Pid(), SIGTERM);
            process->WaitForEof(kClientPatience);
            process->Wait();
        }
    }
    ASSERT_GT(clientPort, 0);

    ChildProcess relay;
    int relayBase = 0;
    for (int attempt = 0; attempt < 5 && relayBase == 0; ++attempt) {
        const int base = avprocess_test::FreeBasePort();
        if (relay.Start({QUORVEL_RELAY_PROGRAM, "--seed", "3", "--fwd-loss", "30", "--drop-video",
                         LongGap(), std::to_string(base),
                         "127.0.0.1:" + std::to_string(clientPort)}) &&
            relay.WaitForLine(ChildProcess::kOut, "relay-ready")) {
            relayBase = base;
        } else {
            relay.Wait();
        }
    }
    ASSERT_GT(relayBase, 0);

    ChildProcess send;
    // Noise at a megabit fills many FEC groups a second, so that some stay
    // lost even after the retransmissions.
    ASSERT_TRUE(send.Start({QUORVEL_SEND_PROGRAM, "--quiet", "--verbose", "--bitrate", "1200", clip,
                            "127.0.0.1:" + std::to_string(relayBase)}));
    const std::string sendLog = send.ReadRest(ChildProcess::kOut, std::chrono::seconds(120));
    EXPECT_EQ(send.Wait(), 0) << sendLog << send.ReadRest(ChildProcess::kErr);
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0);
    quorvel_client::ExpectCleanEndOnSigterm(*process);
    const std::string clientLog = process->Output();

    EXPECT_GT(Count(sendLog, "Retrans rtp packet("), 0) << sendLog;
    // Each request is served once, and one that comes as the clip ends has
    // no picture left to become a key picture.
    const int asked = Count(clientLog, "Send Idr request to remote!");
    const int heard = Count(sendLog, "Remote IDR request!");
    const int forced = Count(sendLog, "Key picture forced");
    EXPECT_GT(forced, 0) << sendLog;
    EXPECT_LE(forced, heard);
    EXPECT_LE(heard, asked) << clientLog;
}

}  // namespace
