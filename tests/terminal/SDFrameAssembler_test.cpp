// Video frame reassembly: slices released in order become frames with their
// complete and gap flags.
#include "SDFrameAssembler.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace {

struct Slice {
    uint32_t seq;
    uint16_t count;
    uint16_t index;
};

struct Frame {
    std::vector<uint8_t> bytes;
    uint32_t pts;
    int32_t complete;
    int32_t gap;
};

// One slice's payload: 50 bytes that name its frame and index.
std::vector<uint8_t> PayloadOf(const Slice& s, uint32_t len = 50) {
    std::vector<uint8_t> payload(len);
    for (uint32_t i = 0; i < len; ++i) {
        payload[i] = static_cast<uint8_t>(s.seq * 31 + s.index * 7 + i);
    }
    return payload;
}

class Assembler {
public:
    Assembler() : m_assembler(0, &Assembler::Sink, this) { EXPECT_TRUE(m_assembler.Allocate()); }

    void Push(const Slice& s, uint32_t len = 50, uint8_t sliceFlag = 1, uint32_t headerLen = 0) {
        T_MediaHeader h;
        h.payloadLen = headerLen != 0 ? headerLen : len;
        h.frameSeq = s.seq;
        h.sliceCount = s.count;
        h.sliceIndex = s.index;
        h.timestampCopy = s.seq * 40;
        h.sliceFlag = sliceFlag;
        const std::vector<uint8_t> payload = PayloadOf(s, len);
        m_assembler.Push(h, payload.data(), len);
    }
    // A slice with a time of its own; `forged` gives it other bytes than
    // the real slice of that place.
    void PushAt(const Slice& s, uint32_t pts, bool forged) {
        T_MediaHeader h;
        h.payloadLen = 50;
        h.frameSeq = s.seq;
        h.sliceCount = s.count;
        h.sliceIndex = s.index;
        h.timestampCopy = pts;
        h.sliceFlag = 1;
        const std::vector<uint8_t> payload = forged ? std::vector<uint8_t>(50, 0xEE) : PayloadOf(s);
        m_assembler.Push(h, payload.data(), 50);
    }
    void PushAll(const std::vector<Slice>& slices) {
        for (const Slice& s : slices) {
            Push(s);
        }
    }

    std::vector<Frame> frames;
    CSDFrameAssembler& Inner() { return m_assembler; }

private:
    static void Sink(void* self, const uint8_t* frame, uint32_t length, uint32_t pts,
                     int32_t complete, int32_t gap) {
        static_cast<Assembler*>(self)->frames.push_back(
            Frame{std::vector<uint8_t>(frame, frame + length), pts, complete, gap});
    }

    CSDFrameAssembler m_assembler;
};

