// What the reorder buffer knows of the numbers its stream passed over: when
// each was first missed (a later number arrived), whether a datagram of it
// came after all, and when it was asked for again. The numbers are kept in
// a ring of QOS_MISSING_MEMORY entries, more than the window's slots, so
// that the numbers of every packet the window holds, and of the FEC groups
// it released lately, are known.
//
// Plain data: the reorder buffer decides what to ask for and when.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t QOS_MISSING_MEMORY = 2048;

struct T_QosNumber {
    uint16_t seq = 0;
    bool known = false;     // the entry describes seq
    bool arrived = false;   // a datagram of it came (a first sending or a copy)
    bool hopeless = false;  // in a gap too long to be asked for
    uint8_t asks = 0;       // requests that named it
    uint32_t missedMs = 0;  // when a later number first arrived
    uint32_t askedMs = 0;   // when it was last asked for
};

class CSDQosMissing {
public:
    // Nothing known: a new window.
    void Reset();
    // The window starts with `first`, which arrived.
    void Start(uint16_t first);
    // The newest number moves on from `from` to `to`: the numbers between
    // were missed at nowMs, `to` arrived.
    void Advance(uint16_t from, uint16_t to, uint32_t nowMs);
    // A datagram of seq came: what was known of the number before (its
    // asks, whether it had arrived), or an entry that is not `known` when
    // the number was not.
    T_QosNumber Arrive(uint16_t seq);
    // The entry of seq, or null when the number is not known (too old, or
    // not yet passed over).
    T_QosNumber* Find(uint16_t seq);
    const T_QosNumber* Find(uint16_t seq) const;
    // Known and no datagram of it came.
    bool IsMissing(uint16_t seq) const;

private:
    T_QosNumber& Slot(uint16_t seq) { return m_numbers[seq % QOS_MISSING_MEMORY]; }
    std::array<T_QosNumber, QOS_MISSING_MEMORY> m_numbers{};
};
