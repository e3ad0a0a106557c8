// ctest-labels: threaded
// Slice framing: cutting frames into slices, pacing batches and reassembly
// with the two-byte trailer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeWaiter.h"
#include "LogCapture.h"
#include "SDRTPCommTestSupport.h"
#include "SeededRandom.h"

namespace {

using namespace rtpcomm_test;

// The data datagrams of what a channel sent (parity left out).
std::vector<DatagramSink::Datagram> DataOnly(const std::vector<DatagramSink::Datagram>& sent) {
    std::vector<DatagramSink::Datagram> out;
    for (const auto& d : sent) {
        // Only datagrams whose RTP payload type is the video type are kept; parity packets are
        // sent under another type, so after this filter the counts and positions checked below
        // refer to slices alone.
        if (PayloadTypeOf(d.bytes) == kVideo) {
            out.push_back(d);
        }
    }
    return out;
}

T_NetSlice SliceOf(const Bytes& datagram) {
    T_NetSlice head{};
    // The slice head sits right after the fixed RTP header. If it cannot be read, the test records
    // a non-fatal failure and returns the zero-initialised head, so later checks compare against
    // zeros.
    EXPECT_TRUE(NetSlice_Read(datagram.data() + kRtpHeader, datagram.size() - kRtpHeader, &head));
    return head;
}

// One cutting case: the FEC group size set on the channel, the frame length, and the payload
// length expected for each slice in order.
struct CutCase {
    int32_t groupSize;
    int32_t frameLen;
    std::vector<uint32_t> sizes;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << "k" << c.groupSize << "_" << c.frameLen;
}

// Builds count copies of size followed by one last size; for example, Repeat(400, 12, 200) gives
// 13 sizes that add up to 5000.
std::vector<uint32_t> Repeat(uint32_t size, size_t count, uint32_t last) {
    std::vector<uint32_t> out(count, size);
    out.push_back(last);
    return out;
}

class SliceCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(SliceCutTest, FrameIsCutIntoNumberedSlices) {
    const CutCase& c = GetParam();
    FakeClock clock;
    DatagramSink sink;
    CSDRTPSliceCommn channel{0, kVideo, "Video", &clock};
    ASSERT_EQ(channel.SetFecGroupSize(c.groupSize), 1);
    ASSERT_EQ(channel.Create(1, nullptr, nullptr, &DatagramSink::Send, &sink), 1);
    SeededRandom rng(c.frameLen);
    const Bytes frame = rng.Bytes(static_cast<size_t>(c.frameLen));
    // With no frame rate set for the smoother, the whole frame is expected to leave during this
    // call; the sink then holds every slice at once.
    ASSERT_EQ(channel.SendData(c.frameLen, frame.data(), 0, 0), 1);

