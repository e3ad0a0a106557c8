/*
 * Each sequence number's state lives in the ring slot at seq modulo QOS_MISSING_MEMORY, and an
 * entry counts only while its stored seq matches, so a number 2048 later takes over the slot.
 * Start and Advance mark the numbers passed over, Arrive records datagrams, and Find and IsMissing
 * read the entries.
 */
#include "SDQosMissing.h"

#include "SDSeqNum.h"

void CSDQosMissing::Reset() {
    m_numbers.fill(T_QosNumber{});
}

void CSDQosMissing::Start(uint16_t first) {
    Reset();
    T_QosNumber& entry = Slot(first);
    entry = T_QosNumber{};
    entry.seq = first;
    entry.known = true;
    entry.arrived = true;
}

void CSDQosMissing::Advance(uint16_t from, uint16_t to, uint32_t nowMs) {
    // A jump wider than the ring leaves only its last numbers known.
    const uint16_t steps = ForwardDistance(from, to);
    // Example: from 10 to 3010 gives steps 3000 and skip 952, so the loop starts at 963 and 2047
    // missed numbers plus `to` fill the ring.
    const uint16_t skip = steps > QOS_MISSING_MEMORY ? steps - QOS_MISSING_MEMORY : 0;
    for (uint16_t s = static_cast<uint16_t>(from + 1 + skip); s != to; ++s) {
        T_QosNumber& entry = Slot(s);
        entry = T_QosNumber{};
        entry.seq = s;
        entry.known = true;
        entry.missedMs = nowMs;
    }
    T_QosNumber& newest = Slot(to);
    newest = T_QosNumber{};
    newest.seq = to;
    newest.known = true;
    newest.arrived = true;
}

T_QosNumber CSDQosMissing::Arrive(uint16_t seq) {
    T_QosNumber& entry = Slot(seq);
    if (!entry.known || entry.seq != seq) {
        // A number in front of the window's first: known from now on.
        entry = T_QosNumber{};
        entry.seq = seq;
        entry.known = true;
        entry.arrived = true;
        // The default entry has known false, which tells the caller that nothing was asked for
        // this number.
        return T_QosNumber{};
    }
    // The copy is taken before arrived is set, so the caller can tell a first datagram from a
    // repeat.
    const T_QosNumber before = entry;
    entry.arrived = true;
    return before;
}

T_QosNumber* CSDQosMissing::Find(uint16_t seq) {
    T_QosNumber& entry = Slot(seq);
    return entry.known && entry.seq == seq ? &entry : nullptr;
}

const T_QosNumber* CSDQosMissing::Find(uint16_t seq) const {
    // Slot is non-const, so the const overload indexes the ring directly.
    const T_QosNumber& entry = m_numbers[seq % QOS_MISSING_MEMORY];
    return entry.known && entry.seq == seq ? &entry : nullptr;
}

bool CSDQosMissing::IsMissing(uint16_t seq) const {
    const T_QosNumber* entry = Find(seq);
    return entry != nullptr && !entry->arrived;
}
