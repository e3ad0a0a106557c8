#include "SDFecDecProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DatagramSink.h"
#include "LogCapture.h"
#include "LossyLink.h"
#include "SDFecTestSupport.h"
#include "SeededRandom.h"

namespace {

using fectest::Bytes;
using fectest::CraftedGroup;
using fectest::CraftGroup;
using fectest::Delivered;
using fectest::MakeDatagram;
using fectest::Parse;
using fectest::ParsedDatagram;
using fectest::PayloadFor;
using fectest::PoolFecDecoder;
using fectest::RtpFecEncoder;

// Encodes `groups` full groups of `k` media packets and returns the datagrams
// of each group: k media, then the parity packets.
std::vector<std::vector<Bytes>> EncodeGroups(int groups, int k = 28, int redundancy = 30,
                                             uint16_t firstSeq = 1000) {
    DatagramSink sink;
    RtpFecEncoder enc(0, &DatagramSink::Send, &sink, firstSeq);
    enc.SetDynamicGroupSize(0);
    FecEncode_SetParam(&enc, FEC_PARAM_GROUP_SIZE, k);
    FecEncode_SetParam(&enc, FEC_PARAM_REDUNDANCY, redundancy);
    const int m = VanderMonde_ParityCount(k, redundancy);
    std::vector<std::vector<Bytes>> out;
    for (int g = 0; g < groups; ++g) {
        for (int i = 0; i < k; ++i) {
            EXPECT_EQ(enc.Send(PayloadFor(g * k + i, 40 + (g * 7 + i * 13) % 300)), 0);
        }
        std::vector<DatagramSink::Datagram> sent = sink.Take();
        EXPECT_EQ(sent.size(), static_cast<size_t>(k + m));
        std::vector<Bytes> group;
        for (DatagramSink::Datagram& d : sent) {
            group.push_back(std::move(d.bytes));
        }
        out.push_back(std::move(group));
    }
    return out;
}

std::vector<uint16_t> SeqsOf(const std::vector<Bytes>& datagrams) {
    std::vector<uint16_t> seqs;
    for (const Bytes& d : datagrams) {
        seqs.push_back(Parse(d).seq);
    }
    return seqs;
}

// Every delivered media packet equals the datagram sent with its number.
void ExpectIntact(const std::vector<Delivered>& delivered, const std::vector<Bytes>& sent) {
    std::map<uint16_t, ParsedDatagram> bySeq;
    for (const Bytes& s : sent) {
        ParsedDatagram p = Parse(s);
        bySeq.emplace(p.seq, std::move(p));
    }
    for (const Delivered& d : delivered) {
        const auto it = bySeq.find(d.seq);
        ASSERT_NE(it, bySeq.end()) << "seq " << d.seq;
        const ParsedDatagram& p = it->second;
        EXPECT_EQ(d.payload, p.payload) << "seq " << d.seq;
        EXPECT_EQ(d.timestamp, p.timestamp) << "seq " << d.seq;
        EXPECT_EQ(d.headerLen, 20) << "seq " << d.seq;
        EXPECT_EQ(Bytes(d.fec, d.fec + 4), Bytes(p.fec, p.fec + 4)) << "seq " << d.seq;
    }
}

TEST(FecDecoder, AGroupWithoutLossGoesOnAsItArrivesAndParityIsNotKept) {
    const auto groups = EncodeGroups(2);
    PoolFecDecoder dec;
    for (int i = 0; i < 28; ++i) {
        dec.Receive(groups[0][i]);
        ASSERT_EQ(dec.m_out.size(), static_cast<size_t>(i + 1));
    }
    const int held = dec.PoolSize() - dec.FreeBuffers();
    for (int j = 28; j < 36; ++j) {
        dec.Receive(groups[0][j]);
        ASSERT_EQ(dec.m_out.size(), static_cast<size_t>(j + 1));
    }
    EXPECT_EQ(dec.PoolSize() - dec.FreeBuffers(), held);  // parity went straight on
    dec.Receive(groups[1][0]);
    EXPECT_EQ(dec.PoolSize() - dec.FreeBuffers(), 1);  // group 1 given back
    EXPECT_EQ(dec.Lost(), 0u);
}

struct ErasureCase {
    const char* name;
    int k;
    int redundancy;
    std::vector<int> erased;  // indexes into the group: media 0..k-1, then parity
    bool intact;
};

class FecErasureTest : public ::testing::TestWithParam<ErasureCase> {};

TEST_P(FecErasureTest, RebuildsUpToMLossesAndCountsTheRest) {
    const ErasureCase& c = GetParam();
    LogCapture logs;
    const auto groups = EncodeGroups(3, c.k, c.redundancy);
    PoolFecDecoder dec;
    dec.SetLossNotify(1);
    for (const Bytes& d : groups[0]) {
        dec.Receive(d);  // a whole group first: the decoder starts at a position 0
    }
    const std::set<int> erased(c.erased.begin(), c.erased.end());
    std::vector<Bytes> received;
    for (int i = 0; i < static_cast<int>(groups[1].size()); ++i) {
        if (erased.count(i) == 0) {
            dec.Receive(groups[1][i]);
            if (i < c.k) {
                received.push_back(groups[1][i]);
            }
        }
    }
    dec.Receive(groups[2][0]);  // the next group flushes this one
    std::vector<Bytes> expected(groups[0].begin(), groups[0].begin() + c.k);
    if (c.intact) {
        expected.insert(expected.end(), groups[1].begin(), groups[1].begin() + c.k);
    } else {
        expected.insert(expected.end(), received.begin(), received.end());
    }
    expected.push_back(groups[2][0]);
    EXPECT_EQ(dec.MediaSeqs(), SeqsOf(expected));
    ExpectIntact(dec.Media(), expected);
    const uint64_t lost = c.intact ? 0 : c.k - received.size();
    EXPECT_EQ(dec.Lost(), lost);
    EXPECT_EQ(dec.m_lossCalls, c.intact ? 0 : 1);
    EXPECT_EQ(logs.Contains("Packet Lost....FEC Can not Recovery"), !c.intact && c.k != 8);
    // A rebuild of lost media says so; a group that lost only parity rebuilt nothing.
    const int lostMedia = static_cast<int>(
        std::count_if(c.erased.begin(), c.erased.end(), [&](int i) { return i < c.k; }));
    const std::string rebuilt = "FEC recovered " + std::to_string(lostMedia) + " lost packet(s)";
    EXPECT_EQ(logs.Contains(rebuilt), c.intact && lostMedia > 0) << logs.Dump();
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FecErasureTest,
    ::testing::Values(ErasureCase{"pos5", 28, 30, {5}, true},
                      ErasureCase{"pos0", 28, 30, {0}, true},
                      ErasureCase{"eightMedia", 28, 30, {0, 3, 7, 11, 15, 19, 23, 27}, true},
                      ErasureCase{"mediaAndParity", 28, 30, {2, 28, 30, 33}, true},
                      ErasureCase{"tailAndParity", 28, 30, {27, 28, 29, 30, 31, 32, 33, 34}, true},
                      ErasureCase{"allParity", 28, 30, {28, 29, 30, 31, 32, 33, 34, 35}, true},
                      ErasureCase{"nineMedia", 28, 30, {1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
                      ErasureCase{"audioFour", 8, 50, {1, 2, 3, 4}, true},
                      ErasureCase{"audioFive", 8, 50, {1, 2, 3, 4, 5}, false},
                      ErasureCase{"fullRedundancy", 10, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true}),
    [](const ::testing::TestParamInfo<ErasureCase>& info) { return info.param.name; });

TEST(FecDecoder, ARebuiltPacketGoesOnInOrderWithItsOwnFields) {
    const auto groups = EncodeGroups(1);
    PoolFecDecoder dec;
    for (int i = 0; i < 28; ++i) {
        if (i != 5) {
            dec.Receive(groups[0][i]);
        }
    }
    ASSERT_EQ(dec.MediaSeqs(), (std::vector<uint16_t>{1000, 1001, 1002, 1003, 1004}));
    dec.Receive(groups[0][28]);  // 27 media + 1 parity: enough
    const std::vector<Delivered> media = dec.Media();
    ASSERT_EQ(media.size(), 28u);
    const Delivered& rebuilt = media[5];
    const ParsedDatagram original = Parse(groups[0][5]);
    EXPECT_EQ(rebuilt.seq, 1005);
    EXPECT_EQ(rebuilt.timestamp, original.timestamp);
    EXPECT_EQ(rebuilt.payload, original.payload);
    EXPECT_EQ(rebuilt.headerLen, 20);
    EXPECT_EQ(Bytes(rebuilt.fec, rebuilt.fec + 4), (Bytes{1, 28, 5, 8}));
    EXPECT_EQ(dec.m_out.back().payloadType, RTP_PT_PARITY);
}

// Taking a stream up inside a group (28 media, 8 parity): the group is
// collected from its first position while its parity can rebuild the
// positions sent before the first packet seen. Losses before that packet are
// never counted nor reported; losses after it are.
struct TakeUpCase {
    const char* name;
    int first;                // index into group 0 of the first packet seen
    std::vector<int> erased;  // later indexes of group 0 that never come
    size_t mediaOfGroup0;     // media of group 0 handed on, in order, before group 1
    uint64_t lost;
};

class FecTakeUpTest : public ::testing::TestWithParam<TakeUpCase> {};

TEST_P(FecTakeUpTest, CollectsTheGroupFromItsFirstPosition) {
    const TakeUpCase& c = GetParam();
    const auto groups = EncodeGroups(2);
    PoolFecDecoder dec;
    dec.SetLossNotify(1);
    for (int i = c.first; i < 36; ++i) {
        if (std::find(c.erased.begin(), c.erased.end(), i) == c.erased.end()) {
            dec.Receive(groups[0][i]);
        }
    }
    for (const Bytes& d : groups[1]) {
        dec.Receive(d);
    }
    const std::vector<uint16_t> seqs = dec.MediaSeqs();
    EXPECT_EQ(seqs.size(), c.mediaOfGroup0 + 28);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    std::vector<Bytes> sent = groups[0];
    sent.insert(sent.end(), groups[1].begin(), groups[1].end());
    ExpectIntact(dec.Media(), sent);
    EXPECT_EQ(dec.Lost(), c.lost);
    EXPECT_EQ(dec.m_lossCalls, c.lost != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Start, FecTakeUpTest,
    ::testing::Values(
        // Positions 0..2 are rebuilt and go on first.
        TakeUpCase{"thirdPositionRebuildsTheFirstThree", 3, {}, 28, 0},
        // Nine before the first packet seen: more than the parity can rebuild.
        TakeUpCase{"tooDeepForTheParity", 9, {}, 19, 0}, TakeUpCase{"parityFirst", 28, {}, 0, 0},
        // 3 before and 6 after the first packet seen: only the 6 count.
        TakeUpCase{"shortAfterTheFirstPacket", 3, {10, 11, 12, 13, 14, 15}, 19, 6},
        // Only the positions before the first packet seen stay missing.
        TakeUpCase{"shortOnlyBeforeIt", 3, {30, 31, 32, 33, 34, 35}, 25, 0}),
    [](const ::testing::TestParamInfo<TakeUpCase>& info) { return info.param.name; });

// Datagrams of the take-up group that the reorder buffer refused as old
// (they came behind the first one seen) still join the group.
TEST(FecDecoder, LateStartOfTheTakeUpGroupJoinsIt) {
    const auto groups = EncodeGroups(1);
    PoolFecDecoder dec;
    dec.Receive(groups[0][2]);
    for (int i : {0, 1}) {
        EXPECT_EQ(dec.ReceiveLate(groups[0][i]), 1) << i;
    }
    for (int i = 3; i < 28; ++i) {
        dec.Receive(groups[0][i]);
    }
    EXPECT_EQ(dec.MediaSeqs(),
              SeqsOf(std::vector<Bytes>(groups[0].begin(), groups[0].begin() + 28)));
    EXPECT_EQ(dec.Lost(), 0u);
}

// Late packets of audio-sized groups (8 media, 4 parity) whose place was
// given up: the next group began before them, or the owner's wait ended.
// Where out-of-order handing on is allowed (a channel that never waits for a
// gap), such a media packet goes on when it comes, once; nothing else
// changes. Steps: {group, index in the group's datagrams, what happens}.
enum class Arrival { kInOrder, kLate, kLateOutOfOrder, kExpire };
struct LateStep {
    int group;
    int index;
    Arrival how;
    int taken;  // FecDecode_InputLate's answer for late steps
};
struct GivenUpCase {
    const char* name;
    std::vector<LateStep> steps;
    std::vector<std::pair<int, int>> handedOn;  // media, in the order they went on
};

class GivenUpTest : public ::testing::TestWithParam<GivenUpCase> {};

template <typename T>
std::vector<T> Join(std::initializer_list<std::vector<T>> parts) {
    std::vector<T> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST_P(GivenUpTest, LateMediaGoesOnOnceWhereAllowed) {
    const GivenUpCase& c = GetParam();
    const auto groups = EncodeGroups(2, 8, 50);
    PoolFecDecoder dec;
    for (const LateStep& step : c.steps) {
        const Bytes& d = groups[step.group][step.index];
        switch (step.how) {
            case Arrival::kInOrder:
                dec.Receive(d);
                break;
            case Arrival::kLate:
            case Arrival::kLateOutOfOrder:
                EXPECT_EQ(dec.ReceiveLate(d, step.how == Arrival::kLateOutOfOrder ? 1 : 0),
                          step.taken)
                    << step.group << "/" << step.index;
                break;
            case Arrival::kExpire:
                FecDecode_Expire(&dec, 1);
                break;
        }
    }
    std::vector<uint16_t> expected;
    for (const auto& [group, index] : c.handedOn) {
        expected.push_back(Parse(groups[group][index]).seq);
    }
    EXPECT_EQ(dec.MediaSeqs(), expected);
    ExpectIntact(dec.Media(), Join<Bytes>({groups[0], groups[1]}));
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());  // a packet taken late is not kept
}

std::vector<LateStep> InOrder(int group, int first, int last) {
    std::vector<LateStep> steps;
    for (int i = first; i <= last; ++i) {
        steps.push_back({group, i, Arrival::kInOrder, 0});
    }
    return steps;
}

std::vector<std::pair<int, int>> Positions(int group, int first, int last) {
    std::vector<std::pair<int, int>> out;
    for (int i = first; i <= last; ++i) {
        out.emplace_back(group, i);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Audio, GivenUpTest,
    ::testing::Values(
        // The next group's first packet overtook the group's last one and
        // all its parity: the last one goes on behind it; a second copy and
        // the late parity do not.
        GivenUpCase{"endOvertaken",
                    Join<LateStep>({InOrder(0, 0, 6),
                                    InOrder(1, 0, 0),
                                    {{0, 7, Arrival::kLateOutOfOrder, 1},
                                     {0, 7, Arrival::kLateOutOfOrder, 0},
                                     {0, 8, Arrival::kLateOutOfOrder, 0}},
                                    InOrder(1, 1, 7)}),
                    Join<std::pair<int, int>>({Positions(0, 0, 6), Positions(1, 0, 0),
                                               Positions(0, 7, 7), Positions(1, 1, 7)})},
        // Without out-of-order handing on (a channel that waits out its
        // gaps) it stays lost.
        GivenUpCase{"endOvertakenInOrderOnly",
                    Join<LateStep>({InOrder(0, 0, 6),
                                    InOrder(1, 0, 0),
                                    {{0, 7, Arrival::kLate, 0}},
                                    InOrder(1, 1, 7)}),
                    Join<std::pair<int, int>>({Positions(0, 0, 6), Positions(1, 0, 7)})},
        // Rebuilt from the parity before the next group began: the original
        // coming late never goes on a second time.
        GivenUpCase{"rebuiltBeforehand",
                    Join<LateStep>({InOrder(0, 0, 6),
                                    InOrder(0, 8, 8),
                                    InOrder(1, 0, 0),
                                    {{0, 7, Arrival::kLateOutOfOrder, 0}}}),
                    Join<std::pair<int, int>>({Positions(0, 0, 7), Positions(1, 0, 0)})},
        // Given up by the owner's wait inside the current group: it goes on
        // when it comes, once.
        GivenUpCase{"givenUpByTheWait",
                    Join<LateStep>({InOrder(0, 0, 2),
                                    InOrder(0, 4, 7),
                                    {{0, 0, Arrival::kExpire, 0},
                                     {0, 3, Arrival::kLateOutOfOrder, 1},
                                     {0, 3, Arrival::kLateOutOfOrder, 0}}}),
                    Join<std::pair<int, int>>({Positions(0, 0, 2), Positions(0, 4, 7),
                                               Positions(0, 3, 3)})}),
    [](const ::testing::TestParamInfo<GivenUpCase>& info) { return info.param.name; });

// A packet whose group number is neither the current nor the next one goes
// on unprotected when the next packet continues the current group: the group
// and the loss count stay as they were.
TEST(FecDecoder, StrayGroupNumberLeavesTheCurrentGroupAlone) {
    const auto groups = EncodeGroups(2);
    PoolFecDecoder dec;
    dec.SetLossNotify(1);
    for (int i = 0; i < 10; ++i) {
        dec.Receive(groups[0][i]);
    }
    const uint8_t strayFec[4] = {100, 28, 5, 8};
    dec.Receive(MakeDatagram(RTP_PT_VIDEO, 40000, 1, strayFec, PayloadFor(9999, 60)));
    EXPECT_EQ(dec.MediaSeqs().size(), 10u);  // kept aside until the next packet
    for (int i = 10; i < 36; ++i) {
        if (i != 12) {
            dec.Receive(groups[0][i]);
        }
    }
    for (const Bytes& d : groups[1]) {
        dec.Receive(d);
    }
    std::vector<uint16_t> expected = SeqsOf(groups[0]);
    expected.resize(28);
    expected.insert(expected.begin() + 10, 40000);  // in its place in the sequence
    const std::vector<uint16_t> group1 = SeqsOf(groups[1]);
    expected.insert(expected.end(), group1.begin(), group1.begin() + 28);
    EXPECT_EQ(dec.MediaSeqs(), expected);  // 12 was rebuilt
    EXPECT_EQ(dec.Lost(), 0u);
    EXPECT_EQ(dec.m_lossCalls, 0);
}

// A group that keeps packets back and gets nothing more is rebuilt or passed
// on when its owner says the wait is over. Passed on, it stays open: later
// positions go on as they come, and nothing is counted twice.
TEST(FecDecoder, ExpireRebuildsOrPassesOnAGroupLeftIncomplete) {
    const auto groups = EncodeGroups(2);
    {
        PoolFecDecoder dec;
        dec.SetLossNotify(1);
        for (int i = 0; i < 36; ++i) {
            if (i < 5 || i > 14) {
                dec.Receive(groups[0][i]);  // 10 lost, 8 parity
            }
        }
        EXPECT_EQ(dec.MediaSeqs().size(), 5u);
        EXPECT_EQ(FecDecode_Expire(&dec, 0), 1);  // its parity came: no pause needed
        EXPECT_EQ(dec.MediaSeqs().size(), 18u);
        EXPECT_EQ(dec.Lost(), 10u);
        EXPECT_EQ(dec.m_lossCalls, 1);
        EXPECT_EQ(FecDecode_Expire(&dec, 1), 0);  // nothing left to let go
        for (const Bytes& d : groups[1]) {
            dec.Receive(d);
        }
        EXPECT_EQ(dec.MediaSeqs().size(), 18u + 28u);
        EXPECT_EQ(dec.Lost(), 10u);  // the flushed group is not counted again
    }
    {
        PoolFecDecoder dec;
        dec.m_starvePool = true;  // no buffer for the rebuild when it becomes possible
        for (int i = 0; i < 36; ++i) {
            if (i != 7) {
                dec.Receive(groups[0][i]);
            }
        }
        EXPECT_EQ(dec.MediaSeqs().size(), 7u);
        dec.m_starvePool = false;
        EXPECT_EQ(FecDecode_Expire(&dec, 1), 1);
        EXPECT_EQ(dec.MediaSeqs().size(), 28u);
        ExpectIntact(dec.Media(), groups[0]);
        EXPECT_EQ(dec.Lost(), 0u);
    }
    {
        PoolFecDecoder dec;
        dec.SetLossNotify(1);
        for (int i = 0; i < 11; ++i) {
            if (i != 5) {
                dec.Receive(groups[0][i]);
            }
        }
        // No parity yet: the rest of the group may still be on its way.
        EXPECT_EQ(FecDecode_Expire(&dec, 0), 0);
        EXPECT_EQ(dec.MediaSeqs().size(), 5u);
        EXPECT_EQ(FecDecode_Expire(&dec, 1), 1);  // the stream paused
        EXPECT_EQ(dec.MediaSeqs().size(), 10u);
        EXPECT_EQ(dec.Lost(), 1u);
        for (int i = 11; i < 28; ++i) {
            dec.Receive(groups[0][i]);
            EXPECT_EQ(dec.MediaSeqs().size(), static_cast<size_t>(i)) << i;  // at once
        }
        for (const auto& group : groups) {
            for (size_t i = &group == &groups[0] ? 28 : 0; i < group.size(); ++i) {
                dec.Receive(group[i]);
            }
        }
        EXPECT_EQ(dec.MediaSeqs().size(), 27u + 28u);
        EXPECT_EQ(dec.Lost(), 1u);
        EXPECT_EQ(dec.m_lossCalls, 1);
    }
}

struct SkipCase {
    const char* name;
    std::vector<int> fed;  // group ordinals fed whole, in order
    uint64_t lost;
};

class GroupSkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(GroupSkipTest, SkippedGroupNumbersCountAsLost) {
    const SkipCase& c = GetParam();
    static const auto groups = EncodeGroups(260, 10, 30);
    PoolFecDecoder dec;
    dec.SetLossNotify(1);
    for (int ordinal : c.fed) {
        for (const Bytes& d : groups[ordinal]) {
            dec.Receive(d);
        }
    }
    EXPECT_EQ(dec.Lost(), c.lost);
    EXPECT_EQ(dec.m_lossCalls, c.lost != 0 ? 1 : 0);
}

// Group ordinal n carries group number n % 255 + 1.
INSTANTIATE_TEST_SUITE_P(Jumps, GroupSkipTest,
                         ::testing::Values(SkipCase{"sevenToTen", {5, 6, 9}, 20},
                                           SkipCase{"wrap254To2", {252, 253, 256}, 20},
                                           SkipCase{"wrap255To1", {253, 254, 255}, 0}),
                         [](const ::testing::TestParamInfo<SkipCase>& info) {
                             return info.param.name;
                         });

TEST(FecDecoder, SkipLogsNameTheGroupNumbers) {
    LogCapture logs;
    const auto groups = EncodeGroups(10);
    PoolFecDecoder dec;
    for (int ordinal : {5, 6, 9}) {
        for (const Bytes& d : groups[ordinal]) {
            dec.Receive(d);
        }
    }
    EXPECT_TRUE(logs.Contains("FEC GroupNo(GroupSize=28) Changed UnNormal Last=7, Now=10"));
    EXPECT_EQ(dec.Lost(), 56u);
}

// ---- a group its sender finished early ----------------------------------------

// A full group of 28 (with its 8 parity), then a group of 28 whose sender
// stopped after `sent` media packets and finished it (media with k = 28,
// parity over them with k' = sent in the head), then a full group again.
struct ShortThenFull {
    std::vector<Bytes> lead;
    std::vector<Bytes> shortMedia;
    std::vector<Bytes> shortParity;
    std::vector<Bytes> full;
};

ShortThenFull EncodeShortThenFull(int sent) {
    DatagramSink sink;
    RtpFecEncoder enc(0, &DatagramSink::Send, &sink);
    enc.SetDynamicGroupSize(0);
    ShortThenFull out;
    for (int i = 0; i < 28; ++i) {
        EXPECT_EQ(enc.Send(PayloadFor(200 + i, 30 + i)), 0);
    }
    for (DatagramSink::Datagram& d : sink.Take()) {
        out.lead.push_back(std::move(d.bytes));
    }
    for (int i = 0; i < sent; ++i) {
        EXPECT_EQ(enc.Send(PayloadFor(i, 40 + i * 13 % 300)), 0);
    }
    for (DatagramSink::Datagram& d : sink.Take()) {
        out.shortMedia.push_back(std::move(d.bytes));
    }
    EXPECT_EQ(enc.Flush(), sent);
    for (DatagramSink::Datagram& d : sink.Take()) {
        out.shortParity.push_back(std::move(d.bytes));
    }
    for (int i = 0; i < 28; ++i) {
        EXPECT_EQ(enc.Send(PayloadFor(100 + i, 60 + i)), 0);
    }
    for (DatagramSink::Datagram& d : sink.Take()) {
        out.full.push_back(std::move(d.bytes));
    }
    return out;
}

void SetHeadGroupSize(Bytes& parity, uint8_t k) {
    parity[RTP_SEND_HEADER_LEN + 6] = k;
}

struct ShortGroupCase {
    const char* name;
    int sent;  // k'
    std::set<int> lostMedia;
    std::set<int> lostParity;
    int headK;     // written into every parity head; -1 leaves k'
    bool rebuilt;  // the whole group comes out before the next group begins
    uint64_t lost;
    const char* log;  // or null
};

void PrintTo(const ShortGroupCase& c, std::ostream* out) {
    *out << c.name;
}

class ShortGroupTest : public ::testing::TestWithParam<ShortGroupCase> {};

TEST_P(ShortGroupTest, ParityWithAShorterSizeRebuildsTheGroupWithIt) {
    const ShortGroupCase& c = GetParam();
    const ShortThenFull stream = EncodeShortThenFull(c.sent);
    LogCapture logs;
    PoolFecDecoder dec;
    for (const Bytes& d : stream.lead) {
        dec.Receive(d);
    }
    for (int i = 0; i < c.sent; ++i) {
        if (c.lostMedia.count(i) == 0) {
            dec.Receive(stream.shortMedia[i]);
        }
    }
    for (size_t j = 0; j < stream.shortParity.size(); ++j) {
        Bytes parity = stream.shortParity[j];
        if (c.headK >= 0) {
            SetHeadGroupSize(parity, static_cast<uint8_t>(c.headK));
        }
        if (c.lostParity.count(static_cast<int>(j)) == 0) {
            dec.Receive(parity);
        }
    }
    std::vector<uint16_t> expected = SeqsOf(stream.lead);
    expected.resize(28);
    if (c.rebuilt) {
        const std::vector<uint16_t> shortSeqs = SeqsOf(stream.shortMedia);
        expected.insert(expected.end(), shortSeqs.begin(), shortSeqs.end());
        EXPECT_EQ(dec.MediaSeqs(), expected) << "no further datagram needed";
        std::vector<Bytes> sent = stream.lead;
        sent.insert(sent.end(), stream.shortMedia.begin(), stream.shortMedia.end());
        ExpectIntact(dec.Media(), sent);
    } else {
        EXPECT_LT(dec.Media().size(), 28u + c.sent);
    }
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    } else {
        EXPECT_FALSE(logs.Contains("Recv invalid Fec packet!")) << logs.Dump();
    }
    for (const Bytes& d : stream.full) {
        dec.Receive(d);
    }
    EXPECT_EQ(dec.Media().size(), 28 + (c.rebuilt ? c.sent : c.sent - c.lostMedia.size()) + 28);
    EXPECT_EQ(dec.Lost(), c.lost);
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize()) << "every packet given back";
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ShortGroupTest,
    ::testing::Values(
        ShortGroupCase{"tenWithoutLoss", 10, {}, {}, -1, true, 0, nullptr},
        ShortGroupCase{"threeOfTenLost", 10, {2, 5, 9}, {}, -1, true, 0, nullptr},
        ShortGroupCase{
            "eightOfTenLostAndParityToo", 10, {0, 1, 2, 3, 4, 5, 6, 7}, {}, -1, true, 0, nullptr},
        ShortGroupCase{"theLastLostAndTheFirstParity", 10, {9}, {0}, -1, true, 0, nullptr},
        ShortGroupCase{"oneFromItsParityAlone", 1, {0}, {}, -1, true, 0, nullptr},
        // More lost than the parity holds: the group goes on as it came when
        // the next one begins, its k' positions counted.
        ShortGroupCase{"nineOfTenLost", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, -1, false, 9, nullptr},
        // A sender that wrote the media's k: taken, but short of media for
        // good; all 28 positions count.
        ShortGroupCase{"aHeadWithTheMediasSize", 10, {4}, {}, 28, false, 19, nullptr},
        // Refused heads: below a position received, above the media's size.
        ShortGroupCase{
            "headBelowAPositionReceived", 10, {4}, {}, 9, false, 19, "Recv invalid Fec packet!"},
        ShortGroupCase{
            "headAboveTheMediasSize", 10, {4}, {}, 29, false, 19, "Recv invalid Fec packet!"},
        ShortGroupCase{
            "headBelowItsParityCount", 10, {4}, {}, 7, false, 19, "Recv invalid Fec packet!"}),
    [](const ::testing::TestParamInfo<ShortGroupCase>& info) { return info.param.name; });

// Once the parity has said where the group ends, a media packet beyond it is
// dropped (logged, a few a second at most), and the next group goes on.
TEST(FecDecoder, MediaBeyondAShortenedGroupsEndIsDropped) {
    const ShortThenFull stream = EncodeShortThenFull(10);
    LogCapture logs;
    PoolFecDecoder dec;
    for (const std::vector<Bytes>* part : {&stream.lead, &stream.shortMedia}) {
        for (const Bytes& d : *part) {
            dec.Receive(d);
        }
    }
    dec.Receive(stream.shortParity[0]);
    const uint8_t fec[4] = {2, 28, 12, 8};
    dec.Receive(MakeDatagram(RTP_PT_VIDEO, 1060, 7000, fec, PayloadFor(12, 60)));
    EXPECT_TRUE(
        logs.Contains("FEC Dec drop packet seq:1060 group:2 pos:12 beyond the group's end:10!"))
        << logs.Dump();
    EXPECT_EQ(dec.Media().size(), 38u);
    for (const Bytes& d : stream.full) {
        dec.Receive(d);
    }
    EXPECT_EQ(dec.Media().size(), 66u);
    EXPECT_EQ(dec.Lost(), 0u);
}

// ---- the reorder buffer's questions ----------------------------------------

using ProbeBuffer = std::unique_ptr<T_PacketBuffer, decltype(&std::free)>;

ProbeBuffer Probe(uint8_t payloadType, uint8_t g, uint8_t b1, uint8_t b2, uint8_t b3) {
    ProbeBuffer p(GetFecPacketBuf(), &std::free);
    p->payloadType = payloadType;
    p->payloadLen = 10;
    p->fec[0] = g;
    p->fec[1] = b1;
    p->fec[2] = b2;
    p->fec[3] = b3;
    return p;
}

class QuestionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { groups_ = EncodeGroups(2); }
    // Feeds the first `count` media packets of group 1.
    void FeedMedia(int count) {
        for (int i = 0; i < count; ++i) {
            dec_.Receive(groups_[0][i]);
        }
    }
    int NeedWait(uint8_t pt, uint8_t g, uint8_t b1, uint8_t b2, uint8_t b3) {
        return FecDecode_needWait(Probe(pt, g, b1, b2, b3).get(), &dec_);
    }
    int Cannot(uint8_t pt, uint8_t g, uint8_t b1, uint8_t b2, uint8_t b3) {
        return FecDecode_cannotRecover(Probe(pt, g, b1, b2, b3).get(), &dec_);
    }

    static std::vector<std::vector<Bytes>> groups_;
    PoolFecDecoder dec_;
};
std::vector<std::vector<Bytes>> QuestionsTest::groups_;

constexpr uint8_t V = RTP_PT_VIDEO;
constexpr uint8_t P = RTP_PT_PARITY;

TEST_F(QuestionsTest, CannotRecoverInTheCurrentGroup) {
    FeedMedia(4);                           // R = 4
    EXPECT_EQ(Cannot(V, 1, 28, 12, 8), 1);  // 8 missing
    EXPECT_EQ(Cannot(V, 1, 28, 11, 8), 0);  // 7 missing
    EXPECT_EQ(Cannot(V, 1, 28, 11, 0), 0);  // no parity planned
}

TEST_F(QuestionsTest, CannotRecoverAtParityCountsMissingMediaAndParity) {
    FeedMedia(27);
    EXPECT_EQ(Cannot(P, 1, 8, 7, 8), 0);  // 7 + 1 = m, the last parity closes it
    PoolFecDecoder other;
    for (int i = 0; i < 24; ++i) {
        other.Receive(groups_[0][i]);
    }
    EXPECT_EQ(FecDecode_cannotRecover(Probe(P, 1, 8, 3, 8).get(), &other), 0);  // 3 + 4 < 8
    PoolFecDecoder third;
    for (int i = 0; i < 23; ++i) {
        third.Receive(groups_[0][i]);
    }
    EXPECT_EQ(FecDecode_cannotRecover(Probe(P, 1, 8, 3, 8).get(), &third), 1);  // 3 + 5 = 8
}

TEST_F(QuestionsTest, CannotRecoverAcrossGroupsAndForBadPackets) {
    LogCapture logs;
    EXPECT_EQ(Cannot(V, 1, 28, 3, 8), 0);  // no group yet
    FeedMedia(20);
    EXPECT_EQ(Cannot(P, 2, 8, 0, 8), 1);
    EXPECT_EQ(Cannot(V, 2, 28, 8, 8), 1);  // beyond the next group's parity
    EXPECT_EQ(Cannot(V, 2, 28, 0, 8), 1);  // this group is short
    EXPECT_EQ(Cannot(V, 5, 28, 0, 8), 1);  // some other group
    EXPECT_EQ(Cannot(V, 1, 0, 3, 8), 0);   // invalid
    EXPECT_TRUE(logs.Contains("FEC Dec recv invalid packet with group size:0 group pos:3!"));
    FeedMedia(28);
    EXPECT_EQ(Cannot(V, 2, 28, 0, 8), 0);
}

TEST_F(QuestionsTest, NeedWaitOnlyWhenMediaMayStillBeRebuilt) {
    // No group yet: only the first position of a group with parity has
    // nothing of its group in front of it.
    EXPECT_EQ(NeedWait(V, 2, 28, 0, 8), 0);
    EXPECT_EQ(NeedWait(V, 2, 28, 1, 8), 1);
    EXPECT_EQ(NeedWait(V, 2, 28, 0, 0), 1);
    EXPECT_EQ(NeedWait(P, 2, 8, 0, 8), 1);
    FeedMedia(20);
    EXPECT_EQ(NeedWait(P, 1, 8, 0, 8), 1);
    EXPECT_EQ(NeedWait(V, 2, 28, 0, 8), 1);
    FeedMedia(28);
    EXPECT_EQ(NeedWait(P, 1, 8, 3, 8), 0);   // only parity is missing
    EXPECT_EQ(NeedWait(V, 2, 28, 0, 8), 0);  // the group is whole
    EXPECT_EQ(NeedWait(V, 2, 28, 1, 8), 1);
    EXPECT_EQ(NeedWait(V, 1, 80, 1, 8), 1);  // invalid
    EXPECT_EQ(FecDecode_needWait(nullptr, &dec_), 1);
}

TEST_F(QuestionsTest, NeedWaitAfterARebuildLetsTheNextGroupGoAtOnce) {
    for (int i = 0; i < 29; ++i) {
        if (i != 5) {
            dec_.Receive(groups_[0][i]);
        }
    }
    ASSERT_EQ(dec_.Media().size(), 28u);
    EXPECT_EQ(NeedWait(V, 2, 28, 0, 8), 0);
}

// Before the group's first parity head is taken, a parity packet's own head
// tells the questions where the group ends: with all ten media in and parity
// 0 lost, parity 1 needs no wait and no NACK (counted with 28, the group
// would miss 18).
TEST(FecDecoder, QuestionsAboutAShortenedGroupCountItsOwnSize) {
    const ShortThenFull stream = EncodeShortThenFull(10);
    PoolFecDecoder dec;
    for (const std::vector<Bytes>* part : {&stream.lead, &stream.shortMedia}) {
        for (const Bytes& d : *part) {
            dec.Receive(d);
        }
    }
    dec.Receive(stream.shortParity[1]);
    EXPECT_EQ(dec.m_needWait.back(), 0);
    EXPECT_EQ(dec.m_cannotRecover.back(), 0);

    PoolFecDecoder lossy;
    for (const Bytes& d : stream.lead) {
        lossy.Receive(d);
    }
    for (int i = 0; i < 10; ++i) {
        if (i != 3) {
            lossy.Receive(stream.shortMedia[i]);
        }
    }
    lossy.Receive(stream.shortParity[1]);  // 1 media and 1 parity missing of 8 parity
    EXPECT_EQ(lossy.m_needWait.back(), 1);
    EXPECT_EQ(lossy.m_cannotRecover.back(), 0);
    EXPECT_EQ(lossy.Media().size(), 38u) << "rebuilt with k' = 10";
}

// ---- refused packets --------------------------------------------------------

struct BadParityCase {
    const char* name;
    std::function<void(Bytes&)> mutate;  // applied to parity 0's datagram
    const char* log;
};

void SetHeadPacketSize(Bytes& d, uint16_t size) {
    d[20] = static_cast<uint8_t>(size >> 8);
    d[21] = static_cast<uint8_t>(size);
}

class BadParityTest : public ::testing::TestWithParam<BadParityCase> {};

TEST_P(BadParityTest, IsRefusedAndTheGroupStillRebuildsFromGoodParity) {
    const BadParityCase& c = GetParam();
    static const auto groups = EncodeGroups(1);
    LogCapture logs;
    PoolFecDecoder dec;
    for (int i = 0; i < 28; ++i) {
        if (i != 5) {
            dec.Receive(groups[0][i]);
        }
    }
    const int held = dec.PoolSize() - dec.FreeBuffers();
    Bytes bad = groups[0][28];
    c.mutate(bad);
    dec.Receive(bad);
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    EXPECT_EQ(dec.PoolSize() - dec.FreeBuffers(), held);
    EXPECT_EQ(dec.Media().size(), 5u);
    dec.Receive(groups[0][29]);
    EXPECT_EQ(dec.Media().size(), 28u);
    ExpectIntact(dec.Media(), groups[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, BadParityTest,
    ::testing::Values(
        BadParityCase{"kZero", [](Bytes& d) { d[26] = 0; }, "Recv invalid Fec packet!"},
        BadParityCase{"kAbove76", [](Bytes& d) { d[26] = 77; }, "Recv invalid Fec packet!"},
        BadParityCase{"kOfAnotherGroup", [](Bytes& d) { d[26] = 27; }, "Recv invalid Fec packet!"},
        BadParityCase{"mAboveK",
                      [](Bytes& d) {
                          d[17] = 29;
                          d[19] = 29;
                      },
                      "Recv invalid Fec packet!"},
        BadParityCase{"shortPayload", [](Bytes& d) { d.pop_back(); }, "Recv invalid Fec packet!"},
        BadParityCase{"sizeZero", [](Bytes& d) { SetHeadPacketSize(d, 0); },
                      "Recv invalid Fec packet!"},
        BadParityCase{"sizeTooLarge", [](Bytes& d) { SetHeadPacketSize(d, 2013); },
                      "FEC group max data len 2013 >= MAX_FEC_SRC_PKT_LEN(2013)!Maybe Overflow"},
        BadParityCase{"headOnly", [](Bytes& d) { d.resize(20 + 7); }, "Recv invalid Fec packet!"}),
    [](const ::testing::TestParamInfo<BadParityCase>& info) { return info.param.name; });

// A media packet too long for the group's watermark room is still taken, and
// its line names its own length.
TEST(FecDecoder, AMediaPacketTooLongForItsGroupNamesItsLength) {
    LogCapture logs;
    PoolFecDecoder dec;
    const uint8_t fec[4] = {1, 28, 0, 8};
    dec.Receive(MakeDatagram(RTP_PT_VIDEO, 3000, 1, fec, Bytes(2020, 7)));
    EXPECT_TRUE(logs.Contains("FEC group max data len 2020 >= MAX_FEC_SRC_PKT_LEN(2013)!"))
        << logs.Dump();
}

TEST(FecDecoder, InvalidFecBytesGoOnUnprotectedWithoutTouchingTheGroup) {
    LogCapture logs;
    const auto groups = EncodeGroups(1);
    PoolFecDecoder dec;
    dec.Receive(groups[0][0]);
    const struct {
        uint8_t fec[4];
        const char* log;
    } rows[] = {
        {{1, 0, 0, 8}, "group size:0 group pos:0!"},
        {{1, 77, 3, 8}, "group size:77 group pos:3!"},
        {{1, 28, 28, 8}, "group size:28 group pos:28!"},
        {{0, 28, 1, 8}, "group size:28 group pos:1!"},
    };
    for (const auto& row : rows) {
        const size_t before = dec.m_out.size();
        dec.Receive(MakeDatagram(RTP_PT_VIDEO, 3000, 1, row.fec, Bytes(30, 9)));
        EXPECT_EQ(dec.m_out.size(), before + 1) << row.log;
    }
    // One kind of fault: the first is logged, the next ones are counted
    // toward every 100th.
    EXPECT_EQ(logs.Count("FEC Dec recv invalid packet with group size:"), 1) << logs.Dump();
    EXPECT_TRUE(logs.Contains(rows[0].log)) << logs.Dump();
    for (int i = 1; i < 28; ++i) {
        dec.Receive(groups[0][i]);
    }
    EXPECT_EQ(dec.Media().size(), 28u + 4u);
    EXPECT_EQ(dec.Lost(), 0u);
}

// ---- rebuilt headers from the peer's parity ---------------------------------

Bytes GoodLostPacket(const Bytes& payload, int pos = 3) {
    const uint8_t fec[4] = {1, 8, static_cast<uint8_t>(pos), 2};
    Bytes p = MakeDatagram(RTP_PT_VIDEO, 503, 7003, fec, payload);
    p.insert(p.end(), FEC_WATERMARK, FEC_WATERMARK + FEC_WATERMARK_LEN);
    return p;
}

struct RebuildCase {
    const char* name;
    Bytes lostProtected;  // what the rebuild of position 3 yields
    const char* log;      // null: the packet goes on
    size_t payloadLen;    // when it goes on
};

class RebuildTest : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(RebuildTest, ARebuiltPacketMustHoldItsOwnHeaderAndWatermark) {
    const RebuildCase& c = GetParam();
    LogCapture logs;
    const CraftedGroup group = CraftGroup(8, 25, 1, 500, 3, c.lostProtected);
    PoolFecDecoder dec;
    for (const Bytes& d : group.media) {
        if (!d.empty()) {
            dec.Receive(d);
        }
    }
    dec.Receive(group.parity[0]);
    std::vector<uint16_t> expected = {500, 501, 502, 504, 505, 506, 507};
    if (c.log == nullptr) {
        expected.insert(expected.begin() + 3, 503);
    } else {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
    EXPECT_EQ(dec.MediaSeqs(), expected);
    if (c.log == nullptr) {
        EXPECT_EQ(dec.Media()[3].payload.size(), c.payloadLen);
        EXPECT_EQ(dec.Media()[3].headerLen, 20);
    }
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());
}

Bytes WithBytes(Bytes base, size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), base.begin() + static_cast<long>(at));
    return base;
}

const Bytes kWatermark(FEC_WATERMARK, FEC_WATERMARK + FEC_WATERMARK_LEN);

INSTANTIATE_TEST_SUITE_P(
    Headers, RebuildTest,
    ::testing::Values(RebuildCase{"good", GoodLostPacket(Bytes(60, 0x11)), nullptr, 60},
                      RebuildCase{"payloadHoldsThePattern",
                                  GoodLostPacket(WithBytes(Bytes(60, 0x11), 10, kWatermark)),
                                  nullptr, 10},
                      // CSRC count 15 with the extension: a header of 80 bytes.
                      RebuildCase{"headerBeyondTheRoom",
                                  WithBytes(GoodLostPacket(Bytes(100, 0x11)), 0, {0x9F}),
                                  "Recover data error, invalid rtp header at pos:3!", 0},
                      RebuildCase{"watermarkInsideTheHeader",
                                  WithBytes(GoodLostPacket(Bytes(60, 0x11)), 4, kWatermark),
                                  "Recover data error, header len:20 not below packet len:4!", 0},
                      RebuildCase{"noWatermark",
                                  [] {
                                      Bytes p = GoodLostPacket(Bytes(60, 0x11));
                                      p.resize(p.size() - FEC_WATERMARK_LEN);
                                      return p;
                                  }(),
                                  "Fec Recover data error, not find watermark ", 0},
                      RebuildCase{"profile17", WithBytes(GoodLostPacket(Bytes(60, 0x11)), 13, {17}),
                                  "Recover data error, exten =17, not 18!", 0},
                      RebuildCase{"anotherPosition", GoodLostPacket(Bytes(60, 0x11), 4),
                                  "Recover data error, group = 1(1), size = 8(8), pos = 4(3)", 0}),
    [](const ::testing::TestParamInfo<RebuildCase>& info) { return info.param.name; });

// The watermark search answers the first offset holding the whole watermark
// (0 for none) and reads nothing past `size`: bytes drawn from the
// watermark's own values make many near misses, at every size and offset
// around the vector steps.
TEST(FecDecoder, WatermarkSearchFindsTheFirstWholeWatermark) {
    SeededRandom rng(SeededRandom::SeedFromEnv(77));
    SCOPED_TRACE(rng.Describe());
    const uint8_t values[] = {FEC_WATERMARK[0], FEC_WATERMARK[1], 0};
    for (int size = 0; size <= 100; ++size) {
        for (int round = 0; round < 40; ++round) {
            Bytes data(static_cast<size_t>(size));
            for (uint8_t& b : data) {
                b = values[rng.Between(0, 2)];
            }
            if (round % 2 == 0 && size >= FEC_WATERMARK_LEN) {
                const int at = rng.Between(0, size - FEC_WATERMARK_LEN);
                std::copy(kWatermark.begin(), kWatermark.end(), data.begin() + at);
            }
            int first = 0;
            for (int i = 0; i + FEC_WATERMARK_LEN <= size; ++i) {
                if (std::equal(kWatermark.begin(), kWatermark.end(), data.begin() + i)) {
                    first = i;
                    break;
                }
            }
            ASSERT_EQ(FecDecode_FindWatermark(data.data(), size), first)
                << "size " << size << " round " << round;
        }
    }
    EXPECT_EQ(FecDecode_FindWatermark(nullptr, 100), 0);
}

// ---- buffers are always given back -------------------------------------------

TEST(FecDecoder, DuplicatesAndChangingSizesNeverLeakPoolBuffers) {
    const auto groups = EncodeGroups(2);
    PoolFecDecoder dec;
    for (int i = 0; i < 10; ++i) {
        dec.Receive(groups[0][i]);
        dec.Receive(groups[0][i]);  // a second copy of a kept packet
    }
    EXPECT_EQ(dec.Media().size(), 10u);
    // A media packet claiming another group size, and parity claiming
    // another parity count, within the same group.
    const uint8_t otherK[4] = {1, 40, 35, 8};
    dec.Receive(MakeDatagram(RTP_PT_VIDEO, 1500, 1, otherK, Bytes(50, 1)));
    dec.Receive(groups[0][28]);
    Bytes otherM = groups[0][29];
    otherM[17] = 12;
    otherM[18] = 11;
    otherM[19] = 12;
    dec.Receive(otherM);
    dec.Receive(groups[0][29]);
    dec.Receive(groups[0][29]);
    dec.Receive(groups[1][0]);
    EXPECT_EQ(dec.PoolSize() - dec.FreeBuffers(), 1);
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());
}

TEST(FecDecoder, AGroupThatCouldNotBeRebuiltIsCountedWhenFlushed) {
    LogCapture logs;
    const auto groups = EncodeGroups(2);
    PoolFecDecoder dec;
    dec.SetLossNotify(1);
    dec.m_starvePool = true;  // enough packets, but no buffer to rebuild into
    for (int i = 0; i < 36; ++i) {
        if (i != 5) {
            dec.Receive(groups[0][i]);
        }
    }
    EXPECT_TRUE(logs.Contains("Fec Dec No enough packet buffer for RecoverParity!"));
    EXPECT_EQ(dec.Media().size(), 5u);
    dec.Receive(groups[1][0]);
    EXPECT_EQ(dec.Media().size(), 28u);
    EXPECT_EQ(dec.Lost(), 1u);
    EXPECT_EQ(dec.m_lossCalls, 1);
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());
}

