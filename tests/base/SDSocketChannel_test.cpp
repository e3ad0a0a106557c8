// ctest-labels: threaded
// Framed TCP channels: netblocks and channel packs over loopback TCP (fed a
// few bytes at a time) and over socket pairs, malformed streams, and the
// request-and-reply base CSDSocket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SDSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i, modulo 256. With seed 3 the bytes are 3, 10, 17 and so on. A shifted,
// cut or swapped payload no longer compares equal, and different seeds tell messages apart.
Bytes Pattern(size_t length, uint8_t seed) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return data;
}

void Append(Bytes* stream, const Bytes& more) {
    stream->insert(stream->end(), more.begin(), more.end());
}

// A connected stream socket pair; the writer end can be fed a whole stream
// at once (it fits the socket buffer) and then shut, so a receiver that asks
// for more than the stream holds sees the peer close instead of waiting.
class StreamPair {
public:
    // The descriptors are not checked here. A failed socketpair leaves them at -1, and the later
    // send assertion catches that.
    StreamPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds); }
    ~StreamPair() {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    int writer() const { return m_fds[0]; }
    int reader() const { return m_fds[1]; }
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    // The whole stream must go out in one call, which the assertion checks. Shutting the writer
    // gives the reader end-of-stream after the fed bytes.
    void Feed(const Bytes& stream, bool thenClose = true) {
        ASSERT_EQ(send(writer(), stream.data(), stream.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(stream.size()));
        if (thenClose) {
            shutdown(writer(), SHUT_WR);
        }
    }

private:
    // Both descriptors start at -1.
    int m_fds[2] = {-1, -1};
};

// What a sending function puts on the wire.
Bytes Capture(const std::function<void(int)>& sender) {
    // The sender runs on this thread before anything is read. The stream it writes must therefore
    // fit the socket buffers, or the sender would block with nobody reading. The shutdown lets the
    // recv loop end with 0 once the stream is drained.
    StreamPair pair;
    sender(pair.writer());
    shutdown(pair.writer(), SHUT_WR);
    Bytes stream;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = recv(pair.reader(), chunk, sizeof(chunk), 0)) > 0) {
        stream.insert(stream.end(), chunk, chunk + n);
    }
    return stream;
}

// A loopback TCP connection made with the library's own calls; the client
// end trickles a stream a few bytes at a time from its own thread.
class TcpLink {
public:
    TcpLink() {
        // getsockname reads back the port the listener ended up on, so the test needs no fixed
        // port. The listener is closed as soon as the one connection is accepted.
        const int listener = single_listen(0);
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_client = single_connect("127.0.0.1", ntohs(address.sin_port), 2000, nullptr, nullptr);
        uint32_t peer = 0;
        single_accept(listener, &m_server, &peer);
        single_close(listener);
    }
    ~TcpLink() {
        // The trickling thread is joined before the descriptors are closed, so it never sends on a
        // closed or reused descriptor.
        if (m_trickler.joinable()) {
            m_trickler.join();
        }
        single_close(m_client);
        single_close(m_server);
    }
    bool ok() const { return m_client >= 0 && m_server >= 0; }
    int server() const { return m_server; }
    int client() const { return m_client; }

