#include "SDFecGroupPositions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

constexpr int kK = 8;

// Plays a group's events, one token each: rN received at N, hN handed on
// (out of order or unprotected), oN handed on in order, b holds back (a
// parity packet found the group short), tN / TN taken up at N (earlier
// positions collected / will not come), p passes what is held, c closes the
// group, f forgets the received (the media table was emptied).
void Play(CSDFecGroupPositions& positions, const std::string& script) {
    std::istringstream tokens(script);
    std::string token;
    while (tokens >> token) {
        const int pos = token.size() > 1 ? std::stoi(token.substr(1)) : -1;
        switch (token[0]) {
            case 'r':
                positions.MarkReceived(pos);
                break;
            case 'h':
                positions.MarkHandedOn(pos);
                break;
            case 'o':
                positions.MarkHandedOnInOrder(pos);
                break;
            case 'b':
                positions.HoldBack();
                break;
            case 't':
            case 'T':
                positions.TakeUpAt(pos, token[0] == 'T');
                break;
            case 'p':
                positions.PassHeld(kK);
                break;
            case 'c':
                positions.Close(kK);
                break;
            case 'f':
                positions.ForgetReceived();
                break;
            default:
                FAIL() << "bad token " << token;
        }
    }
}

struct GroupCase {
    const char* name;
    const char* script;
    int lastPassed;
    bool holdsBack;
    int received;
    int lostAtEnd;  // missing positions that count when the group ends unrebuilt
    int highestTaken;
};

TEST(FecGroupPositions, WhatAGroupDidDecidesItsFrontHoldAndLosses) {
    const GroupCase cases[] = {
        {"inOrder", "r0 o0 r1 o1 r2 o2", 2, false, 3, 5, 2},
        {"gapHoldsBack", "r0 o0 r2", 0, true, 2, 6, 2},
        {"shortAtParityHoldsBack", "r0 o0 r1 o1 b", 1, true, 2, 6, 1},
        {"lateFillsTheGap", "r0 o0 r2 r1", 0, true, 3, 5, 2},
        {"behindTheFront", "r0 o0 r3 p r1", 3, true, 3, 4, 3},
        // Taken up at 3: the positions before it are never counted; while the
        // parity can rebuild them they are collected, so 3 leaves a gap.
        {"takenUpCollecting", "t3 r3", -1, true, 1, 4, 3},
        {"takenUpBehindTheRest", "T3 r3 o3", 3, false, 1, 4, 3},
        // What was passed on was counted then: only what lies beyond counts.
        {"passedCountsOnce", "r0 o0 r3 p", 3, false, 2, 4, 3},
        {"unprotectedAheadIsTaken", "r0 o0 h5", 0, false, 1, 7, 5},
        {"tableEmptied", "r0 o0 r1 o1 f", 1, false, 0, 8, 1},
    };
    for (const GroupCase& c : cases) {
        CSDFecGroupPositions positions;
        Play(positions, c.script);
        EXPECT_EQ(positions.LastPassed(), c.lastPassed) << c.name;
        EXPECT_EQ(positions.HoldsBack(), c.holdsBack) << c.name;
        EXPECT_EQ(positions.ReceivedCount(), c.received) << c.name;
        EXPECT_EQ(positions.LostAtEnd(kK), c.lostAtEnd) << c.name;
        EXPECT_EQ(positions.HighestTaken(), c.highestTaken) << c.name;
        EXPECT_FALSE(positions.IsClosed()) << c.name;
    }
}

struct PassCase {
    const char* name;
    const char* script;  // before the pass
    int from;
    int through;
    int lost;
    int lostAtEndAfter;
};

TEST(FecGroupPositions, PassingHeldPacketsCountsTheGapsBeforeTheLastOfThem) {
    const PassCase cases[] = {
        {"twoHeld", "r0 o0 r2 r5", 1, 5, 3, 2},
        {"takenUpBeforeCountStart", "t3 r3 r5", 0, 5, 1, 2},
        {"nothingHeld", "r0 o0 b", 1, 0, 0, 7},
        {"secondPass", "r0 o0 r2 p r4", 3, 4, 1, 3},
    };
    for (const PassCase& c : cases) {
        CSDFecGroupPositions positions;
        Play(positions, c.script);
        const CSDFecGroupPositions::Passing passing = positions.PassHeld(kK);
        EXPECT_EQ(passing.from, c.from) << c.name;
        EXPECT_EQ(passing.through, c.through) << c.name;
        EXPECT_EQ(passing.lost, c.lost) << c.name;
        EXPECT_EQ(positions.LastPassed(), c.through) << c.name;
        EXPECT_FALSE(positions.HoldsBack()) << c.name;
        EXPECT_EQ(positions.LostAtEnd(kK), c.lostAtEndAfter) << c.name;
        // Later positions go on in order again.
        positions.MarkReceived(c.through + 1);
        EXPECT_FALSE(positions.HoldsBack()) << c.name;
    }
}

TEST(FecGroupPositions, ClosingPassesEveryPositionAndEmptiesTheTable) {
    CSDFecGroupPositions positions;
    Play(positions, "r0 o0 r2 b c");
    EXPECT_TRUE(positions.IsClosed());
    EXPECT_TRUE(positions.AllPassed(kK));
    EXPECT_FALSE(positions.AllPassed(kK + 1));
    EXPECT_EQ(positions.ReceivedCount(), 0);
    EXPECT_FALSE(positions.IsReceived(2));
}