// The pool runs dry while the rebuild sets out buffers for the missing
// packets: one has a buffer, the other none. The one with a buffer then comes
// (its copy, or the packet itself after the reorder buffer passed its gap):
// it takes its place and goes on once, in turn, not beside the packet
// rebuilt there later.
class PreparedRebuildTest : public ::testing::TestWithParam<bool> {};

TEST_P(PreparedRebuildTest, APacketThatComesAfterItsRebuildWasPreparedGoesOnOnce) {
    const auto groups = EncodeGroups(1);
    PoolFecDecoder dec;
    dec.m_poolBudget = 1;
    for (int i = 0; i < 35; ++i) {
        if (i != 5 && i != 7) {
            dec.Receive(groups[0][i]);
        }
    }
    EXPECT_EQ(dec.Media().size(), 5u);
    if (GetParam()) {
        EXPECT_EQ(dec.ReceiveLate(groups[0][5]), 1);
    } else {
        dec.Receive(groups[0][5]);
    }
    dec.m_poolBudget = -1;
    dec.Receive(groups[0][35]);  // the last parity: now the rebuild has its buffers
    std::vector<uint16_t> expected = SeqsOf(groups[0]);
    expected.resize(28);
    EXPECT_EQ(dec.MediaSeqs(), expected);
    ExpectIntact(dec.Media(), groups[0]);
    EXPECT_EQ(dec.Lost(), 0u);
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());
}