    void Trickle(Bytes stream, size_t chunk) {
        // The stream is moved into the lambda, so the thread owns its bytes even after the
        // caller's copy is gone. The last chunk may be shorter than chunk.
        m_trickler = std::thread([this, stream = std::move(stream), chunk] {
            for (size_t at = 0; at < stream.size(); at += chunk) {
                const size_t n = std::min(chunk, stream.size() - at);
                single_send(m_client, stream.data() + at, static_cast<int>(n));
                // Gives the receiver the chance to see every chunk apart.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    // After Finish the thread is no longer joinable, and the destructor's joinable check skips the
    // second join.
    void Finish() { m_trickler.join(); }
    void CloseServer() {
        // The server descriptor is set to -1 so that ok() reports the link as broken from then on.
        single_close(m_server);
        m_server = -1;
    }

private:
    int m_client = -1;
    int m_server = -1;
    std::thread m_trickler;
};

// ---- netblocks ---------------------------------------------------------------------

Bytes Block(uint32_t kind, uint32_t index, const Bytes& payload, uint32_t total,
            bool goodCrc = true, uint32_t lenField = UINT32_MAX) {
    // lenField lets a row forge an nLen that disagrees with the payload. UINT32_MAX means "use the
    // payload size". At most SD_NETBLOCK_PAYLOAD bytes are copied, so a forged length never makes
    // this helper read past payload.
    T_SendBlock block{};
    block.unHeadFlags = kind;
    block.unPackLen = total;
    block.nIndex = index;
    block.nLen = lenField != UINT32_MAX ? lenField : static_cast<uint32_t>(payload.size());
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), SD_NETBLOCK_PAYLOAD),
                block.payload);
    block.unRandom = 1234;
    uint8_t wire[SD_NETBLOCK_SIZE];
    SD_EncodeSendBlock(block, wire);
    // The CRC is computed over the encoded block. Flipping the first byte afterwards yields a
    // block whose CRC no longer matches, which the WrongCrc row relies on.
    single_pack_netblock_crc(wire);
    if (!goodCrc) {
        wire[0] ^= 0xFF;
    }
    return Bytes(wire, wire + SD_NETBLOCK_SIZE);
}

struct BlockSummary {
    uint32_t kind;
    uint32_t index;
    uint32_t length;
};

std::vector<BlockSummary> Summarise(const Bytes& stream) {
    std::vector<BlockSummary> blocks;
    // Only whole blocks are decoded. A trailing partial block is ignored, and the block count then
    // falls short in the caller's check. Every block the library sent must carry a valid CRC and
    // an unRandom of at most 10000.
    for (size_t at = 0; at + SD_NETBLOCK_SIZE <= stream.size(); at += SD_NETBLOCK_SIZE) {
        uint8_t wire[SD_NETBLOCK_SIZE];
        memcpy(wire, stream.data() + at, SD_NETBLOCK_SIZE);
        T_SendBlock block;
        SD_DecodeSendBlock(wire, &block);
        EXPECT_LE(block.unRandom, 10000u);
        EXPECT_EQ(single_check_netblock_crc(wire), 1);
        blocks.push_back({block.unHeadFlags, block.nIndex, block.nLen});
    }
    return blocks;
}

struct RoundTripCase {
    int length;
    // The lengths show where messages split: 1300 bytes fit a single block, 1301 and 2600 take a
    // first and a last block, and 2601 adds a middle block.
    std::vector<uint32_t> kinds;  // block kinds in order; indexes count 0, 1, ... (single: 1)
};

class SDNetblockRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// The test first checks the sent stream's block layout. It then feeds the same stream 13 bytes at
// a time over TCP, so each block reaches the receiver in several pieces.
TEST_P(SDNetblockRoundTripTest, MessageCrossesAPeerThatSendsAFewBytesAtATime) {
    const RoundTripCase& c = GetParam();
    const Bytes message = Pattern(static_cast<size_t>(c.length), 3);
    const Bytes stream = Capture([&](int fd) {
        ASSERT_EQ(single_send_netblocks(fd, message.data(), c.length), 1);
        ASSERT_EQ(single_send_close_netblock(fd), 1);
    });

    const auto blocks = Summarise(stream);
    // The extra block is the close block sent after the message.
    ASSERT_EQ(blocks.size(), c.kinds.size() + 1);
    int carried = 0;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
        EXPECT_EQ(blocks[i].kind, c.kinds[i]) << i;
        // A lone single block carries index 1. A split message numbers its blocks 0, 1, 2 and so
        // on from its first block.
        EXPECT_EQ(blocks[i].index, c.kinds.size() == 1 ? 1u : i) << i;
        carried += static_cast<int>(blocks[i].length);
    }
    EXPECT_EQ(carried, c.length);
    EXPECT_EQ(blocks.back().kind, SD_BLOCK_CLOSE);

    TcpLink link;
    ASSERT_TRUE(link.ok());
    link.Trickle(stream, 13);
    char* received = nullptr;
    int length = -1;
    ASSERT_EQ(single_recive_netblocks(link.server(), &received, &length), SD_NETBLOCK_MESSAGE);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(Bytes(received, received + length), message);
    // A received message is returned in a buffer the caller frees with free().
    free(received);
    // The close block yields SD_NETBLOCK_CLOSED with no buffer and a zero length.
    EXPECT_EQ(single_recive_netblocks(link.server(), &received, &length), SD_NETBLOCK_CLOSED);
    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(length, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SDNetblockRoundTripTest,
    ::testing::Values(RoundTripCase{1, {SD_BLOCK_SINGLE}}, RoundTripCase{1300, {SD_BLOCK_SINGLE}},
                      RoundTripCase{1301, {SD_BLOCK_FIRST, SD_BLOCK_LAST}},
                      RoundTripCase{2600, {SD_BLOCK_FIRST, SD_BLOCK_LAST}},
                      RoundTripCase{2601, {SD_BLOCK_FIRST, SD_BLOCK_MIDDLE, SD_BLOCK_LAST}}),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.length); });

struct MalformedCase {
    const char* name;
    Bytes stream;
    // The value single_recive_netblocks must return for the row. Refused blocks give 2, a close
    // block gives 1, a broken stream gives -1, and a delivered message gives 0, with message
    // holding what must arrive.
    int result;
    const char* log;  // a line that must have been logged, or ""
    Bytes message;    // for result 0
};