struct LateCase {
    const char* name;
    const char* script;  // the current group before the late packet
    int pos;
    bool taken;
};

// A late packet goes on out of order only where its position was given up
// without going on, and only once.
TEST(FecGroupPositions, ALatePacketTakesOnlyAPositionGivenUp) {
    const LateCase cases[] = {
        {"passedOver", "r0 o0 r3 p", 1, true},    {"alreadyWentOn", "r0 o0 r3 p", 0, false},
        {"held", "r0 o0 r3 p", 3, false},         {"aheadStillComing", "r0 o0 r3 p", 5, false},
        {"willNotCome", "T3 r3 o3", 1, false},    {"collectedWhenTakenUp", "t3 r3 p", 1, true},
        {"closedGroup", "r0 o0 r2 b c", 4, true}, {"beyondTheGroup", "r0 o0 r2 b c", kK, false},
    };
    for (const LateCase& c : cases) {
        CSDFecGroupPositions positions;
        Play(positions, c.script);
        EXPECT_EQ(positions.TakeGivenUp(c.pos, kK), c.taken) << c.name;
        EXPECT_FALSE(positions.TakeGivenUp(c.pos, kK)) << c.name << ": twice";
    }
}

TEST(FecGroupPositions, TheGroupBeforeKeepsItsPositionsThatNeverWentOn) {
    CSDFecGroupPositions positions;
    // 0, 1 will not come; 2 went on; 3 was given up and 4 went on after it;
    // 5..7 never came.
    Play(positions, "T2 r2 o2 r4 p h4 c");
    positions.Leave(9, kK, kK);
    positions.Open(10, 0, 500);
    EXPECT_EQ(positions.LastPassed(), -1);                    // the new group starts empty
    EXPECT_FALSE(positions.TakeGivenUpBefore(9, kK, 1));      // would not come
    EXPECT_FALSE(positions.TakeGivenUpBefore(9, kK, 2));      // went on
    EXPECT_FALSE(positions.TakeGivenUpBefore(9, kK + 1, 3));  // another size
    EXPECT_FALSE(positions.TakeGivenUpBefore(10, kK, 3));     // the current number
    EXPECT_TRUE(positions.TakeGivenUpBefore(9, kK, 3));
    EXPECT_FALSE(positions.TakeGivenUpBefore(9, kK, 3));  // once
    EXPECT_TRUE(positions.TakeGivenUpBefore(9, kK, 7));
    // A group that never learned its size leaves nothing to fill.
    positions.Leave(0, kK, kK);
    EXPECT_FALSE(positions.TakeGivenUpBefore(10, kK, 5));
    // Only one group back is kept.
    positions.Leave(11, kK, kK);
    positions.Leave(12, kK, kK);
    EXPECT_FALSE(positions.TakeGivenUpBefore(11, kK, 5));
    EXPECT_TRUE(positions.TakeGivenUpBefore(12, kK, 5));
    positions.Reset();
    EXPECT_FALSE(positions.TakeGivenUpBefore(12, kK, 6));
}

struct LooseCase {
    const char* name;
    uint8_t looseGroup;
    uint16_t looseSeq;
    uint8_t openGroup;
    int openPos;
    uint16_t openSeq;
    bool startsBehind;
};

// A packet of the next group went on unprotected at position 2 (a stray
// that nothing confirmed); when that group opens a little later at a later
// position, the positions up to 2 are behind it.
TEST(FecGroupPositions, AGroupOpensBehindItsPacketThatWentOnUnprotected) {
    const LooseCase cases[] = {
        {"nextNumber", 7, 100, 7, 3, 101, true},
        {"aGroupLater", 7, 100, 7, 3, 100 + MAX_GROUP_SIZE, true},
        {"tooFarOn", 7, 100, 7, 3, 101 + MAX_GROUP_SIZE, false},
        {"sameNumber", 7, 100, 7, 3, 100, false},
        {"acrossTheWrap", 7, 65535, 7, 3, 4, true},
        {"notAfterIt", 7, 100, 7, 2, 101, false},
        {"anotherGroup", 7, 100, 8, 3, 101, false},
    };
    for (const LooseCase& c : cases) {
        CSDFecGroupPositions positions;
        positions.NoteLoose(c.looseGroup, 2, c.looseSeq);
        positions.Leave(6, kK, kK);
        positions.Open(c.openGroup, c.openPos, c.openSeq);
        EXPECT_EQ(positions.LastPassed(), c.startsBehind ? 2 : -1) << c.name;
        EXPECT_EQ(positions.LostAtEnd(kK), c.startsBehind ? kK - 3 : kK) << c.name;
        positions.Close(kK);
        EXPECT_EQ(positions.TakeGivenUp(1, kK), !c.startsBehind) << c.name;
        // The note is used up.
        positions.Leave(c.openGroup, kK, kK);
        positions.Open(c.openGroup, c.openPos, c.openSeq);
        EXPECT_EQ(positions.LastPassed(), -1) << c.name;
    }
    CSDFecGroupPositions positions;
    positions.NoteLoose(7, 2, 100);
    positions.ForgetLoose();
    positions.Open(7, 3, 101);
    EXPECT_EQ(positions.LastPassed(), -1);
}

}  // namespace