    const auto sent = DataOnly(sink.All());
    ASSERT_EQ(sent.size(), c.sizes.size());
    Bytes joined;
    for (size_t i = 0; i < sent.size(); ++i) {
        const T_NetSlice head = SliceOf(sent[i].bytes);
        EXPECT_EQ(head.frameNo, 1u);
        EXPECT_EQ(head.sliceCount, c.sizes.size());
        EXPECT_EQ(head.sliceIndex, i);
        EXPECT_EQ(head.len, c.sizes[i]) << "slice " << i;
        // The datagram argument 0 marks a slice sent directly by SendData; the pacing test below
        // expects 1 from its worker instead.
        EXPECT_EQ(sent[i].arg, 0);
        joined.insert(joined.end(), head.data, head.data + head.len);
    }
    // Joining the slice data in index order must give back the frame exactly, so no byte is lost,
    // doubled or reordered at slice boundaries.
    EXPECT_EQ(joined, frame);
}

// The expected slice sizes depend on both group size and length. At group size 28, 5000 bytes give
// twelve slices of 400 plus one of 200, and 30000 bytes give thirty slices of 1000. At group size
// 8, 10001 bytes leave a final slice of one byte. A single-byte frame is one slice.
INSTANTIATE_TEST_SUITE_P(Frames, SliceCutTest,
                         ::testing::Values(CutCase{28, 5000, Repeat(400, 12, 200)},
                                           CutCase{28, 30000, std::vector<uint32_t>(30, 1000)},
                                           CutCase{8, 2500, Repeat(400, 6, 100)},
                                           CutCase{8, 10001, Repeat(1000, 10, 1)},
                                           CutCase{28, 1, {1}}));

TEST(SliceSendTest, EmptyAndOversizeFramesAreRefused) {
    FakeClock clock;
    DatagramSink sink;
    CSDRTPSliceCommn channel{0, kVideo, "Video", &clock};
    ASSERT_EQ(channel.Create(1, nullptr, nullptr, &DatagramSink::Send, &sink), 1);
    LogCapture logs;
    const Bytes frame(FRAME_DEC_STREAM_BUF_SIZE, 1);
    // A zero length and a length of one below the buffer size are both refused with 0 and logged.
    // Nothing reaches the sink.
    EXPECT_EQ(channel.SendData(0, frame.data(), 0, 0), 0);
    EXPECT_EQ(channel.SendData(FRAME_DEC_STREAM_BUF_SIZE - 1, frame.data(), 0, 0), 0);
    EXPECT_EQ(logs.Count("Send frame with invalid len:"), 2) << logs.Dump();
    EXPECT_EQ(sink.Count(), 0u);
    // The frame numbers of refused frames are not used up.
    ASSERT_EQ(channel.SendData(3, frame.data(), 0, 0), 1);
    // The first frame that is accepted still carries frame number 1.
    EXPECT_EQ(SliceOf(sink.At(0).bytes).frameNo, 1u);
}

struct BatchCase {
    int32_t slices;
    int32_t intervalMs;
    int32_t overrunMs;
    int32_t batch;
};

class PacingBatchTest : public ::testing::TestWithParam<BatchCase> {};

// Going by the cases, the batch is ceil(5 × slices / (interval − 5 − overrun)). For example, 40
// slices in 40 ms give ceil(200 / 35) = 6. A result of 2 or less, a divisor of zero or below, or a
// 5 ms interval yields 0, meaning the frame is not paced.
TEST_P(PacingBatchTest, BatchOfFiveMsSteps) {
    const BatchCase& c = GetParam();
    EXPECT_EQ(CSDRTPSliceCommn::PacingBatchSize(c.slices, c.intervalMs, c.overrunMs), c.batch)
        << c.slices << " slices over " << c.intervalMs << " ms, overrun " << c.overrunMs;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PacingBatchTest,
    ::testing::Values(BatchCase{13, 40, 0, 0},   // ceil(65 / 35) = 2: not worth pacing
                      BatchCase{40, 40, 0, 6},   // ceil(200 / 35)
                      BatchCase{30, 33, 0, 6},   // ceil(150 / 28)
                      BatchCase{40, 40, 10, 8},  // ceil(200 / 25)
                      BatchCase{40, 40, 35, 0},  // no time left: no division by zero
                      BatchCase{40, 40, 50, 0},  // overran the whole interval
                      BatchCase{40, 5, 0, 0}));  // interval too short to pace

// 25 frames a second: 40 slices leave in batches of 6, and between batches
// the worker waits through the channel's waiter for the batch's 5 ms step,
// at most 4 ms at a time; the last batch follows the sixth wait without one.
TEST(SlicePacingTest, BatchesWaitForTheirStepOnTheChannelsClock) {
    FakeClock clock(10'000);
    FakeWaiter waiter(clock);
    DatagramSink sink;
    CSDRTPSliceCommn channel{0, kVideo, "Video", &clock, &waiter};
    // 25 frames a second gives a 40 ms interval; 40 slices over it make batches of 6, as in the
    // pacing case above.
    channel.SetFrameRateForSmoother(25);
    ASSERT_EQ(channel.Create(1, nullptr, nullptr, &DatagramSink::Send, &sink), 1);
    const Bytes frame(40 * 1000, 7);
    ASSERT_EQ(channel.SendData(static_cast<int32_t>(frame.size()), frame.data(), 0, 0), 1);
    // Each round checks that the next batch is still held after 3 ms and has left after the
    // fourth. Six rounds release batches two to seven, and the seventh carries the remaining 4 of
    // the 40 slices.
    for (uint32_t batch = 1; batch <= 6; ++batch) {
        ASSERT_TRUE(waiter.WaitIdle(1));
        EXPECT_EQ(DataOnly(sink.All()).size(), 6 * batch);
        clock.Advance(3);
        ASSERT_TRUE(waiter.WaitIdle(1));  // not yet due
        EXPECT_EQ(DataOnly(sink.All()).size(), 6 * batch);
        clock.Advance(1);
    }
    // The 40 slices form one group (aligned to the frame) with 12 parity packets.
    ASSERT_TRUE(sink.WaitForCount(40 + 12, std::chrono::seconds(20)));
    const auto sent = DataOnly(sink.All());
    ASSERT_EQ(sent.size(), 40u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(SliceOf(sent[i].bytes).sliceIndex, i);
        EXPECT_EQ(sent[i].arg, 1);  // sent by the pacing worker
    }
    // Stop must end the worker even when it is partway through a frame.
    channel.Stop();  // ends the worker, also in the middle of a frame
}

// ---- reassembly --------------------------------------------------------------

struct InSlice {
    // The frame number, the slice count and the slice index written into the slice head of one fed
    // slice.
    uint32_t frame;
    uint32_t count;
    uint32_t index;
};

struct OutFrame {
    std::vector<int> parts;  // indexes into the case's slices whose data it holds
    // The two trailer bytes expected after the data: whether all slices arrived, and whether a
    // frame before this one was lost.
    uint8_t complete;
    uint8_t prevLost;
};

struct ReassemblyCase {
    const char* name;
    std::vector<InSlice> slices;
    std::vector<OutFrame> frames;
    // A substring that must appear in the captured log. A null pointer skips the log check.
    const char* log;  // null: none expected
};

class ReassemblyFixture : public CreatedChannel<> {
protected:
    // Slice mode 1 makes Create set the channel up for slice framing.
    ReassemblyFixture() : CreatedChannel<>(1) {}

    // Slice i carries 3 + i bytes of the value i + 1, so frames show which
    // slices they hold.
    static Bytes DataOf(int i) {
        return Bytes(static_cast<size_t>(3 + i), static_cast<uint8_t>(i + 1));
    }

    // Writes a slice head with the data tag in front of the data and passes it straight to the
    // payload handler, without the RTP header or FEC.
    void Feed(const InSlice& s, const Bytes& data) {
        Bytes slice(NET_SLICE_HEAD_LEN + data.size());
        ASSERT_GT(NetSlice_Write(slice.data(), slice.size(), NET_DATA_MAGIC, s.frame, s.count,
                                 s.index, data.data(), static_cast<uint32_t>(data.size())),
                  0);
        EXPECT_EQ(m_channel->OnRecvRtpPayload(static_cast<int32_t>(slice.size()), slice.data()), 1);
    }
};

class ReassemblyTest : public ReassemblyFixture,
                       public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(ReassemblyTest, FramesCarryTheirTrailer) {
    const ReassemblyCase& c = GetParam();
    LogCapture logs;
    for (size_t i = 0; i < c.slices.size(); ++i) {
        Feed(c.slices[i], DataOf(static_cast<int>(i)));
    }
    ASSERT_EQ(m_adapter.payloads.size(), c.frames.size());
    for (size_t f = 0; f < c.frames.size(); ++f) {
        Bytes expected;
        for (int part : c.frames[f].parts) {
            const Bytes data = DataOf(part);
            expected.insert(expected.end(), data.begin(), data.end());
        }
        // Every delivered frame ends with the complete byte and then the previous-lost byte, after
        // the joined data of its parts.
        expected.push_back(c.frames[f].complete);
        expected.push_back(c.frames[f].prevLost);
        EXPECT_EQ(m_adapter.payloads[f], expected) << "frame " << f;
    }
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Slices, ReassemblyTest,
    ::testing::Values(
        ReassemblyCase{"one_slice", {{1, 1, 0}}, {{{0}, 1, 0}}, nullptr},
        ReassemblyCase{"whole", {{1, 3, 0}, {1, 3, 1}, {1, 3, 2}}, {{{0, 1, 2}, 1, 0}}, nullptr},
        ReassemblyCase{"middle_lost",
                       {{1, 3, 0}, {1, 3, 2}},
                       {{{0, 1}, 0, 0}},
                       "packet lost, last packet:1 3 0, curr packet:1 3 2"},
        ReassemblyCase{"last_lost_finished_by_next_frame",
                       {{1, 3, 0}, {1, 3, 1}, {2, 1, 0}},
                       {{{0, 1}, 0, 0}, {{2}, 1, 0}},
                       nullptr},
        ReassemblyCase{
            "frame_skipped", {{1, 1, 0}, {3, 1, 0}}, {{{0}, 1, 0}, {{1}, 1, 1}}, nullptr},
        ReassemblyCase{"waits_for_a_first_slice",
                       {{1, 3, 1}, {1, 3, 2}, {2, 2, 0}, {2, 2, 1}},
                       {{{2, 3}, 1, 0}},
                       nullptr},
        ReassemblyCase{"duplicate_dropped",
                       {{1, 3, 0}, {1, 3, 0}, {1, 3, 1}, {1, 3, 2}},
                       {{{0, 2, 3}, 1, 0}},
                       "packet invalid, last packet:1 3 0, curr packet:1 3 0"},
        // A bad index must not become the last one seen: the rest of the frame
        // still assembles.
        ReassemblyCase{"invalid_index_keeps_the_frame",
                       {{1, 3, 0}, {1, 3, 7}, {1, 3, 1}, {1, 3, 2}},
                       {{{0, 2, 3}, 1, 0}},
                       "packet invalid, last packet:1 3 0, curr packet:1 3 7"}),
    [](const ::testing::TestParamInfo<ReassemblyCase>& info) {
        // Each case is named by its name field, so a failure points at the scenario by name.
        return std::string(info.param.name);
    });

TEST_F(ReassemblyFixture, FrameLargerThanTheBufferStopsAtItsEnd) {
    LogCapture logs;
    const Bytes data(1000, 9);
    // Slices that fit in the buffer while leaving two bytes for the trailer. Slice number fit is
    // the first past that point, and it is refused.
    const uint32_t fit = (FRAME_DEC_STREAM_BUF_SIZE - 2) / 1000;  // slices that fit
    for (uint32_t i = 0; i <= fit; ++i) {
        Feed({1, 5000, i}, data);
    }
    EXPECT_TRUE(logs.Contains("packet invalid")) << "slice past the buffer";
    // Frame 1 never receives all 5000 slices; the start of frame 2 is what closes it and hands it
    // on.
    Feed({2, 1, 0}, data);
    ASSERT_EQ(m_adapter.payloads.size(), 2u);
    // The refused slice adds nothing: only fit whole slices plus the trailer are delivered.
    EXPECT_EQ(m_adapter.payloads[0].size(), fit * 1000 + 2);
    EXPECT_EQ(m_adapter.payloads[0][fit * 1000], 0);  // incomplete
}

TEST(ReassemblyEndToEndTest, SlicesOfSentFramesReassembleWhole) {
    FakeClock clock;
    DatagramSink sink;
    RecordingAdapter adapter;
    CSDRTPSliceCommn sender{0, kVideo, "Video", &clock};
    CSDRTPSliceCommn receiver{0, kVideo, "Video", &clock};
    ASSERT_EQ(sender.Create(1, nullptr, nullptr, &DatagramSink::Send, &sink), 1);
    ASSERT_EQ(receiver.Create(1, &adapter, nullptr, &DatagramSink::Send, &sink), 1);
    SeededRandom rng(5);
    std::vector<Bytes> frames;
    // These lengths repeat the cutting cases, so the frames cover multi-slice, single-byte and
    // uneven last slices.
    for (int32_t len : {5000, 1, 30000, 2500}) {
        frames.push_back(rng.Bytes(static_cast<size_t>(len)));
        ASSERT_EQ(sender.SendData(len, frames.back().data(), 0, 0), 1);
    }
    for (auto& d : sink.Take()) {
        // Every datagram goes through the full RTP receive path, parity included, in the order it
        // was sent.
        ASSERT_EQ(receiver.RecvRtpPacket(d.bytes.data(), static_cast<int32_t>(d.bytes.size())), 0);
    }
    ASSERT_EQ(adapter.payloads.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        Bytes expected = frames[i];
        // Every frame arrives whole, with complete set to 1 and no earlier frame lost, since frame
        // numbers follow on without gaps.
        expected.push_back(1);
        expected.push_back(0);
        EXPECT_EQ(adapter.payloads[i], expected) << "frame " << i;
    }
}

}  // namespace