std::vector<MalformedCase> MalformedCases() {
    const Bytes full = Pattern(1300, 1);
    const Bytes tail = Pattern(100, 9);
    std::vector<MalformedCase> rows;
    rows.push_back({"WrongCrc",
                    Block(SD_BLOCK_SINGLE, 1, tail, 100, false),
                    2,
                    "recv one tcp packet with wrong crc!",
                    {}});
    rows.push_back({"SingleWithIndexTwo",
                    Block(SD_BLOCK_SINGLE, 2, tail, 100),
                    2,
                    "TCP recv block is invalid, 2",
                    {}});
    rows.push_back({"SingleLongerThanItsBlock",
                    Block(SD_BLOCK_SINGLE, 1, full, 1300, true, 2047),
                    2,
                    "TCP recv block length is invalid, 2047",
                    {}});
    {
        // A 3900-byte message: first and middle blocks carry 1300 bytes each. The second middle
        // repeats index 1, and the logged triple reads as bytes held so far, last index and new
        // index: 2600, 1, 1.
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 3900);
        Append(&s, Block(SD_BLOCK_MIDDLE, 1, full, 3900));
        Append(&s, Block(SD_BLOCK_MIDDLE, 1, full, 3900));  // index does not rise
        rows.push_back({"MiddleIndexNotRising", s, 2, "TCP recv block is invalid, 2600, 1, 1", {}});
    }
    rows.push_back({"MiddleWithoutFirst",
                    Block(SD_BLOCK_MIDDLE, 1, full, 0),
                    2,
                    "TCP recv block is invalid, 0, 0, 1",
                    {}});
    rows.push_back({"TailWithoutFirst",
                    Block(SD_BLOCK_LAST, 1, tail, 0),
                    2,
                    "TCP recv block(tail) is invalid",
                    {}});
    {
        // A close block inside a message ends the receive as a close (result 1), not as a refused
        // block.
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 3900);
        Append(&s, Block(SD_BLOCK_CLOSE, 0, {}, 0));
        rows.push_back({"CloseInTheMiddle", s, 1, "", {}});
    }
    // A first block with an index other than 0 ends the receive with -1, unlike most refused
    // blocks, which give 2.
    rows.push_back({"FirstWithIndexThree",
                    Block(SD_BLOCK_FIRST, 3, full, 3900),
                    -1,
                    "TCP recv block is invalid, 3",
                    {}});
    rows.push_back({"FirstAnnouncingFourGigabytes",
                    Block(SD_BLOCK_FIRST, 0, full, 0xFFFFFFFFu),
                    2,
                    "TCP recv first block is invalid, total:4294967295 len:1300",
                    {}});
    rows.push_back({"FirstLongerThanItsTotal",
                    Block(SD_BLOCK_FIRST, 0, full, 100),
                    2,
                    "TCP recv first block is invalid, total:100 len:1300",
                    {}});
    {
        // The first block announces 1400 bytes. A full 1300-byte middle block would bring the
        // total to 2600, past the announced 1400, and is refused before it is copied.
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 1400);
        Append(&s, Block(SD_BLOCK_MIDDLE, 1, full, 0));
        rows.push_back({"MiddlePastTheTotal",
                        s,
                        2,
                        "TCP recv block overruns the message, 1300 + 1300 > 1400",
                        {}});
    }
    {
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 1400);
        Append(&s, Block(SD_BLOCK_LAST, 1, Pattern(200, 4), 0));
        rows.push_back({"TailPastTheTotal",
                        s,
                        2,
                        "TCP recv block overruns the message, 1300 + 200 > 1400",
                        {}});
    }
    {
        // Index 2 follows index 0 with no middle block between them. The last block arrives with
        // only 2600 of the 3900 announced bytes held.
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 3900);
        Append(&s, Block(SD_BLOCK_LAST, 2, full, 0));  // the middle block is missing
        rows.push_back({"LastShortOfTheTotal",
                        s,
                        2,
                        "TCP recv message is incomplete, 2600 of 3900 bytes",
                        {}});
    }
    {
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 3900);
        // The 500 zero bytes are less than a block, and the writer is then shut. The receiver sees
        // the peer close partway through a block and answers -1.
        s.resize(s.size() + 500, 0);  // then the peer closes inside the next block
        rows.push_back({"PeerClosesInsideAMessage", s, -1, "", {}});
    }
    {
        // 100 bytes of noise put the receiver out of step. It must find the next block's start,
        // log that it skipped residual data, and still deliver the 100-byte message that follows.
        Bytes s(100, 0xEE);  // the receiver is 100 bytes out of step
        Append(&s, Block(SD_BLOCK_SINGLE, 1, tail, 100));
        rows.push_back({"NoiseBeforeABlock", s, 0,
                        "find PACK_HEAD_FLAGS, recv residual pack data. goto cont", tail});
    }
    {
        // A whole block's worth of noise carries no block kind. It is logged and skipped, and the
        // next block is read normally.
        Bytes s(SD_NETBLOCK_SIZE, 0xEE);
        Append(&s, Block(SD_BLOCK_SINGLE, 1, tail, 100));
        rows.push_back(
            {"UnknownBlockWithoutAKind", s, 0, "not find PACK_HEAD_FLAGS. goto cont", tail});
    }
    {
        // A single block arriving while a 2000-byte message is half done drops the partial
        // message, logging 1300 of 2000. The single block is then delivered.
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 2000);
        Append(&s, Block(SD_BLOCK_SINGLE, 1, tail, 100));
        rows.push_back({"SingleAfterAnUnfinishedMessage", s, 0,
                        "TCP recv single block drops an unfinished message, 1300 of 2000 bytes",
                        tail});
    }
    {
        // A second first block restarts the message. The delivered message is 1300 + 100 = 1400
        // bytes, the total the second first block announced.
        Bytes s = Block(SD_BLOCK_FIRST, 0, full, 2000);
        Append(&s, Block(SD_BLOCK_FIRST, 0, full, 1400));
        Append(&s, Block(SD_BLOCK_LAST, 1, tail, 0));
        Bytes expected = full;
        Append(&expected, tail);
        rows.push_back({"FirstAfterAnUnfinishedMessage", s, 0,
                        "TCP recv first block drops an unfinished message", expected});
    }
    // An empty single block still counts as a message, so the receiver must hand back a non-null
    // buffer of length 0.
    rows.push_back({"EmptySingle", Block(SD_BLOCK_SINGLE, 1, {}, 0), 0, "", {}});
    return rows;
}

