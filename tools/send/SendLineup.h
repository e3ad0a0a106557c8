// Puts what the stages of one round give out into time order before it is
// paced. A decoder gives a picture out only some packets after the one that
// carries it (frame threads, reordering), and the rest at the round's end;
// pacing each item as it comes out would hold the other stream's items up to
// their time meanwhile and hand the pictures late, unevenly and, at the end,
// in one burst. So the session reads ahead and hands the earliest item only
// once nothing earlier can still come:
//
//   CSendLineup lineup(2);                  // one lane per stage
//   lineup.Add(0, &items, offsetMs);        // what a packet yielded
//   lineup.Read(offsetMs + packetMs);       // how far the input is read
//   while (lineup.Pop(&item)) ... pace and hand item ...
//   lineup.EndRound();                      // the stages are drained: all due
//
// Each lane gives out its items in time order. The earliest item is due once
// every lane has given out something at or past its time, or the input has
// been read kReadAheadMs past it (a lane that gives out nothing, or very late,
// does not hold the others up for more than that, nor fills memory).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "SendStage.h"

class CSendLineup {
public:
    static constexpr int64_t kReadAheadMs = 1000;

    explicit CSendLineup(size_t lanes);

    // Takes the items (times from the round's start) onto the lane, their
    // times moved by offsetMs; leaves *items empty.
    void Add(size_t lane, std::vector<SendItem>* items, int64_t offsetMs);
    // A packet at this time (with the offset) has been read.
    void Read(int64_t timeMs);
    // The stages have given out all they had: everything is due.
    void EndRound();
    // The input has gone quiet (a live feed that stopped, or ended without
    // saying so yet): what is held now is due, nothing earlier can come.
    void ReleaseHeld();
    // The earliest due item, its time moved by the offset; false when none.
    // After the round's last item, the lineup is ready for the next round.
    bool Pop(SendItem* item);

private:
    struct Lane {
        std::deque<SendItem> items;
        int64_t latestMs;  // the latest time the lane has given out
    };

    void StartRound();

    std::vector<Lane> m_lanes;
    int64_t m_readMs;
    int64_t m_releasedMs;  // items up to this time are due (ReleaseHeld)
    bool m_roundEnded = false;
};
