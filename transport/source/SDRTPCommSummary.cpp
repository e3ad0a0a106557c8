// The channel's receive summary: one line at the end of a session that tells
// what the stream went through on the way in and what repaired it, with
// exact counts (the per-event lines are rate-limited).
#include "SDLog.h"
#include "SDRTPComm.h"

void CSDRTPSliceCommn::LogReceiveSummary() {
    const uint64_t packets = GetOutputCount();
    if (packets == 0) {
        return;  // nothing came in on this channel
    }
    SDLOG_INFO(
        "%s receive summary: %llu packets, %llu missing in turn, %llu rebuilt by FEC, "
        "%u requests for %u packets (%u copies used, %u copies unused, %u came first), "
        "%llu lost, %u key-frame requests",
        m_szName, static_cast<unsigned long long>(packets),
        static_cast<unsigned long long>(GetMissedCount()),
        static_cast<unsigned long long>(FecDecode_GetRecoveredCount(this)), GetNackRounds(),
        GetNackRequested(), GetCopiesUsed(), GetCopiesUnused(), GetRequestedButCameFirst(),
        static_cast<unsigned long long>(FecDecode_GetLostCount(this)), GetIdrRequestsSent());
}