TEST(SDNetblockReceiveTest, MalformedStreamsAreRefusedWithTheirMessages) {
    for (const MalformedCase& row : MalformedCases()) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        StreamPair pair;
        // Feed shuts the writer after the stream, so a receiver that wants more bytes sees the
        // peer close instead of waiting forever.
        pair.Feed(row.stream);
        // message starts as a pointer the receiver never gave out. A failed receive must therefore
        // overwrite it with nullptr, or the check below catches the stale value.
        char* message = reinterpret_cast<char*>(&pair);  // must be overwritten
        int length = -1;
        EXPECT_EQ(single_recive_netblocks(pair.reader(), &message, &length), row.result);
        if (row.log[0] != '\0') {
            EXPECT_TRUE(logs.Contains(row.log)) << logs.Dump();
        }
        if (row.result == SD_NETBLOCK_MESSAGE) {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(Bytes(message, message + length), row.message);
            free(message);
        } else {
            EXPECT_EQ(message, nullptr);
            EXPECT_EQ(length, 0);
        }
    }
}

TEST(SDNetblockReceiveTest, OneBlockCallsBoundTheirLengths) {
    LogCapture logs;
    // 1301 bytes exceed one block's payload, so the call refuses before touching the socket. That
    // is why the invalid descriptor -1 does no harm here.
    EXPECT_FALSE(single_send_one_netblock(-1, "x", 1301));
    const Bytes data = Pattern(1300, 5);
    const Bytes stream =
        Capture([&](int fd) { ASSERT_TRUE(single_send_one_netblock(fd, data.data(), 1300)); });
    ASSERT_EQ(Summarise(stream).size(), 1u);
    EXPECT_EQ(Summarise(stream)[0].index, 1u);

    std::vector<uint8_t> buffer(SD_NETBLOCK_SIZE, 0xAB);
    {
        StreamPair pair;
        pair.Feed(stream);
        // A buffer one byte smaller than a block is refused. The next call still reads the whole
        // block, so the refused call consumed nothing from the socket.
        EXPECT_EQ(single_recive_one_netblock(buffer.data(), pair.reader(), SD_NETBLOCK_SIZE - 1),
                  0);
        EXPECT_TRUE(logs.Contains("single_recive_one_netblock failed!! strbuf:")) << logs.Dump();
        EXPECT_EQ(single_recive_one_netblock(buffer.data(), pair.reader(), SD_NETBLOCK_SIZE), 1);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1300), data);
        // Only the 1300 payload bytes are written into the buffer. The byte after them keeps its
        // 0xAB fill.
        EXPECT_EQ(buffer[1300], 0xAB);
    }
    {
        StreamPair pair;
        pair.Feed(Block(SD_BLOCK_SINGLE, 1, data, 1300, true, 2047));
        EXPECT_EQ(single_recive_one_netblock(buffer.data(), pair.reader(), SD_NETBLOCK_SIZE), 0);
        EXPECT_TRUE(logs.Contains("TCP recv block length is invalid, 2047"));
    }
}

// ---- plain receives ------------------------------------------------------------------

TEST(SDTcpReceiveTest, PeerCloseEndsReceiveAllEvenAfterATimeOut) {
    TcpLink link;
    ASSERT_TRUE(link.ok());
    // The receive time-out is 100 in whatever unit single_set_recive_timeout takes. The first
    // receive returns 0 once it expires with no data.
    ASSERT_TRUE(single_set_recive_timeout(link.server(), 100));
    uint8_t buffer[64];
    // A time-out first, recorded as the last error ...
    EXPECT_EQ(single_recive_all(link.server(), buffer, 8, 1), 0);
    // ... then the peer sends part and closes: the wait through time-outs ends.
    std::thread peer([&] {
        single_send(link.client(), "abc", 3);
        shutdown(link.client(), SHUT_WR);
    });
    // The peer sends 3 of the 8 wanted bytes and then shuts its side. The receive must end with 0
    // rather than keep waiting out time-out after time-out.
    EXPECT_EQ(single_recive_all(link.server(), buffer, 8, 0), 0);
    peer.join();
}

TEST(SDTcpReceiveTest, SplitReceivesKeepTheirBytes) {
    TcpLink link;
    ASSERT_TRUE(link.ok());
    const Bytes data = Pattern(5000, 2);
    link.Trickle(data, 7);
    Bytes got(5000);
    // 5000 bytes in 7-byte chunks take many reads. The call must keep every byte in place and
    // report success with 1.
    EXPECT_EQ(single_recive_with_timeout(link.server(), got.data(), 5000, 3000), 1);
    EXPECT_EQ(got, data);
    link.Finish();

    LogCapture logs;
    shutdown(link.client(), SHUT_WR);
    // After the peer shuts its side, a raw receive returns 0 and logs exactly one warning.
    EXPECT_EQ(single_recive_raw(link.server(), got.data(), 10), 0);
    EXPECT_EQ(logs.CountAtLevel(Orlimar::alog::kLevelWarn, "single_recive_raw failed!"), 1);
}

