// Writes the seed corpora of the fuzz targets, each made by this system's own
// sending side:
//   - hub scripts recorded while two hubs on one fake clock exchange audio and
//     video over a link that drops datagrams (what each hub received, with
//     the clock steps, housekeeping passes and sends around it);
//   - netblock and channel pack streams sent with single_send_netblocks and
//     single_send_tcp_pack over a socket pair;
//   - ini files saved by CSDIniFile, and logger configurations;
//   - media: access units, ADTS frames and terminal packets (MediaSeeds.h).
//
//   fuzz-seeds <directory>    one subdirectory per target, named after it
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FakeClock.h"
#include "FuzzSupport.h"
#include "HubScript.h"
#include "MediaSeeds.h"
#include "SDAVCommn.h"
#include "SDIniFile.h"
#include "SDSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace hubscript;

std::string g_root;

void MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        perror(path.c_str());
        exit(1);
    }
}

void WriteSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = g_root + "/" + target;
    MakeDir(dir);
    const std::string path = dir + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(file);
}

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// ---- hub sessions --------------------------------------------------------------

struct SessionPlan {
    const char* name;
    uint8_t settings;
    uint32_t clockStart;
    // Of every `dropPeriod` video datagrams from sender to receiver, the
    // first `dropBurst` are lost.
    uint32_t dropPeriod;
    uint32_t dropBurst;
    int frames;
};

// One hub with the script of what reached it. What it sends waits in its
// outbox until the session carries it over, so that no hub is entered from
// inside the other.
class Endpoint {
public:
    explicit Endpoint(FakeClock* clock, uint8_t settings) : hub(clock) {
        script.settings = settings;
        script.clockStart = clock->NowMs();
        hub.SetHousekeepingWaitMs(3600u * 1000u);
        hub.SetDirectDeliver((settings & kSetQueuedDelivery) == 0 ? 1 : 0);
        if ((settings & kSetBlockFraming) != 0) {
            hub.DisableVideoSliceMode();
        }
        if ((settings & kSetDynamicGroup) != 0) {
            hub.EnableDynamicFecGroupSize();
        }
        hub.SetVideoNack((settings & kSetVideoNack) != 0 ? 1 : 0);
    }

    bool Create() {
        const uint8_t s = script.settings;
        const int32_t method = (s & kSetDynamicFec) != 0 ? 2 : 1;
        const int32_t ratio = (s & kSetFecOff) != 0 ? 0 : 30;
        if ((s & kSetInbandNack) != 0) {
            return hub.CreateWithInbandNack(&Recv, &Recv, this, &SendV, &SendA, this, method, ratio,
                                            28) == 1;
        }
        return hub.Create(&Recv, &Recv, this, &SendV, &SendA, this, method, ratio, 28) == 1;
    }

    void Send(uint8_t stream, uint16_t length, uint8_t sliceCount, uint8_t sliceIndex) {
        const Bytes payload = SendPayload(length);
        if (stream == kAudio) {
            hub.SendAudio(length, payload.data());
        } else {
            hub.SendVideo(length, payload.data(), sliceCount, sliceIndex);
        }
        Record record;
        record.op = kOpSend;
        record.stream = stream;
        record.value = length;
        record.sliceCount = sliceCount;
        record.sliceIndex = sliceIndex;
        script.records.push_back(record);
    }

    void Receive(uint8_t stream, const Bytes& datagram) {
        Bytes copy(datagram);
        const auto len = static_cast<int32_t>(copy.size());
        if (stream == kAudio) {
            hub.RecvAudioRtpPacket(len, copy.data());
        } else {
            hub.RecvVideoRtpPacket(len, copy.data());
        }
        Record record;
        record.op = kOpDatagram;
        record.stream = stream;
        record.bytes = datagram;
        script.records.push_back(record);
    }

    void Note(Op op, uint16_t value = 0) {
        Record record;
        record.op = op;
        record.value = value;
        script.records.push_back(record);
    }

    std::vector<std::pair<uint8_t, Bytes>> TakeOutbox() {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_outbox, {});
    }

    Script script;
    CSDAVCommn hub;

private:
    static void SendV(int32_t len, const uint8_t* data, void* self, int32_t /*arg*/) {
        static_cast<Endpoint*>(self)->Post(kVideo, data, len);
    }
    static void SendA(int32_t len, const uint8_t* data, void* self, int32_t /*arg*/) {
        static_cast<Endpoint*>(self)->Post(kAudio, data, len);
    }
    static void Recv(int32_t, const uint8_t*, int32_t, int32_t, void*) {}

    // The hub's request worker sends from its own thread.
    void Post(uint8_t stream, const uint8_t* data, int32_t len) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_outbox.emplace_back(stream, Bytes(data, data + len));
    }

    std::mutex m_lock;
    std::vector<std::pair<uint8_t, Bytes>> m_outbox;
};

// Carries what `from` sent over to `to`, dropping video datagrams in bursts.
void Carry(Endpoint& from, Endpoint& to, const SessionPlan* drops, uint32_t* videoCount) {
    for (const auto& [stream, datagram] : from.TakeOutbox()) {
        if (stream == kVideo && drops != nullptr &&
            (*videoCount)++ % drops->dropPeriod < drops->dropBurst) {
            continue;
        }
        to.Receive(stream, datagram);
    }
}