std::vector<uint8_t> Joined(const std::vector<Slice>& slices) {
    std::vector<uint8_t> out;
    for (const Slice& s : slices) {
        const std::vector<uint8_t> p = PayloadOf(s);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct Expected {
    std::vector<Slice> content;  // the slices whose bytes the frame holds
    int32_t complete;
    int32_t gap;
};

struct AssemblyCase {
    std::string name;
    std::vector<Slice> pushed;
    std::vector<Expected> frames;
    std::string logLine;  // empty: none expected
};

class FrameAssemblerTable : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(FrameAssemblerTable, DeliversTheExpectedFrames) {
    const AssemblyCase& c = GetParam();
    LogCapture logs;
    Assembler a;
    a.PushAll(c.pushed);
    ASSERT_EQ(a.frames.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(a.frames[i].bytes, Joined(c.frames[i].content));
        EXPECT_EQ(a.frames[i].pts, c.frames[i].content.front().seq * 40);
        EXPECT_EQ(a.frames[i].complete, c.frames[i].complete);
        EXPECT_EQ(a.frames[i].gap, c.frames[i].gap);
    }
    if (!c.logLine.empty()) {
        EXPECT_TRUE(logs.Contains(c.logLine)) << logs.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Slices, FrameAssemblerTable,
    ::testing::Values(
        AssemblyCase{"whole_frame_at_its_last_slice",
                     {{1, 3, 0}, {1, 3, 1}, {1, 3, 2}},
                     {{{{1, 3, 0}, {1, 3, 1}, {1, 3, 2}}, 1, 0}},
                     ""},
        AssemblyCase{"slices_0_1_3_of_4",
                     {{1, 4, 0}, {1, 4, 1}, {1, 4, 3}},
                     {{{{1, 4, 0}, {1, 4, 1}, {1, 4, 3}}, 0, 0}},
                     "packet lost, last packet:1 4 1, curr packet:1 4 3"},
        AssemblyCase{"missing_slice_0",
                     {{1, 2, 0}, {1, 2, 1}, {2, 3, 1}, {2, 3, 2}},
                     {{{{1, 2, 0}, {1, 2, 1}}, 1, 0}, {{{2, 3, 1}, {2, 3, 2}}, 0, 0}},
                     ""},
        AssemblyCase{"sequence_gap",
                     {{1, 1, 0}, {3, 2, 0}, {3, 2, 1}},
                     {{{{1, 1, 0}}, 1, 0}, {{{3, 2, 0}, {3, 2, 1}}, 1, 1}},
                     ""},
        AssemblyCase{"duplicate_slice_is_not_appended_and_loses_nothing",
                     {{1, 3, 0}, {1, 3, 1}, {1, 3, 1}, {1, 3, 2}},
                     {{{{1, 3, 0}, {1, 3, 1}, {1, 3, 2}}, 1, 0}},
                     "packet invalid, last packet:1 3 1, curr packet:1 3 1"},
        AssemblyCase{"late_slice_is_refused",
                     {{1, 4, 0}, {1, 4, 2}, {1, 4, 1}, {1, 4, 3}},
                     {{{{1, 4, 0}, {1, 4, 2}, {1, 4, 3}}, 0, 0}},
                     "packet invalid, last packet:1 4 2, curr packet:1 4 1"},
        AssemblyCase{"index_beyond_the_count_is_refused",
                     {{1, 2, 0}, {1, 2, 5}, {1, 2, 1}},
                     {{{{1, 2, 0}, {1, 2, 1}}, 1, 0}},
                     "packet invalid"},
        AssemblyCase{"one_slice_frames_go_with_the_next_frame",
                     {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}},
                     {{{{1, 1, 0}}, 1, 0}, {{{2, 1, 0}}, 1, 0}},
                     ""},
        AssemblyCase{"frame_cut_short_by_the_next_one",
                     {{1, 3, 0}, {1, 3, 1}, {2, 1, 0}, {3, 1, 0}},
                     {{{{1, 3, 0}, {1, 3, 1}}, 0, 0}, {{{2, 1, 0}}, 1, 0}},
                     ""},
        AssemblyCase{"slices_before_the_first_slice_0_are_dropped",
                     {{5, 3, 1}, {5, 3, 2}, {6, 2, 0}, {6, 2, 1}},
                     {{{{6, 2, 0}, {6, 2, 1}}, 1, 0}},
                     ""},
        AssemblyCase{"repeated_last_slice_delivers_no_empty_frame",
                     {{1, 2, 0}, {1, 2, 1}, {1, 2, 1}, {2, 1, 0}, {3, 1, 0}},
                     {{{{1, 2, 0}, {1, 2, 1}}, 1, 0}, {{{2, 1, 0}}, 1, 0}},
                     ""},
        // A copy of a slice that comes after the next frame
        // began: its frame went on already.
        AssemblyCase{"late_slice_of_a_frame_handed_on_is_refused",
                     {{1, 2, 0}, {1, 2, 1}, {2, 2, 0}, {1, 2, 1}, {2, 2, 1}},
                     {{{{1, 2, 0}, {1, 2, 1}}, 1, 0}, {{{2, 2, 0}, {2, 2, 1}}, 1, 0}},
                     "packet of a frame handed on, last packet:2 2 0, curr packet:1 2 1"},
        AssemblyCase{
            "late_slice_0_two_frames_back_is_refused",
            {{1, 2, 0}, {1, 2, 1}, {2, 1, 0}, {3, 2, 0}, {1, 2, 0}, {3, 2, 1}},
            {{{{1, 2, 0}, {1, 2, 1}}, 1, 0}, {{{2, 1, 0}}, 1, 0}, {{{3, 2, 0}, {3, 2, 1}}, 1, 0}},
            "packet of a frame handed on"},
        // The twin: a sender that starts its frame numbers and
        // timestamps again repeats frames handed on, and they
        // all go on.
        AssemblyCase{"sender_that_starts_its_numbers_again_loses_nothing",
                     {{1, 1, 0},
                      {2, 1, 0},
                      {3, 1, 0},
                      {0, 1, 0},
                      {1, 2, 0},
                      {1, 2, 1},
                      {2, 1, 0},
                      {3, 1, 0},
                      {4, 1, 0}},
                     {{{{1, 1, 0}}, 1, 0},
                      {{{2, 1, 0}}, 1, 0},
                      {{{3, 1, 0}}, 1, 0},
                      {{{0, 1, 0}}, 1, 1},
                      {{{1, 2, 0}, {1, 2, 1}}, 1, 0},
                      {{{2, 1, 0}}, 1, 0},
                      {{{3, 1, 0}}, 1, 0}},
                     ""}),
    [](const ::testing::TestParamInfo<AssemblyCase>& info) { return info.param.name; });

// Slices forged with the sender's own address that copy a frame's place
// (its number and slice index) and a time: the transport hands the forged
// one and the real one of a number on one behind the other, first come
// first. Where the time tells them apart the real frame goes on whole;
// where it cannot (the frame's own time), the first stays.
struct ForgedSlice {
    Slice slice;
    uint32_t pts;
    bool forged;
};

struct ContendedCase {
    const char* name;
    std::vector<ForgedSlice> pushed;
    std::vector<Expected> frames;  // real slices, stamped seq * 40
    const char* logLine;
};

void PrintTo(const ContendedCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameAssemblerContended : public ::testing::TestWithParam<ContendedCase> {};

TEST_P(FrameAssemblerContended, TheRealFrameGoesOnWhereTheTimeTellsIt) {
    const ContendedCase& c = GetParam();
    LogCapture logs;
    Assembler a;
    for (const ForgedSlice& s : c.pushed) {
        a.PushAt(s.slice, s.pts, s.forged);
    }
    ASSERT_EQ(a.frames.size(), c.frames.size()) << logs.Dump();
    for (size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(a.frames[i].bytes, Joined(c.frames[i].content));
        EXPECT_EQ(a.frames[i].pts, c.frames[i].content.front().seq * 40);
        EXPECT_EQ(a.frames[i].complete, c.frames[i].complete);
        EXPECT_EQ(a.frames[i].gap, c.frames[i].gap);
    }
    EXPECT_TRUE(logs.Contains(c.logLine)) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Forged, FrameAssemblerContended,
    ::testing::Values(
        // Forged from the last frame's last slice: the next frame's first
        // place, the last frame's time. The frame's next slice tells.
        ContendedCase{"frame_start_told_by_its_next_slice",
                      {{{1, 2, 0}, 40, false},
                       {{1, 2, 1}, 40, false},
                       {{2, 2, 0}, 40, true},
                       {{2, 2, 0}, 80, false},
                       {{2, 2, 1}, 80, false}},
                      {{{{1, 2, 0}, {1, 2, 1}}, 1, 0}, {{{2, 2, 0}, {2, 2, 1}}, 1, 0}},
                      "packet contended, frame:2 slice:0 time:40 or 80, second kept"},
        // A frame of one slice: the time line tells, the real one is stamped
        // after the frame before.
        ContendedCase{"one_slice_frame_told_by_the_time_line",
                      {{{1, 1, 0}, 40, false},
                       {{2, 1, 0}, 40, true},
                       {{2, 1, 0}, 80, false},
                       {{3, 1, 0}, 120, false},
                       {{4, 1, 0}, 160, false}},
                      {{{{1, 1, 0}}, 1, 0}, {{{2, 1, 0}}, 1, 0}, {{{3, 1, 0}}, 1, 0}},
                      "second kept"},
        // The forged one second, stamped otherwise: it never goes on.
        ContendedCase{"second_told_by_the_slices_before",
                      {{{1, 3, 0}, 40, false},
                       {{1, 3, 1}, 40, false},
                       {{1, 3, 1}, 99, true},
                       {{2, 1, 0}, 80, false}},
                      {{{{1, 3, 0}, {1, 3, 1}}, 0, 0}},
                      "first kept"},
        // The forged one first, stamped otherwise: the real one behind it
        // takes its place, and the frame goes on whole.
        ContendedCase{"first_told_by_the_slices_around",
                      {{{1, 3, 0}, 40, false},
                       {{1, 3, 1}, 99, true},
                       {{1, 3, 1}, 40, false},
                       {{1, 3, 2}, 40, false}},
                      {{{{1, 3, 0}, {1, 3, 1}, {1, 3, 2}}, 1, 0}},
                      "second kept"},
        // With the frame's own time nothing tells them apart: the first
        // stays (a forger that saw the sender's datagram comes after the
        // ones sent with it).
        ContendedCase{"same_time_the_first_stays",
                      {{{1, 3, 0}, 40, false},
                       {{1, 3, 1}, 40, false},
                       {{1, 3, 1}, 40, true},
                       {{1, 3, 2}, 40, false}},
                      {{{{1, 3, 0}, {1, 3, 1}, {1, 3, 2}}, 1, 0}},
                      "first kept"},
        // A frame of its own (another number) stamped like the last one:
        // no new picture; the frames after it go on as if it never came.
        ContendedCase{"frame_with_the_last_ones_time_is_refused",
                      {{{1, 1, 0}, 40, false},
                       {{9, 1, 0}, 40, true},
                       {{2, 1, 0}, 80, false},
                       {{3, 1, 0}, 120, false}},
                      {{{{1, 1, 0}}, 1, 0}, {{{2, 1, 0}}, 1, 0}},
                      "frame of a time handed on, last packet:1 1 0, curr packet:9 1 0"}),
    [](const ::testing::TestParamInfo<ContendedCase>& info) { return info.param.name; });

// A forged slice with no real one behind it (that one was lost): the
// frame's slices are not all of one picture, and it goes on marked
// incomplete.
TEST(FrameAssembler, SliceOfAnotherTimeMarksTheFrameIncomplete) {
    LogCapture logs;
    Assembler a;
    a.PushAt({1, 3, 0}, 40, false);
    a.PushAt({1, 3, 1}, 99, true);
    a.PushAt({1, 3, 2}, 40, false);
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].complete, 0);
    EXPECT_TRUE(logs.Contains("packet lost")) << logs.Dump();
}

// The twin: a sender that stamps frames with the time it sends them may
// stamp two sent at once alike; numbered one after the other, both go on.
TEST(FrameAssembler, FramesSentAtOnceWithOneTimeAllGoOn) {
    Assembler a;
    a.PushAt({1, 1, 0}, 40, false);
    a.PushAt({2, 1, 0}, 40, false);
    a.PushAt({3, 1, 0}, 40, false);
    a.PushAt({4, 1, 0}, 80, false);
    ASSERT_EQ(a.frames.size(), 3u);
    EXPECT_EQ(a.frames[1].bytes, Joined({{2, 1, 0}}));
    EXPECT_EQ(a.frames[2].bytes, Joined({{3, 1, 0}}));
    EXPECT_EQ(a.frames[2].complete, 1);
}

// 1038 slices of 2000 bytes: the 1037th would take the frame past 2,073,600
// bytes. It is refused, and the frame goes on marked incomplete.
TEST(FrameAssembler, SliceThatOutgrowsTheBufferLosesTheFrame) {
    Assembler a;
    const uint16_t count = 1038;
    for (uint16_t i = 0; i < count; ++i) {
        a.Push(Slice{1, count, i}, 2000);
    }
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].bytes.size(), 1036u * 2000u);
    EXPECT_EQ(a.frames[0].complete, 0);
}