INSTANTIATE_TEST_SUITE_P(Arrival, PreparedRebuildTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "late" : "inOrder";
                         });

// ---- through the lossy link ---------------------------------------------------

struct LinkCase {
    const char* name;
    LossyLinkConfig config;
};

LossyLinkConfig RandomLoss(double percent) {
    LossyLinkConfig c;
    c.dropPercent = percent;
    return c;
}

LossyLinkConfig Bursts(double startPercent, uint32_t length) {
    LossyLinkConfig c;
    c.burstStartPercent = startPercent;
    c.burstLength = length;
    return c;
}

class FecLinkTest : public ::testing::TestWithParam<LinkCase> {};

// Groups of 28 + 8 with payloads of 30 to 1000 bytes go through the link.
// Every group that lost at most 8 of its 36 datagrams must come out whole;
// the others give what arrived and count their losses exactly.
TEST_P(FecLinkTest, GroupsWithAtMostMLossesArriveIntact) {
    const LinkCase& c = GetParam();
    const uint64_t seed = SeededRandom::SeedFromEnv(20240611);
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
    constexpr int kGroups = 150;
    constexpr int k = 28;
    constexpr int m = 8;
    SeededRandom lengths(seed + 1);
    DatagramSink sink;
    RtpFecEncoder enc(0, &DatagramSink::Send, &sink, 65000);  // numbers wrap past 65535
    std::vector<std::vector<Bytes>> groups;
    for (int g = 0; g < kGroups; ++g) {
        for (int i = 0; i < k; ++i) {
            ASSERT_EQ(enc.Send(PayloadFor(g * k + i, lengths.Between(30, 1000))), 0);
        }
        std::vector<Bytes> group;
        for (DatagramSink::Datagram& d : sink.Take()) {
            group.push_back(std::move(d.bytes));
        }
        ASSERT_EQ(group.size(), static_cast<size_t>(k + m));
        groups.push_back(std::move(group));
    }

    PoolFecDecoder dec(200);
    dec.SetLossNotify(1);
    LossyLink link(seed, c.config);
    link.SetReceiver([&](const uint8_t* d, size_t n) { dec.Receive(d, n); });
    // The first and the last group pass untouched: the decoder waits for a
    // first position 0, and only a later group flushes the one before it.
    for (const Bytes& d : groups.front()) {
        dec.Receive(d);
    }
    for (int g = 1; g < kGroups - 1; ++g) {
        for (const Bytes& d : groups[g]) {
            link.Push(d);
        }
        link.DeliverDue();
    }
    for (const Bytes& d : groups.back()) {
        dec.Receive(d);
    }

    const std::vector<uint64_t> dropped = link.DroppedIndexes();
    const std::set<uint64_t> droppedSet(dropped.begin(), dropped.end());
    std::vector<Bytes> expected(groups.front().begin(), groups.front().begin() + k);
    uint64_t expectedLost = 0;
    int expectedCalls = 0;
    int intactGroups = 0;
    bool inJump = false;
    for (int g = 1; g < kGroups - 1; ++g) {
        const uint64_t base = static_cast<uint64_t>(g - 1) * (k + m);
        std::vector<bool> lost(k + m);
        int lostCount = 0;
        for (int i = 0; i < k + m; ++i) {
            lost[i] = droppedSet.count(base + i) != 0;
            lostCount += lost[i] ? 1 : 0;
        }
        if (lostCount == k + m) {
            expectedLost += k;
            inJump = true;
            continue;
        }
        if (inJump) {
            ++expectedCalls;  // one notification per run of skipped groups
            inJump = false;
        }
        if (lostCount <= m) {
            ++intactGroups;
            expected.insert(expected.end(), groups[g].begin(), groups[g].begin() + k);
            continue;
        }
        // A group is held (and its losses counted) once a packet arrives
        // after its first lost media packet.
        int firstLostMedia = -1;
        int received = 0;
        bool heldAfterGap = false;
        for (int i = 0; i < k + m; ++i) {
            if (lost[i] && i < k && firstLostMedia < 0) {
                firstLostMedia = i;
            }
            if (!lost[i]) {
                heldAfterGap = heldAfterGap || firstLostMedia >= 0;
                if (i < k) {
                    ++received;
                    expected.push_back(groups[g][i]);
                }
            }
        }
        if (heldAfterGap) {
            expectedLost += k - received;
            ++expectedCalls;
        }
    }
    if (inJump) {
        ++expectedCalls;
    }
    expected.insert(expected.end(), groups.back().begin(), groups.back().begin() + k);

    EXPECT_GT(link.Stats().dropped, 0u);
    EXPECT_GT(intactGroups, 0);
    EXPECT_EQ(dec.MediaSeqs(), SeqsOf(expected));
    ExpectIntact(dec.Media(), expected);
    EXPECT_EQ(dec.Lost(), expectedLost);
    EXPECT_EQ(dec.m_lossCalls, expectedCalls);
    FecDecode_Stop(&dec);
    EXPECT_EQ(dec.FreeBuffers(), dec.PoolSize());
}

INSTANTIATE_TEST_SUITE_P(
    Loss, FecLinkTest,
    ::testing::Values(LinkCase{"random5", RandomLoss(5)}, LinkCase{"random10", RandomLoss(10)},
                      LinkCase{"random20", RandomLoss(20)}, LinkCase{"shortBursts", Bursts(1.5, 6)},
                      LinkCase{"longBursts", Bursts(0.5, 40)}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

}  // namespace