// A non-blocking send takes only what fits the socket buffer; the rest must
// still go out, or the reader gets a stream with a hole.
TEST(SDTcpReceiveTest, SendMovesEveryByteWhenTheBufferFillsUp) {
    StreamPair pair;
    // The writer is non-blocking, and 4 MiB far exceeds the socket buffer. single_send must keep
    // sending the rest while the reader thread drains the other end.
    ASSERT_GE(ff_socket_nonblock(pair.writer(), 1), 0);
    const Bytes data = Pattern(4 << 20, 6);
    Bytes got;
    std::thread reader([&] {
        uint8_t chunk[65536];
        ssize_t n;
        while ((n = recv(pair.reader(), chunk, sizeof(chunk), 0)) > 0) {
            got.insert(got.end(), chunk, chunk + n);
        }
    });
    EXPECT_EQ(single_send(pair.writer(), data.data(), static_cast<int>(data.size())), 1);
    shutdown(pair.writer(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(SDTcpReceiveTest, SendToAClosedPeerFailsWithoutASignal) {
    LogCapture logs;
    TcpLink link;
    ASSERT_TRUE(link.ok());
    link.CloseServer();
    const Bytes big(1 << 20, 1);
    int result = 1;
    // The first sends may still fit the buffers; a reset follows soon.
    for (int i = 0; i < 50 && result == 1; ++i) {
        result = single_send(link.client(), big.data(), static_cast<int>(big.size()));
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logs.Contains("TCP send failed error:")) << logs.Dump();
}

// ---- channel packs -------------------------------------------------------------------

Bytes Pack(const Bytes& data) {
    // The header is SD_TCP_PACK_HEADER zero bytes, with the mark at offset 0 and the payload
    // length at offset 8, both in host order. The byte count checked in SDTcpPackTest (4 * 16 +
    // 1378) puts the header at 16 bytes, so a 100-byte pack is 116 bytes on the wire.
    Bytes pack(SD_TCP_PACK_HEADER, 0);
    const uint32_t mark = TCP_PACK_HEAD;
    const uint32_t length = static_cast<uint32_t>(data.size());
    memcpy(pack.data(), &mark, 4);  // little-endian host
    memcpy(pack.data() + 8, &length, 4);
    Append(&pack, data);
    return pack;
}

// Noise of `noise` bytes (without a mark) and then `count` packs of 100 bytes.
Bytes NoisyStream(size_t noise, int count) {
    // Pack i carries Pattern(100, i), so the receiving tests can tell which pack ended up in which
    // slot.
    Bytes stream(noise, 0xEE);
    for (int i = 0; i < count; ++i) {
        Append(&stream, Pack(Pattern(100, static_cast<uint8_t>(i))));
    }
    return stream;
}

class PackReceiver {
public:
    // Each slot holds a pointer the receive call allocated and its length. All slots start as null
    // and 0.
    explicit PackReceiver(int capacity) : m_data(capacity), m_lengths(capacity) {}
    ~PackReceiver() { FreeAll(); }
    int Receive(int socket) {
        // Results of the previous receive are freed first, so receiving again never leaks them and
        // every slot starts empty.
        FreeAll();
        return single_recive_tcp_packs(socket, m_data.data(), m_lengths.data(),
                                       static_cast<int>(m_data.size()));
    }
    Bytes Data(int i) const { return Bytes(m_data[i], m_data[i] + m_lengths[i]); }
    // Used after a failed receive: no slot may keep a pointer or a length, even for a pack that
    // was stored before the stream broke.
    bool AllEmpty() const {
        for (size_t i = 0; i < m_data.size(); ++i) {
            if (m_data[i] != nullptr || m_lengths[i] != 0) {
                return false;
            }
        }
        return true;
    }

private:
    void FreeAll() {
        for (char*& p : m_data) {
            free(p);
            p = nullptr;
        }
    }
    std::vector<char*> m_data;
    std::vector<int> m_lengths;
};

TEST(SDTcpPackTest, PacksCrossAPeerThatSendsAFewBytesAtATime) {
    LogCapture logs;
    // The lengths include 0 and 1300. The 1301-byte pack is refused without writing anything, so
    // the stream is four 16-byte headers plus 1 + 1300 + 0 + 77 = 1378 payload bytes.
    const std::vector<int> lengths = {1, 1300, 0, 77};
    const Bytes stream = Capture([&](int fd) {
        for (int length : lengths) {
            const Bytes data = Pattern(static_cast<size_t>(length), static_cast<uint8_t>(length));
            ASSERT_EQ(single_send_tcp_pack(fd, data.data(), length), 1);
        }
        const Bytes tooLong(1301, 0);
        EXPECT_EQ(single_send_tcp_pack(fd, tooLong.data(), 1301), 0);
    });
    EXPECT_TRUE(logs.Contains("Data need to send is too long:1301, drop it!"));
    EXPECT_EQ(stream.size(), 4 * 16 + 1378u);  // nothing of the refused pack went out

    TcpLink link;
    ASSERT_TRUE(link.ok());
    link.Trickle(stream, 5);
    PackReceiver receiver(4);
    for (int length : lengths) {
        ASSERT_EQ(receiver.Receive(link.server()), 1) << length;
        EXPECT_EQ(receiver.Data(0),
                  Pattern(static_cast<size_t>(length), static_cast<uint8_t>(length)));
    }
}

TEST(SDTcpPackTest, OutOfStepReceiverFindsTheMarkAndRegainsStep) {
    LogCapture logs;
    StreamPair pair;
    pair.Feed(NoisyStream(20, 20));
    PackReceiver receiver(32);
    // The window holds packs 0..13; the 14th runs past it and is completed.
    ASSERT_EQ(receiver.Receive(pair.reader()), 14) << logs.Dump();
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(receiver.Data(i), Pattern(100, static_cast<uint8_t>(i))) << i;
    }
    // The rest of the stream is now in step, and each later call returns one pack.
    for (int i = 14; i < 20; ++i) {
        ASSERT_EQ(receiver.Receive(pair.reader()), 1) << i;
        EXPECT_EQ(receiver.Data(0), Pattern(100, static_cast<uint8_t>(i))) << i;
    }
    EXPECT_FALSE(logs.Contains("Undefined branch"));
}

TEST(SDTcpPackTest, WindowEdgesAndCapacityKeepWhatWasStored) {
    const struct {
        const char* name;
        size_t noise;
        int packs;
        int capacity;
        int expected;
        const char* log;
    } rows[] = {
        // 92 + 13 * 116 = 1600: the window ends exactly behind a pack.
        {"WindowEndsBehindAPack", 92, 14, 32, 13, ""},
        // 84 + 13 * 116 = 1592: eight bytes of the next header end the window.
        {"WindowEndsInsideAHeader", 84, 15, 32, 14, ""},
        {"MorePacksThanCapacity", 20, 20, 2, 2, "capacity 2 reached, 1348 bytes of the window"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        StreamPair pair;
        pair.Feed(NoisyStream(row.noise, row.packs));
        PackReceiver receiver(row.capacity);
        ASSERT_EQ(receiver.Receive(pair.reader()), row.expected) << logs.Dump();
        for (int i = 0; i < row.expected; ++i) {
            EXPECT_EQ(receiver.Data(i), Pattern(100, static_cast<uint8_t>(i))) << i;
        }
        if (row.log[0] != '\0') {
            EXPECT_TRUE(logs.Contains(row.log)) << logs.Dump();
            EXPECT_EQ(logs.CountAtLevel(Orlimar::alog::kLevelError, "Undefined branch!!"), 1);
        }
    }
}

TEST(SDTcpPackTest, BrokenStreamsAreRefusedAndFreeWhatTheyStored) {
    // Pack 0 spans bytes 20 to 136. The noise starting at 136 has no mark, so the header check
    // fails at pos 136.
    Bytes markThenJunk = NoisyStream(20, 1);  // a pack at 20, then no mark at 136
    markThenJunk.resize(1700, 0xEE);
    // Thirteen packs after 84 bytes of noise end at 1592. The last 8 bytes of the window are noise
    // where the next header should start.
    Bytes splitJunkHeader = NoisyStream(84, 13);  // 8 bytes of junk end the window
    splitJunkHeader.resize(1700, 0xEE);
    // A header claiming a 5000-byte payload. The receiver refuses the length instead of reading
    // 5000 bytes.
    Bytes hugeLength = Pack({});
    const uint32_t huge = 5000;
    memcpy(hugeLength.data() + 8, &huge, 4);
    Bytes hugeInWindow = NoisyStream(20, 1);
    Append(&hugeInWindow, hugeLength);
    hugeInWindow.resize(1700, 0xEE);
    // The pack loses its last 10 bytes, and the writer is then shut, so the peer closes inside the
    // pack.
    Bytes cutPack = Pack(Pattern(100, 1));
    cutPack.resize(cutPack.size() - 10);

    const struct {
        const char* name;
        Bytes stream;
        const char* log;
    } rows[] = {
        {"NextHeaderWithoutMark", markThenJunk, "Head is invalid! pos:136"},
        {"SplitHeaderWithoutMark", splitJunkHeader, "Head is invalid! nLenLeft=8"},
        {"NoMarkInTheWindow", Bytes(1700, 0xEE), "cannot found tcp pack head in a MTU!"},
        {"LengthBeyondTheLimit", hugeLength, "TCP pack length is invalid:5000!"},
        {"LengthBeyondTheLimitInTheWindow", hugeInWindow, "TCP pack length is invalid:5000!"},
        {"PeerClosesInsideAPack", cutPack, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture logs;
        StreamPair pair;
        pair.Feed(row.stream);
        PackReceiver receiver(32);
        EXPECT_EQ(receiver.Receive(pair.reader()), -1);
        // Several rows store a pack before the stream breaks, for example pack 0 in
        // NextHeaderWithoutMark. On failure, what was stored must be freed and every slot cleared.
        EXPECT_TRUE(receiver.AllEmpty());
        if (row.log[0] != '\0') {
            EXPECT_TRUE(logs.Contains(row.log)) << logs.Dump();
        }
    }
    LogCapture logs;
    // An invalid socket with no arrays is refused with -1 and logged.
    EXPECT_EQ(single_recive_tcp_packs(-1, nullptr, nullptr, 0), -1);
    EXPECT_TRUE(logs.Contains("single_recive_tcp_packs failed"));
}

// ---- CSDSocket -------------------------------------------------------------------------

// A pack buffer: header and payload in one block.
class PackBuffer {
public:
    PackBuffer(uint16_t id, const std::string& payload, size_t capacity = 256)
        : m_bytes(std::max(capacity, sizeof(T_MsgPackHead) + payload.size()), 0) {
        head()->msgId = id;
        head()->length = static_cast<uint32_t>(payload.size());
        memcpy(m_bytes.data() + sizeof(T_MsgPackHead), payload.data(), payload.size());
    }
    T_MsgPackHead* head() { return reinterpret_cast<T_MsgPackHead*>(m_bytes.data()); }
    uint32_t capacity() const { return static_cast<uint32_t>(m_bytes.size()); }
    // The length comes from the header in the buffer, so after a call it reflects whatever the
    // library wrote there.
    std::string payload() {
        return std::string(reinterpret_cast<char*>(m_bytes.data()) + sizeof(T_MsgPackHead),
                           head()->length);
    }
    bool IsZero() const {
        for (uint8_t b : m_bytes) {
            if (b != 0) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<uint8_t> m_bytes;
};

class LoopSocket : public CSDSocket {
public:
    LoopSocket() : CSDSocket(77) {}
    // Stands in for the wire. When it is empty, SendPack reports success without sending anything,
    // so no reply ever arrives.
    std::function<int(int, T_MsgPackHead*)> onSend;
    std::atomic<int> requests{0};
    std::atomic<int> responses{0};
    bool throwOnRequest = false;

    int Open() override { return 1; }
    int SendPack(int length, T_MsgPackHead* pack) override {
        return onSend ? onSend(length, pack) : 1;
    }
    // Returns 7, and OnResponse returns 8, so ProcessReciveData's result shows which handler ran.
    int OnRequest(T_MsgPackHead*) override {
        ++requests;
        if (throwOnRequest) {
            throw std::runtime_error("handler failed");
        }
        return 7;
    }
    int OnResponse(T_MsgPackHead*) override {
        ++responses;
        return 8;
    }
    void Close() override {}
    int IsOpen() override { return 1; }
    void OnClosed() override {}

    // A peer that answers every request with the given payload.
    void AnswerWith(const std::string& payload) {
        // Plays the peer. The reply is posted from inside SendPack, with id SD_REPLY_ID_BASE plus
        // the index current at the time of sending. A SetIndex after AnswerWith therefore still
        // counts.
        onSend = [this, payload](int, T_MsgPackHead* request) {
            (void)request;
            PackBuffer reply(static_cast<uint16_t>(SD_REPLY_ID_BASE + m_nextIndex), payload);
            return PostToThread(reply.head());
        };
    }
    void SetIndex(int index) { m_nextIndex = index; }

private:
    int m_nextIndex = 1;
};

TEST(SDSocketRequestTest, ReplyIsCopiedIntoTheRequestPack) {
    LoopSocket socket;
    socket.SetIndex(5);
    socket.AnswerWith("pong with more bytes than the request");
    PackBuffer request(5, "ping");
    int sentLength = 0;
    auto answer = socket.onSend;
    socket.onSend = [&](int length, T_MsgPackHead* pack) {
        sentLength = length;
        return answer(length, pack);
    };
    // Header plus "ping" goes out as 44 bytes, and the checks after the call expect a 40-byte
    // header. The reply's id and longer payload overwrite the request in place, which the 256-byte
    // capacity allows.
    EXPECT_EQ(socket.SendAndWait(5, request.head(), request.capacity(), 10000), 0);
    EXPECT_EQ(sentLength, 44);
    EXPECT_EQ(request.head()->msgId, SD_REPLY_ID_BASE + 5);
    EXPECT_EQ(request.payload(), "pong with more bytes than the request");
}

TEST(SDSocketRequestTest, LateReplyIsNeverReturnedToALaterRequest) {
    LogCapture logs;
    LoopSocket socket;
    PackBuffer request(3, "first");
    // Nobody answers: the request times out and its pack is cleared.
    EXPECT_EQ(socket.SendAndWait(3, request.head(), request.capacity(), 20), -3);
    EXPECT_TRUE(request.IsZero());

    // The answer comes late, with nobody waiting for it.
    PackBuffer late(SD_REPLY_ID_BASE + 3, "stale");
    ASSERT_EQ(socket.PostToThread(late.head()), 1);
    // The late reply is awaited in the log with WaitFor rather than checked at once. Its id is
    // logged as 10003, that is SD_REPLY_ID_BASE + 3.
    ASSERT_TRUE(logs.WaitFor("OnReply dropped reply id:10003, no request waits for it"))
        << logs.Dump();

    PackBuffer second(3, "second");
    // With a time-out of 0, the stale reply must not satisfy this request. It was dropped when it
    // arrived with nobody waiting for it.
    EXPECT_EQ(socket.SendAndWait(3, second.head(), second.capacity(), 0), -3);  // not "stale"
    EXPECT_TRUE(second.IsZero());

    socket.SetIndex(3);
    socket.AnswerWith("fresh");
    PackBuffer third(3, "third");
    EXPECT_EQ(socket.SendAndWait(3, third.head(), third.capacity(), 10000), 0);
    EXPECT_EQ(third.payload(), "fresh");
}

TEST(SDSocketRequestTest, RefusesBadIndexesSmallPacksAndFailedSends) {
    LogCapture logs;
    LoopSocket socket;
    PackBuffer request(1, "data");
    // Index 0 and any index above SD_REQUEST_INDEX_MAX are refused, as are a null pack and a
    // capacity below header plus payload (43 < 44). All four log the refusal and answer -2 without
    // sending.
    EXPECT_EQ(socket.SendAndWait(0, request.head(), request.capacity(), 0), -2);
    EXPECT_EQ(socket.SendAndWait(SD_REQUEST_INDEX_MAX + 1, request.head(), request.capacity(), 0),
              -2);
    EXPECT_EQ(socket.SendAndWait(1, nullptr, 1000, 0), -2);
    EXPECT_EQ(socket.SendAndWait(1, request.head(), 43, 0), -2);  // 40 + 4 does not fit 43
    EXPECT_EQ(logs.Count("SendAndWait refused, index:"), 4) << logs.Dump();

    socket.onSend = [](int, T_MsgPackHead*) { return 0; };
    // A failed send answers -2 and leaves the caller's pack unchanged, so the caller still holds
    // its request.
    EXPECT_EQ(socket.SendAndWait(1, request.head(), request.capacity(), 10000), -2);
    EXPECT_EQ(request.payload(), "data");

    // A reply larger than the caller's pack is not copied into it.
    socket.SetIndex(2);
    socket.AnswerWith(std::string(100, 'r'));
    PackBuffer small(2, "x", 50);
    // The reply needs 40 + 100 = 140 bytes but the pack holds 50. The reply is dropped, the call
    // times out with -3, and the caller's payload is untouched.
    EXPECT_EQ(socket.SendAndWait(2, small.head(), small.capacity(), 10000), -3);
    EXPECT_TRUE(logs.Contains("reply id:10002 of 140 bytes does not fit the 50-byte pack"))
        << logs.Dump();
    EXPECT_EQ(small.payload(), "x");
}

TEST(SDSocketRequestTest, WakeWaiterEndsAWaitingRequest) {
    LoopSocket socket;
    std::atomic<bool> sent{false};
    socket.onSend = [&](int, T_MsgPackHead*) {
        sent.store(true);
        return 1;
    };
    // Waits until the request is sent, so WakeWaiter comes while SendAndWait is waiting rather
    // than before it.
    std::thread waker([&] {
        while (!sent.load()) {
            std::this_thread::yield();
        }
        socket.WakeWaiter();
    });
    PackBuffer request(9, "wait");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.SendAndWait(9, request.head(), request.capacity(), 60000), -3);
    // The request's time-out is 60000. The 30-second bound shows the wake ended the wait, not the
    // time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    waker.join();
}

int ReceivedLength(PackBuffer& pack) {
    return static_cast<int>(sizeof(T_MsgPackHead) + pack.head()->length);
}

TEST(SDSocketRequestTest, ReceivedPacksAreRoutedByIdAndHandlerErrorsContained) {
    LogCapture logs;
    LoopSocket socket;
    PackBuffer request(5, "req");
    PackBuffer reply(SD_REPLY_ID_BASE + 5, "rep");
    // Id 5 goes to OnRequest and id SD_REPLY_ID_BASE + 5 to OnResponse, as the handlers' return
    // values 7 and 8 show.
    EXPECT_EQ(socket.ProcessReciveData(ReceivedLength(request), request.head()), 7);
    EXPECT_EQ(socket.ProcessReciveData(ReceivedLength(reply), reply.head()), 8);
    EXPECT_EQ(socket.requests.load(), 1);
    EXPECT_EQ(socket.responses.load(), 1);
    socket.throwOnRequest = true;
    // A throwing handler is caught. The call answers -1 and logs the error.
    EXPECT_EQ(socket.ProcessReciveData(ReceivedLength(request), request.head()), -1);
    EXPECT_TRUE(logs.Contains("ProcessReciveData exception error"));
    EXPECT_EQ(socket.ProcessReciveData(0, nullptr), -1);

    // Only replies have a slot; a request posted to the thread is dropped.
    PackBuffer notAReply(SD_REPLY_ID_BASE, "no");
    // An id equal to SD_REPLY_ID_BASE carries no request index, so the reply path drops it as not
    // a reply.
    ASSERT_EQ(socket.PostToThread(notAReply.head()), 1);
    EXPECT_TRUE(logs.WaitFor("OnReply dropped pack id:10000, not a reply")) << logs.Dump();
}

// A header whose payload length claims more than the bytes that arrived
// reaches no handler, so nothing copies or reads past the received data.
TEST(SDSocketRequestTest, PackClaimingMoreThanArrivedIsRefused) {
    LogCapture logs;
    LoopSocket socket;
    PackBuffer reply(SD_REPLY_ID_BASE + 5, "rep");
    const int received = ReceivedLength(reply);
    // The header now claims 1000 payload bytes, but only 40 + 3 = 43 bytes arrived, so the pack
    // must reach no handler.
    reply.head()->length = 1000;  // a lying header: 43 bytes arrived
    EXPECT_EQ(socket.ProcessReciveData(received, reply.head()), -1);
    // Fewer bytes than one header are refused as well.
    EXPECT_EQ(socket.ProcessReciveData(static_cast<int>(sizeof(T_MsgPackHead)) - 1, reply.head()),
              -1);
    EXPECT_EQ(socket.responses.load(), 0);
    EXPECT_TRUE(logs.Contains("ProcessReciveData refused pack id:10005 of 1000 bytes, 43 received"))
        << logs.Dump();
}

TEST(SDSocketRequestTest, ReferenceCountStopsAtZero) {
    LoopSocket socket;
    // AddRef answers 1 on both calls, not the new count, while GetRefCount shows 2.
    EXPECT_EQ(socket.AddRef(), 1);
    EXPECT_EQ(socket.AddRef(), 1);
    EXPECT_EQ(socket.GetRefCount(), 2);
    socket.Release();
    socket.Release();
    socket.Release();
    // Three releases against two references leave the count at 0, not below it.
    EXPECT_EQ(socket.GetRefCount(), 0);
}

TEST(SDSocketRequestTest, DestroyingWithRepliesInFlightIsClean) {
    // Nothing is checked explicitly. The test fails only if destroying the socket while replies
    // are still posted crashes or hangs, and 20 rounds make such timing more likely to show.
    for (int round = 0; round < 20; ++round) {
        LoopSocket socket;
        socket.SetIndex(4);
        socket.AnswerWith("reply");
        PackBuffer request(4, "req");
        // A zero time-out usually gives up before the reply is stored.
        socket.SendAndWait(4, request.head(), request.capacity(), 0);
        // Ten more replies with the same id are posted, with no request waiting, just before the
        // socket is destroyed at the end of the round.
        for (int i = 0; i < 10; ++i) {
            PackBuffer reply(static_cast<uint16_t>(SD_REPLY_ID_BASE + 4), "more");
            socket.PostToThread(reply.head());
        }
    }
}

}  // namespace