TEST(FrameAssembler, BadLengthAndAudioSlicesAreDropped) {
    LogCapture logs;
    Assembler a;
    a.Push(Slice{1, 2, 0});
    a.Push(Slice{1, 2, 1}, 50, 1, 51);  // header says 51, the packet holds 50
    EXPECT_TRUE(logs.Contains("invalid video:0 avpacket with dec len: 51, real len:50!"))
        << logs.Dump();
    a.Push(Slice{1, 2, 1}, 50, 0);  // slice flag 0: dropped silently
    EXPECT_TRUE(a.frames.empty());
    a.Push(Slice{1, 2, 1});
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].complete, 1);
}

// A new source numbers its frames as it likes: also as the old one did.
TEST(FrameAssembler, NewLineForgetsTheFramesHandedOn) {
    Assembler a;
    a.PushAll({{1, 1, 0}, {2, 1, 0}, {3, 1, 0}});
    a.Inner().NewLine();
    a.PushAll({{3, 1, 0}, {4, 1, 0}, {5, 1, 0}});
    ASSERT_EQ(a.frames.size(), 4u);
    EXPECT_EQ(a.frames[2].bytes, Joined({{3, 1, 0}}));
    EXPECT_EQ(a.frames[3].bytes, Joined({{4, 1, 0}}));
}

TEST(FrameAssembler, ResetWaitsForASliceZeroAgain) {
    Assembler a;
    a.PushAll({{1, 2, 0}, {1, 2, 1}, {2, 2, 0}});
    a.Inner().Reset();
    a.PushAll({{2, 2, 1}, {3, 1, 0}, {4, 1, 0}});
    ASSERT_EQ(a.frames.size(), 2u);
    EXPECT_EQ(a.frames[1].bytes, Joined({{3, 1, 0}}));
    EXPECT_EQ(a.frames[1].gap, 0);
}

}  // namespace