void RecordSession(const SessionPlan& plan) {
    constexpr uint16_t kFrameMs = 33;
    constexpr int kFramesPerPass = 10;
    constexpr int kQuietFrames = 6;  // at the end: time for requests and their answers
    FakeClock clock(plan.clockStart);
    Endpoint sender(&clock, plan.settings);
    Endpoint receiver(&clock, plan.settings);
    if (!sender.Create() || !receiver.Create()) {
        fprintf(stderr, "fuzz-seeds: the hubs of %s were not created\n", plan.name);
        exit(1);
    }
    const bool blocks = (plan.settings & kSetBlockFraming) != 0;
    uint32_t forward = 0;
    uint32_t back = 0;
    for (int frame = 0; frame < plan.frames + kQuietFrames; ++frame) {
        // Quiet frames carry one small packet a stream (each serves a queued
        // request); the others are sent as the terminal sends (slices of one
        // frame), or cut by the channel itself in slice framing.
        if (frame >= plan.frames) {
            sender.Send(kVideo, 40, 1, 0);
        } else if (blocks) {
            const uint8_t slices = frame % 10 == 0 ? 4 : 2;
            for (uint8_t s = 0; s < slices; ++s) {
                sender.Send(kVideo, static_cast<uint16_t>(90 + 30 * s), slices, s);
            }
        } else {
            sender.Send(kVideo, static_cast<uint16_t>(frame % 10 == 0 ? 2400 : 300), 0, 0);
        }
        sender.Send(kAudio, 60, 0, 0);
        Carry(sender, receiver, &plan, &forward);
        Carry(receiver, sender, nullptr, &back);
        clock.Advance(kFrameMs);
        sender.Note(kOpClock, kFrameMs);
        receiver.Note(kOpClock, kFrameMs);
        if (frame % kFramesPerPass == kFramesPerPass - 1) {
            sender.hub.HousekeepingPass();
            sender.Note(kOpPass);
            receiver.hub.HousekeepingPass();
            receiver.Note(kOpPass);
        }
    }
    // The sender stops inside a group and finishes it: parity whose head
    // gives the group's shorter size.
    sender.hub.FlushSendGroups();
    Carry(sender, receiver, &plan, &forward);
    Carry(receiver, sender, nullptr, &back);
    sender.hub.Close();
    receiver.hub.Close();
    WriteSeed("SDAVCommn_fuzz", std::string(plan.name) + "-receiver", Write(receiver.script));
    WriteSeed("SDAVCommn_fuzz", std::string(plan.name) + "-sender", Write(sender.script));
}

void HubSeeds() {
    const SessionPlan plans[] = {
        {"inband-nack", kSetBlockFraming | kSetInbandNack | kSetVideoNack, 1000, 40, 12, 40},
        {"dynamic-fec", kSetBlockFraming | kSetInbandNack | kSetDynamicFec | kSetDynamicGroup,
         50000, 9, 2, 40},
        {"slices", kSetVideoNack, 2000, 13, 1, 24},
        {"fec-off", kSetBlockFraming | kSetInbandNack | kSetVideoNack | kSetFecOff, 3000, 5, 1, 30},
        {"clock-wrap", kSetBlockFraming | kSetQueuedDelivery | kSetIdrCallback | kSetVideoNack,
         0xFFFFFFFFu - 400u, 11, 1, 40},
    };
    for (const SessionPlan& plan : plans) {
        RecordSession(plan);
    }
}

// ---- netblocks and channel packs -----------------------------------------------

// Runs send on one end of a socket pair and answers what arrived at the other.
template <typename SendFn>
Bytes Captured(SendFn send) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        perror("socketpair");
        exit(1);
    }
    send(fds[0]);
    close(fds[0]);
    Bytes out;
    uint8_t chunk[4096];
    for (ssize_t n; (n = read(fds[1], chunk, sizeof(chunk))) > 0;) {
        out.insert(out.end(), chunk, chunk + n);
    }
    close(fds[1]);
    return out;
}

Bytes Message(size_t length) {
    Bytes message(length);
    for (size_t i = 0; i < length; ++i) {
        message[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return message;
}

Bytes Noise(size_t length) {
    Bytes noise(length);
    for (size_t i = 0; i < length; ++i) {
        noise[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    }
    return noise;
}

void NetblockSeeds() {
    for (const int length : {0, 100, 1300, 1301, 2600, 2601}) {
        const Bytes message = Message(static_cast<size_t>(length));
        WriteSeed("SDNetblock_fuzz", "message-" + std::to_string(length),
                  Captured([&](int s) { single_send_netblocks(s, message.data(), length); }));
    }
    const Bytes small = Message(500);
    const Bytes large = Message(3000);
    WriteSeed("SDNetblock_fuzz", "exchange", Captured([&](int s) {
                  single_send_one_netblock(s, small.data(), 500);
                  single_send_netblocks(s, large.data(), 3000);
                  single_send_close_netblock(s);
              }));
    // A receiver that starts in the middle of a stream.
    Bytes stray = Noise(7);
    const Bytes after = Captured([&](int s) { single_send_netblocks(s, large.data(), 3000); });
    stray.insert(stray.end(), after.begin(), after.end());
    WriteSeed("SDNetblock_fuzz", "out-of-step", stray);
}

// A channel pack seed: the capacity byte, then the stream.
Bytes PackSeed(uint8_t capacity, const Bytes& stream) {
    Bytes seed{capacity};
    seed.insert(seed.end(), stream.begin(), stream.end());
    return seed;
}

void TcpPackSeeds() {
    for (const int length : {0, 100, 1300}) {
        const Bytes data = Message(static_cast<size_t>(length));
        WriteSeed(
            "SDTcpPack_fuzz", "pack-" + std::to_string(length),
            PackSeed(1, Captured([&](int s) { single_send_tcp_pack(s, data.data(), length); })));
    }
    const Bytes data = Message(100);
    const Bytes two = Captured([&](int s) {
        single_send_tcp_pack(s, data.data(), 100);
        single_send_tcp_pack(s, data.data(), 100);
    });
    Bytes noisy = Noise(20);
    noisy.insert(noisy.end(), two.begin(), two.end());
    WriteSeed("SDTcpPack_fuzz", "noise-then-two", PackSeed(1, noisy));
    // Out of step with a window full of packs, more than the capacity holds.
    Bytes many = Noise(3);
    const Bytes packs = Captured([&](int s) {
        for (int i = 0; i < 24; ++i) {
            single_send_tcp_pack(s, data.data(), 40 + i * 2);
        }
    });
    many.insert(many.end(), packs.begin(), packs.end());
    WriteSeed("SDTcpPack_fuzz", "window-of-packs", PackSeed(3, many));
}

// ---- ini files and logger configurations ----------------------------------------

Bytes SavedIni(void (*fill)(CSDIniFile&)) {
    char path[] = "/tmp/quorvel-fuzz-seed-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        exit(1);
    }
    close(fd);
    CSDIniFile ini;
    fill(ini);
    ini.SaveFile(path);
    FILE* file = fopen(path, "rb");
    Bytes out;
    for (int c; file != nullptr && (c = getc(file)) != EOF;) {
        out.push_back(static_cast<uint8_t>(c));
    }
    if (file != nullptr) {
        fclose(file);
    }
    unlink(path);
    return out;
}

void IniSeeds() {
    WriteSeed("SDIniFile_fuzz", "settings", SavedIni([](CSDIniFile& ini) {
                  ini.SetProfileInt("Config", "BufferTime", 300);
                  ini.SetProfileInt("Config", "FecEnableNack", 1);
                  ini.SetProfileString("Config", "Address", "192.168.1.20");
                  ini.SetProfileFloat("Net", "Ratio", 0.25f);
                  ini.SetProfileString("Net", "Name", "a value with blanks");
              }));
    WriteSeed("SDIniFile_fuzz", "written-on-windows",
              BytesOf("\xEF\xBB\xBF[Config]\r\n; the jitter buffer\r\nBufferTime = 250\r\n"
                      "BufferTime=300\r\n[Net] ; remark\r\nPort=9000\r\nnot an entry\r\n"
                      "[Config]\r\nFecEnableNack=1\r\n"));
    WriteSeed("SDIniFile_fuzz", "long-line",
              BytesOf("[Config]\nA=1\n" + std::string(300, 'x') + "\nB=2\n"));
}

void LogConfigSeeds() {
    WriteSeed("SDLogConfig_fuzz", "main",
              BytesOf("[Debug]\r\nlevel=info\r\ndisplay=0\r\noutfile=false\r\n"));
    WriteSeed("SDLogConfig_fuzz", "loggers",
              BytesOf("# two loggers\n[Video]\nlevel=warning\npath=./log/video\nname=V\n"
                      "limitsize=0\nmonthdir=1\nfileline=0\nreserve=86400\nenable=1\n"
                      "[Audio]\nlevel=trace\n[Video]\nlevel=fatal\n"));
    // A configuration, then the update read by the writer (after the zero).
    Bytes update = BytesOf("[Debug]\nlevel=debug\n[Video]\nname=first\n");
    update.push_back(0);
    const Bytes second = BytesOf("[DEBUG]\nlevel=error\n[Video]\nname=second\n[New]\nlevel=info\n");
    update.insert(update.end(), second.begin(), second.end());
    WriteSeed("SDLogConfig_fuzz", "update", update);
    WriteSeed("SDLogConfig_fuzz", "before-section",
              BytesOf("level=info\n[ Config ]\nBufferTime=1\n"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz-seeds <directory>\n");
        return 2;
    }
    g_root = argv[1];
    MakeDir(g_root);
    fuzzsupport::StartQuietLogger();
    HubSeeds();
    NetblockSeeds();
    TcpPackSeeds();
    IniSeeds();
    LogConfigSeeds();
    mediaseeds::WriteAll(WriteSeed);
    return 0;
}
